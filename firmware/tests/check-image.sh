#!/usr/bin/env bash
# Checks what went into smmvar.efi:
#  - it is a PE32+ image for x86-64 with the EFI runtime-driver subsystem,
#    importing nothing (a firmware has no DLLs to give it), with base
#    relocations (applied again at SetVirtualAddressMap);
#  - the link took exactly one object per source of src/ (the whole core), of
#    firmware/, of crypto/ (the signature service and its string functions)
#    and of the mbedTLS modules the build names, and the map names no other;
#  - no object read a header from outside src/, firmware/, crypto/, mbedTLS's
#    own tree and the compiler's freestanding headers, so no code of host/ or
#    tools/ and no C library is in it;
#  - what mbedTLS's objects take from outside themselves is only the byte and
#    string functions the image defines (firmware/mem.cpp,
#    crypto/freestanding/string.cpp);
#  - the same link with one more object that calls a function nobody defines
#    is refused: the image left no symbol undefined.
#   check-image.sh BUILD_DIR SOURCE_DIR CLANG LLD_LINK MBEDTLS_DIR
set -u
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cxx=$3 link=$4 mbedtls=$(cd "$5" && pwd)
efi=$build/smmvar.efi map=$build/smmvar.map rsp=$build/smmvar.rsp
status=0
fail() { echo "smmvar.efi: $*"; status=1; }

# ---- the image ----
headers=$(objdump -p "$efi") || { echo "smmvar.efi: objdump cannot read $efi"; exit 1; }
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a PE image for x86-64"
grep -q -E '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$headers" || fail "not PE32+"
grep -q -E '^Subsystem[[:space:]]+0000000c[[:space:]]+\(EFI runtime driver\)' <<<"$headers" ||
  fail "subsystem is not EFI runtime driver"
grep -q -E '^Entry 1 0+ 0+ Import Directory' <<<"$headers" || fail "the image imports from a DLL"
# The firmware relocates a runtime driver again for the operating system's address map.
grep -q -E '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' <<<"$headers" ||
  fail "the image has no base relocations"

# ---- the objects ----
core_sources=$(cd "$src" && find src -name '*.cpp' | sort)
layer_sources=$(cd "$src" && find firmware -maxdepth 1 -name '*.cpp' | sort)
crypto_sources=$(cd "$src" && find crypto -name '*.cpp' | sort)
mbedtls_sources=$(sed "s|^$src/||" "$build/mbedtls-sources.txt" | grep . | sort)
linked=$(grep -E '\.obj$' "$rsp" | sed "s|^$build/obj/||; s|\.obj\$||" | sort)
expected=$(printf '%s\n%s\n%s\n%s\n' "$core_sources" "$layer_sources" "$crypto_sources" "$mbedtls_sources" | sort)
[ "$linked" = "$expected" ] || fail "the link does not take exactly the core and the firmware layer:
$(diff <(echo "$expected") <(echo "$linked"))"
# The map's last column names the object each symbol comes from.
others=$(awk '$NF ~ /\.obj$/ {print $NF}' "$map" | sort -u |
         comm -23 - <(echo "$linked" | xargs -n1 basename | sed 's/$/.obj/' | sort -u))
[ -z "$others" ] || fail "the map names objects outside the link: $others"

# ---- the headers ----
resource=$("$cxx" -print-resource-dir)
foreign=$(find "$build/obj" -name '*.d' -exec cat {} + | tr ' \\' '\n\n' | grep -E '\.(h|hpp)$|/include/' |
          grep -v -E "^($src/src/|$src/firmware/|$src/crypto/|$mbedtls/include/|$mbedtls/library/|$resource/include/)" | sort -u)
[ -z "$foreign" ] || fail "headers from outside src/, firmware/, crypto/ and mbedTLS: $foreign"

# ---- what the library needs from the rest of the image ----
library_objects=$(sed "s|^$src/|$build/obj/|; s|\$|.obj|" "$build/mbedtls-sources.txt" | grep -v '^\.obj$')
# shellcheck disable=SC2086
library_defined=$(nm --defined-only $library_objects | awk 'NF==3 {print $3}' | sort -u)
# shellcheck disable=SC2086
library_needs=$(nm -u $library_objects | awk 'NF==2 {print $2}' | sort -u | comm -23 - <(echo "$library_defined"))
library_allowed=$(printf '%s\n' memcpy memmove memset memcmp strlen strcmp strncmp strchr | sort)
extra=$(comm -23 <(echo "$library_needs") <(echo "$library_allowed"))
[ -z "$extra" ] || fail "mbedTLS's objects need symbols the image gives them not: $extra"

# ---- no symbol left undefined ----
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" void SymbolNobodyDefines();\nvoid CallsIt() { SymbolNobodyDefines(); }\n' >"$probe/undefined.cpp"
"$cxx" -target x86_64-unknown-windows -ffreestanding -c "$probe/undefined.cpp" -o "$probe/undefined.obj" ||
  fail "cannot compile the probe"
if refusal=$("$link" @"$rsp" "$probe/undefined.obj" /out:"$probe/probe.efi" 2>&1); then
  fail "the link accepted an undefined symbol"
else
  refusal=$(grep -o -m1 'undefined symbol: SymbolNobodyDefines' <<<"$refusal")
fi

[ $status = 0 ] || exit 1
echo "smmvar.efi: PE32+ EFI runtime driver for x86-64, no imports"
echo "smmvar.efi: $(wc -l <<<"$core_sources") core objects, $(wc -l <<<"$layer_sources") firmware-layer objects," \
  "$(wc -l <<<"$crypto_sources") signature-service objects and $(wc -l <<<"$mbedtls_sources") mbedTLS objects, nothing else;" \
  "no header from outside src/, firmware/, crypto/ and mbedTLS"
echo "smmvar.efi: mbedTLS takes from the rest of the image only: $(echo $library_needs)"
echo "smmvar.efi: an undefined symbol is refused: $refusal"
