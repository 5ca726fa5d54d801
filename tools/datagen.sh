#!/usr/bin/env bash
# Self-play data in the background: runs valtrean_datagen with the built-in
# (default) network at the lowest priority, closing a chunk into the data
# folder every CHUNK_SECONDS (default 40 minutes), until stopped. NODES sets the
# soft node limit (default 1250), THREADS the games played at once (default 2).
# Commit the closed chunks with tools/commit_data.sh [NOTE]: it commits the new
# data/*.games files with data/MANIFEST.tsv, names them, their games and
# positions, and ends the message with the Bench: line every commit carries.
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
# With autogroup scheduling (Linux's default on desktops and many servers) nice only
# ranks threads inside one session, and every session gets an equal share of the
# processors: a generator in a session of its own then takes half the machine
# whatever its nice. So the generator gets a session of its own whose weight is
# lowered too; the caller's session is left alone.
lower_session_weight() {
  local pid=$1 own group
  [ -r /proc/self/autogroup ] || return 0
  own=$(cut -d' ' -f1 /proc/$$/autogroup)
  for _ in $(seq 50); do
    group=$(cut -d' ' -f1 "/proc/$pid/autogroup" 2>/dev/null) || return 0
    if [ "$group" != "$own" ]; then
      echo 19 > "/proc/$pid/autogroup" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
}
# Linux's idle scheduling class on top of nice 19: a thread of another program that
# wakes up takes the processor from the generator at once. Nice alone is not enough
# for programs whose threads wait for each other many times a second (the trainer
# ran at half its speed beside a nice 19 generator); with the idle class the
# generator still gets every processor nothing else wants.
idle=()
if command -v chrt > /dev/null && chrt --idle 0 true 2> /dev/null; then
  idle=(chrt --idle 0)
fi
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 0' INT TERM
while true; do
  setsid nice -n 19 "${idle[@]}" "$copy" --data data --threads "${THREADS:-2}" --nodes "${NODES:-1250}" --report 60 \
    --time "${CHUNK_SECONDS:-2400}" "$@" &
  child=$!
  lower_session_weight "$child"
  wait "$child"
done
