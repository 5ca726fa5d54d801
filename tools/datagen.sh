#!/usr/bin/env bash
# Self-play data in the background: runs valtrean_datagen with the built-in
# (default) network at the lowest priority, closing a chunk into the data
# folder every CHUNK_SECONDS (default 40 minutes), until stopped. NODES sets the
# soft node limit (default 625), THREADS the games played at once (default 2).
# Commit each closed chunk (data/*.games and data/MANIFEST.tsv).
#
#   tools/datagen.sh [DATAGEN_BINARY] [extra datagen options...]
#
# The binary is copied first, so that rebuilding the tree does not disturb a
# running generator.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/valtrean_datagen}
shift || true
copy=$(mktemp -d)/valtrean_datagen
cp "$binary" "$copy"
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 0' INT TERM
while true; do
  nice -n 19 "$copy" --data data --threads "${THREADS:-2}" --nodes "${NODES:-625}" --report 60 \
    --time "${CHUNK_SECONDS:-2400}" "$@" &
  child=$!
  wait "$child"
done
