#!/usr/bin/env bash
# Commits the data folder's closed chunks: every data/*.games file git does not
# track yet, with data/MANIFEST.tsv, in one commit whose message names the
# chunks, their games and trainable positions (from the manifest) and ends with
# the bench line every commit carries:
#
#   Data: chunks 106-108 (56,691 games, 4,633,142 positions NOTE)
#
#   Bench: 1097807
#
#   tools/commit_data.sh [--engine BINARY] [NOTE...]
#
# NOTE (optional) says how the games were played ("of generation 9 at 625
# soft nodes, 15 threads"). BINARY (default build/valtrean) is run for the
# bench; it must be built from this tree, and when the last commit with a
# Bench: line says another count the script stops. A journal in progress is
# left alone: only chunks the manifest lists are committed, and nothing else
# may be staged.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=build/valtrean
if [ "${1:-}" = --engine ]; then
  engine=${2:?--engine needs a program}
  shift 2
fi
note="$*"
fail() { echo "commit_data.sh: $*; nothing committed" >&2; exit 1; }

manifest=data/MANIFEST.tsv
[ -f "$manifest" ] || fail "no $manifest"
git diff --cached --quiet || fail "other changes are staged; commit or unstage them first"
mapfile -t chunks < <(git ls-files --others --exclude-standard -- 'data/*.games' | sort)
[ "${#chunks[@]}" -gt 0 ] || fail "no new chunk in data/"

# The new chunks' manifest lines: chunk, sha256, network, seed, games, plies,
# positions, command.
games=0 positions=0 numbers=()
for chunk in "${chunks[@]}"; do
  name=${chunk#data/}
  line=$(awk -F'\t' -v c="$name" '$1 == c' "$manifest")
  [ -n "$line" ] || fail "$chunk is not in $manifest (a chunk being closed?)"
  games=$((games + $(cut -f5 <<<"$line")))
  positions=$((positions + $(cut -f7 <<<"$line")))
  numbers+=($((10#${name%.games})))
done

# "chunk 105", "chunks 106-108", "chunks 99-102, 104".
ranges=$(printf '%s\n' "${numbers[@]}" | awk '
  NR == 1 { first = last = $1; next }
  $1 == last + 1 { last = $1; next }
  { out = out (out ? ", " : "") (first == last ? first : first "-" last); first = last = $1 }
  END { print out (out ? ", " : "") (first == last ? first : first "-" last) }')
label=chunks
[ "${#numbers[@]}" -gt 1 ] || label=chunk
grouped() {
  awk -v n="$1" 'BEGIN { s = ""; while (length(n) > 3) { s = "," substr(n, length(n) - 2) s; n = substr(n, 1, length(n) - 3) }; print n s }'
}

[ -x "$engine" ] || fail "no engine at $engine for the bench (make build, or give --engine)"
bench=$("$engine" bench 2>&1 >/dev/null | sed -n 's/^Nodes searched *: *\([0-9]*\).*/\1/p')
[ -n "$bench" ] || fail "$engine bench printed no node count"
said=$(git log -100 --format=%B | awk '!found && /^Bench: [0-9]+[[:space:]]*$/ { print $2; found = 1 }')
if [ -n "$said" ] && [ "$said" != "$bench" ]; then
  fail "$engine bench counts $bench, the last Bench: line says $said: is $engine built from this tree?"
fi

plural() { [ "$1" = 1 ] && echo "1 $2" || echo "$(grouped "$1") $2s"; }
subject="Data: $label $ranges ($(plural "$games" game), $(plural "$positions" position)${note:+ $note})"
git add -- "$manifest" "${chunks[@]}"
git commit -q -m "$subject" -m "Bench: $bench"
git log -1 --format='%h %s%n%n%b'
