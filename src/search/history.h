// Statistics the search learns while it runs: move-ordering histories and the
// correction of static evaluations. Every entry is a signed 16-bit value moved
// toward a bonus by the bounded gravity rule, which keeps it within [-D, D].
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/position.h"
#include "board/types.h"
#include "platform/memory_room.h"

namespace Brennvik {

// entry += b - entry * |b| / D, with b first clamped to [-D, D].
template <int D>
inline void gravity_update(std::int16_t& entry, int bonus) {
    const int b = std::clamp(bonus, -D, D);
    entry = std::int16_t(entry + b - entry * std::abs(b) / D);
}

inline constexpr int MoveHistoryLimit = 7183;
inline constexpr int CaptureStatsLimit = 10692;
inline constexpr int CorrectionLimit = 1024;
inline constexpr int HashMoveStatLimit = 8192;
inline constexpr int PawnHistoryLimit = 8192;
inline constexpr int FollowUpLimit = 30000;
inline constexpr int EarlyPlyCount = 5;

// One [piece][square] table: the row of a follow-up table for one previous move.
using PieceToStats = std::int16_t[PieceCount][SquareCount];

// The four position keys the evaluation correction is indexed by.
enum CorrectionKind : int { PawnCorrection, MinorCorrection, WhiteNonPawnCorrection, BlackNonPawnCorrection };

// Tables shared by the threads of one NUMA node, written without locks (a
// lost update only costs a little ordering quality). Sized by the smallest
// power of two at least the node's thread count.
class NodeSharedHistories {
public:
    struct CorrectionEntry {
        std::int16_t value[ColorCount][4];
    };
    struct PawnEntry {
        PieceToStats stats;
    };
    using FollowUpTable = PieceToStats[2][2][PieceCount][SquareCount];

    explicit NodeSharedHistories(std::size_t threadCount);
    ~NodeSharedHistories();
    NodeSharedHistories(const NodeSharedHistories&) = delete;
    NodeSharedHistories& operator=(const NodeSharedHistories&) = delete;

    // What the tables of a node with `threadCount` threads take.
    static MemoryAmount memory_for(std::size_t threadCount);

    std::size_t thread_count() const { return threads; }
    std::size_t correction_count() const { return correctionCount; }
    std::size_t pawn_count() const { return pawnCount; }

    CorrectionEntry& correction(Key key) { return correctionEntries[key & correctionMask]; }
    PieceToStats& pawn_history(Key pawnKey) { return pawnEntries[pawnKey & pawnMask].stats; }
    FollowUpTable& follow_ups() { return *followUpHistory; }

    // The share of the tables thread `indexOnNode` of `threadsOnNode` resets;
    // the first thread also resets the follow-up table.
    void clear_slice(std::size_t indexOnNode, std::size_t threadsOnNode);

private:
    std::size_t threads;
    std::size_t correctionCount, correctionMask;
    std::size_t pawnCount, pawnMask;
    // Each block starts with an 8-byte word holding its entry count.
    std::uint64_t* correctionBlock = nullptr;
    std::uint64_t* pawnBlock = nullptr;
    std::uint64_t* followUpBlock = nullptr;
    CorrectionEntry* correctionEntries = nullptr;
    PawnEntry* pawnEntries = nullptr;
    FollowUpTable* followUpHistory = nullptr;
};

// A capture for ordering purposes: onto an occupied square (never castling),
// en passant, or a promotion that captures or makes a queen.
inline bool is_tactical(const Position& pos, Move m) {
    switch (m.type_of()) {
    case CastlingMove: return false;
    case EnPassantMove: return true;
    case PromotionMove: return !pos.empty(m.to_sq()) || m.promotion_type() == Queen;
    default: return !pos.empty(m.to_sq());
    }
}

// The type of piece a move captures (en passant counts as nothing).
inline PieceType captured_type(const Position& pos, Move m) {
    return m.type_of() == CastlingMove ? NoPieceType : type_of(pos.piece_on(m.to_sq()));
}

}  // namespace Brennvik
