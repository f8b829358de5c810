#!/bin/sh
# /init of the Linux guest that qemu-linux.sh boots (busybox, efivar,
# efibootmgr and chattr in an initramfs).  The phase comes from the kernel
# command line (smmvar.phase=1, 2 or 3); every check prints "GUEST-OK what" or
# "GUEST-FAIL what", and the phase ends with "GUEST-DONE phase N" and a power-off.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp && mount -t tmpfs tmpfs /tmp
while read -r line; do $line; done </modules.load
mount -t efivarfs efivarfs /sys/firmware/efi/efivars

phase=$(sed -n 's/.*smmvar\.phase=\([0-9]\).*/\1/p' /proc/cmdline)
V=6d1c3a5e-2f4b-4c8a-9e1d-7b3a5c9f0e21
E=/sys/firmware/efi/efivars

ok() { echo "GUEST-OK $*"; }
bad() { echo "GUEST-FAIL $*"; }
check() {  # check WHAT COMMAND...: OK when the command succeeds
  what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# The value of variable $1 (NAME-GUID) without its attributes, into $2.
value() { tail -c +5 "$E/$1" >"$2" 2>/dev/null; }
same() {  # same VARIABLE TEXT-FILE
  value "$1" /tmp/got && cmp -s /tmp/got "$2"
}
# Patterns the host computes the same way.
big() { i=0; while [ $i -lt 512 ]; do printf '0123456789abcdef'; i=$((i + 1)); done; }
churn() { i=0; while [ $i -lt 384 ]; do printf 'round %06d %02d\n' "$1" $((i % 100)); i=$((i + 1)); done | head -c 6144; }

# What the guest's efivarfs lists: smmvar's variables, none of the firmware's own store.
check "efivarfs lists StdDefaults" test -e "$E/StdDefaults-4599d26f-1a11-49b8-b91f-858745cff824"
check "efivarfs does not list the firmware's Driver0000" test ! -e "$E/Driver0000-8be4df61-93ca-11d2-aa0d-00e098032b8c"
check "efivarfs does not list the firmware's MTC" test ! -e "$E/MTC-eb704011-1402-11d3-8e77-00a0c969723b"
echo "GUEST-COUNT $(ls $E | wc -l) variables"

printf 'from the host' >/tmp/host
printf 'written by linux' >/tmp/guest
printf 'written by linux, appended' >/tmp/appended
big >/tmp/big

# Phase 3, the power cut: the host kills the machine while this loop writes.
# Round n writes Cut<n % 20> (1280 bytes naming n) and prints "GUEST-ACK n"
# once SetVariable answered; "CutAcked" is the last round the host saw
# acknowledged before the previous cut, and every round up to it must be
# served (but in the slot of the round that was in flight, which the host checks).
G=8be4df61-93ca-11d2-aa0d-00e098032b8c
D=d719b2cb-3d3a-4596-a3bc-dad00e67656f
mode() { tail -c +5 "$E/$1-$G" 2>/dev/null | od -An -tu1 | tr -d ' '; }  # SetupMode, SecureBoot: one byte
modes() { [ "$(mode SetupMode)" = "$1" ] && [ "$(mode SecureBoot)" = "$2" ]; }
# auth WHAT ATTRIBUTES NAME-GUID FILE: the signed update FILE (of /auth) written
# through efivarfs; prints "GUEST-AUTH WHAT ok" or the errno of the refusal.
auth() {
  [ -e "$E/$3" ] && chattr -i "$E/$3"
  echo "GUEST-AUTH $1 $(authwrite "$2" "/auth/$4" "$E/$3")"
}
cut() { i=0; while [ $i -lt 64 ]; do printf 'round %08d ....\n' "$1"; i=$((i + 1)); done; }
if [ "$phase" = 3 ]; then
  echo "GUEST-MODE SetupMode $(mode SetupMode) SecureBoot $(mode SecureBoot)"
  check "user mode with the guest's PK: SetupMode 0, SecureBoot 1" modes 0 1
  acked=$(tail -c +5 "$E/CutAcked-$V" 2>/dev/null)
  acked=${acked:-0}
  good=1
  n=$((acked > 19 ? acked - 18 : 1))
  while [ $n -le "$acked" ]; do
    cut $n >/tmp/want
    same "Cut$((n % 20))-$V" /tmp/want || { good=0; echo "GUEST-LOST round $n"; }
    n=$((n + 1))
  done
  check "every acknowledged round up to $acked is served" [ $good = 1 ]
  echo "GUEST-WRITING from $((acked + 1))"
  n=$acked
  while :; do
    n=$((n + 1))
    cut $n >/tmp/cut
    [ -e "$E/Cut$((n % 20))-$V" ] && chattr -i "$E/Cut$((n % 20))-$V"
    efivar -n "$V-Cut$((n % 20))" -w -f /tmp/cut -t 7 && echo "GUEST-ACK $n"
  done
fi

if [ "$phase" = 1 ]; then
  check "reads HostVar" same "HostVar-$V" /tmp/host
  check "writes GuestVar" efivar -n "$V-GuestVar" -w -f /tmp/guest -t 7
  printf ', appended' >/tmp/tail
  check "appends to GuestVar" efivar -n "$V-GuestVar" -a -f /tmp/tail -t 0x47
  check "GuestVar reads back" same "GuestVar-$V" /tmp/appended
  chattr -i "$E/DeleteMe-$V"
  check "deletes DeleteMe" rm "$E/DeleteMe-$V"
  check "DeleteMe is gone" test ! -e "$E/DeleteMe-$V"
  check "writes an 8 KiB value" efivar -n "$V-Big" -w -f /tmp/big -t 7
  check "the 8 KiB value reads back" same "Big-$V" /tmp/big
  # 12 rewrites of 6 KiB: more than a 64 KiB store area holds, so the store is compacted.
  n=1
  while [ $n -le 12 ]; do
    churn $n >/tmp/churn
    [ -e "$E/Churn-$V" ] && chattr -i "$E/Churn-$V"
    efivar -n "$V-Churn" -w -f /tmp/churn -t 7 || bad "rewrite $n of Churn"
    n=$((n + 1))
  done
  churn 12 >/tmp/churn
  check "Churn holds its last value" same "Churn-$V" /tmp/churn
  check "efibootmgr -c adds one entry" efibootmgr -q -c -d /dev/vda -p 1 -L "Guest one" -l '\EFI\guest\one.efi'
  check "efibootmgr -c adds another" efibootmgr -q -c -d /dev/vda -p 1 -L "Guest two" -l '\EFI\guest\two.efi'
  # Each new entry went first; the reorder puts the first one made last.
  order=$(efibootmgr | sed -n 's/^BootOrder: //p')
  one=$(efibootmgr | sed -n 's/^Boot\([0-9A-F]\{4\}\)\* Guest one.*/\1/p')
  rest=$(echo "$order" | tr ',' '\n' | grep -v "^$one\$" | tr '\n' ',' | sed 's/,$//')
  echo "GUEST-ORDER before $order"
  check "efibootmgr -o" efibootmgr -q -o "$rest,$one"
  check "BootOrder ends with Guest one" sh -c "efibootmgr | grep -q '^BootOrder: .*,$one\$'"
  echo "GUEST-ORDER after $(efibootmgr | sed -n 's/^BootOrder: //p')"
else
  check "HostVar reads back" same "HostVar-$V" /tmp/host
  check "GuestVar reads back with its appended part" same "GuestVar-$V" /tmp/appended
  check "DeleteMe stays deleted" test ! -e "$E/DeleteMe-$V"
  check "the 8 KiB value reads back" same "Big-$V" /tmp/big
  churn 12 >/tmp/churn
  check "Churn reads back" same "Churn-$V" /tmp/churn
  check "the guest's boot entries are there" sh -c 'efibootmgr | grep -q "Guest one" && efibootmgr | grep -q "Guest two"'
  echo "GUEST-BOOT current $(efibootmgr | sed -n 's/^BootCurrent: //p') order $(efibootmgr | sed -n 's/^BootOrder: //p')"
  # The kernel's own efivarfs selftests, written by others for exactly this service.
  (cd /selftests && bash ./efivarfs.sh) >/tmp/selftests.log 2>&1
  rc=$?
  sed 's/^/GUEST-SELFTEST /' /tmp/selftests.log
  check "the kernel's efivarfs selftests pass" [ $rc = 0 ]
  # Signed key updates, as efi-updatevar -f writes them: setup mode, then user mode.
  echo "GUEST-MODE SetupMode $(mode SetupMode) SecureBoot $(mode SecureBoot)"
  check "setup mode: SetupMode 1, SecureBoot 0" modes 1 0
  auth PK 0x27 "PK-$G" PK.auth
  check "SetupMode 0 and SecureBoot 0 after PK" modes 0 0
  auth KEK 0x27 "KEK-$G" KEK.auth
  auth db 0x27 "db-$D" db.auth
  auth db-append 0x67 "db-$D" dbappend.auth
  auth stranger 0x67 "db-$D" stranger.auth
  auth replay 0x27 "db-$D" db.auth
  auth dbx-append 0x67 "dbx-$D" dbx.auth
  echo "GUEST-MODE SetupMode $(mode SetupMode) SecureBoot $(mode SecureBoot)"
  cat /auth/PK.esl >/tmp/want && check "PK holds the guest's key" same "PK-$G" /tmp/want
  cat /auth/KEK.esl >/tmp/want && check "KEK holds the guest's key" same "KEK-$G" /tmp/want
  cat /auth/db.esl /auth/db2.esl >/tmp/want && check "db holds db and the KEK-signed append" same "db-$D" /tmp/want
  cat /auth/dbx1.esl >/tmp/want && check "dbx holds the KEK-signed append" same "dbx-$D" /tmp/want
fi
echo "GUEST-DONE phase $phase"
sync
poweroff -f
