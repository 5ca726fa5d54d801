// Compares the generator with a slow generator written directly from the rules:
// every pseudo-legal move, kept when the own king is not attacked afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "board/movegen.h"
#include "board/notation.h"
#include "board_fixture.h"

using namespace Brennvik;

namespace {

class MoveGenOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

bool attacked_by(const Position& pos, Square s, Color by, Bitboard occupied) {
    return pos.square_attackers(s, occupied) & pos.pieces(by) & occupied;
}

bool leaves_king_safe(Position& pos, Move m) {
    const Color us = pos.side_to_move();
    StateInfo st;
    BoardDelta delta;
    delta.threatCount = 0;
    pos.make_move(m, st, false, delta);
    const bool safe = !attacked_by(pos, pos.king_square(us), ~us, pos.pieces());
    pos.unmake_move(m);
    return safe;
}

// `lastDoublePush` is the square passed by the opponent's double pawn push on the
// previous move, or NoSquare: en passant is derived from the game, not from the FEN field.
std::vector<std::uint16_t> slow_legal_moves(Position& pos, Square lastDoublePush) {
    const Color us = pos.side_to_move(), them = ~us;
    const Bitboard own = pos.pieces(us), occupied = pos.pieces();
    std::vector<Move> candidates;

    for (int i = 0; i < 64; ++i) {
        const Square from = Square(i);
        const Piece pc = pos.piece_on(from);
        if (pc == NoPiece || color_of(pc) != us) continue;
        if (type_of(pc) == Pawn) {
            std::vector<Square> targets;
            const Square one = from + pawn_push(us);
            if (pos.empty(one)) {
                targets.push_back(one);
                const Square two = one + pawn_push(us);
                if (relative_rank(us, from) == Rank2 && pos.empty(two)) targets.push_back(two);
            }
            for (Bitboard b = pawn_attacks_from(us, from) & pos.pieces(them); b;) targets.push_back(pop_lsb(b));
            for (Square to : targets) {
                if (relative_rank(us, to) == Rank8)
                    for (PieceType pt : {Queen, Rook, Bishop, Knight}) candidates.push_back(Move::promotion(from, to, pt));
                else candidates.push_back(Move(from, to));
            }
            if (lastDoublePush != NoSquare && (pawn_attacks_from(us, from) & square_bb(lastDoublePush)))
                candidates.push_back(Move::en_passant(from, lastDoublePush));
        } else {
            for (Bitboard b = attacks_bb(type_of(pc), from, occupied) & ~own; b;)
                candidates.push_back(Move(from, pop_lsb(b)));
        }
    }

    std::vector<std::uint16_t> legal;
    for (Move m : candidates)
        if (leaves_king_safe(pos, m)) legal.push_back(m.raw());

    // Castling: king and rook end on their squares, everything between both start and
    // end squares is empty but for the two, the king is not in check, passes no
    // attacked square and is not in check afterwards.
    const Square ksq = pos.king_square(us);
    for (CastlingRights cr : {us & KingSide, us & QueenSide}) {
        if (!pos.can_castle(cr)) continue;
        const Square rook = pos.castling_rook(cr);
        const bool kingSide = cr & KingSide;
        const Square kingTo = relative_square(us, kingSide ? SqG1 : SqC1);
        const Square rookTo = relative_square(us, kingSide ? SqF1 : SqD1);
        const int lo = std::min({int(ksq), int(rook), int(kingTo), int(rookTo)});
        const int hi = std::max({int(ksq), int(rook), int(kingTo), int(rookTo)});
        bool ok = !attacked_by(pos, ksq, them, occupied);
        for (int s = lo; s <= hi && ok; ++s)
            if (s != ksq && s != rook && !pos.empty(Square(s))) ok = false;
        const int step = kingTo > ksq ? 1 : -1;
        for (int s = ksq; ok && s != kingTo; s += step)
            if (s != ksq && attacked_by(pos, Square(s), them, occupied ^ square_bb(ksq))) ok = false;
        if (!ok) continue;
        const Move m = Move::castling(ksq, rook);
        if (leaves_king_safe(pos, m)) legal.push_back(m.raw());
    }
    std::sort(legal.begin(), legal.end());
    return legal;
}

std::vector<std::uint16_t> generated(const Position& pos) {
    std::vector<std::uint16_t> v;
    for (Move m : MoveList(pos)) v.push_back(m.raw());
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(MoveGenOracle, AgreesAlongRandomGames) {
    std::vector<BoardTest::PerftCase> starts = BoardTest::all_perft_cases();
    // Positions rich in promotions, en passant pins and checks.
    for (const char* fen : {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", "8/8/8/K2pP2r/8/8/8/7k w - d6 0 1",
                            "r3k2r/8/8/8/3pPp2/8/8/R3K1RR b KQkq e3 0 1", "8/3k4/8/2pP4/8/8/8/3K1B1q w - c6 0 1",
                            "4k3/8/8/1b6/2pP4/8/8/4K2R b K d3 0 1"})
        starts.push_back({fen, false, {}});
    starts.push_back({"r3k2r/8/8/8/8/8/8/rRK4R w HB - 0 1", true, {}});

    std::mt19937 rng(424242);
    long positions = 0;
    for (const auto& c : starts) {
        for (int game = 0; game < 6; ++game) {
            BoardTest::Game g(c.fen, c.chess960);
            Square passed = g.pos.ep_square();
            for (int ply = 0; ply < 200; ++ply) {
                const auto expected = slow_legal_moves(g.pos, passed);
                ASSERT_EQ(generated(g.pos), expected) << g.pos.fen();
                ++positions;
                if (expected.empty()) break;
                const Move m{expected[rng() % expected.size()]};
                const bool doublePush = type_of(g.pos.moved_piece(m)) == Pawn &&
                                        (int(m.from_sq()) ^ int(m.to_sq())) == 16;
                passed = doublePush ? Square((int(m.from_sq()) + int(m.to_sq())) / 2) : NoSquare;
                g.play(m);
                // The stored square is the passed square exactly when a capture on it is legal.
                bool epLegal = false;
                for (Move e : MoveList(g.pos)) epLegal |= e.type_of() == EnPassantMove;
                ASSERT_EQ(g.pos.ep_square() != NoSquare, epLegal) << g.pos.fen();
                if (epLegal) ASSERT_EQ(g.pos.ep_square(), passed);
            }
        }
    }
    EXPECT_GT(positions, 10000);
}
