// Syzygy endgame tablebases: win/draw/loss and distance-to-zero probes of
// positions with few pieces, and the ranking of root moves by them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/position.h"

namespace Brennvik {

namespace Tablebases {

// From the side to move's point of view; the cursed win and the blessed loss
// are decided positions that the 50-move rule turns into draws.
enum WdlScore : int {
    WdlLoss = -2,
    WdlBlessedLoss = -1,
    WdlDraw = 0,
    WdlCursedWin = 1,
    WdlWin = 2
};

enum ProbeStatus : int {
    ProbeFailed = 0,       // a needed table is missing
    ProbeOk = 1,
    ProbeZeroingBest = 2,  // the best move is a capture or a pawn move
    ProbeOtherSide = -1    // the DTZ table holds the other side to move
};

// The tablebase settings of one search, the result of ranking its root moves.
struct TablebaseConfig {
    int pieceLimit = 0;  // the search probes positions of at most this many pieces; 0: never
    bool rootInTablebases = false;
    bool use50MoveRule = true;
    int probeDepth = 0;
};

// The probing options of one search.
struct TablebaseSettings {
    int probeDepth = 1;          // probe inside the search only from this depth on, at the piece limit
    bool use50MoveRule = true;   // wins beyond the 50-move rule count as draws
    int probeLimit = 7;          // largest piece count to probe
};

// A root move as the ranking sees it: the move, and what the ranking gives it.
struct RankedMove {
    Move move;
    int tablebaseRank = 0;
    Value tablebaseScore = 0;
};

inline constexpr int MaxDtz = 1 << 18;

// Re-reads the tablebase directories (':' or ';' between them) and prints
// what was found; an empty text unloads every table.
void init(const std::string& paths);

// The largest piece count among the registered tables (0 when none).
int largest_tablebase();
int wdl_file_count();
int dtz_file_count();

// The caller sets *status to ProbeOk; it stays there or reports why the
// value cannot be used.
WdlScore probe_wdl(Position& pos, ProbeStatus* status);

// Plies to the next capture or pawn move along the best line, signed as the
// result (0 for draws; -1 or 1 when that move is the immediate one).
int probe_dtz(Position& pos, ProbeStatus* status);

// Ranks the root moves (best first, stable) and sets their tablebase scores;
// `stop` is asked after each move and ends the ranking early.
TablebaseConfig tablebase_rank_root_moves(const TablebaseSettings& settings, Position& pos,
                                          std::vector<RankedMove>& rootMoves, bool rankByDistance,
                                          const std::function<bool()>& stop);

}  // namespace Tablebases
}  // namespace Brennvik
