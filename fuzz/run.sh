#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh <dir of targets> <seconds> [parallel]
#
# Each target <name>_fuzz starts from the seed corpus fuzz/corpus/<name>
# (read only); the inputs it finds go to <dir>/corpus/<name>, and a crash,
# leak or timeout is saved as fuzz/crashes/<name>-<kind>-<hash>.  Undefined
# behaviour stops a target like a memory error.  Up to [parallel] targets run
# at once (1).  Every target runs even when an earlier one crashed; the exit
# status is 1 if any did.
set -u
dir=${1:?usage: run.sh <dir of targets> <seconds> [parallel]}
seconds=${2:-60}
parallel=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/crashes"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_one() {  # run_one <target>: answers its status; its log is <dir>/<name>.log
  local target=$1 name maxlen work
  name=$(basename "$target" _fuzz)
  case "$name" in
    x509) maxlen=4096 ;;
    boot) maxlen=8193 ;;
    comm_sequence) maxlen=4096 ;;
    *) maxlen=8192 ;;
  esac
  work="$dir/corpus/$name"
  mkdir -p "$work"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  # The differential target reads the authenticated-write target's inputs.
  [ "$name" = crypto_diff ] && seeds=("$here/corpus/auth_write")
  "$target" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$here/crashes/$name-" "$work" "${seeds[@]}" >"$dir/$name.log" 2>&1
}

report() {  # report <name> <status>
  echo "== $1: ${seconds}s"
  [ "$2" -ne 0 ] && echo "   FAILED: see $dir/$1.log and fuzz/crashes/$1-*"
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$dir/$1.log" | sed 's/^/   /'
}

failed=()
targets=()
for target in "$dir"/*_fuzz; do [ -x "$target" ] && targets+=("$target"); done
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  pids=()
  batch=("${targets[@]:i:parallel}")
  for target in "${batch[@]}"; do
    run_one "$target" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    name=$(basename "${batch[$k]}" _fuzz)
    [ "$status" -ne 0 ] && failed+=("$name")
    report "$name" "$status"
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]}"
  exit 1
fi
