// The staged move orderer: hands the search the moves of one node, best
// first, generating each class of moves only when the earlier ones are used up.
#pragma once

#include <array>
#include <cstdint>

#include "board/position.h"
#include "search/history.h"

namespace Brennvik {

using MoveHistory = std::int16_t[ColorCount][65536];
using EarlyPlyHistory = std::int16_t[EarlyPlyCount][65536];
using CaptureStats = std::int16_t[PieceCount][SquareCount][PieceTypeCount];

struct ScoredMove {
    Move move;
    int score;
};

// Stable partial insertion sort: moves scoring at least `limit` are gathered
// at the front in descending order; the others keep their order behind them.
void partial_insertion_sort(ScoredMove* begin, ScoredMove* end, int limit);

class MoveOrderer {
public:
    // Stages; after generation the orderer enters its kind's stage.
    enum Stage : std::uint8_t {
        HashStage,
        Generate,
        GoodCaptures,
        Quiets,
        BadMoves,
        QuiescenceCaptures,
        Evasions,
        CutoffCaptures
    };

    // Main search (depth > 0) and quiescence search (depth <= 0).
    MoveOrderer(const Position& pos, Move hashMove, Depth depth, const MoveHistory* moveHistory,
                const EarlyPlyHistory* earlyPlyHistory, const CaptureStats* captureStats,
                const std::array<const PieceToStats*, 6>& followUps, NodeSharedHistories* shared, int ply);
    // Captures whose exchange gains at least `threshold`.
    MoveOrderer(const Position& pos, Move hashMove, int threshold, const CaptureStats* captureStats);

    MoveOrderer(const MoveOrderer&) = delete;
    MoveOrderer& operator=(const MoveOrderer&) = delete;

    // The next move, or NoMove when exhausted. Every move is legal.
    Move next();

    // No more quiet moves: those not yet returned, good or bad, are dropped.
    void drop_quiets();

    Stage stage_now() const { return Stage(stage); }

private:
    void score_captures();
    void score_quiets();
    void score_evasions();

    const Position& pos;
    const MoveHistory* moveHistory = nullptr;
    const EarlyPlyHistory* earlyPlyHistory = nullptr;
    const CaptureStats* captureStats;
    std::array<const PieceToStats*, 6> followUp{};
    NodeSharedHistories* shared = nullptr;
    Move hashMove;
    ScoredMove *cur, *endMoves, *endBadCaptures, *endBad;
    std::uint8_t stage;
    std::uint8_t kind;
    int threshold = 0;
    int depth = 0;
    int ply = 0;
    bool skipQuiets = false;
    // In a union so that constructing the orderer leaves the list
    // uninitialised: only the part the generators fill is ever read.
    union {
        ScoredMove moves[MoveListCapacity];
    };
};

}  // namespace Brennvik
