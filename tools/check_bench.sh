#!/bin/sh
# The newest commit's message must end with a line "Bench: N", N the node count
# of the default bench: distributed-testing servers (OpenBench) read it as the
# commit's expected bench, for code, data and docs commits alike. Given an
# engine, and the tree as committed, N must also be what that engine counts.
#
#   tools/check_bench.sh [SOURCE_DIR] [ENGINE]
#
# Exits 77 (a skipped test) where SOURCE_DIR is no git checkout of its own,
# such as a tree unpacked from `git archive`: there is no commit to check.
set -eu
src=${1:-.}
engine=${2:-}

top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=
if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$(cd "$src" && pwd -P)" ]; then
  echo "skipped: $src is not a git checkout (no commit history), so no Bench: line to check"
  exit 77
fi

commit=$(git -C "$src" log -1 --format='%h "%s"')
last=$(git -C "$src" log -1 --format=%B | sed '/^[[:space:]]*$/d' | tail -n 1)
n=${last#Bench: }
case $last in
  "Bench: "*) ;;
  *) n= ;;
esac
case $n in
  '' | *[!0-9]*)
    echo "the last commit, $commit, does not end its message with a line \"Bench: N\"" \
         "(N: the \"Nodes searched\" count of make bench); its last line is \"$last\"" >&2
    exit 1 ;;
esac
echo "the last commit, $commit, ends with Bench: $n"

[ -n "$engine" ] || exit 0
# Only the tree as committed has that bench; data/ holds no code.
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no -- . ':!data')" ]; then
  echo "the tree differs from the last commit: the engine's bench is not compared with it"
  exit 0
fi
counted=$("$engine" bench 2>&1 >/dev/null | sed -n 's/^Nodes searched *: *\([0-9]*\).*/\1/p')
if [ "$counted" != "$n" ]; then
  echo "the last commit says Bench: $n, but $engine bench counts ${counted:-nothing}" >&2
  exit 1
fi
echo "$engine bench counts $counted nodes, as the commit says"
