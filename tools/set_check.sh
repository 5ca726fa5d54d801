#!/bin/sh
# Checks the build of one more instruction set against the native engine: the
# unit tests that hold the vector code to its scalar twins, the perft suite,
# and the default bench, which must search as many nodes as the native one.
# RUNNER runs the build's programs on an emulated processor (qemu-aarch64 or
# qemu-x86_64 -cpu MODEL), or is empty to run them here. Under emulation only
# the results count, never the speed, so no speed is printed.
#   set_check.sh NATIVE_ENGINE SET_BUILD_DIR [RUNNER...]
# SET_BUILD_DIR is named after the set, which the compiler command must name.
set -eu
native=$1
dir=$2
shift 2
vector_tests='InferenceTest.*:AccumulatorTest.*:NetworkLayout.*:BitboardTables.SliderAttacksMatchRayWalk'
"$@" "$dir/valtrean_tests" --gtest_brief=1 --gtest_filter="$vector_tests:MoveGen.PerftSuite"
set_name=$(basename "$dir")
"$@" "$dir/valtrean" compiler | grep -q "^Compilation architecture   : $set_name\$" || {
  echo "$dir: the compiler command does not name $set_name" >&2
  exit 1
}
nodes() { sed -n 's/^Nodes searched  : //p' | tr -d '\r'; }
expected=$("$native" bench 2>&1 >/dev/null | nodes)
got=$("$@" "$dir/valtrean" bench 2>&1 >/dev/null | nodes)
if [ -n "$got" ] && [ "$got" = "$expected" ]; then
  echo "$dir: bench $got nodes, as the native engine"
else
  echo "$dir: bench '$got' nodes, the native engine $expected" >&2
  exit 1
fi
