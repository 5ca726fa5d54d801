#!/bin/sh
# A stand-in tuning build for the tuner's tests, run as "sh fake_tuning_engine.sh LOG".
# With a further argument "spsa" it prints its parameter line and exits. Otherwise it
# offers the spin option "Test Value" (a name with a space), appends every
# "setoption" line to LOG, and answers every "go" with the mate in one of the
# test opening (Ra8#) while its value is at most 30, or with an illegal move
# above that: the side to move wins or loses by the value alone.
if [ "$2" = spsa ]; then
    echo "Test Value, int, 40, 0, 100, 8, 0.05"
    exit 0
fi
log=$1
value=40
while IFS= read -r line; do
    case "$line" in
        uci) echo "id name fake-tuning"; echo "option name Test Value type spin default 40 min 0 max 100"; echo "uciok" ;;
        isready) echo "readyok" ;;
        setoption*)
            echo "$line" >> "$log"
            value=${line##* value } ;;
        go*)
            if [ "$value" -le 30 ]; then echo "bestmove a1a8"; else echo "bestmove a1a1"; fi ;;
        quit) exit 0 ;;
    esac
done
