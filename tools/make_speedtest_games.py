#!/usr/bin/env python3
"""Plays the speed-test games on from their first positions with the engine itself
and prints the position lists as C++ initialisers for src/frontend/speedtest_games.cpp.

Each move is a fixed-depth single-thread search, so the games are reproducible for
a given engine version. Usage: tools/make_speedtest_games.py build/valtrean [depth]
"""
import subprocess
import sys

GAMES = [
    ("rnbq1k1r/ppp1bppp/4pn2/8/2B5/2NP1N2/PPP2PPP/R1BQR1K1 b - - 2 8", 57),
    ("r1bqkbnr/npp1pppp/p7/3P4/4pB2/2N5/PPP2PPP/R2QKBNR w KQkq - 1 6", 52),
    ("rnbq1rk1/ppp1npb1/4p1p1/3P3p/3PP3/2N2N2/PP2BPPP/R1BQ1RK1 b - - 0 8", 49),
    ("rn1qkb1r/p1pbpppp/5n2/8/2pP4/2N5/1PQ1PPPP/R1B1KBNR w KQkq - 0 7", 41),
    ("rn1qkb1r/1pp2ppp/p4p2/3p1b2/5P2/1P2PN2/P1PP2PP/RN1QKB1R b KQkq - 1 6", 59),
]


class Engine:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def read_until(self, prefix):
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("engine exited")
            if line.startswith(prefix):
                return line.strip()


def play(engine, start, count, depth):
    fens, moves = [start], []
    while len(fens) < count:
        engine.send("position fen %s moves %s" % (start, " ".join(moves)))
        engine.send("go depth %d" % depth)
        best = engine.read_until("bestmove").split()[1]
        if best == "(none)":
            raise RuntimeError("game ended after %d positions" % len(fens))
        moves.append(best)
        engine.send("position fen %s moves %s" % (start, " ".join(moves)))
        engine.send("d")
        fens.append(engine.read_until("Fen: ")[5:])
    return fens


def main():
    engine = Engine(sys.argv[1])
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    engine.send("uci")
    engine.read_until("uciok")
    for start, count in GAMES:
        engine.send("ucinewgame")
        fens = play(engine, start, count, depth)
        print("        {")
        for fen in fens:
            print('            "%s",' % fen)
        print("        },")
    engine.send("quit")


if __name__ == "__main__":
    main()
