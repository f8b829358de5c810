#!/usr/bin/env bash
# Installs the build's libraries into a fresh prefix with cmake --install and
# builds and runs a small project that finds them with find_package(smmvar).
#   check-install.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
# Only the libraries, their headers and the package files are installed.
test -f "$work/prefix/include/smmvar/store/format.h"
test -f "$work/prefix/include/smmvar/host/machine.h"
ls "$work"/prefix/lib*/cmake/smmvar/smmvarConfig.cmake >/dev/null
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$(cmake -LA -N "$build" 2>/dev/null | sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p')" >"$work/configure.log"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/consumer/consumer" "$work/flash.img"
