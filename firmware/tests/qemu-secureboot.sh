#!/usr/bin/env bash
# Secure Boot through smmvar.efi in a real UEFI firmware: Debian's OVMF under
# QEMU, the UEFI Shell, and setauth.efi (setauth.cpp) writing .auth files
# made with efitools (cert-to-efi-sig-list, sign-efi-sig-list) through the
# runtime-services SetVariable, which the driver serves, as efi-updatevar
# does from Linux; the signature service is the image's own (mbedTLS).
# (efitools' setauth.efi does not read its arguments under this shell.)
#
#   boot 1  a fresh store: the driver creates SetupMode 1, SecureBoot 0 and
#           DeploymentModeNv 1 (setup mode, for the driver's mode machine from
#           the next boot on).
#   boot 2  setup mode: KEK, db and PK are enrolled; SetupMode turns 0 at
#           once (SecureBoot stays 0 until the next boot).  In user mode: a db
#           append signed by the KEK is accepted, the same kind of append
#           signed by a stranger and a replay of the older db update are
#           refused, a dbx append signed by the KEK is accepted; dmpstore
#           shows db and dbx.
#   boot 3  with a PK enrolled the driver starts in user mode: SetupMode 0,
#           SecureBoot 1.
#   host    `smmvar secureboot status` on the image shows the keys; the image
#           gets two boot options: efitools' HelloWorld.efi unsigned, then
#           signed with the db key (sbsign).
#   boot 4  (OVMF without Secure Boot, with the shell) Driver0000 is made:
#           smmvar.efi over that image, loaded by the boot manager.
#   boot 5  OVMF's Secure Boot build, whose image verification reads
#           "SecureBoot", db and dbx through the runtime-services table, so
#           from smmvar.efi once it is loaded: the unsigned application is
#           refused (Access Denied), the signed one starts.
#
# Exit 77 (skipped) when qemu-system-x86_64 is missing.
#   qemu-secureboot.sh SMMVAR_EFI SETAUTH_EFI SMMVAR_TOOL WORKDIR
set -u
efi=$(realpath "$1") setauth=$(realpath "$2") tool=$(realpath "$3") work=$4

qemu=$(command -v qemu-system-x86_64) || {
  echo "SKIPPED: qemu-system-x86_64 is not installed (scripts/install-deps.sh installs qemu-system-x86)"
  exit 77
}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd  # the build with the UEFI Shell
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd

fail() {
  echo "FAILED: $*"
  exit 1
}
for f in "$ovmf_code" "$ovmf_vars"; do [ -r "$f" ] || fail "$f is missing (install ovmf)"; done
. "$(cd "$(dirname "$0")" && pwd)/qemu-lib.sh"
for c in mformat mcopy openssl cert-to-efi-sig-list sign-efi-sig-list; do
  command -v $c >/dev/null || fail "$c is missing (install mtools, openssl and efitools)"
done

IMAGEDB=D719B2CB-3D3A-4596-A3BC-DAD00E67656F

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
disk=$work/disk.img image=$work/nvram.img

refuse() { ! grep -q -F -- "$2" "$1" || { echo "--- $1"; cat "$1"; fail "$(basename "$1"): \"$2\""; }; }
# The bytes dmpstore printed for variable $2 in log $1.
dumped_hex() {
  awk -v name="$2' DataSize" 'index($0, name) {on = 1; next}
    on && /^  [0-9A-F]+: / {print substr($0, 13, 47); next}
    on {exit}' "$1" | tr -d ' \n-'
}

boot() {  # boot N: one boot under TCG; the shell's reset -s ends it
  local log=$work/boot$1.serial
  timeout 200 "$qemu" -nodefaults -machine q35 -accel tcg -m 256 -no-reboot -display none -monitor none \
    -serial "file:$log" \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$work/OVMF_VARS.fd" \
    -drive if=virtio,format=raw,file="$disk" </dev/null 2>"$work/boot$1.qemu" ||
    { cat "$work/boot$1.qemu"; fail "boot $1: QEMU ended with status $? (124: not powered off within 200 s)"; }
  clean "$log" >"$log.txt"
  echo "boot $1: done"
}

