#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build, the tests and the tool
# need, when any of them is missing, and fetches the mbedTLS source package
# (scripts/fetch-mbedtls.sh).  Safe to run again: it installs nothing when
# everything is there.
set -eu
packages=(
  cmake make g++ clang dpkg-dev libclang-rt-14-dev pkg-config libxml2-utils
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  efitools sbsigntool faketime
  fuse3 libfuse3-dev efibootmgr efivar mokutil
  lld qemu-system-x86 ovmf mtools
  linux-image-amd64 linux-source busybox-static cpio e2fsprogs
  gdisk librsvg2-bin man-db groff-base bash-completion
  valgrind
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The source of mbedTLS, which smmvar.efi's signature service is built from.
"$(dirname "$0")/fetch-mbedtls.sh"
