#!/bin/sh
# Instructions per request on the write and the read path, counted by
# callgrind (they do not depend on the load of the machine, as times do):
# each request runs COUNT times alone in the request table's program, and only
# what runs inside MeasuredRequests is counted.
#
#   scripts/bench-callgrind.sh [build-release/bench/smmvar_bench_table] [COUNT]
set -eu
table=${1:-build-release/bench/smmvar_bench_table}
count=${2:-200}
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "| Request | 20 vars, 64 KiB | 200 vars, 512 KiB | 2,000 vars, 4 MiB |"
echo "|---|---|---|---|"
for request in get-hit get-miss next set-update set-create set-delete query; do
  line="| $request |"
  n=$count
  for size in 0 1 2; do
    file="$out/$request.$size"
    valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect='*MeasuredRequests*' \
      "$table" --only "$request" --size "$size" --count "$n" >/dev/null 2>&1
    total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$file")
    line="$line $((total / n)) |"
  done
  echo "$line"
done
