#!/bin/sh
# Checks that every Windows build this machine can run searches the same tree
# as the native engine: the default bench gives the same node count.
#   windows_bench_check.sh NATIVE_ENGINE WINDOWS_DIR SET...
# Sets the processor lacks are named and skipped.
set -eu
native=$1
dir=$2
shift 2
nodes() { sed -n 's/^Nodes searched  : //p' | tr -d '\r'; }
expected=$("$native" bench 2>&1 >/dev/null | nodes)
echo "native bench: $expected nodes"
flags=$(grep -m1 '^flags' /proc/cpuinfo)
has() { case " $flags " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
status=0
for set in "$@"; do
  case $set in
    x86-64-avx512) need="avx512f avx512bw avx512vl avx512_vnni" ;;
    x86-64-avx512-novnni) need="avx512f avx512bw avx512vl" ;;
    x86-64-sse41-popcnt) need="sse4_1 ssse3 popcnt" ;;
    x86-64) need="sse2" ;;
    *) need="avx2 bmi2" ;;
  esac
  missing=""
  for f in $need; do has "$f" || missing="$missing $f"; done
  if [ -n "$missing" ]; then
    echo "$set: not run, this processor lacks$missing"
    continue
  fi
  got=$(wine "$dir/valtrean-$set.exe" bench 2>&1 >/dev/null | nodes)
  if [ "$got" = "$expected" ]; then
    echo "$set: bench $got nodes, as the native engine"
  else
    echo "$set: bench '$got' nodes, the native engine $expected" >&2
    status=1
  fi
done
exit $status
