/*
 * Checks the sources of starting positions: numbered Chess960 set-ups, random opening plies and
 * opening files. The positions of the first two are set up in a BoardTest::Game, so that the board
 * code judges the text, while file results are compared as FEN strings or error texts. Each test
 * calls init_tables() first, so it can also run alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "board/board_fixture.h"
#include "board/movegen.h"
#include "frontend/openings.h"
#include "support/temp_dir.h"

using namespace Brennvik;

namespace {

TEST(Openings, Chess960NumberingMatchesTheUsualTable) {
    BoardTest::init_tables();
    // Number 518 is the usual starting position. 518 % 4 = 2 puts a bishop on f1, leaving 129; 129
    // % 4 = 1 puts the other on c1, leaving 32; 32 % 6 = 2 puts the queen on the third free
    // square, d1, leaving knight pattern 5, b1 and g1.
    EXPECT_EQ(chess960_fen(518), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1");
    EXPECT_EQ(chess960_fen(0), "bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1");
    // Castling rights are written as rook files, here c and a, because KQkq would not say where
    // the rooks start.
    EXPECT_EQ(chess960_fen(959), "rkrnnqbb/pppppppp/8/8/8/8/PPPPPPPP/RKRNNQBB w CAca - 0 1");

    std::set<std::string> distinct;
    for (int n = 0; n < 960; ++n) {
        const std::string fen = chess960_fen(n);
        distinct.insert(fen);
        BoardTest::Game game(fen, true);
        ASSERT_EQ(game.pos.castling_rights(), AnyCastling) << fen;
        const Square k = game.pos.king_square(White);
        // The king must stand between its rooks.
        EXPECT_LT(game.pos.castling_rook(WhiteQueenSide), k) << fen;
        EXPECT_GT(game.pos.castling_rook(WhiteKingSide), k) << fen;
        // The mask covers the squares of one colour, so a count of 1 means that the two bishops
        // stand on different colours.
        EXPECT_EQ(popcount(game.pos.pieces(White, Bishop) & 0xAA55AA55AA55AA55ULL), 1) << fen;
    }
    // No two numbers give the same position.
    EXPECT_EQ(distinct.size(), 960u);
}

TEST(Openings, RandomPliesAreReproducibleAndPlayable) {
    BoardTest::init_tables();
    // Equal seeds must give equal openings throughout. One extra draw on either side would put all
    // later pairs out of step.
    Random a(99), b(99);
    int chess960 = 0;
    std::set<std::string> distinct;
    for (int i = 0; i < 200; ++i) {
        const Opening x = random_opening(a, 8, 0.25), y = random_opening(b, 8, 0.25);
        ASSERT_EQ(x.fen, y.fen);
        ASSERT_EQ(x.chess960, y.chess960);
        chess960 += x.chess960;
        distinct.insert(x.fen);
        BoardTest::Game game(x.fen, x.chess960);
        // The game is built from the FEN alone, so the text must carry the ply count: 8 plies give
        // move 5 with White to move.
        EXPECT_EQ(game.pos.game_ply(), 8) << x.fen;
        // An opening must not end in mate or stalemate.
        EXPECT_FALSE(MoveList(game.pos).empty()) << x.fen;
    }
    // Allows at most four repeats among the 200.
    EXPECT_GT(distinct.size(), 195u);
    // A share of 0.25 makes about 50 of 200, and the bounds leave room for chance.
    EXPECT_GT(chess960, 25);
    EXPECT_LT(chess960, 75);
}

TEST(Openings, EpdFileIsReadAndCheckedLineByLine) {
    BoardTest::init_tables();
    TestSupport::TempDir dir;
    {
        // The inner block closes the file, and so flushes it, before it is read.
        std::ofstream out(dir / "book.epd");
        out << "# a comment\n"
            << "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - id \"e4\";\n\n"
            << "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3\r\n"
            // The counters as EPD operations, as OpenBench writes its books, in any
            // order among others; a semicolon inside a quoted operand ends nothing.
            << "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - hmvc 4; fmvn 9;\n"
            << "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - c0 \"x; fmvn 3\"; fmvn 9; id \"b\"; hmvc 4;\r\n"
            << "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - fmvn 12;\n";
    }
    OpeningBook book;
    ASSERT_EQ(read_opening_file((dir / "book.epd").string(), false, book), std::nullopt);
    // The comment and the blank line yield no entry.
    ASSERT_EQ(book.fens.size(), 5u);
    // Missing counters become 0 and 1.
    EXPECT_EQ(book.fens[0], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    EXPECT_EQ(book.fens[1], "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
    EXPECT_EQ(book.fens[2], "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 9");
    // The fmvn 3 inside the quotes is ignored, and the order of the operations does not matter.
    EXPECT_EQ(book.fens[3], book.fens[2]);
    // With fmvn alone, the other counter falls back to 0.
    EXPECT_EQ(book.fens[4], "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 12");

    for (const char* op : {"hmvc;", "hmvc x;", "fmvn 9 10;"}) {
        std::ofstream(dir / "op.epd") << "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3\n"
                                      << "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - " << op << "\n";
        OpeningBook malformed;
        const auto err = read_opening_file((dir / "op.epd").string(), false, malformed);
        ASSERT_NE(err, std::nullopt) << op;
        EXPECT_NE(err->find(":2: malformed hmvc or fmvn"), std::string::npos) << *err;
    }

    {
        std::ofstream out(dir / "bad.epd");
        // The first line is valid without counters; the second has only seven squares on its last
        // rank.
        out << "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -\n"
            << "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN w KQkq -\n";
    }
    OpeningBook bad;
    const auto err = read_opening_file((dir / "bad.epd").string(), false, bad);
    ASSERT_NE(err, std::nullopt);
    EXPECT_NE(err->find(":2:"), std::string::npos) << *err;
    EXPECT_NE(read_opening_file((dir / "missing.epd").string(), false, bad), std::nullopt);
}

}  // namespace
