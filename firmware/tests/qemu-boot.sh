#!/usr/bin/env bash
# smmvar.efi in a real UEFI firmware: Debian's OVMF under QEMU, two boots over
# one FAT disk, the UEFI Shell's dmpstore and setvar as the driver's clients,
# and the smmvar tool reading and writing the same image file in between.
#
#   boot 1  the driver is loaded over an empty \nvram.img and says that it
#           holds no store; the shell shows that the firmware's own store lacks "StdDefaults",
#           prints its console variables (ConIn, ConOut, ErrOut), adds the
#           load option Driver0000 (smmvar.efi, naming \images\nvram.img) to
#           the firmware's store, then loads the driver, finds "StdDefaults"
#           through it, writes "Color" with setvar and reads it back; reset -s.
#   host    `smmvar get` reads "Color" from the image; the image gets the
#           console variables and "Greeting"; it moves to \images\nvram.img.
#   boot 2  the firmware's boot manager loads the driver from Driver0000,
#           before the consoles, so the whole boot runs on the image; the
#           shell's `load` is refused (already loaded), dmpstore shows "Color"
#           and "Greeting"; reset -s.
#   host    the image still holds "Color", and now the boot options the boot
#           manager wrote through the driver.
#
# KVM is used when /dev/kvm can be opened and runs the firmware, else TCG
# (qemu-lib.sh).  Exit 77 (skipped) when qemu-system-x86_64 is missing.
#   qemu-boot.sh SMMVAR_EFI SMMVAR_TOOL WORKDIR
set -u
efi=$(realpath "$1") tool=$(realpath "$2") work=$3
here=$(cd "$(dirname "$0")" && pwd)

qemu=$(command -v qemu-system-x86_64) || {
  echo "SKIPPED: qemu-system-x86_64 is not installed (scripts/install-deps.sh installs qemu-system-x86)"
  exit 77
}
# Debian's 4 MiB OVMF without Secure Boot carries the UEFI Shell; the secboot builds leave it out.
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd

fail() {
  echo "FAILED: $*"
  exit 1
}
for f in "$ovmf_code" "$ovmf_vars"; do [ -r "$f" ] || fail "$f is missing (install ovmf)"; done
for c in mformat mcopy mmd mdel iconv od; do command -v $c >/dev/null || fail "$c is missing (install mtools)"; done

GLOBAL=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
DEFAULTS=4599D26F-1A11-49B8-B91F-858745CFF824
VENDOR=6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
disk=$work/disk.img image=$work/nvram.img

# ---- helpers --------------------------------------------------------------------------------

. "$here/qemu-lib.sh"

# The value dmpstore printed for variable $2 (as 'GUID-name:$2') in log $1, as hex digits.
dumped_hex() {
  awk -v name="$2' DataSize" 'index($0, name) {on = 1; next}
    on && /^  [0-9A-F]+: / {print substr($0, 13, 47); next}
    on {exit}' "$1" | tr -d ' \n-'
}

# One boot; it ends with the shell's reset -s, which powers the machine off.
boot() {
  local n=$1
  run_qemu "$work/boot$n.serial" 150 "" -m 256 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$work/OVMF_VARS.fd" \
    -drive if=virtio,format=raw,file="$disk"
  [ "$qemu_rc" = 0 ] || { cat "$work/boot$n.serial.qemu"; fail "boot $n: QEMU ended with status $qemu_rc (124: not powered off within 150 s)"; }
  echo "boot $n: done ($accel)"
}

# ---- the disk ---------------------------------------------------------------------------------
cat >layout.json <<EOF
{
  "defaults": { "StdDefaults": [ {"name": "Lang", "string": "eng"} ] },
  "variables": [
    {"name": "Vendor", "guid": "$VENDOR", "attributes": "NV,BS,RT", "string": "smmvar"},
    {"name": "Serial", "guid": "$VENDOR", "attributes": "NV,BS", "hex": "5a0001"}
  ]
}
EOF
"$tool" create "$image" --from-json layout.json >/dev/null || fail "smmvar create"
cp "$ovmf_vars" OVMF_VARS.fd
mformat -i "$disk" -C -T 16384 -h 16 -s 32 :: || fail "mformat"

