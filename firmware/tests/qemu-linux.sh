#!/usr/bin/env bash
# smmvar.efi serves Linux: Debian's OVMF under QEMU with the store region in
# the variable flash (the second pflash: the region, then Debian's
# OVMF_VARS_4M.fd unchanged), Debian's kernel (its EFI stub) and a small
# initramfs built here from busybox-static, efivar, efibootmgr, chattr, bash
# and the kernel's efivarfs selftests
# (firmware/tests/guest-init.sh is its /init).
#
#   host    the flash file: `smmvar create --in vars.fd --at 0` over an
#           erased region in front of OVMF_VARS_4M.fd; HostVar and DeleteMe
#           are written into it with `smmvar -i vars.fd set`.
#   boot 1  the UEFI Shell writes Driver0000 (smmvar.efi) into the
#           firmware's own store, loads the driver and starts the kernel;
#           the guest reads HostVar, writes and appends GuestVar, deletes
#           DeleteMe, writes an 8 KiB value, rewrites a 6 KiB one until the
#           store is compacted, adds a boot entry with efibootmgr -c and
#           moves it last with efibootmgr -o; it powers off.
#   host    `smmvar -i vars.fd` shows every change and calls the store
#           sound; the areas swapped (the compaction); OVMF's part of the
#           file holds none of the names; `smmvar boot add` makes a Boot####
#           that starts the kernel for boot 2.
#   boot 2  the boot manager loads the driver from Driver0000 and boots the
#           host's Boot#### from smmvar's store; the guest reads every value
#           back and reports BootCurrent, then runs the kernel's efivarfs
#           selftests (Debian's linux-source) against smmvar; then, in
#           setup mode, it enrols PK, KEK and db from .auth files made here
#           with efitools, through efivarfs as efi-updatevar -f does; in user
#           mode a KEK-signed db append and dbx append are taken, a
#           stranger's db append and a replay of the older db are refused.
#   host    `smmvar secureboot status` shows the guest's keys.
#   cuts    a Boot#### for phase 3: the guest writes 1 KiB values in a loop
#           and acknowledges each; QEMU is killed at a random moment after the
#           first acknowledgement, three times; after each cut `smmvar check`
#           is sound, every acknowledged round is in the flash file, and the
#           next boot's guest finds them all served before it writes on;
#           each finds SetupMode 0 and SecureBoot 1, so from here on OVMF's
#           image verification takes only images signed with the guest's db
#           key: the kernel is signed (sbsign).
#   boot 3  (with VMAP_EFI) the boot manager refuses smmvar-vmap.efi unsigned
#           and starts it signed with the guest's db key: SetVirtualAddressMap with page tables
#           that leave the runtime regions' physical addresses unmapped, then
#           every variable service through the virtual table, and a
#           KEK-signed db append (taken) and a stranger's (refused) that the
#           host put in VmapAuth and VmapStranger; the host finds its writes,
#           its deletion and db's third entry in the flash file.
# In both boots the guest's efivarfs lists StdDefaults and neither
# Driver0000 nor MTC, which only the firmware's own store holds.
#
# Exit 77 (skipped) when qemu-system-x86_64 or Debian's kernel is missing.
#   qemu-linux.sh SMMVAR_EFI SMMVAR_TOOL WORKDIR [VMAP_EFI]
set -u
efi=$(realpath "$1") tool=$(realpath "$2") work=$3 vmap=${4:+$(realpath "$4")}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $* (scripts/install-deps.sh installs it)"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
[ -n "$kernel" ] || skip "no Debian kernel in /boot (linux-image-amd64)"
kver=${kernel#/boot/vmlinuz-}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
for f in "$ovmf_code" "$ovmf_vars" /bin/busybox; do [ -r "$f" ] || fail "$f is missing"; done
for c in efivar efibootmgr chattr bash gcc sgdisk mformat mcopy cpio gzip iconv od modprobe openssl \
  cert-to-efi-sig-list sign-efi-sig-list sbsign; do
  command -v $c >/dev/null || fail "$c is missing"
done
. "$here/qemu-lib.sh"

GLOBAL=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
V=6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21
AREA=0x10000

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

smmvar() { "$tool" --image "$work/vars.fd" "$@"; }
hex_of() { od -An -v -tx1 | tr -d ' \n'; }

# ---- the initramfs ----------------------------------------------------------------------------
root=$work/root
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,usr/bin,lib64}
cp /bin/busybox "$root/bin/"
for a in $(/bin/busybox --list); do [ -e "$root/bin/$a" ] || ln -s busybox "$root/bin/$a"; done
for b in $(command -v efivar efibootmgr chattr bash); do
  cp "$b" "$root/usr/bin/"
  for lib in $(ldd "$b" | awk '/=>/ {print $3} /ld-linux/ {print $1}'); do
    mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
  done
