/*
 * Keeps, for each ply of the current line and each perspective, a running sum of network feature
 * rows, and computes a sum only when update asks for it. A push before each move adds an
 * uncomputed entry whose delta the move then fills in. For each perspective, update walks back to
 * a computed entry and replays deltas forward from it. Where a king move or weight set change
 * blocks that, it swaps the piece-square part through two cache cells, or rebuilds the top entry
 * and works backward. Cache cells hold biases plus piece-square rows without threats, so a plain
 * board comparison brings them up to date.
 */
#include "eval/accumulator.h"

#include <cstring>
#include <new>

#include "eval/features.h"
#include "eval/network.h"

namespace Brennvik::Eval::NNUE {

namespace {

// The cell exchange replaces a full threat enumeration by two cache
// refreshes, which pays only on a crowded board.
constexpr int ExchangeMinPieces = 15;

// Returns raw storage without running constructors, so the caller has to fill it before reading.
template <typename T>
T* allocate_aligned(std::size_t count) {
    return static_cast<T*>(::operator new[](sizeof(T) * count, std::align_val_t(alignof(T))));
}

// Needs the same T as the allocation, because the alignment passed to delete has to match the one
// given to new. No destructors run.
template <typename T>
void release_aligned(T* p) {
    ::operator delete[](p, std::align_val_t(alignof(T)));
}

struct Board {
    Piece pieces[SquareCount];
    Bitboard occupancy;
};

// Takes a copy that undo_on_board can rewind while the position itself stays const.
Board board_of(const Position& pos) {
    Board b;
    for (int s = 0; s < SquareCount; ++s)
        b.pieces[s] = pos.piece_on(Square(s));
    b.occupancy = pos.pieces();
    return b;
}

// Brings a cache cell to the given board, with the rows of king square `king`
// and weight set `weightSet`.
void update_cell(RefreshCache::Cell& cell, const Board& board, Color perspective, Square king, int weightSet,
                 const Network& net) {
    const auto& psi = PieceSquareIndex.entry[perspective][king];
    // A square contributes at most one removal and one addition, so SquareCount entries are enough
    // for each list.
    const std::int8_t* removed[SquareCount];
    const std::int8_t* added[SquareCount];
    int nr = 0, na = 0;
    for (int s = 0; s < SquareCount; ++s) {
        if (cell.pieces[s] == board.pieces[s])
            continue;
        // A square whose piece was replaced passes both tests: with a black pawn in the cell and a
        // white knight on the board, the pawn's row is removed and the knight's added. Occupancy
        // decides, so no row is looked up for NoPiece.
        if (cell.occupancy >> s & 1)
            removed[nr++] = piece_square_row(net, weightSet, psi[cell.pieces[s]] ^ s);
        if (board.occupancy >> s & 1)
            added[na++] = piece_square_row(net, weightSet, psi[board.pieces[s]] ^ s);
        cell.pieces[s] = board.pieces[s];
    }
    cell.occupancy = board.occupancy;
    // The sum is updated in place, and a cell that already matches the board is left alone.
    if (nr + na > 0)
        apply_rows(cell.accumulation, cell.accumulation, removed, nr, added, na);
    WorkCounters::add(WorkCounters::RefreshRows, std::uint64_t(nr + na));
}

// Work counts of one ply's lists: rows by kind, and threat rows that are both
// removed and added.
void count_rows(const ChangedFeatures& c) {
    using namespace WorkCounters;
    if constexpr (!Enabled)
        return;
    add(PieceSquareRows, c.pieceSquareRemoved.size + c.pieceSquareAdded.size);
    // Both lists mix two kinds of row: indices below ThreatFeatures count as threats, the rest as
    // pawn pairs.
    std::uint64_t threats = 0, pairs = 0, cancelling = 0;
    for (std::uint32_t i : c.threatsRemoved) {
        (i < ThreatFeatures ? threats : pairs) += 1;
        for (std::uint32_t j : c.threatsAdded)
            cancelling += i == j;
    }
    for (std::uint32_t i : c.threatsAdded)
        (i < ThreatFeatures ? threats : pairs) += 1;
    add(ThreatRows, threats);
    add(PawnPairRows, pairs);
    add(CancellingPairs, cancelling);
}

}  // namespace

// ---- trail ------------------------------------------------------------------

void AccumulatorTrail::Release::operator()(AccumulatorEntry* p) const { release_aligned(p); }

AccumulatorTrail::AccumulatorTrail() : entries(allocate_aligned<AccumulatorEntry>(Capacity)) {
    std::memset(static_cast<void*>(entries.get()), 0, sizeof(AccumulatorEntry) * Capacity);
    reset();
}

AccumulatorTrail::~AccumulatorTrail() = default;

// Entry 0 stands for the starting position and has no move behind it. The backward walks test e >
// 0 before they read weightSetBefore or the delta, so the root can leave weightSetBefore unset.
void AccumulatorTrail::reset() {
    count = 1;
    AccumulatorEntry& root = entries[0];
    root.computed[White] = root.computed[Black] = false;
    root.delta.piece = NoPiece;
    root.delta.from = root.delta.to = root.delta.removeSquare = root.delta.addSquare = SqA1;
    root.delta.removedPiece = root.delta.addedPiece = NoPiece;
    root.delta.threatCount = 0;
}

// Call this while pos is still the position before the move, since the weight sets stored here are
// later compared with those after it. The caller must keep count below Capacity.
BoardDelta& AccumulatorTrail::push(const Position& pos) {
    AccumulatorEntry& e = entries[count++];
    e.computed[White] = e.computed[Black] = false;
    e.weightSetBefore[White] = std::uint8_t(weight_set(pos, White));
    e.weightSetBefore[Black] = std::uint8_t(weight_set(pos, Black));
    // BoardDelta::push appends at threatCount, so a reused slot has to start from zero or it would
    // replay threats of an earlier move.
    e.delta.threatCount = 0;
    if constexpr (WorkCounters::Enabled) {
        e.evaluated = false;
        WorkCounters::add(WorkCounters::PushedMoves);
    }
    return e.delta;
}

// Reads the top entry, so it has to run before count is lowered.
void AccumulatorTrail::count_popped() const {
    const AccumulatorEntry& e = entries[count - 1];
    if (!e.evaluated)
        WorkCounters::add(WorkCounters::PushedNeverEvaluated);
}

// Brings entry e forward for perspective p from entry e - 1. king and
// weightSet are p's king square and weight set in entry e's position.
void AccumulatorTrail::forward(int e, Color p, Square king, int weightSet, const Network& net) {
    // Entry e - 1 must already be computed for p, and move e must leave p's king square and weight
    // set unchanged, because one king and one weight set serve both sides of the step.
    ChangedFeatures changes;
    delta_features(entries[e].delta, p, king, changes, &net);
    WorkCounters::add(WorkCounters::ForwardPlies);
    count_rows(changes);
    apply(entries[e - 1].accumulation[p], entries[e].accumulation[p], net, changes, weightSet);
    entries[e].computed[p] = true;
}

// Computes entry e from entry e + 1 by undoing the move between them. The delta used is therefore
// that of e + 1, and the final true reverses the roles of its added and removed rows.
void AccumulatorTrail::backward(int e, Color p, Square king, int weightSet, const Network& net) {
    ChangedFeatures changes;
    delta_features(entries[e + 1].delta, p, king, changes, &net);
    WorkCounters::add(WorkCounters::BackwardPlies);
    count_rows(changes);
    apply(entries[e + 1].accumulation[p], entries[e].accumulation[p], net, changes, weightSet, true);
    entries[e].computed[p] = true;
}

void AccumulatorTrail::refresh(int t, Color p, const Position& pos, const Network& net, RefreshCache& cache) {
    const Square king = pos.king_square(p);
    const int ws = weight_set(pos, p);
    RefreshCache::Cell& cell = cache.cell(ws, king, p);
    update_cell(cell, board_of(pos), p, king, ws, net);

    // Threat rows are listed afresh and added only to the entry. Putting them into the cell would
    // break its rule of holding nothing but biases and piece-square rows.
    IndexList<MaxActiveThreatFeatures> threats;
    append_threat_features(pos, p, threats, &net);
    const std::int8_t* rows[MaxActiveThreatFeatures];
    for (std::uint32_t i = 0; i < threats.size; ++i)
        rows[i] = threat_row(net, threats.values[i]);
    apply_rows(cell.accumulation, entries[t].accumulation[p], nullptr, 0, rows, int(threats.size));
    WorkCounters::add(WorkCounters::RefreshRows, threats.size);
    entries[t].computed[p] = true;
}

namespace {

// The board before a move, from the board after it and the move's delta.
void undo_on_board(Board& b, const BoardDelta& d) {
    // Squares are vacated before any are refilled. When a knight captures on e5, to and
    // removeSquare are both e5: the knight is cleared first, then the victim put back. In Chess960
    // the rook may land on the king's origin, so the mover is restored last.
    if (d.to != NoSquare) {
        b.pieces[d.to] = NoPiece;
        b.occupancy &= ~square_bb(Square(d.to));
    }
    if (d.addSquare != NoSquare) {
        b.pieces[d.addSquare] = NoPiece;
        b.occupancy &= ~square_bb(Square(d.addSquare));
    }
    if (d.removeSquare != NoSquare) {
        b.pieces[d.removeSquare] = d.removedPiece;
        b.occupancy |= square_bb(Square(d.removeSquare));
    }
    b.pieces[d.from] = d.piece;
    b.occupancy |= square_bb(Square(d.from));
}

}  // namespace

// Needs entry t - 1 computed for p, and a top move that changed p's king square or weight set.
// Otherwise before and after would be the same cell, and the second update_cell would overwrite
// the first result.
void AccumulatorTrail::exchange_cells(int t, Color p, const Position& pos, const Network& net,
                                      RefreshCache& cache) {
    const BoardDelta& d = entries[t].delta;
    const Square kingAfter = pos.king_square(p);
    const Square kingBefore = d.piece == make_piece(p, King) ? Square(d.from) : kingAfter;
    const int wsAfter = weight_set(pos, p), wsBefore = entries[t].weightSetBefore[p];

    Board board = board_of(pos);
    RefreshCache::Cell& after = cache.cell(wsAfter, kingAfter, p);
    update_cell(after, board, p, kingAfter, wsAfter, net);
    undo_on_board(board, d);
    RefreshCache::Cell& before = cache.cell(wsBefore, kingBefore, p);
    update_cell(before, board, p, kingBefore, wsBefore, net);

    // Only the threat lists of these changes are used, as the two cells already account for the
    // piece-square rows.
    ChangedFeatures changes;
    delta_features(d, p, kingAfter, changes, &net);
    std::int16_t* target = entries[t].accumulation[p];
    // Takes the parent's sum, subtracts the cell for the old board and adds the one for the new.
    // Both cells contain the biases, so these cancel, and the parent's threat rows carry over
    // until the threat changes are applied below.
    combine_accumulators(entries[t - 1].accumulation[p], target, before.accumulation, after.accumulation);
    const std::int8_t* removed[MaxChangedThreatFeatures];
    const std::int8_t* added[MaxChangedThreatFeatures];
    for (std::uint32_t i = 0; i < changes.threatsRemoved.size; ++i)
        removed[i] = threat_row(net, changes.threatsRemoved.values[i]);
    for (std::uint32_t i = 0; i < changes.threatsAdded.size; ++i)
        added[i] = threat_row(net, changes.threatsAdded.values[i]);
    apply_rows(target, target, removed, int(changes.threatsRemoved.size), added, int(changes.threatsAdded.size));
    WorkCounters::add(WorkCounters::KingMoveUpdates);
    WorkCounters::add(WorkCounters::KingMoveRows, changes.threatsRemoved.size + changes.threatsAdded.size);
    entries[t].computed[p] = true;
}

// Returns the computed entry from which the top move's parent can be reached by forward steps, or
// -1 when the exchange cannot be used.
int AccumulatorTrail::exchange_base(int t, Color p, const Position& pos) const {
    if (t == 0 || popcount(pos.pieces()) < ExchangeMinPieces)
        return -1;
    const BoardDelta& d = entries[t].delta;
    const Piece king = make_piece(p, King);
    const int wsBefore = entries[t].weightSetBefore[p];
    // Bit 2 of a square number tells files a-d from e-h. From e1 to f1 is 4 ^ 5 = 1, which leaves
    // the bit clear and is accepted; from e1 to d1 is 4 ^ 3 = 7, which sets it and is refused.
    if (d.piece == king) {
        // Castling, or a king crossing between files d and e, changes the
        // orientation and with it every threat feature.
        if (((d.from ^ d.to) & 4) != 0 || d.addSquare != NoSquare)
            return -1;
    } else if (wsBefore == weight_set(pos, p))
        return -1;
    // Each entry stepped over was reached without a move of p's king and from the old weight set,
    // so one king square and weight set are valid for all the forward steps back up to t - 1.
    int e = t - 1;
    while (e > 0 && !entries[e].computed[p] && entries[e].weightSetBefore[p] == wsBefore
           && entries[e].delta.piece != king)
        --e;
    return entries[e].computed[p] ? e : -1;
}

void AccumulatorTrail::update(const Position& pos, const Network& net, RefreshCache& cache) {
    // Cells hold sums of one network's rows, so a different network object resets them before use.
    if (cache.network() != &net)
        cache.clear(net);

    const int t = count - 1;
    if constexpr (WorkCounters::Enabled) {
        WorkCounters::add(WorkCounters::Updates);
        entries[t].evaluated = true;
    }
    int usable[ColorCount];
    int weightSet[ColorCount];
    for (Color p : {White, Black}) {
        weightSet[p] = weight_set(pos, p);
        const Piece king = make_piece(p, King);
        // Stops at a computed entry, or else at the oldest entry that still shares the current
        // king square and weight set. If entry 4 of 5 is p's king move and neither is computed,
        // the result is 4, since position 3 had another king square.
        int e = t;
        while (e > 0 && !entries[e].computed[p] && entries[e].weightSetBefore[p] == weightSet[p]
               && entries[e].delta.piece != king)
            --e;
        usable[p] = e;
    }

    const Square kings[ColorCount] = {pos.king_square(White), pos.king_square(Black)};
    if (entries[usable[White]].computed[White] && entries[usable[Black]].computed[Black]) {
        // The perspective that lags catches up first, then both advance together. With White
        // usable at 3, Black at 5 and t = 7, White replays 4 and 5, then both replay 6 and 7.
        const int m = std::max(usable[White], usable[Black]);
        for (int e = usable[White] + 1; e <= m; ++e)
            forward(e, White, kings[White], weightSet[White], net);
        for (int e = usable[Black] + 1; e <= m; ++e)
            forward(e, Black, kings[Black], weightSet[Black], net);
        for (int e = m + 1; e <= t; ++e) {
            forward(e, White, kings[White], weightSet[White], net);
            forward(e, Black, kings[Black], weightSet[Black], net);
        }
        return;
    }

    for (Color p : {White, Black}) {
        const int u = usable[p];
        if (entries[u].computed[p]) {
            for (int e = u + 1; e <= t; ++e)
                forward(e, p, kings[p], weightSet[p], net);
            continue;
        }
        // With u == t the top move itself is the obstacle, which is the one case an exchange can
        // bridge. A change further down leaves u < t and goes to the refresh.
        if (const int base = u == t ? exchange_base(t, p, pos) : -1; base >= 0) {
            // The moves between the base and the top keep the king square and
            // weight set of the position before the top move.
            const BoardDelta& d = entries[t].delta;
            const Square kingBefore = d.piece == make_piece(p, King) ? Square(d.from) : kings[p];
            // Leaves entry t - 1 computed, as exchange_cells requires; the loop is empty when base
            // is already t - 1.
            for (int e = base + 1; e < t; ++e)
                forward(e, p, kingBefore, entries[t].weightSetBefore[p], net);
            exchange_cells(t, p, pos, net, cache);
            continue;
        }
        if constexpr (WorkCounters::Enabled) {
            const BoardDelta& du = entries[u].delta;
            using namespace WorkCounters;
            // The root is tested first because its delta describes no move. After that t is at
            // least 1, so reading entry t - 1 stays in range.
            if (u == 0)
                add(RefreshOther);
            else if (entries[u].weightSetBefore[p] != weightSet[p])
                add(u == t && entries[t - 1].computed[p] ? RefreshWeightSetTop : RefreshWeightSet);
            else if (((du.from ^ du.to) & 4) || du.addSquare != NoSquare)
                add(RefreshKingMirror);
            else
                add(u < t                          ? RefreshKingBelow
                    : !entries[t - 1].computed[p] ? RefreshKingParent
                                                  : RefreshKingFew);
        }
        refresh(t, p, pos, net, cache);
        // Filling the entries down to u lets later moves from those positions start from a
        // computed sum. It stops at u because the position before it had a different king square
        // or weight set, or does not exist.
        for (int e = t - 1; e >= u; --e)
            backward(e, p, kings[p], weightSet[p], net);
    }
}

// ---- cache ------------------------------------------------------------------

void RefreshCache::Release::operator()(Cell* p) const { release_aligned(p); }

RefreshCache::RefreshCache() : cells(allocate_aligned<Cell>(CellCount)) {
    // Zeroed cells are not yet usable: their sums have to start from the network's biases, which
    // clear writes.
    std::memset(static_cast<void*>(cells.get()), 0, sizeof(Cell) * CellCount);
}

RefreshCache::~RefreshCache() = default;

// Puts each cell in the state of an empty board, where the sum is the biases alone. The next
// update_cell then sees every piece as an addition, so a board of 32 pieces costs 32 added rows
// and no removals.
void RefreshCache::clear(const Network& net) {
    for (int i = 0; i < WeightSets * SquareCount * ColorCount; ++i) {
        Cell& c = cells[i];
        std::memcpy(c.accumulation, net.biases, sizeof(c.accumulation));
        for (Piece& pc : c.pieces)
            pc = NoPiece;
        c.occupancy = 0;
    }
    clearedFor = &net;
}

}  // namespace Brennvik::Eval::NNUE
