#!/usr/bin/env bash
# The main job: boot the driver over ./nvram.img (made from the built-in sample
# when missing) and show what the store holds.
set -eu
build=${1:-build}
if [ -x "$build/tools/smmvar/smmvar" ]; then
  "$build/tools/smmvar/smmvar" list && "$build/tools/smmvar/smmvar" info
else
  "$build/tools/sample-list/sample-list"
fi