done
: >"$root/modules.load"
for m in efivarfs virtio_pci virtio_blk; do
  modprobe -S "$kver" --show-depends $m | while read -r cmd ko args; do
    [ "$cmd" = insmod ] || continue
    grep -q -F "$ko" "$root/modules.load" && continue
    mkdir -p "$root$(dirname "$ko")" && cp "$ko" "$root$ko"
    echo "insmod $ko $args" >>"$root/modules.load"
  done
done
ln -s /usr/bin/bash "$root/bin/bash"
# The kernel's own efivarfs selftests (tools/testing/selftests/efivarfs of
# Debian's linux-source), extracted once next to WORKDIR; the guest runs them in boot 2.
source_tar=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -1)
[ -n "$source_tar" ] || fail "no /usr/src/linux-source-*.tar.xz (install linux-source)"
selftests=$(dirname "$work")/efivarfs-selftests
if [ ! -f "$selftests/$(basename "$source_tar").extracted" ]; then
  rm -rf "$selftests" && mkdir -p "$selftests" &&
    tar -xJf "$source_tar" -C "$selftests" --strip-components=5 --wildcards '*/tools/testing/selftests/efivarfs/*' &&
    touch "$selftests/$(basename "$source_tar").extracted" || fail "extracting the efivarfs selftests"
fi
mkdir -p "$root/selftests" && cp "$selftests/efivarfs.sh" "$root/selftests/" || fail "efivarfs.sh"
for c in create-read open-unlink; do
  gcc -static -O2 -Wall -o "$root/selftests/$c" "$selftests/$c.c" || fail "compiling the selftest $c"
done
# Keys and signed updates made here with efitools (fixed timestamps), which
# the guest writes through efivarfs in boot 2 with authwrite (authwrite.c).
# vmapappend.auth (db3, by KEK) is for the virtual-map application of boot 3.
mkdir -p "$work/keys" "$root/auth" &&
  (cd "$work/keys" && make_auth_files && sb_key db3 &&
    sb_sign vmapappend.auth db KEK "2024-03-01 00:00:00" db3.esl -a) &&
  cp "$work"/keys/*.auth "$work"/keys/*.esl "$root/auth/" || fail "the .auth files"
gcc -static -O2 -Wall -o "$root/usr/bin/authwrite" "$here/authwrite.c" || fail "compiling authwrite"
cp "$here/guest-init.sh" "$root/init" && chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >initrd.img || fail "initramfs"

# ---- the disk: a GPT with one FAT partition --------------------------------------------------
truncate -s 64M disk.img
sgdisk -o -n 1:2048:0 -t 1:ef00 disk.img >/dev/null 2>&1 || fail "sgdisk"
part="disk.img@@1M"
mformat -i "$part" -T $(((64 - 1) * 2048 - 34)) -h 16 -s 32 :: || fail "mformat"
mcopy -i "$part" "$efi" initrd.img :: && { [ -z "$vmap" ] || mcopy -i "$part" "$vmap" ::; } && mcopy -i "$part" "$kernel" ::vmlinuz.efi || fail "mcopy"

# ---- the flash file ---------------------------------------------------------------------------
head -c $((2 * AREA)) /dev/zero | tr '\0' '\377' >vars.fd
cat "$ovmf_vars" >>vars.fd
cat >layout.json <<EOF
{ "defaults": { "StdDefaults": [ {"name": "Lang", "string": "eng"} ] } }
EOF
"$tool" create --in vars.fd --at 0 --size $AREA --from-json layout.json >/dev/null ||
  fail "smmvar create --in vars.fd --at 0"
smmvar set HostVar --guid $V --attrs NV,BS,RT --string "from the host" || fail "smmvar set HostVar"
smmvar set DeleteMe --guid $V --attrs NV,BS,RT --string "deleted by linux" || fail "smmvar set DeleteMe"
"$tool" find vars.fd >find0.txt || fail "smmvar find"
in_use0=$(sed -n 's/^store area at \(0x[0-9a-f]*\),.*state in use.*/\1/p' find0.txt)

