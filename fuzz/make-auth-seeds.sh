#!/usr/bin/env bash
# Makes the material of the authenticated-write fuzz target (auth_write_fuzz.cpp)
# with the tools firmware engineers use (openssl, efitools, sbsigntool):
#
#   fuzz/auth/enroll-*.auth        the updates the target's rig enrolls at start:
#                                  PK (self-signed), KEK (signed by PK), db
#                                  (signed by KEK) and the time-based vendor
#                                  variable "FuzzAuth" (signed by a vendor key)
#   fuzz/corpus/auth_write/*       seed inputs: one selector byte (see the
#                                  target), then a signed update
#
# Fresh keys are made in a temporary directory and thrown away with it: only
# certificates inside signed updates stay, no private key.  Running the script
# again replaces every file at once (the seeds only verify against the
# enrollment made with them).
#   fuzz/make-auth-seeds.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

owner=0F6E5D4C-3B2A-4190-8A7B-6C5D4E3F2A10
vendor=F0220001-0000-4000-8000-000000000001
imagedb=d719b2cb-3d3a-4596-a3bc-dad00e67656f
t0="2024-01-01 00:00:00"
t1="2024-02-01 00:00:00"

key() {  # key <name> [issuer]: an RSA-2048 key and certificate
  if [ $# -eq 1 ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout "$1.key" -out "$1.crt" \
      -subj "/CN=fuzz $1/" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  else
    openssl req -new -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" -subj "/CN=fuzz $1/" 2>/dev/null
    openssl x509 -req -sha256 -days 3650 -set_serial $RANDOM -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" \
      -out "$1.crt" 2>/dev/null
  fi
  cert-to-efi-sig-list -g "$owner" "$1.crt" "$1.esl" >/dev/null
}
for k in PK unrelated vendor db2; do key "$k"; done
key KEK PK
key KEK2 PK
key db KEK

sign() {  # sign <out> <var> <guid> <signer> <timestamp> <data file> [-a]
  sign-efi-sig-list ${7:-} -g "$3" -t "$5" -k "$4.key" -c "$4.crt" "$2" "$6" "$1" >/dev/null
}
detached() {  # detached <out> <var> <guid> <signer> <timestamp> <data file> [-a]: signed attributes
  sign-efi-sig-list -o ${7:-} -g "$3" -t "$5" "$2" "$6" "$1.forsig" >/dev/null
  openssl smime -sign -binary -md sha256 -outform DER -in "$1.forsig" -out "$1.p7" -signer "$4.crt" -inkey "$4.key"
  sign-efi-sig-list -i "$1.p7" ${7:-} -g "$3" -t "$5" "$2" "$6" "$1" >/dev/null
}
printf 'fuzz value 0' >vendor0.dat
printf 'fuzz value 1, later' >vendor1.dat
printf 'more' >more.dat
printf '\001\000\002\000' >order.dat
: >empty.dat

global=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
sign enroll-PK.auth PK $global PK "$t0" PK.esl
sign enroll-KEK.auth KEK $global PK "$t0" KEK.esl
sign enroll-db.auth db $imagedb KEK "$t0" db.esl
sign enroll-vendor.auth FuzzAuth $vendor vendor "$t0" vendor0.dat

# Seeds: <selector byte><update>.  Selector bits 0-2: PK, KEK, db, dbx,
# FuzzAuth, FuzzNew, OsRecovery0001, dbr; 0x08 append; 0x10 setup mode (nothing
# enrolled); 0x20 without NON_VOLATILE; 0x40 through the communication buffer;
# 0x80 after the end of boot services.
seed() {  # seed <name> <selector> <update>
  { printf "\\$(printf '%03o' "$2")"; cat "$3"; } >"seed-$1"
}
sign pk-update.auth PK $global PK "$t1" PK.esl && seed pk-update 0 pk-update.auth
sign pk-delete.auth PK $global PK "$t1" empty.dat && seed pk-delete 0 pk-delete.auth
sign kek-update.auth KEK $global PK "$t1" KEK2.esl && seed kek-update 1 kek-update.auth
sign kek-append.auth KEK $global PK "$t1" KEK2.esl -a && seed kek-append 9 kek-append.auth
sign kek-unrelated.auth KEK $global unrelated "$t1" KEK2.esl && seed kek-unrelated 1 kek-unrelated.auth
sign db-update.auth db $imagedb KEK "$t1" db2.esl && seed db-update 2 db-update.auth
sign db-by-pk.auth db $imagedb PK "$t1" db2.esl && seed db-by-pk 2 db-by-pk.auth
sign db-append.auth db $imagedb KEK "$t1" db2.esl -a && seed db-append 10 db-append.auth
sign db-append-again.auth db $imagedb KEK "$t1" db.esl -a && seed db-append-again 10 db-append-again.auth
detached db-detached.auth db $imagedb KEK "$t1" db2.esl -a && seed db-append-detached 10 db-detached.auth
sbvarsign --key KEK.key --cert KEK.crt \
  --attr NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS \
  --output db-sbvarsign.auth db db2.esl >/dev/null 2>&1 &&
  seed db-sbvarsign 2 db-sbvarsign.auth
seed db-update-comm-buffer 66 db-update.auth
seed db-update-runtime 130 db-update.auth
sign dbx-update.auth dbx $imagedb KEK "$t1" unrelated.esl && seed dbx-update 3 dbx-update.auth
sign vendor-update.auth FuzzAuth $vendor vendor "$t1" vendor1.dat && seed vendor-update 4 vendor-update.auth
sign vendor-append.auth FuzzAuth $vendor vendor "$t1" more.dat -a && seed vendor-append 12 vendor-append.auth
sign vendor-unrelated.auth FuzzAuth $vendor unrelated "$t1" vendor1.dat && seed vendor-unrelated 4 vendor-unrelated.auth
sign vendor-new.auth FuzzNew $vendor unrelated "$t0" vendor0.dat && seed vendor-new 5 vendor-new.auth
sign osrecovery.auth OsRecovery0001 $vendor KEK "$t1" order.dat && seed osrecovery 6 osrecovery.auth
sign dbr-new.auth dbr $imagedb KEK "$t1" db2.esl && seed dbr-new 7 dbr-new.auth
sign setup-pk.auth PK $global PK "$t0" PK.esl && seed setup-pk 16 setup-pk.auth
sign setup-kek.auth KEK $global unrelated "$t0" KEK.esl && seed setup-kek 17 setup-kek.auth

mkdir -p "$here/auth" "$here/corpus/auth_write"
rm -f "$here"/auth/enroll-*.auth "$here"/corpus/auth_write/*
cp enroll-*.auth "$here/auth/"
chmod 644 "$here"/auth/enroll-*.auth
for f in seed-*; do cp "$f" "$here/corpus/auth_write/${f#seed-}"; done
echo "made $(ls "$here/auth" | wc -l) enrollment files and $(ls "$here/corpus/auth_write" | wc -l) seeds"
