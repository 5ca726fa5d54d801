/*
 * Checks how a Position is read from a FEN or a material code, changed by moves, null moves and
 * flips, and written out again. Most tests build a Game, which owns one StateInfo for the set-up
 * and one more for each move it plays, so those records live as long as the position. Where a test
 * calls set, make_move or make_null_move itself, it lends a local StateInfo that has to outlive
 * its use by the position. Incremental updates are judged by comparing them with a second position
 * set up from the FEN of the first. The key tables are global and must be filled before the first
 * test runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <random>

#include "board/movegen.h"
#include "board/notation.h"
#include "board_fixture.h"

using namespace Brennvik;
using BoardTest::Game;

namespace {

// Fills the global tables once before the first test of the suite. The call_once inside
// init_tables makes this harmless when other suites in the same program have already done it.
class PositionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// Returns the error text, or an empty string when the FEN is accepted, so one comparison covers
// both outcomes. The text passes through a C string and is cut at the first NUL.
std::string set_error(const std::string& fen, bool chess960 = false) {
    Position pos;
    StateInfo st;
    const auto err = pos.set(fen, chess960, &st);
    return err ? err->what() : "";
}

// Everything a state derives from the board, compared with a state set up from scratch.
void expect_same_state(const Position& a, const Position& b, const std::string& context) {
    // The repetition field is left out on purpose: it depends on the moves played before, and a
    // position set up from a FEN has no such history.
    const StateInfo& x = *a.state();
    const StateInfo& y = *b.state();
    EXPECT_EQ(x.key, y.key) << context;
    EXPECT_EQ(x.materialKey, y.materialKey) << context;
    EXPECT_EQ(x.pawnKey, y.pawnKey) << context;
    EXPECT_EQ(x.minorPieceKey, y.minorPieceKey) << context;
    for (Color c : {White, Black}) {
        EXPECT_EQ(x.nonPawnKey[c], y.nonPawnKey[c]) << context;
        EXPECT_EQ(x.nonPawnMaterial[c], y.nonPawnMaterial[c]) << context;
        EXPECT_EQ(x.kingBlockers[c], y.kingBlockers[c]) << context;
        EXPECT_EQ(x.pinners[c], y.pinners[c]) << context;
    }
    EXPECT_EQ(x.castlingRights, y.castlingRights) << context;
    EXPECT_EQ(x.enPassantSquare, y.enPassantSquare) << context;
    EXPECT_EQ(x.checkers, y.checkers) << context;
    for (int pt = Pawn; pt <= King; ++pt) EXPECT_EQ(x.checkingSquares[pt], y.checkingSquares[pt]) << context;
    // Piece counts are read from the positions, not the states, so a count missed by a capture or
    // promotion shows up here even when the keys agree.
    for (int p = 0; p < PieceCount; ++p) EXPECT_EQ(a.count(Piece(p)), b.count(Piece(p))) << context;
}

}  // namespace

TEST_F(PositionTest, ZobristKeysFollowTheFixedGenerator) {
    // Literal values pin the random sequence itself. The other key tests mostly compare one
    // computed key with another, so they would still pass if the sequence or the order of drawing
    // changed.
    EXPECT_EQ(pieceSquareKeys[WhitePawn][SqA1], 0x083610FB1CD7C6A5ULL);
    EXPECT_EQ(Game(std::string(StartFEN)).pos.key(), 0x8F8F01D4562F59FBULL);
    // A pawn has a zero key on its promotion rank, so XORing it in or out there changes nothing.
    // NoPiece is zero for the same reason: an empty square can be hashed without a test. The e2
    // check below shows that a black pawn one step before promotion still has a real key.
    EXPECT_EQ(pieceSquareKeys[WhitePawn][SqE8], 0u);
    EXPECT_EQ(pieceSquareKeys[BlackPawn][SqE1], 0u);
    EXPECT_EQ(pieceSquareKeys[NoPiece][SqE4], 0u);
    EXPECT_NE(pieceSquareKeys[BlackPawn][SqE2], 0u);
}

TEST_F(PositionTest, FenErrorsInTheirOrder) {
    struct Case {
        const char* fen;
        // Empty when the FEN must be accepted.
        const char* message;
    };
    // The cases follow the order of the FEN fields, and each names the first error to be reported.
    // "qq6" over eight black pawns fails with only 11 black men: the second queen must be a
    // promoted pawn, which leaves room for seven pawns at most. The en passant rank depends on the
    // side to move, so e3 is refused for White and e6 for Black. The 20-digit counter does not fit
    // in 64 bits and must still be reported as out of range. In the last case the rook on h8
    // attacks the king on e8 with White to move.
    const Case cases[] = {
        {"", "Invalid FEN. Unexpected end of stream."},
        {"rnbqkbnr/pppppppp", "Invalid FEN. Unexpected end of stream."},
        {"8/8/8/8/8/8/8/8/8 w - - 0 1", "Invalid FEN. Invalid rank reached."},
        {"rnbqkbn/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
         "Invalid FEN. Trying to end rank when not at the end of it."},
        {"rnbqkbnr5/8/8/8/8/8/8/8 w - - 0 1", "Invalid FEN. Invalid file reached."},
        {"rnbqkbnrp/8/8/8/8/8/8/8 w - - 0 1", "Invalid FEN. Invalid file reached."},
        {"9/8/8/8/8/8/8/8 w - - 0 1", "Invalid FEN. Invalid number of squares to skip."},
        {"0/8/8/8/8/8/8/8 w - - 0 1", "Invalid FEN. Invalid number of squares to skip."},
        {"rnbqkbnr/pppppppp/pppppppp/pppppppp/PPPPPPPP/PPPPPPPP/PPPPPPPP/RNBQKBNR w - - 0 1",
         "Invalid FEN. More than 32 pieces on the board."},
        {"rnbqkbnr/ppppxppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Invalid FEN. Invalid piece: x"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN w KQkq - 0 1",
         "Invalid FEN. Board state encoding ended but cursor not at end."},
        {"4k3/8/8/8/8/8/8/4K2P w - - 0 1", "Unsupported position. Pawns on the first or eighth rank."},
        {"8/8/8/8/8/8/8/8 w - - 0 1", "Unsupported position. Incorrect number of kings."},
        {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", "Unsupported position. Incorrect number of kings."},
        {"4k3/p7/PPPPPPPP/P7/8/8/8/4K3 w - - 0 1", "Unsupported position. WHITE has more than 8 pawns."},
        {"4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", "Unsupported position. BLACK has more than 8 pawns."},
        {"NNNNNNNN/NNN1k3/8/8/8/8/PPPPPPPP/4K3 w - - 0 1", "Unsupported position. Too many pieces for WHITE."},
        {"4k3/qq6/pppppppp/8/8/8/8/4K3 w - - 0 1", "Unsupported position. Too many pieces for BLACK."},
        {"4k3/8/8/8/8/8/8/4K3", "Invalid FEN. Unexpected end of stream."},
        {"4k3/8/8/8/8/8/8/4K3 x - - 0 1", "Invalid FEN. Invalid side to move: x"},
        {"4k3/8/8/8/8/8/8/4K3 w", "Invalid FEN. Expected whitespace after side to move."},
        {"4k3/8/8/8/8/8/8/4K3 wb - - 0 1", "Invalid FEN. Expected whitespace after side to move."},
        {"4k3/8/8/8/8/8/8/R3K2R w KQkqA - 0 1", "Invalid FEN. Maximum of 4 castling rights can be specified."},
        {"4k3/8/8/8/8/8/8/R3K2R w KX - 0 1", "Invalid FEN. Expected castling rights. Got: X"},
        {"4k3/8/8/8/8/8/8/R3K2R w K- - 0 1", "Invalid FEN. Expected castling rights. Got: -"},
        {"4k3/8/8/8/8/8/8/R3K2R w Kz - 0 1", "Invalid FEN. Expected castling rights. Got: Z"},
        {"4k3/8/8/8/8/8/8/4K3 w - e", "Invalid FEN. Unexpected end of stream."},
        {"4k3/8/8/8/8/8/8/4K3 w - e3 0 1", "Invalid FEN. Invalid en-passant square."},
        {"4k3/8/8/8/8/8/8/4K3 b - e6 0 1", "Invalid FEN. Invalid en-passant square."},
        {"4k3/8/8/8/8/8/8/4K3 w - i6 0 1", "Invalid FEN. Invalid en-passant square."},
        {"4k3/8/8/8/8/8/8/4K3 w - - 40000 1", "Unsupported position. Rule50 counter out of range."},
        {"4k3/8/8/8/8/8/8/4K3 w - - -1 1", "Unsupported position. Rule50 counter out of range."},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 100001", "Unsupported position. Game ply out of range."},
        {"4k3/8/8/8/8/8/8/4K3 w - - 99999999999999999999 1", "Unsupported position. Rule50 counter out of range."},
        {"4k3/8/8/8/8/8/8/4K2R b - - 0 1", ""},
        {"4k2R/8/8/8/8/8/8/4K3 w - - 0 1", "Unsupported position. King can be captured."},
    };
    for (const Case& c : cases) EXPECT_EQ(set_error(c.fen), c.message) << c.fen;
}

// Bytes that are neither piece letters, digits nor '/' are invalid pieces, including the
// terminator and the blanks of the piece table, which once read as phantom pieces.
TEST_F(PositionTest, ControlAndHighBytesInTheBoardAreInvalidPieces) {
    // 255 becomes -1 where char is signed, so this value also covers a piece lookup that would
    // index with a negative number.
    for (const int byte : {0, 7, 127, 255}) {
        const char c = static_cast<char>(byte);
        // The byte is tried at the end of the board, at the start of a rank and before everything
        // else. In the first two the other squares of the rank add up to seven, so a byte wrongly
        // taken for a piece would complete the rank and go unnoticed by the file checks. The
        // boards are built as std::string because a C string would lose the NUL.
        for (const std::string& board : {std::string("4k3/8/8/8/8/8/8/4K2") + c,
                                         std::string("4k3/8/8/") + c + "7/8/8/8/4K3",
                                         std::string(3, c) + "4k3/8/8/8/8/8/8/4K3"}) {
            const std::string fen = board + " w - - 0 1";
            // The message is carried as a C string, so a NUL ends it.
            const std::string expected = std::string("Invalid FEN. Invalid piece: ") + (byte ? std::string(1, c) : "");
            EXPECT_EQ(set_error(fen), expected) << "byte " << byte;
        }
    }
}

TEST_F(PositionTest, CountersAndOptionalFields) {
    // The ply is 2 * (move number - 1), plus one when Black is to move. Move number 0 is treated
    // as 1, which gives ply 1 here and not -1.
    Game g("4k3/8/8/8/8/8/8/4K3 b - - 7 0");
    EXPECT_EQ(g.pos.game_ply(), 1);
    EXPECT_EQ(g.pos.rule50(), 7);
    // Both counters may be missing, and several blanks between fields count as one separator.
    Game noCounters("4k3/8/8/8/8/8/8/4K3 w -   -");
    EXPECT_EQ(noCounters.pos.game_ply(), 0);
    EXPECT_EQ(noCounters.pos.rule50(), 0);
    // Move 20 with White to move is 2 * 19 = 38, and writing the FEN turns it back into 20.
    EXPECT_EQ(Game("4k3/8/8/8/8/8/8/4K3 w - - 3 20").pos.game_ply(), 38);
    EXPECT_EQ(Game("4k3/8/8/8/8/8/8/4K3 w - - 3 20").pos.fen(), "4k3/8/8/8/8/8/8/4K3 w - - 3 20");
}

TEST_F(PositionTest, CastlingRightsFromTheFen) {
    // 'Q' finds no rook between a1 and the king and is ignored.
    Game g("4k3/8/8/8/8/8/8/4K2R w KQ - 0 1");
    EXPECT_EQ(g.pos.castling_rights(), WhiteKingSide);
    EXPECT_EQ(g.pos.castling_rook(WhiteKingSide), SqH1);
    EXPECT_EQ(g.pos.fen(), "4k3/8/8/8/8/8/8/4K2R w K - 0 1");

    // Shredder letters; the outermost rook is the one 'K' picks.
    Game c("1r2k1r1/8/8/8/8/8/8/RR2K1RR w KQkq - 0 1", true);
    // White has two rooks on each side of the king, so this tells the outermost rook from the
    // nearest: h1 and not g1, a1 and not b1.
    EXPECT_EQ(c.pos.castling_rook(WhiteKingSide), SqH1);
    EXPECT_EQ(c.pos.castling_rook(WhiteQueenSide), SqA1);
    EXPECT_EQ(c.pos.castling_rook(BlackKingSide), SqG8);
    EXPECT_EQ(c.pos.castling_rook(BlackQueenSide), SqB8);
    // In Chess960 mode the rights are written as rook files, upper case for White: H and A, then g
    // and b.
    EXPECT_EQ(c.pos.fen(), "1r2k1r1/8/8/8/8/8/8/RR2K1RR w HAgb - 0 1");

    Game b("4k3/8/8/8/8/8/8/1R4RK w GB - 0 1", true);
    EXPECT_EQ(b.pos.castling_rights(), 0) << "file letters need the king off the corner files";
    Game gb("4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1", true);
    EXPECT_EQ(gb.pos.fen(), "4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1");
    // File letters are understood without the Chess960 flag too; the flag decides how they are
    // written back, here as KQ.
    Game std960("4k3/8/8/8/8/8/8/1R3KR1 w GB - 0 1", false);
    EXPECT_EQ(std960.pos.fen(), "4k3/8/8/8/8/8/8/1R3KR1 w KQ - 0 1");
    // The king goes from f1 to c1 and the rook from b1 to d1. Of the squares b1 to f1 that this
    // spans, the path leaves out the two where king and rook already stand, since those never
    // block the move.
    EXPECT_EQ(gb.pos.castling_path(WhiteQueenSide), square_bb(SqC1) | square_bb(SqD1) | square_bb(SqE1));
}

TEST_F(PositionTest, EnPassantSquareKeptOnlyWhenACaptureIsLegal) {
    // The pawn on f4 can take on e3, so the square stays. In the next case the black pawn is on
    // a4, too far from the e-file.
    EXPECT_EQ(Game("4k3/8/8/8/4Pp2/8/8/4K3 b - e3 0 1").pos.ep_square(), SqE3);
    EXPECT_EQ(Game("4k3/8/8/8/p3P3/8/8/4K3 b - e3 0 1").pos.ep_square(), NoSquare);
    // Both pawns between the king and a rook: capturing would expose the king.
    EXPECT_EQ(Game("8/8/8/8/k2Pp2R/8/8/4K3 b - d3 0 1").pos.ep_square(), NoSquare);
    EXPECT_EQ(Game("8/8/8/8/k2Pp2R/8/8/4K3 b - d3 0 1").pos.fen(), "8/8/8/8/k2Pp2R/8/8/4K3 b - - 0 1");

    // After 1. e4 nothing can take, so the key equals that of the FEN without a square.
    Game g{std::string(StartFEN)};
    g.play(Move(SqE2, SqE4));
    EXPECT_EQ(g.pos.ep_square(), NoSquare);
    EXPECT_EQ(g.pos.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(g.pos.key(), Game("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1").pos.key());

    Game h("4k3/8/8/8/5p2/8/4P3/4K3 w - - 0 1");
    h.play(Move(SqE2, SqE4));
    EXPECT_EQ(h.pos.ep_square(), SqE3);
    // The key after the move must equal that of the FEN holding the same square, or the same
    // position reached in two ways would look like two positions.
    EXPECT_EQ(h.pos.key(), Game("4k3/8/8/8/4Pp2/8/8/4K3 b - e3 0 1").pos.key());
    // The right to capture lasts for one move only, even if the reply has nothing to do with it.
    h.play(Move(SqE8, SqD8));
    EXPECT_EQ(h.pos.ep_square(), NoSquare);
}

TEST_F(PositionTest, MaterialCodes) {
    Position pos;
    StateInfo st;
    // The side named first is placed on the second rank from the a-file on, the other on the
    // seventh. The colour argument says who plays the first side; White is to move either way. A
    // false result means that no error was returned.
    ASSERT_FALSE(pos.set("KQvK", White, &st));
    EXPECT_EQ(pos.fen(), "8/k7/8/8/8/8/KQ6/8 w - - 0 10");
    ASSERT_FALSE(pos.set("KQvK", Black, &st));
    EXPECT_EQ(pos.fen(), "8/K7/8/8/8/8/kq6/8 w - - 0 10");
    ASSERT_FALSE(pos.set("KRPvKR", White, &st));
    EXPECT_EQ(pos.fen(), "8/kr6/8/8/8/8/KRP5/8 w - - 0 10");

    // The material key depends on the numbers of pieces only.
    const Key k = pos.material_key();
    EXPECT_EQ(Game("8/8/3k4/8/2r5/5P2/8/1K5R b - - 0 1").pos.material_key(), k);
    EXPECT_NE(Game("8/8/3k4/8/2r5/5P2/8/1K5Q b - - 0 1").pos.material_key(), k);
    // The same men with the pawn on Black's side: the count is kept per colour, so the key
    // differs.
    EXPECT_NE(Game("8/8/3k4/8/2R5/5p2/7r/1K6 b - - 0 1").pos.material_key(), k);
}

TEST_F(PositionTest, KeyDriftsWithTheFiftyMoveCounter) {
    // The board never changes in the loop, so a change in key can only come from the counter. This
    // first value is never compared, because the comparison starts at 1.
    Key previous = 0;
    for (int r50 = 0; r50 <= 40; ++r50) {
        Game g("4k3/8/8/8/8/8/8/4K2R w - - " + std::to_string(r50) + " 60");
        const Key k = g.pos.key();
        if (r50 < 14) EXPECT_EQ(k, g.pos.raw_key());
        // The key changes at 14 and then every 8 plies: 13 to 14 gives a new key, 14 to 21 share
        // it, and 22 gives the next.
        if (r50 > 0) EXPECT_EQ(k != previous, r50 == 14 || r50 == 22 || r50 == 30 || r50 == 38) << r50;
        previous = k;
    }
}

// Make and unmake leave the position bit for bit as it was, and every incrementally
// updated key and check field matches a position set up from the resulting FEN.
TEST_F(PositionTest, MakeUnmakeAndIncrementalStateAlongRandomGames) {
    // A fixed seed replays the same games on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (const auto& c : BoardTest::all_perft_cases()) {
        for (int game = 0; game < 3; ++game) {
            Game g(c.fen, c.chess960);
            for (int ply = 0; ply < 120; ++ply) {
                MoveList moves(g.pos);
                if (moves.empty()) break;
                for (Move m : moves) {
                    // Raw bytes are kept, not chosen fields, so a member that unmake_move forgets
                    // to restore is caught even if no accessor shows it.
                    alignas(Position) unsigned char before[sizeof(Position)];
                    StateInfo stateBefore = *g.pos.state();
                    std::memcpy(before, static_cast<const void*>(&g.pos), sizeof(Position));

                    StateInfo st;
                    BoardDelta delta;
                    delta.threatCount = 0;
                    // move_gives_check has to be asked before the move is made, and make_move
                    // takes its answer as an argument. The comparison of checkers below therefore
                    // recomputes the attackers from the board.
                    g.pos.make_move(m, st, g.pos.move_gives_check(m), delta);

                    const std::string context = c.fen + " after " + format_move(m, c.chess960);
                    // The FEN carries the counters and the en passant square, so the fresh
                    // position can be expected to match in its keys as well.
                    Game fresh(g.pos.fen(), c.chess960);
                    expect_same_state(g.pos, fresh.pos, context);
                    EXPECT_EQ(g.pos.checkers(), g.pos.square_attackers(g.pos.king_square(g.pos.side_to_move())) &
                                                    g.pos.pieces(~g.pos.side_to_move()))
                        << "move_gives_check disagrees with the board: " << context;

                    g.pos.unmake_move(m);
                    // These stop the test at once, because the following moves would otherwise
                    // start from a damaged position.
                    ASSERT_EQ(std::memcmp(before, static_cast<const void*>(&g.pos), sizeof(Position)), 0) << context;
                    ASSERT_EQ(std::memcmp(&stateBefore, g.pos.state(), sizeof(StateInfo)), 0) << context;
                }
                // The list is still valid here because each trial move was undone. This move
                // stays, and Game keeps its state record, unlike the local one above.
                g.play(moves[rng() % moves.size()]);
            }
        }
    }
}

TEST_F(PositionTest, BoardDeltaOfSpecialMoves) {
    Game g("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    // Castling is encoded as the king moving to its own rook's square, but the delta reports the
    // real destination, g1. The rook's journey takes the remove and add fields.
    g.play(Move::castling(SqE1, SqH1));
    const BoardDelta& d = g.pos.board_delta();
    EXPECT_EQ(d.piece, WhiteKing);
    EXPECT_EQ(d.from, SqE1);
    EXPECT_EQ(d.to, SqG1);
    EXPECT_EQ(d.removeSquare, SqH1);
    EXPECT_EQ(d.addSquare, SqF1);
    EXPECT_EQ(d.removedPiece, WhiteRook);
    EXPECT_EQ(d.addedPiece, WhiteRook);
    EXPECT_EQ(g.pos.fen(), "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 1 1");

    // Capturing promotion: both sides' material and keys change; undo restores the board.
    Game p("1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1");
    const std::string before = p.pos.fen();
    const Value blackMaterial = p.pos.non_pawn_material(Black);
    p.play(Move::promotion(SqA7, SqB8, Queen));
    const BoardDelta& pd = p.pos.board_delta();
    EXPECT_EQ(pd.piece, WhitePawn);
    // The pawn never arrives anywhere, so there is no destination. The queen comes in through the
    // add fields on b8, the same square from which the knight is removed.
    EXPECT_EQ(pd.to, NoSquare);
    EXPECT_EQ(pd.removeSquare, SqB8);
    EXPECT_EQ(pd.removedPiece, BlackKnight);
    EXPECT_EQ(pd.addSquare, SqB8);
    EXPECT_EQ(pd.addedPiece, WhiteQueen);
    EXPECT_EQ(pd.pawnsBefore[White], square_bb(SqA7));
    EXPECT_EQ(pd.pawnsAfter[White], 0u);
    EXPECT_EQ(p.pos.non_pawn_material(White), QueenValue);
    EXPECT_EQ(p.pos.non_pawn_material(Black), blackMaterial - KnightValue);
    // The only pawn has promoted, so the pawn key falls back to its value for a board without
    // pawns.
    EXPECT_EQ(p.pos.pawn_key(), noPawnsKey);
    p.pos.unmake_move(Move::promotion(SqA7, SqB8, Queen));
    EXPECT_EQ(p.pos.fen(), before);

    // En passant: the passed pawn's square is the removed one.
    Game e("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1");
    e.play(Move::en_passant(SqE5, SqD6));
    // This is the one kind of capture where the removed piece is not on the destination square:
    // the pawn leaves d5 while the capturer lands on d6.
    EXPECT_EQ(e.pos.board_delta().removeSquare, SqD5);
    EXPECT_EQ(e.pos.board_delta().removedPiece, BlackPawn);
    EXPECT_EQ(e.pos.board_delta().to, SqD6);
    EXPECT_EQ(e.pos.board_delta().addSquare, NoSquare);
}

TEST_F(PositionTest, RepetitionDistances) {
    Game g{std::string(StartFEN)};
    const Move shuttle[] = {Move(SqG1, SqF3), Move(SqG8, SqF6), Move(SqF3, SqG1), Move(SqF6, SqG8)};
    for (Move m : shuttle) g.play(m);
    // The value is the distance in plies to the earlier occurrence: four knight moves bring back
    // the start position. After four more the distance is again 4, but negative.
    EXPECT_EQ(g.pos.state()->repetition, 4);
    for (Move m : shuttle) g.play(m);
    EXPECT_EQ(g.pos.state()->repetition, -4) << "the earlier occurrence was itself a repetition";

    // The walk starts at the last capture: the first position after it repeats four
    // plies later, and nothing earlier is looked at.
    Game c("4k3/8/8/8/8/8/p7/RN2K3 w - - 0 1");
    // The rook takes the pawn on a2, so no earlier position can come back.
    c.play(Move(SqA1, SqA2));
    for (Move m : {Move(SqE8, SqD8), Move(SqB1, SqC3), Move(SqD8, SqE8)}) {
        c.play(m);
        EXPECT_EQ(c.pos.state()->repetition, 0);
    }
    c.play(Move(SqC3, SqB1));
    EXPECT_EQ(c.pos.state()->repetition, 4);
}

TEST_F(PositionTest, NullMove) {
    Game g("4k3/8/8/8/4Pp2/8/8/4K3 b - e3 5 30");
    const Key before = g.pos.raw_key();
    // Holds the state during the null move and so must stay alive until unmake_null_move.
    StateInfo st;
    g.pos.make_null_move(st);
    EXPECT_EQ(g.pos.side_to_move(), White);
    EXPECT_EQ(g.pos.rule50(), 5);
    EXPECT_EQ(g.pos.state()->pliesSinceNull, 0);
    EXPECT_EQ(g.pos.ep_square(), NoSquare);
    // Passing changes the side to move and drops the en passant square, so exactly those two keys
    // are XORed. The ply stays at 2 * 29 + 1 = 59, as no move was played.
    EXPECT_EQ(g.pos.raw_key(), before ^ sideKey ^ enPassantKeys[FileE]);
    EXPECT_EQ(g.pos.game_ply(), 59);
    g.pos.unmake_null_move();
    EXPECT_EQ(g.pos.raw_key(), before);
    EXPECT_EQ(g.pos.side_to_move(), Black);
}

TEST_F(PositionTest, FlipAndDisplay) {
    Game g{std::string(StartFEN)};
    // Flipping mirrors the ranks and swaps the colours. The start position looks the same
    // afterwards apart from the side to move, and a second flip restores it.
    ASSERT_FALSE(g.pos.flip());
    EXPECT_EQ(g.pos.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
    ASSERT_FALSE(g.pos.flip());
    EXPECT_EQ(g.pos.fen(), std::string(StartFEN));

    Game e("4k3/8/8/8/4Pp2/8/8/R3K3 b Q e3 3 40");
    ASSERT_FALSE(e.pos.flip());
    // Files stay as they are while ranks mirror: the rook goes from a1 to a8, e3 becomes e6 and
    // the right Q becomes q. Both counters are kept.
    EXPECT_EQ(e.pos.fen(), "r3k3/8/8/4pP2/8/8/8/4K3 w q e6 3 40");
    ASSERT_FALSE(e.pos.flip());
    EXPECT_EQ(e.pos.fen(), "4k3/8/8/8/4Pp2/8/8/R3K3 b Q e3 3 40");

    const std::string shown = Game(std::string(StartFEN)).pos.display();
    const std::string expected =
        "\n +---+---+---+---+---+---+---+---+\n"
        " | r | n | b | q | k | b | n | r | 8\n +---+---+---+---+---+---+---+---+\n"
        " | p | p | p | p | p | p | p | p | 7\n +---+---+---+---+---+---+---+---+\n"
        " |   |   |   |   |   |   |   |   | 6\n +---+---+---+---+---+---+---+---+\n"
        " |   |   |   |   |   |   |   |   | 5\n +---+---+---+---+---+---+---+---+\n"
        " |   |   |   |   |   |   |   |   | 4\n +---+---+---+---+---+---+---+---+\n"
        " |   |   |   |   |   |   |   |   | 3\n +---+---+---+---+---+---+---+---+\n"
        " | P | P | P | P | P | P | P | P | 2\n +---+---+---+---+---+---+---+---+\n"
        " | R | N | B | Q | K | B | N | R | 1\n +---+---+---+---+---+---+---+---+\n"
        "   a   b   c   d   e   f   g   h\n"
        "\nFen: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
        "\nKey: 8F8F01D4562F59FB\nCheckers: ";
    EXPECT_EQ(shown, expected);
    const std::string checked = Game("4k3/8/8/8/8/5n2/8/R3K2r w Q - 0 1").pos.display();
    // Checkers are listed from the lowest square up, with h1 before f3, and each is followed by a
    // blank.
    EXPECT_EQ(checked.substr(checked.find("\nCheckers: ")), "\nCheckers: h1 f3 ");

    Game small("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    std::ostringstream hex;
    // The key is shown with 16 digits, so leading zeros have to be filled in here too for the
    // texts to match.
    hex << std::hex << std::uppercase << std::setw(16) << std::setfill('0') << small.pos.key();
    EXPECT_NE(small.pos.display().find("\nKey: " + hex.str() + "\nCheckers: "), std::string::npos);
}
