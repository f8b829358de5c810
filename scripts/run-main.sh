#!/usr/bin/env bash
# The main job: list the variables of the built-in sample store.
set -eu
build=${1:-build}
"$build/tools/sample-list/sample-list"