# A periodic tick (nohz=off highres=off) and a plain HLT when idle: under TCG
# on a busy host the guest's one-shot timer wake-up was seen lost for a minute
# and more (an RCU stall report afterwards, the CPU halted all along).
cmdline="initrd=\\initrd.img console=ttyS0 panic=-1 loglevel=5 idle=halt nohz=off highres=off"
cat >startup.nsh <<EOF
fs0:
setvar Driver0000 -guid $GLOBAL -nv -bs -rt =$(load_option_hex '\smmvar.efi' smmvar '')
setvar DriverOrder -guid $GLOBAL -nv -bs -rt =0000
load smmvar.efi
vmlinuz.efi $cmdline smmvar.phase=1
EOF
mcopy -i "$part" startup.nsh :: || fail "mcopy startup.nsh"

# boot N [CUT]: one boot, until the guest powers off; with CUT, QEMU is
# killed CUT tenths of a second after the guest's first "GUEST-ACK".
boot() {
  local n=$1 cut=${2:-} log=$work/boot$1.serial start=$SECONDS
  run_qemu "$log" 400 "$cut" -m 512 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
    -drive if=virtio,format=raw,file="$work/disk.img"
  if [ "$qemu_rc" = cut ]; then
    echo "boot $n: killed $((cut / 10)).$((cut % 10)) s after the first acknowledgement ($((SECONDS - start)) s)"
    return
  fi
  [ "$qemu_rc" = 0 ] || { tail -40 "$log.txt"; cat "$log.qemu"; fail "boot $n: QEMU ended with status $qemu_rc (124: not powered off within 400 s)"; }
  echo "boot $n: $((SECONDS - start)) s ($accel)"
  grep -E '^(GUEST|VMAP)-' "$log.txt"
  ! grep -q -E '^(GUEST|VMAP)-FAIL' "$log.txt" || fail "boot $n: the guest found faults"
}

# ---- boot 1 ------------------------------------------------------------------------------------
boot 1
log=$work/boot1.serial.txt
expect "$log" "GUEST-DONE phase 1"
expect "$log" "smmvar: serving the variables of the flash at 0xFFBE0000, two areas of 0x10000 bytes"

# ---- the host reads the flash file -------------------------------------------------------------
smmvar check | grep -q ': sound' || { smmvar check; fail "smmvar check after boot 1"; }
[ "$(smmvar get GuestVar --guid $V --hex)" = "$(printf 'written by linux, appended' | hex_of)" ] ||
  fail "GuestVar on the host"
smmvar get DeleteMe --guid $V >/dev/null 2>&1 && fail "DeleteMe is still in the flash file"
big=$(for i in $(seq 512); do printf '0123456789abcdef'; done | hex_of)
[ "$(smmvar get Big --guid $V --hex)" = "$big" ] || fail "Big on the host"
churn=$(for i in $(seq 0 383); do printf 'round %06d %02d\n' 12 $((i % 100)); done | head -c 6144 | hex_of)
[ "$(smmvar get Churn --guid $V --hex)" = "$churn" ] || fail "Churn on the host"
# The guest's twelve rewrites of 6 KiB (72 KiB) fit the 64 KiB area only through a compaction,
# which moved the store into the other area.
smmvar info | grep -E 'area at|live' >info1.txt
cat info1.txt
in_use1=$("$tool" find vars.fd | sed -n 's/^store area at \(0x[0-9a-f]*\),.*state in use.*/\1/p')
[ -n "$in_use1" ] && [ "$in_use1" != "$in_use0" ] || fail "no compaction: the area in use is still $in_use0"
smmvar boot list >boot1.txt
cat boot1.txt
grep -q 'Guest one.*File(\\EFI\\guest\\one.efi)' boot1.txt || fail "no Guest one in the flash file"
grep -q 'Guest two.*File(\\EFI\\guest\\two.efi)' boot1.txt || fail "no Guest two in the flash file"
one=$(sed -n 's/^Boot\([0-9A-F]\{4\}\)\* Guest one.*/\1/p' boot1.txt)
grep -q "^BootOrder: .*,$one\$" boot1.txt || fail "BootOrder does not end with the guest's reordered entry $one"
# OVMF's part of the file holds none of the guest's names (as UCS-2 bytes), but the shell's Driver0000.
tail -c +$((2 * AREA + 1)) vars.fd | od -An -v -tx1 | tr -d '\n' >ovmf-part.hex
holds() { grep -q -F -- "$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -d '\n')" ovmf-part.hex; }
for name in HostVar GuestVar Big Churn "Guest one"; do
  ! holds "$name" || fail "OVMF's part of the file holds \"$name\""
