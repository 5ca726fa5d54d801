// Win/draw/loss and distance-to-zero probes, and the ranking of root moves.
// The tables hold no positions where a capture is the only sensible move
// (and none with en-passant rights), so each probe first resolves captures,
// and for distances pawn moves too, by a small search.
#include <algorithm>

#include "board/movegen.h"
#include "tablebases/tbtable.h"

namespace Brennvik::Tablebases {

namespace {

// Indexed by WDL score + 2.
constexpr int DtzOfZeroingMove[] = {-1, -101, 0, 101, 1};
constexpr Value WdlScoreValue[] = {-TablebaseWinValue, -2, 0, 2, TablebaseWinValue};
constexpr int WdlRankScore[] = {-MaxDtz, -MaxDtz + 101, 0, MaxDtz - 101, MaxDtz};

constexpr int sign_of(int v) { return (v > 0) - (v < 0); }

bool is_zeroing(const Position& pos, Move m) { return pos.capture(m) || type_of(pos.moved_piece(m)) == Pawn; }

// Best WDL over the captures (and with `zeroingMoves` the pawn moves too),
// compared with the stored value of the position itself.
WdlScore search_zeroing(Position& pos, ProbeStatus* status, bool zeroingMoves) {
    int best = WdlLoss;
    StateInfo st;
    const MoveList moves(pos);
    std::size_t tried = 0;
    for (const Move m : moves) {
        if (!pos.capture(m) && (!zeroingMoves || type_of(pos.moved_piece(m)) != Pawn))
            continue;
        ++tried;
        pos.make_move(m, st);
        const int value = -search_zeroing(pos, status, false);
        pos.unmake_move(m);
        if (*status == ProbeFailed)
            return WdlDraw;
        if (value > best) {
            if (value >= WdlWin) {
                *status = ProbeZeroingBest;
                return WdlScore(value);
            }
            best = value;
        }
    }

    // With nothing but captures to play the stored value does not apply
    // (it may assume a quiet move that does not exist).
    if (tried && tried == moves.size()) {
        *status = ProbeZeroingBest;
        return WdlScore(best);
    }

    const int v = read_table_value(pos, TableKind::Wdl, status);
    if (*status == ProbeFailed)
        return WdlDraw;
    if (v > best) {
        *status = ProbeOk;
        return WdlScore(v);
    }
    *status = best > 0 ? ProbeZeroingBest : ProbeOk;
    return WdlScore(best);
}

// A repetition since the last zeroing move (and the last null move).
bool has_repeated(const Position& pos) {
    const StateInfo* st = pos.state();
    int end = std::min(st->rule50, st->pliesSinceNull);
    while (end-- >= 4) {
        if (st->repetition)
            return true;
        st = st->previous;
    }
    return false;
}

bool is_mate(const Position& pos) { return pos.checkers() && MoveList(pos).empty(); }

// Ranks by DTZ; false when a table is missing or `stop` fired.
bool rank_by_dtz(Position& pos, std::vector<RankedMove>& rootMoves, bool use50MoveRule, bool byDistance,
                 const std::function<bool()>& stop) {
    ProbeStatus status = ProbeOk;
    StateInfo st;
    const int cnt50 = pos.rule50();
    const bool rep = has_repeated(pos);
    const int bound = use50MoveRule ? MaxDtz / 2 - 100 : 1;

    for (RankedMove& rm : rootMoves) {
        const Move m = rm.move;
        pos.make_move(m, st);
        int dtz;
        if (pos.rule50() == 0)
            dtz = DtzOfZeroingMove[-probe_wdl(pos, &(status = ProbeOk)) + 2];
        else if ((use50MoveRule && pos.is_draw(1)) || pos.state()->repetition < 0)
            dtz = 0;
        else {
            dtz = -probe_dtz(pos, &status);
            dtz += sign_of(dtz);
        }
        if (dtz == 2 && is_mate(pos))
            dtz = 1;
        pos.unmake_move(m);
        if (stop() || status == ProbeFailed)
            return false;

        // Certain wins are ranked by distance or equally; wins and losses the
        // 50-move rule may spoil are ranked by how close they come to it.
        int r = 0;
        if (dtz > 0)
            r = dtz + cnt50 >= 100 || rep ? MaxDtz / 2 - (dtz + cnt50) : byDistance ? MaxDtz - dtz : MaxDtz;
        else if (dtz < 0)
            r = cnt50 - 2 * dtz >= 100 ? -MaxDtz / 2 + (-dtz + cnt50) : byDistance ? -MaxDtz - dtz : -MaxDtz;
        rm.tablebaseRank = r;

        // Cursed wins and blessed losses show a small score that grows as
        // the 50-move draw gets farther away.
        rm.tablebaseScore = r >= bound ? TablebaseWinValue
                          : r > 0      ? std::max(3, r - (MaxDtz / 2 - 200)) * PawnValue / 200
                          : r == 0     ? 0
                          : r > -bound ? std::min(-3, r + (MaxDtz / 2 - 200)) * PawnValue / 200
                                       : -TablebaseWinValue;
    }
    return true;
}

bool rank_by_wdl(Position& pos, std::vector<RankedMove>& rootMoves, bool use50MoveRule) {
    StateInfo st;
    for (RankedMove& rm : rootMoves) {
        const Move m = rm.move;
        ProbeStatus status = ProbeOk;
        pos.make_move(m, st);
        int v = pos.is_draw(1) ? 0 : -probe_wdl(pos, &status);
        pos.unmake_move(m);
        if (status == ProbeFailed)
            return false;
        rm.tablebaseRank = WdlRankScore[v + 2];
        if (!use50MoveRule)
            v = 2 * sign_of(v);
        rm.tablebaseScore = WdlScoreValue[v + 2];
    }
    return true;
}

}  // namespace

WdlScore probe_wdl(Position& pos, ProbeStatus* status) { return search_zeroing(pos, status, false); }

int probe_dtz(Position& pos, ProbeStatus* status) {
    *status = ProbeOk;
    const WdlScore wdl = search_zeroing(pos, status, true);
    if (*status == ProbeFailed || wdl == WdlDraw)
        return 0;
    if (*status == ProbeZeroingBest)
        return DtzOfZeroingMove[wdl + 2];

    const int dtz = read_table_value(pos, TableKind::Dtz, status, wdl);
    if (*status == ProbeFailed)
        return 0;
    if (*status != ProbeOtherSide)
        return (dtz + (wdl == WdlCursedWin || wdl == WdlBlessedLoss ? 100 : 0)) * sign_of(wdl);

    // The table holds the other side to move: the best move's distance,
    // one ply longer.
    StateInfo st;
    int best = 0xFFFF;
    for (const Move m : MoveList(pos)) {
        const bool zeroing = is_zeroing(pos, m);
        pos.make_move(m, st);
        // A zeroing move's distance is that of the move itself; the position
        // after it only tells whether it wins, draws or loses.
        int d = zeroing ? -DtzOfZeroingMove[search_zeroing(pos, status, false) + 2] : -probe_dtz(pos, status);
        if (d == 1 && is_mate(pos))
            best = 1;
        if (!zeroing)
            d += sign_of(d);
        if (d < best && sign_of(d) == sign_of(wdl))
            best = d;
        pos.unmake_move(m);
        if (*status == ProbeFailed)
            return 0;
    }
    return best == 0xFFFF ? -1 : best;
}

TablebaseConfig tablebase_rank_root_moves(const TablebaseSettings& settings, Position& pos,
                                          std::vector<RankedMove>& rootMoves, bool rankByDistance,
                                          const std::function<bool()>& stop) {
    TablebaseConfig config;
    config.use50MoveRule = settings.use50MoveRule;
    config.probeDepth = settings.probeDepth;
    config.pieceLimit = settings.probeLimit;
    if (rootMoves.empty())
        return config;

    if (config.pieceLimit > largest_tablebase()) {
        config.pieceLimit = largest_tablebase();
        config.probeDepth = 0;
    }

    const int pieces = popcount(pos.pieces());
    if (config.pieceLimit < pieces || pos.castling_rights()) {
        for (RankedMove& rm : rootMoves)
            rm.tablebaseRank = 0;
        return config;
    }

    // Without pawns, small endgames are ranked by distance anyway, so that
    // the search follows the fastest conversion.
    bool byDistance = rankByDistance;
    if (!byDistance && !pos.pieces(Pawn)) {
        if (pieces == 3)
            byDistance = true;
        else if (pieces == 4)
            byDistance = !pos.pieces(Queen, Rook);
    }

    const auto byRank = [](const RankedMove& a, const RankedMove& b) {
        return a.tablebaseRank > b.tablebaseRank;
    };
    if (rank_by_dtz(pos, rootMoves, config.use50MoveRule, byDistance, stop)) {
        config.rootInTablebases = true;
        std::stable_sort(rootMoves.begin(), rootMoves.end(), byRank);
        config.pieceLimit = 0;
        return config;
    }
    if (!stop() && rank_by_wdl(pos, rootMoves, config.use50MoveRule)) {
        config.rootInTablebases = true;
        std::stable_sort(rootMoves.begin(), rootMoves.end(), byRank);
        // Without distances the search keeps probing, but only to make
        // progress in a win.
        if (rootMoves[0].tablebaseScore <= 0)
            config.pieceLimit = 0;
        return config;
    }
    for (RankedMove& rm : rootMoves)
        rm.tablebaseRank = 0;
    return config;
}

}  // namespace Brennvik::Tablebases
