#!/usr/bin/env bash
# Compiles every source under SRC as firmware code would be built: freestanding,
# no exceptions, no RTTI, only SRC on the include path.  Fails when a file does
# not compile that way, or when the objects reference any symbol that no core
# object defines, other than memcpy, memmove, memset and memcmp.
#   check-freestanding.sh [--expect-failure] SRC OUTDIR
set -u
expect_failure=0
if [ "${1:-}" = "--expect-failure" ]; then expect_failure=1; shift; fi
src=$1 out=$2
cxx=${CXX:-g++}
rm -rf "$out" && mkdir -p "$out"
status=0
objs=()
while IFS= read -r f; do
  o="$out/$(echo "${f#$src/}" | tr / _).o"
  if ! "$cxx" -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector \
      -fno-threadsafe-statics -fno-asynchronous-unwind-tables -I "$src" -c "$f" -o "$o" 2>"$o.log"; then
    echo "freestanding: $f does not compile as freestanding code:"; head -5 "$o.log"
    status=1
    continue
  fi
  objs+=("$o")
done < <(find "$src" -name '*.cpp' | sort)
# Only these standard headers may be included; everything else is hosted code.
allowed='cstdint|cstddef|type_traits|limits|new|bit'
hdr=$(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$src" | grep -v -E "<($allowed)>" | head -10)
if [ -n "$hdr" ]; then echo "freestanding: standard headers outside <$allowed>:"; echo "$hdr"; status=1; fi
if [ ${#objs[@]} -gt 0 ]; then
  ar rcs "$out/libcore.a" "${objs[@]}"
  # A symbol one core object uses and another defines is resolved inside the core.
  defined=$(nm --defined-only "$out/libcore.a" | awk 'NF==3 {print $3}' | sort -u)
  # _GLOBAL_OFFSET_TABLE_ is made by the linker itself: position-independent code
  # refers to it when it takes the address of a function defined in another object.
  bad=$(nm -u "$out/libcore.a" | awk 'NF==2 {print $2}' | grep -v -x -E 'memcpy|memmove|memset|memcmp|_GLOBAL_OFFSET_TABLE_' | sort -u \
        | comm -23 - <(echo "$defined"))
  if [ -n "$bad" ]; then
    echo "freestanding: undefined symbols outside memcpy/memmove/memset/memcmp:"; echo "$bad" | head -20
    status=1
  fi
fi
if [ $expect_failure = 1 ]; then
  if [ $status = 0 ]; then echo "freestanding: expected $src to be refused, but it passed"; exit 1; fi
  echo "freestanding: $src refused as expected"; exit 0
fi
[ $status = 0 ] && echo "freestanding: ${#objs[@]} core sources pass"
exit $status
