#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh <dir of targets> <seconds>
#
# Each target <name>_fuzz starts from the seed corpus fuzz/corpus/<name>
# (read only); the inputs it finds go to <dir>/corpus/<name>, and a crash,
# leak or timeout is saved as fuzz/crashes/<name>-<kind>-<hash>.  Every target
# runs even when an earlier one crashed; the exit status is 1 if any did.
set -u
dir=${1:?usage: run.sh <dir of targets> <seconds>}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/crashes"
failed=()
for target in "$dir"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzz)
  case "$name" in
    x509) maxlen=4096 ;;
    boot) maxlen=8193 ;;
    *) maxlen=8192 ;;
  esac
  work="$dir/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  echo "== $name: ${seconds}s, max_len $maxlen"
  if ! "$target" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$here/crashes/$name-" "$work" "${seeds[@]}" 2>"$dir/$name.log"; then
    failed+=("$name")
    echo "   FAILED: see $dir/$name.log and fuzz/crashes/$name-*"
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$dir/$name.log" | sed 's/^/   /'
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]}"
  exit 1
fi