done
holds Driver0000 || fail "OVMF's part of the file lacks the shell's Driver0000"
echo "host: every change is in the store region, none in OVMF's part"

# ---- boot 2: the boot manager boots the host's Boot#### from smmvar's store --------------------
data=$(utf16_hex "$cmdline smmvar.phase=2")
added=$(smmvar boot add --label "Linux from smmvar" --loader '\vmlinuz.efi' --disk-image disk.img --part 1 \
  --optional-data "$data") || fail "smmvar boot add"
echo "host: $added"
number=$(smmvar boot list | sed -n 's/^Boot\([0-9A-F]\{4\}\)\* Linux from smmvar.*/\1/p')
[ -n "$number" ] || fail "no Boot#### for boot 2"
boot 2
log=$work/boot2.serial.txt
expect "$log" "GUEST-DONE phase 2"
expect "$log" "GUEST-BOOT current $number"
smmvar check | grep -q ': sound' || fail "smmvar check after boot 2"
# The keys the guest enrolled; the refused writes answered one of the errors efivarfs gives a refusal.
expect "$log" "GUEST-OK SetupMode 0 and SecureBoot 0 after PK"
for what in PK KEK db db-append dbx-append; do expect "$log" "GUEST-AUTH $what ok"; done
for what in stranger replay; do
  grep -q -E "^GUEST-AUTH $what (EPERM|EINVAL|EACCES) " "$log" || fail "boot 2: the $what's write was not refused"
done
status=$(smmvar secureboot status) || fail "smmvar secureboot status"
echo "$status"
for line in "PK: 1 entry" "subject /CN=guest PK" "KEK: 1 entry" "subject /CN=guest KEK" "db: 2 entries" \
  "subject /CN=guest db2" "dbx: 1 entry" "subject /CN=guest dbx1"; do
  grep -q -F -- "$line" <<<"$status" || fail "smmvar secureboot status: no \"$line\""
done
! grep -q -F "guest stranger" <<<"$status" || fail "the stranger's entry is in the flash file"

# ---- power cuts while the guest writes -------------------------------------------------------
# With the guest's PK, SecureBoot is 1 from the next boot on, and OVMF's image
# verification (which reads SecureBoot, db and dbx through the runtime
# services, so from smmvar) admits only images signed with a db key: the
# kernel and the application of boot 3 are signed with the guest's db key.
sbsign --key keys/db.key --cert keys/db.crt --output vmlinuz-signed.efi "$kernel" >/dev/null 2>&1 &&
  mcopy -i "$part" vmlinuz-signed.efi :: || fail "sbsign of the kernel"
data=$(utf16_hex "$cmdline smmvar.phase=3")
smmvar boot add --label "Linux power cut" --loader '\vmlinuz-signed.efi' --disk-image disk.img --part 1 \
  --optional-data "$data" >/dev/null || fail "smmvar boot add (power cut)"
