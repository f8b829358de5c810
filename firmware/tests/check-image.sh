#!/usr/bin/env bash
# Checks what went into smmvar.efi:
#  - it is a PE32+ image for x86-64 with the EFI runtime-driver subsystem,
#    importing nothing (a firmware has no DLLs to give it), with base
#    relocations (applied again at SetVirtualAddressMap);
#  - the link took exactly one object per source of src/ (the whole core) and
#    of firmware/, and the map names no other object;
#  - no object read a header from outside src/, firmware/ and the compiler's
#    own freestanding headers, so no code of host/ or tools/ is in it;
#  - the same link with one more object that calls a function nobody defines
#    is refused: the image left no symbol undefined.
#   check-image.sh BUILD_DIR SOURCE_DIR CLANG LLD_LINK
set -u
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cxx=$3 link=$4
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
linked=$(grep -E '\.obj$' "$rsp" | sed "s|^$build/obj/||; s|\.obj\$||" | sort)
expected=$(printf '%s\n%s\n' "$core_sources" "$layer_sources" | sort)
[ "$linked" = "$expected" ] || fail "the link does not take exactly the core and the firmware layer:
$(diff <(echo "$expected") <(echo "$linked"))"
# The map's last column names the object each symbol comes from.
others=$(awk '$NF ~ /\.obj$/ {print $NF}' "$map" | sort -u |
         comm -23 - <(echo "$linked" | xargs -n1 basename | sed 's/$/.obj/' | sort -u))
[ -z "$others" ] || fail "the map names objects outside the link: $others"

# ---- the headers ----
resource=$("$cxx" -print-resource-dir)
foreign=$(find "$build/obj" -name '*.d' -exec cat {} + | tr ' \\' '\n\n' | grep -E '\.(h|hpp)$|/include/' |
          grep -v -E "^($src/src/|$src/firmware/|$resource/include/)" | sort -u)
[ -z "$foreign" ] || fail "headers from outside src/ and firmware/: $foreign"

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
echo "smmvar.efi: $(wc -l <<<"$core_sources") core objects and $(wc -l <<<"$layer_sources") firmware-layer objects," \
  "nothing else; no header from outside src/ and firmware/"
echo "smmvar.efi: an undefined symbol is refused: $refusal"
