/*
 * Turns positions and moves into row numbers of the network's input features, and sums those
 * weight rows into accumulators. Tables built at compile time number the threats and pawn pairs;
 * refresh_features uses them to list a whole position, delta_features to list what one move
 * removes and adds. apply resolves such change lists to row pointers for apply_rows, while
 * scratch_accumulator goes from position to accumulator through the scalar path. Both routes must
 * give a feature the same number, or an updated accumulator drifts from a rebuilt one. No state is
 * kept between calls.
 */
#include "eval/features.h"

#include <algorithm>
#include <utility>

#include "eval/network.h"
#include "eval/simd.h"

namespace Brennvik::Eval::NNUE {

namespace {

// The order here fixes the numbering of the threat rows, since make_threat_base hands out blocks
// in this order; reordering would pair features with the wrong weights. Kings are left out because
// they neither make nor receive threat features.
constexpr Piece FeaturePieces[] = {WhitePawn, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen,
                                   BlackPawn, BlackKnight, BlackBishop, BlackRook, BlackQueen};

// Number of (square, attacked square) pairs of a piece type on an empty board;
// pawns on ranks 2 to 7 only.
constexpr int empty_board_pairs(PieceType pt) {
    // For pawns this gives 6 ranks x 14 captures = 84, as an edge-file pawn has one capture square
    // and the others two. Only one capture direction is counted, because both directions share
    // their numbers in AttackIndex.
    int n = 0;
    for (int s = 0; s < 64; ++s)
        if (pt != Pawn || (s >= 8 && s < 56))
            n += std::popcount(EmptyBoardAttacks[pt == Pawn ? 0 : pt][s]);
    return n;
}

// Maps 16 * attacker + target to the first row of that pair's block. Element 0 applies when the
// attacker stands on the higher oriented square, element 1 when it stands on the lower. Piece
// pairs without a feature, such as those with a king, hold NoThreatFeature in both.
constexpr std::array<std::array<std::uint32_t, 2>, 256> make_threat_base() {
    std::array<std::array<std::uint32_t, 2>, 256> t{};
    auto isPiece = [](int code) { return type_of(Piece(code)) != NoPieceType && (code & 7) <= King; };
    for (int a = 0; a < 16; ++a)
        for (int v = 0; v < 16; ++v)
            if (isPiece(a) && isPiece(v))
                t[16 * a + v] = {NoThreatFeature, NoThreatFeature};
    // Counting targets of both colours, one attacker colour takes 84 x 4 rows for pawns, 336 x 10
    // for knights, 560 x 8 for bishops, 896 x 8 for rooks and 1456 x 10 for queens. That is 29904,
    // and twice that is ThreatFeatures, 59808.
    std::uint32_t next = 0;
    for (Piece attacker : FeaturePieces)
        for (Piece target : FeaturePieces) {
            if (!threatens(type_of(attacker), type_of(target)))
                continue;
            const std::uint32_t base = next;
            // Same-type pairs reserve the full count too, although the rows for an attacker on the
            // lower square are never selected.
            next += std::uint32_t(empty_board_pairs(type_of(attacker)));
            // Same-type pairs attack each other; only the direction from the
            // higher square counts, so each pair is one feature.
            t[16 * attacker + target] = {base, type_of(attacker) == type_of(target) ? NoThreatFeature : base};
        }
    return t;
}

// For pawns the numbering of one square serves captures towards both higher
// and lower ranks: 0 for the first capture square in file order, 1 for the
// second.
constexpr std::array<std::array<std::array<std::uint16_t, 64>, 64>, 8> make_attack_index() {
    // Position of an attack within its pair's block: the attacks from lower squares come first,
    // then the attacked squares below v. For a knight, a1 owns 0 (c2) and 1 (b3), so b1 starts at
    // 2 with d2, then a3 is 3 and c3 is 4.
    std::array<std::array<std::array<std::uint16_t, 64>, 64>, 8> t{};
    for (PieceType pt : {Pawn, Knight, Bishop, Rook, Queen, King}) {
        int before = 0;
        for (int a = 0; a < 64; ++a) {
            const bool onBoard = pt != Pawn || (a >= 8 && a < 56);
            const Bitboard attacks = EmptyBoardAttacks[pt == Pawn ? 0 : pt][a];
            for (int v = 0; v < 64; ++v) {
                // The table has no colour index, and opposing pawns capture towards lower ranks,
                // so both directions are filled. A pawn on b2 starts at 1, after the single
                // capture of a2: a3 and a1 give 1, c3 and c1 give 2. From the a-file the b-file
                // square is the first capture, hence the FileA test.
                if (pt == Pawn) {
                    const bool capture = (rank_of(Square(v)) == rank_of(Square(a)) + 1
                                          || rank_of(Square(v)) == rank_of(Square(a)) - 1)
                                      && (file_of(Square(v)) == file_of(Square(a)) + 1
                                          || file_of(Square(v)) == file_of(Square(a)) - 1);
                    if (capture && onBoard)
                        t[pt][a][v] = std::uint16_t(
                            before + (file_of(Square(a)) > FileA && file_of(Square(v)) > file_of(Square(a)) ? 1 : 0));
                } else if (attacks >> v & 1)
                    t[pt][a][v] = std::uint16_t(before + std::popcount(attacks & (square_bb(Square(v)) - 1)));
            }
            // Must match the rank limit in empty_board_pairs, or pawn offsets would run past the
            // 84 rows reserved for their block.
            if (onBoard)
                before += std::popcount(attacks);
        }
    }
    return t;
}

// Partner squares for a pawn on s: ranks 2 to 7 of its own and the adjacent files, without s
// itself, so 17 squares for e4. Pairs further apart still have numbers in the triangular index but
// are never produced.
constexpr std::array<Bitboard, 64> make_pawn_pair_mask() {
    std::array<Bitboard, 64> t{};
    for (int s = 0; s < 64; ++s)
        for (int u = 8; u < 56; ++u) {
            const int df = file_of(Square(s)) - file_of(Square(u));
            if (u != s && df >= -1 && df <= 1)
                t[s] |= square_bb(Square(u));
        }
    return t;
}

inline void prefetch_threat_row(const Network* net, std::uint32_t index) {
    // A null net means the caller wants only the indices.
    if (net)
        prefetch_row(net->threatWeights + std::size_t(index) * TransformedWidth);
}

template <int N>
inline void push_threat(IndexList<N>& out, std::uint32_t index, const Network* net) {
    // Less-than rather than inequality, because callers may already have added an AttackIndex
    // offset to a NoThreatFeature base.
    if (index < NoThreatFeature) {
        out.push(index);
        prefetch_threat_row(net, index);
    }
}

// Pawn-pair identity of a pawn of colour c on s for perspective p.
inline int pawn_id(const Perspective& p, Square s, Color c) {
    // Ids run from 0 to 47 for own pawns and 48 to 95 for the opponent's. Flipping ranks maps rank
    // 2 to rank 7, so the oriented square stays within 8 to 55 and subtracting 8 cannot go
    // negative.
    return 48 * (c != p.color ? 1 : 0) + (s ^ p.orient) - 8;
}

// Triangular numbering that ignores the order of the two pawns: ids 1 and 3 give 3 + 1 = 4, and
// the highest pair, 95 and 94, gives 4465 + 94 = 4559, the last of PawnPairFeatures. The ids must
// differ; equal ids h would land on the row of the pair h + 1 and 0.
inline std::uint32_t pawn_pair_row(int id1, int id2) {
    const int hi = id1 > id2 ? id1 : id2;
    const int lo = id1 > id2 ? id2 : id1;
    return std::uint32_t(ThreatFeatures + hi * (hi - 1) / 2 + lo);
}

// Every pair of `pawns` that contains at least one of `changed`, each once.
template <int N>
void append_pairs(const Perspective& p, const Bitboard pawns[ColorCount], Bitboard changed, IndexList<N>& out,
                  const Network* net) {
    // changed has to be a subset of these pawns: the colour of g is read from the pawns[Black]
    // bitboard, so a square without a pawn would be taken for a white one.
    const Bitboard all = pawns[White] | pawns[Black];
    for (Bitboard b = changed; b;) {
        const Square g = pop_lsb(b);
        const Color cg = pawns[Black] >> g & 1 ? Black : White;
        const int idg = pawn_id(p, g, cg);
        // Changed pawns at or below g have already paired with g.
        Bitboard partners = all & PawnPairMask[g] & ~(changed & ((square_bb(g) << 1) - 1));
        while (partners) {
            const Square s = pop_lsb(partners);
            const std::uint32_t row = pawn_pair_row(idg, pawn_id(p, s, pawns[Black] >> s & 1 ? Black : White));
            out.push(row);
            prefetch_threat_row(net, row);
        }
    }
}

}  // namespace

// constinit has the tables built at compile time, so code running during static initialisation can
// already read them.
constinit const std::array<std::array<std::uint32_t, 2>, 256> ThreatBase = make_threat_base();
constinit const std::array<std::array<std::array<std::uint16_t, 64>, 64>, 8> AttackIndex = make_attack_index();
constinit const std::array<Bitboard, 64> PawnPairMask = make_pawn_pair_mask();

std::vector<ThreatBlock> threat_blocks() {
    std::vector<ThreatBlock> blocks;
    for (Piece attacker : FeaturePieces)
        for (Piece target : FeaturePieces) {
            const std::uint32_t first = ThreatBase[std::size_t(attacker) << 4 | std::size_t(target)][0];
            if (first < NoThreatFeature)
                blocks.push_back({attacker, target, first, 0});
        }
    // The row count below is the distance to the next block's start, which holds only in ascending
    // order; the last block ends at ThreatFeatures, where the pawn pairs begin.
    std::sort(blocks.begin(), blocks.end(), [](const ThreatBlock& a, const ThreatBlock& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < blocks.size(); ++k)
        blocks[k].rows = (k + 1 < blocks.size() ? blocks[k + 1].first : std::uint32_t(ThreatFeatures)) - blocks[k].first;
    return blocks;
}

// Makes the lists describe the step from the later position back to the earlier one. apply gets
// the same effect from its undo flag without touching the lists.
void ChangedFeatures::swap_directions() {
    std::swap(pieceSquareRemoved, pieceSquareAdded);
    std::swap(threatsRemoved, threatsAdded);
}

// Appends without clearing; refresh_features resets the sizes first. Kings count here, so a full
// board fills the 32 places. With White's king on e1 (bucket 31, no flip), a white knight on g1
// gets 704 * 31 + 64 * 2 + 6 = 21958.
void append_piece_square_features(const Position& pos, Color perspective, IndexList<32>& out) {
    const Square king = pos.king_square(perspective);
    for (Bitboard b = pos.pieces(); b;) {
        const Square s = pop_lsb(b);
        out.push(PieceSquareIndex.entry[perspective][king][pos.piece_on(s)] ^ s);
    }
}

void append_threat_features(const Position& pos, Color perspective, IndexList<MaxActiveThreatFeatures>& out,
                            const Network* prefetch) {
    const Perspective p(perspective, pos.king_square(perspective));
    // Kings still block sliding attacks through this set, although they are masked out as targets.
    const Bitboard occupied = pos.pieces();
    const Bitboard nonKing = occupied & ~pos.pieces(King);
    // The target masks cover both colours, so a defended piece counts like an attacked one. They
    // have to agree with threatens(), which decided the pairs that own rows.
    const Bitboard noQueens = nonKing & ~pos.pieces(Queen);

    auto fromSet = [&](Piece attacker, Square a, Bitboard targets) {
        while (targets) {
            const Square v = pop_lsb(targets);
            push_threat(out, threat_index(p, attacker, a, pos.piece_on(v), v), prefetch);
        }
    };

    for (Color c : {White, Black}) {
        for (Bitboard b = pos.pieces(c, Pawn); b;) {
            const Square a = pop_lsb(b);
            fromSet(make_piece(c, Pawn), a, pawn_attacks_from(c, a) & pos.pieces(Knight, Rook));
        }
        for (Bitboard b = pos.pieces(c, Knight); b;) {
            const Square a = pop_lsb(b);
            fromSet(make_piece(c, Knight), a, attacks_bb<Knight>(a, occupied) & nonKing);
        }
        for (Bitboard b = pos.pieces(c, Bishop); b;) {
            const Square a = pop_lsb(b);
            fromSet(make_piece(c, Bishop), a, attacks_bb<Bishop>(a, occupied) & noQueens);
        }
        for (Bitboard b = pos.pieces(c, Rook); b;) {
            const Square a = pop_lsb(b);
            fromSet(make_piece(c, Rook), a, attacks_bb<Rook>(a, occupied) & noQueens);
        }
        for (Bitboard b = pos.pieces(c, Queen); b;) {
            const Square a = pop_lsb(b);
            fromSet(make_piece(c, Queen), a, attacks_bb<Queen>(a, occupied) & nonKing);
        }
    }

    // Passing the whole pawn set as changed makes append_pairs list each pair of the position
    // once. Its rows follow the threat rows in the same table, so they share the list.
    const Bitboard pawns[ColorCount] = {pos.pieces(White, Pawn), pos.pieces(Black, Pawn)};
    append_pairs(p, pawns, pawns[White] | pawns[Black], out, prefetch);
}

void refresh_features(const Position& pos, Color perspective, ActiveFeatures& out) {
    out.pieceSquare.size = 0;
    out.threats.size = 0;
    append_piece_square_features(pos, perspective, out.pieceSquare);
    append_threat_features(pos, perspective, out.threats);
}

// Numbers both sides of the move with the one ownKing given, so the lists connect two accumulators
// built for that king square. At most two pieces leave and two arrive: a capture fills
// removeSquare, and a NoSquare field adds no entry.
void delta_features(const BoardDelta& delta, Color perspective, Square ownKing, ChangedFeatures& out,
                    const Network* prefetch) {
    out.pieceSquareRemoved.size = out.pieceSquareAdded.size = 0;
    out.threatsRemoved.size = out.threatsAdded.size = 0;

    const auto& psi = PieceSquareIndex.entry[perspective][ownKing];
    out.pieceSquareRemoved.push(psi[delta.piece] ^ delta.from);
    if (delta.removeSquare != NoSquare)
        out.pieceSquareRemoved.push(psi[delta.removedPiece] ^ delta.removeSquare);
    if (delta.to != NoSquare)
        out.pieceSquareAdded.push(psi[delta.piece] ^ delta.to);
    if (delta.addSquare != NoSquare)
        out.pieceSquareAdded.push(psi[delta.addedPiece] ^ delta.addSquare);

    const Perspective p(perspective, ownKing);
    for (std::uint64_t i = 0; i < delta.threatCount; ++i) {
        // Bits 0 to 7 hold the attacker's square, 8 to 15 the target's, 16 to 23 the piece pair
        // with the attacker in the upper half, so bits 20 to 22 are its type. Bit 31 marks an
        // added threat.
        const std::uint32_t c = delta.threatChanges[i].data;
        const int oa = (c & 0xFF) ^ p.orient, ov = ((c >> 8) & 0xFF) ^ p.orient;
        // Squares are compared after orienting, so the perspectives may keep opposite directions
        // of one pair. For knights on c3 (18) and d5 (35) the attack from d5 counts without a
        // flip; with the ranks flipped they become 42 and 27, and the attack from c3 counts.
        const std::uint32_t index =
            ThreatBase[((c >> 16) & 0xFF) ^ p.pairFlip][oa < ov] + AttackIndex[(c >> 20) & 7][oa][ov];
        push_threat(c >> 31 ? out.threatsAdded : out.threatsRemoved, index, prefetch);
    }

    if (delta.pawnsBefore[White] != delta.pawnsAfter[White] || delta.pawnsBefore[Black] != delta.pawnsAfter[Black]) {
        // Taken per colour because a pawn capturing a pawn leaves the square occupied. After e4xd5
        // the black pawn on d5 is gone and a white one has arrived there; a difference of the
        // combined sets would miss both.
        const Bitboard gone = (delta.pawnsBefore[White] & ~delta.pawnsAfter[White])
                            | (delta.pawnsBefore[Black] & ~delta.pawnsAfter[Black]);
        const Bitboard arrived = (delta.pawnsAfter[White] & ~delta.pawnsBefore[White])
                               | (delta.pawnsAfter[Black] & ~delta.pawnsBefore[Black]);
        // Departed pawns pair with the board before the move and arrived ones with the board after
        // it; the other way round would name pairs that never existed.
        append_pairs(p, delta.pawnsBefore, gone, out.threatsRemoved, prefetch);
        append_pairs(p, delta.pawnsAfter, arrived, out.threatsAdded, prefetch);
    }
}

// ---- row arithmetic ---------------------------------------------------------

namespace {

// A slice of the accumulator held in half the registers while every row is
// applied to it: 128 elements in eight 256-bit registers, 512 in sixteen
// 512-bit ones, 64 in eight SSE registers or 128 in sixteen NEON ones.
constexpr int SliceVecs = Simd::Registers / 2;
// Elements are 16 bits wide, hence the division by two. TransformedWidth must be a multiple of
// this, as apply_rows has no tail loop.
constexpr int SliceWidth = SliceVecs * Simd::VecBytes / 2;

// One vector of 8-bit weights widens into two vectors of 16-bit elements, so half as many loads
// cover the slice. The element order widen_i8 leaves behind must be the order accumulators are
// stored in.
inline void add_row_slice(Simd::Vec acc[SliceVecs], const std::int8_t* row, bool subtract) {
    for (int k = 0; k < SliceVecs / 2; ++k) {
        Simd::Vec first, second;
        Simd::widen_i8(row + k * Simd::VecBytes, first, second);
        if (subtract) {
            acc[2 * k] = Simd::sub_i16(acc[2 * k], first);
            acc[2 * k + 1] = Simd::sub_i16(acc[2 * k + 1], second);
        } else {
            acc[2 * k] = Simd::add_i16(acc[2 * k], first);
            acc[2 * k + 1] = Simd::add_i16(acc[2 * k + 1], second);
        }
    }
}

}  // namespace

// Keeping a slice in registers across all rows means one load and one store per element, however
// many rows there are. Each slice is read completely before it is written, so target may be the
// same array as source.
void apply_rows(const std::int16_t* source, std::int16_t* target, const std::int8_t* const* removed,
                int removedCount, const std::int8_t* const* added, int addedCount) {
    constexpr int ElementsPerVec = Simd::VecBytes / 2;
    for (int slice = 0; slice < TransformedWidth; slice += SliceWidth) {
        Simd::Vec acc[SliceVecs];
        for (int k = 0; k < SliceVecs; ++k)
            acc[k] = Simd::load(source + slice + k * ElementsPerVec);
        for (int r = 0; r < removedCount; ++r)
            add_row_slice(acc, removed[r] + slice, true);
        for (int r = 0; r < addedCount; ++r)
            add_row_slice(acc, added[r] + slice, false);
        for (int k = 0; k < SliceVecs; ++k)
            Simd::store(target + slice + k * ElementsPerVec, acc[k]);
    }
}

void apply_rows_scalar(const std::int16_t* source, std::int16_t* target, const std::int8_t* const* removed,
                       int removedCount, const std::int8_t* const* added, int addedCount) {
    for (int j = 0; j < TransformedWidth; ++j) {
        // Rows are in plain order but accumulators in the vector code's order, so element j of a
        // row belongs to position m.
        const int m = bias_position(j);
        // Unsigned arithmetic makes the sums wrap modulo 65536 in a defined way. A weight of -3
        // converts to 65533, and 10 + 65533 wraps to 7.
        std::uint16_t v = std::uint16_t(source[m]);
        for (int r = 0; r < removedCount; ++r)
            v = std::uint16_t(v - std::uint16_t(removed[r][j]));
        for (int r = 0; r < addedCount; ++r)
            v = std::uint16_t(v + std::uint16_t(added[r][j]));
        target[m] = std::int16_t(v);
    }
}

// Computes source - minus + plus. When minus and plus are refresh cache cells, each contains the
// biases once, so they cancel and target keeps the single copy from source. The arrays must share
// one element order, so no bias_position is needed.
void combine_accumulators(const std::int16_t* source, std::int16_t* target, const std::int16_t* minus,
                          const std::int16_t* plus) {
    for (int j = 0; j < TransformedWidth; j += Simd::VecBytes / 2) {
        const Simd::Vec v = Simd::sub_i16(Simd::load(source + j), Simd::load(minus + j));
        Simd::store(target + j, Simd::add_i16(v, Simd::load(plus + j)));
    }
}

const std::int8_t* piece_square_row(const Network& net, int weightSet, std::uint32_t index) {
    return net.pieceSquareWeights[weightSet] + std::size_t(index) * TransformedWidth;
}

// Also serves pawn pairs, whose indices start at ThreatFeatures.
const std::int8_t* threat_row(const Network& net, std::uint32_t index) {
    return net.threatWeights + std::size_t(index) * TransformedWidth;
}

// One weightSet serves the removed and added piece-square rows, so source must have been built
// with that set as well. The 4 in MaxRows covers the piece-square changes of a move.
void apply(const std::int16_t* source, std::int16_t* target, const Network& net, const ChangedFeatures& changes,
           int weightSet, bool undo) {
    constexpr int MaxRows = 4 + MaxChangedThreatFeatures;
    const std::int8_t* removed[MaxRows];
    const std::int8_t* added[MaxRows];
    int nr = 0, na = 0;
    for (std::uint32_t i : changes.pieceSquareRemoved)
        removed[nr++] = piece_square_row(net, weightSet, i);
    for (std::uint32_t i : changes.threatsRemoved)
        removed[nr++] = threat_row(net, i);
    for (std::uint32_t i : changes.pieceSquareAdded)
        added[na++] = piece_square_row(net, weightSet, i);
    for (std::uint32_t i : changes.threatsAdded)
        added[na++] = threat_row(net, i);
    // Going back over a move subtracts what it added and adds what it removed, so exchanging the
    // two arguments is enough.
    if (undo)
        apply_rows(source, target, added, na, removed, nr);
    else
        apply_rows(source, target, removed, nr, added, na);
}

// Starts from the biases and adds a row for each active feature, without a cache or an earlier
// accumulator, so the result depends only on pos, perspective and net. The weight set is chosen by
// the same rule as in the incremental path.
void scratch_accumulator(const Position& pos, Color perspective, const Network& net, std::int16_t* out) {
    ActiveFeatures features;
    refresh_features(pos, perspective, features);
    const int ws = weight_set(pos.count(~perspective, Queen) > 0, pos.pieces(Rook, Queen) != 0);
    const std::int8_t* rows[32 + MaxActiveThreatFeatures];
    int n = 0;
    for (std::uint32_t i : features.pieceSquare)
        rows[n++] = piece_square_row(net, ws, i);
    for (std::uint32_t i : features.threats)
        rows[n++] = threat_row(net, i);
    apply_rows_scalar(net.biases, out, nullptr, 0, rows, n);
}

}  // namespace Brennvik::Eval::NNUE
