#!/usr/bin/env bash
# The soak (`make torture`): Torture.* of the reliability tests in several
# processes at once, each for the same time, each on seeds of its own.
#   tests/reliability/torture.sh <reliability_tests> <seconds> <first seed> <processes>
# Process j takes the case seeds from <first seed> + j * 1000000 on.  Each
# prints its figures; a failure prints the seed that replays its case.  The
# exit status is 1 when any process failed.
set -u
binary=${1:?usage: torture.sh <reliability_tests> <seconds> <first seed> <processes>}
seconds=${2:-600}
first=${3:-1}
processes=${4:-1}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((j = 0; j < processes; j++)); do
  SMMVAR_TORTURE_SECONDS=$seconds SMMVAR_TORTURE_SEED=$((first + j * 1000000)) \
    "$binary" --gtest_filter='Torture.*' >"$logs/$j.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((j = 0; j < processes; j++)); do
  if ! wait "${pids[$j]}"; then
    failed=1
    echo "== process $j failed:"
    grep -E -A12 "Failure|ERROR|runtime error" "$logs/$j.log" | grep -v figures | head -60
  fi
  grep "figures" "$logs/$j.log"
done
exit $failed