# ---- keys and signed updates, with fixed timestamps ------------------------------------------
make_auth_files

echo '{"variables": [{"name": "Vendor", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "attributes": "NV,BS,RT", "string": "smmvar"}]}' >layout.json
"$tool" create "$image" --from-json layout.json >/dev/null || fail "smmvar create"
cp "$ovmf_vars" OVMF_VARS.fd
mformat -i "$disk" -C -T 16384 -h 16 -s 32 :: || fail "mformat"

cat >startup.nsh <<EOF
fs0:
load smmvar.efi
dmpstore SetupMode
dmpstore SecureBoot
dmpstore DeploymentModeNv -guid 97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6
reset -s
EOF
mcopy -i "$disk" "$efi" "$image" "$setauth" PK.auth KEK.auth db.auth dbappend.auth stranger.auth dbx.auth \
  startup.nsh :: || fail "mcopy"

# ---- boot 1: a fresh store -------------------------------------------------------------------
boot 1
log=$work/boot1.serial.txt
expect "$log" 'smmvar: serving the variables of \nvram.img'
[ "$(dumped_hex "$log" EFIGlobalVariable:SetupMode)" = 01 ] || fail "boot 1: SetupMode is not 1"
[ "$(dumped_hex "$log" EFIGlobalVariable:SecureBoot)" = 00 ] || fail "boot 1: SecureBoot is not 0"
[ "$(dumped_hex "$log" 97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6:DeploymentModeNv)" = 01 ] ||
  fail "boot 1: DeploymentModeNv is not 1"
echo "boot 1: SetupMode 1, SecureBoot 0, DeploymentModeNv 1"

# Every write is followed by its exit status, so that the log shows which one failed.
cat >startup.nsh <<EOF
fs0:
load smmvar.efi
dmpstore SetupMode
dmpstore SecureBoot
setauth.efi KEK KEK.auth
echo "step kek %lasterror%"
setauth.efi db db.auth
echo "step db %lasterror%"
setauth.efi PK PK.auth
echo "step pk %lasterror%"
dmpstore SetupMode
dmpstore SecureBoot
setauth.efi -a db dbappend.auth
echo "step db-append %lasterror%"
setauth.efi -a db stranger.auth
echo "step stranger %lasterror%"
setauth.efi db db.auth
echo "step replay %lasterror%"
setauth.efi -a dbx dbx.auth
echo "step dbx-append %lasterror%"
dmpstore db -guid $IMAGEDB
dmpstore dbx -guid $IMAGEDB
reset -s
EOF
mcopy -o -i "$disk" startup.nsh :: || fail "mcopy"

# ---- boot 2: setup mode, then user mode ----------------------------------------------------
boot 2
log=$work/boot2.serial.txt
before=$(awk '/step kek/ {exit} {print}' "$log") after=$(awk '/step pk/ {on = 1} on {print}' "$log")
[ "$(dumped_hex <(echo "$before") EFIGlobalVariable:SetupMode)" = 01 ] || fail "boot 2: SetupMode is not 1 before PK"
[ "$(dumped_hex <(echo "$before") EFIGlobalVariable:SecureBoot)" = 00 ] || fail "boot 2: SecureBoot is not 0 in setup mode"
for step in kek db pk db-append dbx-append; do expect "$log" "step $step 0x0"; done
refuse "$log" "step stranger 0x0"
refuse "$log" "step replay 0x0"
expect "$log" "setauth: db: EFI_SECURITY_VIOLATION"
[ "$(dumped_hex <(echo "$after") EFIGlobalVariable:SetupMode)" = 00 ] || fail "boot 2: SetupMode is not 0 after PK"
[ "$(dumped_hex <(echo "$after") EFIGlobalVariable:SecureBoot)" = 00 ] || fail "boot 2: SecureBoot changed within the boot"
expect "$log" "Variable NV+RT+BS+AT '$IMAGEDB:db'"
expect "$log" "Variable NV+RT+BS+AT '$IMAGEDB:dbx'"
echo "boot 2: KEK, db and PK enrolled; SetupMode 1 -> 0; KEK-signed db and dbx appends taken, stranger and replay refused"

