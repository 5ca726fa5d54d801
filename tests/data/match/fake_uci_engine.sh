#!/bin/sh
# A stand-in UCI engine for the match runner's tests, run as "sh fake_uci_engine.sh MODE".
#   illegal  answers every "go" with a move that is never legal
#   slow     answers every "go" only after a second, past any short clock
#   exit     ends itself at the first "go"
#   legal    answers every "go" with the second argument (a move text)
mode=$1
while IFS= read -r line; do
    case "$line" in
        uci) echo "id name fake-$mode"; echo "uciok" ;;
        isready) echo "readyok" ;;
        go*)
            case "$mode" in
                illegal) echo "info depth 1 score cp 12"; echo "bestmove a1a1" ;;
                slow) sleep 1; echo "bestmove e2e4" ;;
                exit) exit 3 ;;
                legal) echo "info depth 1 score cp 0"; echo "bestmove $2" ;;
            esac ;;
        quit) exit 0 ;;
    esac
done
