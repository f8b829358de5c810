#!/usr/bin/env bash
# Runs the tests that sign updates or make certificates with the whole process
# tree's clock set to DATE (faketime), so that none of them holds only on the
# day it runs: the signing tools and openssl read the clock, the tests must not
# depend on what they read.
#   check-clock.sh "YYYY-MM-DD HH:MM:SS" BUILD_TESTS_DIR
set -u
when=$1
dir=$2
command -v faketime >/dev/null || { echo "faketime is not installed (scripts/install-deps.sh)"; exit 1; }
# libfaketime is preloaded ahead of the sanitizer runtime; the order does not matter here.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TZ=UTC
log_stem="$dir/clock-${when//[: ]/-}"
status=0
while read -r binary filter; do
  [ -x "$dir/$binary" ] || { echo "missing $dir/$binary"; status=1; continue; }
  if ! faketime "$when" "$dir/$binary" --gtest_filter="$filter" --gtest_brief=1 >"$log_stem-$binary.log" 2>&1; then
    echo "$binary ($filter) fails with the clock at $when:"
    cat "$log_stem-$binary.log"
    status=1
  fi
done <<'LIST'
secureboot_tests *
machine_tests SecureBootMode.*:Persistence.*
services_tests AuthWritePath.*
tool_tests SmmvarBinary.Enrolling*:Refusals.*
tool_session_tests SessionMachine.*
tool_mount_tests MountOverEitherHost.*
LIST
[ $status -eq 0 ] && echo "every test that signs passes with the clock at $when"
exit $status