RANDOM=25
acked=0
for round in 1 2 3 4; do
  smmvar set CutAcked --guid $V --attrs NV,BS,RT --string "$acked" || fail "smmvar set CutAcked"
  boot cut$round $((3 + RANDOM % 25))
  log=$work/bootcut$round.serial.txt
  grep -q -E '^BdsDxe: starting Boot[0-9A-F]{4} "Linux power cut"' "$log" || fail "cut $round: the signed kernel did not start"
  expect "$log" "GUEST-OK every acknowledged round up to $acked is served"
  ! grep -q '^GUEST-FAIL' "$log" || fail "cut $round: the guest found faults"
  last=$(sed -n 's/^GUEST-ACK \([0-9]*\)$/\1/p' "$log" | tail -1)
  [ -n "$last" ] || fail "cut $round: no write was acknowledged"
  smmvar check >check$round.txt 2>&1 || { cat check$round.txt; fail "smmvar check after cut $round"; }
  # Every slot holds its last acknowledged round, or the round in flight when the power went.
  for k in $(seq 0 19); do
    r=$((last - ((last - k) % 20 + 20) % 20))
    [ $r -ge 1 ] || continue
    got=$(smmvar get Cut$k --guid $V --hex)
    want=$(for i in $(seq 64); do printf 'round %08d ....\n' $r; done | hex_of)
    inflight=$(for i in $(seq 64); do printf 'round %08d ....\n' $((last + 1)); done | hex_of)
    [ "$got" = "$want" ] || { [ $(((last + 1) % 20)) = $k ] && [ "$got" = "$inflight" ]; } ||
      fail "cut $round: Cut$k does not hold round $r"
  done
  echo "cut $round: rounds $((acked + 1)) to $last acknowledged, all in the flash file; $(head -1 check$round.txt)"
  acked=$last
done

# ---- boot 3: every variable service under a virtual map without physical addresses -----------
if [ -n "$vmap" ]; then
  smmvar set VmapProbe --guid $V --attrs NV,BS,RT --string "from the host" || fail "smmvar set VmapProbe"
  smmvar set VmapDelete --guid $V --attrs NV,BS,RT --string "deleted under the virtual map" || fail "smmvar set VmapDelete"
  smmvar set VmapAuth --guid $V --attrs NV,BS,RT --data-file keys/vmapappend.auth || fail "smmvar set VmapAuth"
  smmvar set VmapStranger --guid $V --attrs NV,BS,RT --data-file keys/stranger.auth || fail "smmvar set VmapStranger"
  # The unsigned application first in BootOrder, refused; then the one signed with the db key.
  sbsign --key keys/db.key --cert keys/db.crt --output vmap-signed.efi "$vmap" >/dev/null 2>&1 &&
    mcopy -i "$part" vmap-signed.efi :: || fail "sbsign of $(basename "$vmap")"
  smmvar boot add --label "vmap signed" --loader '\vmap-signed.efi' --disk-image disk.img --part 1 >/dev/null &&
    smmvar boot add --label "vmap unsigned" --loader "\\$(basename "$vmap")" --disk-image disk.img --part 1 >/dev/null ||
    fail "smmvar boot add (vmap)"
  boot 3
  log=$work/boot3.serial.txt
  grep -q -E '^BdsDxe: failed to load Boot[0-9A-F]{4} "vmap unsigned" .*: Access Denied' "$log" ||
    fail "boot 3: the unsigned application was not refused"
  expect "$log" "VMAP-SWITCHED"
  expect "$log" "VMAP-DONE"
  [ "$(smmvar get VmapWritten --guid $V --hex)" = "$(printf 'written at a virtual address, appended' | hex_of)" ] ||
    fail "VmapWritten on the host"
  ! smmvar get VmapDelete --guid $V >/dev/null 2>&1 || fail "VmapDelete is still in the flash file"
  status=$(smmvar secureboot status) || fail "smmvar secureboot status after boot 3"
  for line in "db: 3 entries" "subject /CN=guest db3"; do
    grep -q -F -- "$line" <<<"$status" || { echo "$status"; fail "after boot 3: no \"$line\""; }
  done
  ! grep -q -F "guest stranger" <<<"$status" || fail "after boot 3: the stranger's entry is in the flash file"
  smmvar check | grep -q ': sound' || fail "smmvar check after boot 3"
fi
echo "PASSED"
