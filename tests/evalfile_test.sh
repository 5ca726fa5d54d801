#!/bin/sh
# A worker's `make EXE=<name> EVALFILE=<file>` never ignores the network it
# names: a file that is not there stops the build at once, before anything is
# configured, and an engine left at <name> by an earlier build is gone.
#   evalfile_test.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "an earlier build" > "$tmp/engine"
if make -s -C "$src" EXE="$tmp/engine" EVALFILE="$tmp/missing.nnue" EXE_BUILD_DIR="$tmp/build" > "$tmp/out" 2>&1; then
  echo "make succeeded without the network file:"; cat "$tmp/out"; exit 1
fi
grep -qF "EVALFILE=$tmp/missing.nnue: no such network file; nothing built" "$tmp/out" \
  || { echo "no message naming the missing network:"; cat "$tmp/out"; exit 1; }
test ! -e "$tmp/engine" || { echo "the engine of an earlier build was left at EXE"; exit 1; }
test ! -e "$tmp/build" || { echo "the build was configured without its network"; exit 1; }
