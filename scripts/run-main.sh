#!/usr/bin/env bash
# The main job: boot the variable driver over ./nvram.img (made from the
# built-in sample store on first use, $SMMVAR_IMAGE when set) and show what it
# holds: every variable, then the storage information and the image's layout.
set -eu
build=${1:-build}
smmvar="$build/tools/smmvar/smmvar"
"$smmvar" list
echo
"$smmvar" info