# ---- boot 3: user mode from the start -------------------------------------------------------
cat >startup.nsh <<EOF
fs0:
load smmvar.efi
dmpstore SetupMode
dmpstore SecureBoot
reset -s
EOF
mcopy -o -i "$disk" startup.nsh :: || fail "mcopy"
boot 3
log=$work/boot3.serial.txt
[ "$(dumped_hex "$log" EFIGlobalVariable:SetupMode)" = 00 ] || fail "boot 3: SetupMode is not 0"
[ "$(dumped_hex "$log" EFIGlobalVariable:SecureBoot)" = 01 ] || fail "boot 3: SecureBoot is not 1"
echo "boot 3: SetupMode 0, SecureBoot 1"

# ---- host: the keys in the image ---------------------------------------------------------------
mcopy -n -i "$disk" ::nvram.img "$image" || fail "mcopy of the image"
status=$("$tool" --image "$image" secureboot status) || fail "smmvar secureboot status"
echo "$status"
for line in "SecureBoot: 1" "PK: 1 entry" "subject /CN=guest PK" "KEK: 1 entry" "db: 2 entries" \
  "subject /CN=guest db2" "dbx: 1 entry" "subject /CN=guest dbx1"; do
  grep -q -F -- "$line" <<<"$status" || fail "smmvar secureboot status: no \"$line\""
done
grep -q -F "guest stranger" <<<"$status" && fail "the stranger's entry is in the image"
"$tool" --image "$image" check | grep -q ': sound' || fail "smmvar check"

# ---- boots 4 and 5: OVMF's own image verification on the served variables -------------------
ovmf_secboot=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
hello=/usr/lib/efitools/x86_64-linux-gnu/HelloWorld.efi
for f in "$ovmf_secboot" "$hello"; do [ -r "$f" ] || fail "$f is missing (install ovmf and efitools)"; done
command -v sbsign >/dev/null || fail "sbsign is missing (install sbsigntool)"
sbsign --key db.key --cert db.crt --output hello-signed.efi "$hello" >/dev/null 2>&1 || fail "sbsign"
cp "$hello" hello.efi
"$tool" --image "$image" boot add --label signed --loader '\hello-signed.efi' >/dev/null || fail "smmvar boot add"
"$tool" --image "$image" boot add --label unsigned --loader '\hello.efi' >/dev/null || fail "smmvar boot add"
cat >startup.nsh <<EOF
setvar Driver0000 -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C -nv -bs -rt =$(load_option_hex '\smmvar.efi' smmvar '\nvram.img')
setvar DriverOrder -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C -nv -bs -rt =0000
reset -s
EOF
mcopy -o -i "$disk" "$image" startup.nsh hello.efi hello-signed.efi :: || fail "mcopy"
boot 4
mdel -i "$disk" ::startup.nsh || fail "mdel"
# The Secure Boot build needs SMM; the signed application waits for a key, so the boot is ended here.
log=$work/boot5.serial
"$qemu" -nodefaults -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on -accel tcg -m 256 \
  -no-reboot -display none -monitor none -serial "file:$log" \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_secboot" \
  -drive if=pflash,format=raw,unit=1,file="$work/OVMF_VARS.fd" \
  -drive if=virtio,format=raw,file="$disk" </dev/null 2>"$work/boot5.qemu" &
pid=$!
for _ in $(seq 600); do
  grep -a -q -e 'HelloWorld' -e 'failed to load Boot0000' "$log" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.2
done
sleep 1
kill $pid 2>/dev/null
wait $pid 2>/dev/null
clean "$log" | tr -c '[:print:]\n' ' ' >"$log.txt"
log=$log.txt
expect "$log" 'smmvar: serving the variables of \nvram.img'
expect "$log" 'BdsDxe: failed to load Boot0001 "unsigned" from \hello.efi: Access Denied'
expect "$log" 'BdsDxe: starting Boot0000 "signed" from \hello-signed.efi'
expect "$log" 'HelloWorld'
echo "boot 5: OVMF's image verification refused the unsigned application and started the db-signed one"
echo "PASSED"
