#!/usr/bin/env bash
# Fetches the source of mbedTLS, the cryptographic library smmvar.efi's
# signature service is built on (docs/FIRMWARE.md), from Debian bookworm's
# source package, into third_party/mbedtls/ (ignored by git):
#   third_party/mbedtls/source/   the unpacked upstream tree
#   third_party/mbedtls/VERSION   the Debian version it came from
# Adds a deb-src entry for bookworm when apt has none.  Safe to run again:
# nothing is done when the source is there.  Needs root (or sudo) only to
# add the entry.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/third_party/mbedtls
[ -f "$dest/VERSION" ] && [ -f "$dest/source/include/mbedtls/version.h" ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to add a deb-src entry" >&2; exit 1; }
  sudo=sudo
fi
# Any deb-src line or deb822 "Types: ... deb-src" stanza naming bookworm will do.
has_src() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]].*[[:space:]]bookworm([[:space:]]|$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'BEGIN {RS = ""} /Types:[^\n]*deb-src/ && /Suites:[^\n]*bookworm([ \t\n]|$)/ {found = 1} END {exit !found}' "$f" && return 0
  done
  return 1
}
if ! has_src; then
  echo "adding a deb-src entry for bookworm: /etc/apt/sources.list.d/smmvar-src.sources"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $sudo tee /etc/apt/sources.list.d/smmvar-src.sources >/dev/null
  $sudo apt-get update -qq
fi
command -v dpkg-source >/dev/null || { export DEBIAN_FRONTEND=noninteractive; $sudo apt-get install -y -qq --no-install-recommends dpkg-dev; }

mkdir -p "$root/third_party"
work=$(mktemp -d "$root/third_party/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq mbedtls/bookworm >/dev/null 2>&1) || {
  # Once more with apt's lists renewed, and its messages shown.
  $sudo apt-get update -qq
  (cd "$work" && apt-get source -qq mbedtls/bookworm)
}
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'mbedtls-*' | head -1)
dsc=$(find "$work" -maxdepth 1 -name 'mbedtls_*.dsc' | head -1)
[ -n "$tree" ] && [ -n "$dsc" ] && [ -f "$tree/include/mbedtls/version.h" ] || {
  echo "apt-get source mbedtls gave no source tree" >&2
  exit 1
}
rm -rf "$dest" && mkdir -p "$dest"
mv "$tree" "$dest/source"
basename "$dsc" .dsc | sed 's/^mbedtls_//' >"$dest/VERSION"
echo "mbedTLS $(cat "$dest/VERSION") in $dest/source"