cat >startup.nsh <<EOF
fs0:
dmpstore StdDefaults -guid $DEFAULTS
dmpstore ConIn
dmpstore ConOut
dmpstore ErrOut
setvar Driver0000 -guid $GLOBAL -nv -bs -rt =$(load_option_hex '\smmvar.efi' smmvar '\images\nvram.img')
setvar DriverOrder -guid $GLOBAL -nv -bs -rt =0000
load smmvar.efi
rm nvram.img
mv store.img nvram.img
load smmvar.efi
dmpstore StdDefaults -guid $DEFAULTS
setvar Color -guid $VENDOR -nv -bs -rt =0102AB
dmpstore Color -guid $VENDOR
reset -s
EOF
: >empty.img
mcopy -i "$disk" "$efi" startup.nsh :: && mcopy -i "$disk" empty.img ::nvram.img && mcopy -i "$disk" "$image" ::store.img ||
  fail "mcopy"

# ---- boot 1: load from the shell, dmpstore and setvar ---------------------------------------
boot 1
log=$work/boot1.serial.txt
expect "$log" "dmpstore: No matching variables found. Guid $DEFAULTS, Name StdDefaults"
expect "$log" 'smmvar: \nvram.img: the file is empty: it holds no store (smmvar create FILE makes one)'

expect "$log" 'smmvar: serving the variables of \nvram.img, two areas of 0x20000 bytes; non-volatile store 0x20000'
expect "$log" "Image 'FS0:\\smmvar.efi' loaded at"
expect "$log" "Variable NV+RT+BS '$DEFAULTS:StdDefaults' DataSize = 0x"
expect "$log" "  00000000: 4E 56 41 52"  # the defaults store inside it: an NVAR record
expect "$log" "Variable NV+RT+BS '$VENDOR:Color' DataSize = 0x03"
expect "$log" "  00000000: 01 02 AB"

mcopy -n -i "$disk" ::nvram.img "$image" || fail "mcopy of the image"
[ "$("$tool" --image "$image" get Color --guid $VENDOR --hex)" = 0102ab ] || fail "smmvar get Color after boot 1"
"$tool" --image "$image" check | grep -q ': sound' || fail "smmvar check after boot 1"
echo "host: smmvar get Color = 0102ab"

# ---- the host writes: the firmware's consoles and a variable of its own -----------------------
for v in ConIn ConOut ErrOut; do
  hex=$(dumped_hex "$log" "EFIGlobalVariable:$v")
  [ -n "$hex" ] || fail "boot 1 printed no $v"
  "$tool" --image "$image" set $v --guid global --attrs NV,BS,RT --data-hex "$hex" || fail "smmvar set $v"
done
"$tool" --image "$image" set Greeting --guid $VENDOR --attrs NV,BS,RT --string "from the host" --nul ||
  fail "smmvar set Greeting"
cat >startup.nsh <<EOF
fs0:
load smmvar.efi
dmpstore Color -guid $VENDOR
dmpstore Greeting -guid $VENDOR
reset -s
EOF
mdel -i "$disk" ::nvram.img && mmd -i "$disk" ::images && mcopy -i "$disk" "$image" ::images/nvram.img &&
  mcopy -o -i "$disk" startup.nsh :: || fail "mtools"

# ---- boot 2: the boot manager loads the driver from its load option ------------------------
boot 2
log=$work/boot2.serial.txt
expect "$log" 'smmvar: serving the variables of \images\nvram.img'
expect "$log" "smmvar: already loaded: EFI_ALREADY_STARTED"
expect "$log" "Variable NV+RT+BS '$VENDOR:Color' DataSize = 0x03"
expect "$log" "  00000000: 01 02 AB"
expect "$log" "Variable NV+RT+BS '$VENDOR:Greeting' DataSize = 0x0E"
expect "$log" "*from the host.*"

mcopy -n -i "$disk" ::images/nvram.img "$image" || fail "mcopy of the image"
[ "$("$tool" --image "$image" get Color --guid $VENDOR --hex)" = 0102ab ] || fail "smmvar get Color after boot 2"
"$tool" --image "$image" get BootOrder --guid global --hex >/dev/null || fail "no BootOrder from the boot manager"
"$tool" --image "$image" check | grep -q ': sound' || fail "smmvar check after boot 2"
echo "host: smmvar get Color = 0102ab; BootOrder written by the firmware's boot manager"
echo "PASSED"
