# Helpers of the QEMU tests (qemu-boot.sh, qemu-linux.sh), sourced after
# `fail` and `qemu` are set.  KVM is used when /dev/kvm can be opened and
# runs the firmware, else TCG.

accel=tcg
[ -r /dev/kvm ] && [ -w /dev/kvm ] && accel=kvm

# The serial log without terminal escapes and carriage returns.
clean() { sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$1" | tr -d '\r'; }

# The log must hold this text.
expect() {
  grep -q -F -- "$2" "$1" || { echo "--- $1"; tail -60 "$1"; fail "$(basename "$1"): no \"$2\""; }
}

utf16_hex() { printf '%s\0' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -d ' \n'; }
u16_hex() { printf '%02x%02x' $(($1 & 0xFF)) $(($1 >> 8)); }

# EFI_LOAD_OPTION, active: the short-form device path File($1), the
# description $2, and the optional data $3 as a UCS-2 string.
load_option_hex() {
  local path node devpath
  path=$(utf16_hex "$1")
  node="0404$(u16_hex $((4 + ${#path} / 2)))$path"  # MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP
  devpath="${node}7fff0400"                          # END_ENTIRE_DEVICE_PATH
  echo "01000000$(u16_hex $((${#devpath} / 2)))$(utf16_hex "$2")${devpath}$(utf16_hex "$3")"
}

# run_qemu LOG SECONDS CUT QEMU-ARGS...: one run of a q35 machine with the
# serial console in LOG (cleaned into LOG.txt afterwards) and QEMU's own
# messages in LOG.qemu, until it powers off or SECONDS pass.  With CUT (tenths
# of a second) QEMU is killed that long after LOG first shows "GUEST-ACK".
# Sets qemu_rc: QEMU's status, 124 when the time ran out, "cut" after a cut.
run_qemu() {
  local log=$1 seconds=$2 cut=$3 pid
  shift 3
  while :; do
    local cpu=()
    [ $accel = kvm ] && cpu=(-cpu host)
    rm -f "$log" "$log.qemu"
    timeout "$seconds" "$qemu" -nodefaults -machine q35 -accel $accel "${cpu[@]}" -no-reboot \
      -display none -monitor none -serial "file:$log" "$@" </dev/null 2>"$log.qemu" &
    pid=$!
    qemu_rc=
    # Under a nested hypervisor /dev/kvm may open and still fail on the firmware's first instructions.
    while kill -0 $pid 2>/dev/null; do
      if [ $accel = kvm ] && grep -q 'KVM internal error' "$log.qemu"; then kill $pid; break; fi
      if [ -n "$cut" ] && grep -q -a '^GUEST-ACK' "$log"; then
        sleep "$((cut / 10)).$((cut % 10))"
        pkill -KILL -P $pid  # QEMU itself, the child of timeout
        qemu_rc=cut
        break
      fi
      sleep 0.2
    done
    wait $pid
    local rc=$?
    if [ $accel = kvm ] && grep -q 'KVM internal error' "$log.qemu"; then
      echo "KVM cannot run the firmware on this host: TCG from here on"
      accel=tcg
      continue
    fi
    qemu_rc=${qemu_rc:-$rc}
    clean "$log" >"$log.txt"
    return
  done
}

# make_auth_files: in the current directory, RSA-2048 keys and certificates
# (NAME.key, NAME.crt) and their signature lists (NAME.esl) for PK, KEK, db
# (issued by KEK's holder), db2, dbx1 and a stranger, and the signed updates,
# with fixed timestamps: PK.auth (self-signed), KEK.auth (by PK), db.auth
# (by KEK), the appends dbappend.auth (db2, by KEK), stranger.auth (the
# stranger's own, signed by it) and dbx.auth (dbx1, by KEK).
SB_OWNER=0F6E5D4C-3B2A-4190-8A7B-6C5D4E3F2A10
# sb_key NAME [ISSUER]: NAME.key, NAME.crt (self-signed, or issued by ISSUER) and NAME.esl.
sb_key() {
  if [ $# -eq 1 ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=guest $1/" \
      -keyout "$1.key" -out "$1.crt" 2>/dev/null
  else
    openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=guest $1/" -keyout "$1.key" -out "$1.csr" 2>/dev/null &&
      openssl x509 -req -sha256 -days 3650 -set_serial 7 -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -out "$1.crt" 2>/dev/null
  fi || fail "openssl: key $1"
  cert-to-efi-sig-list -g $SB_OWNER "$1.crt" "$1.esl" >/dev/null || fail "cert-to-efi-sig-list $1"
}
# sb_sign OUT VAR SIGNER TIMESTAMP ESL [-a]
sb_sign() {
  sign-efi-sig-list ${6:-} -t "$4" -k "$3.key" -c "$3.crt" "$2" "$5" "$1" >/dev/null || fail "sign-efi-sig-list $1"
}
make_auth_files() {
  sb_key PK; sb_key KEK PK; sb_key db KEK; sb_key db2; sb_key dbx1; sb_key stranger
  sb_sign PK.auth PK PK "2024-01-01 00:00:00" PK.esl
  sb_sign KEK.auth KEK PK "2024-01-01 00:00:00" KEK.esl
  sb_sign db.auth db KEK "2024-01-01 00:00:00" db.esl
  sb_sign dbappend.auth db KEK "2024-02-01 00:00:00" db2.esl -a
  sb_sign stranger.auth db stranger "2024-02-02 00:00:00" stranger.esl -a
  sb_sign dbx.auth dbx KEK "2024-02-03 00:00:00" dbx1.esl -a
}
