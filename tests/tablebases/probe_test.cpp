// WDL and DTZ of chosen positions whose values follow from the rules and
// from well-known endgame knowledge, and the ranking of root moves.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"
#include "tablebases/tb_fixture.h"

namespace {

using namespace Brennvik;
using namespace TablebaseTest;
using Tablebases::ProbeFailed;
using Tablebases::ProbeOk;
using Tablebases::ProbeOtherSide;
using Tablebases::ProbeZeroingBest;

struct Known {
    const char* fen;
    const char* why;
    int wdl;
    Tablebases::ProbeStatus wdlStatus;
    int dtz;
};

// DTZ counts plies to the next capture, pawn move or mate; a mated side has
// -1. A DTZ of 0 below only asks for the sign of the result.
const Known KnownPositions[] = {
    {"7k/8/6K1/8/8/8/8/R7 w - - 0 1", "KRvK, Ra8 mates at once", 2, ProbeOk, 1},
    {"R6k/8/6K1/8/8/8/8/8 b - - 0 1", "KRvK, black is mated", -2, ProbeOk, -1},
    {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "KQvK, black is stalemated", 0, ProbeOk, 0},
    {"8/8/8/8/8/8/2Q5/K1k5 b - - 0 1", "KQvK, taking the queen is the only move", 0, ProbeZeroingBest, 0},
    {"8/8/8/8/8/8/2Qk4/K7 b - - 0 1", "KQvK, the king takes the queen or walks away", 0, ProbeOk, 0},
    {"8/8/8/8/8/8/1Qk5/K7 b - - 0 1", "KQvK, the queen is protected", -2, ProbeOk, 0},
    {"8/8/8/8/8/8/1qK5/k7 w - - 0 1", "KvKQ: the same with colours exchanged", -2, ProbeOk, 0},
    {"8/8/8/8/8/8/8/K1k5 w - - 0 1", "king against king", 0, ProbeOk, 0},
    {"8/8/8/8/3k4/8/3K4/3B4 w - - 0 1", "a lone bishop cannot win", 0, ProbeOk, 0},
    {"4k3/8/4K3/4P3/8/8/8/8 w - - 0 1", "KPvK, king in front with the opposition: e6 wins the race", 2, ProbeOk, 0},
    {"4k3/8/8/8/8/8/4P3/4K3 b - - 0 1", "KPvK, the defender keeps the opposition", 0, ProbeOk, 0},
    {"8/8/8/8/8/4k3/4P3/4K3 w - - 0 1", "KPvK, the pawn is lost or blocked", 0, ProbeOk, 0},
    {"7k/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "KPvKP, exd6 en passant wins (the black king is too far)", 2, ProbeZeroingBest, 1},
    {"7k/8/8/3pP3/8/8/8/4K3 w - - 0 1", "KPvKP, the same without en passant is a draw", 0, ProbeOk, 0},
    {"8/8/8/8/8/8/r7/R3K2k w - - 0 1", "KRvKR, Rxa2 wins", 2, ProbeZeroingBest, 1},
    {"8/8/8/8/8/8/r7/R3K2k b - - 0 1", "KRvKR, black to move: Rxa1+ wins", 2, ProbeZeroingBest, 1},
    {"8/8/8/4k3/8/8/1r6/R3K3 w - - 0 1", "KRvKR, nothing hangs: a draw", 0, ProbeOk, 0},
    {"8/8/8/8/4k3/8/2P5/R3K3 w - - 0 1", "KRPvK, a pawn move keeps the win", 2, ProbeOk, 1},
    {"8/8/8/8/3k4/8/4P1r1/4K3 w - - 0 1", "KPvKR is not in the test tables", 0, ProbeFailed, 0},
};

class KnownValues : public Tables, public ::testing::WithParamInterface<Known> {};

TEST_P(KnownValues, ProbesGiveTheExpectedValues) {
    const Known& k = GetParam();
    const Probe p = probe(k.fen);
    EXPECT_EQ(p.wdl, k.wdl) << k.why;
    EXPECT_EQ(p.wdlStatus, k.wdlStatus) << k.why;
    if (k.dtz)
        EXPECT_EQ(p.dtz, k.dtz) << k.why;
    else
        EXPECT_EQ(p.dtz == 0, k.wdl == 0) << k.why;
    EXPECT_EQ(p.dtzStatus == ProbeFailed, k.wdlStatus == ProbeFailed) << k.why;
}

INSTANTIATE_TEST_SUITE_P(Tables, KnownValues, ::testing::ValuesIn(KnownPositions));

TEST_F(Tables, TheOtherSideStoredIsFoundByAOnePlySearch) {
    // KRvK's DTZ table holds white to move only; black to move is answered
    // through white's replies, one ply longer than the best of them.
    const Probe black = probe("8/8/8/8/8/2k5/8/KR6 b - - 0 1");
    EXPECT_EQ(black.wdl, -2);
    int longest = 0;
    BoardTest::Game game("8/8/8/8/8/2k5/8/KR6 b - - 0 1");
    StateInfo st;
    for (const Move m : MoveList(game.pos)) {
        game.pos.make_move(m, st);
        const Probe reply = probe(game.pos.fen());
        game.pos.unmake_move(m);
        EXPECT_GT(reply.dtz, 0);
        longest = std::max(longest, reply.dtz);
    }
    EXPECT_EQ(black.dtz, -(longest + 1));
}

// ---- root ranking -------------------------------------------------------------

using Moves = std::vector<Tablebases::RankedMove>;

struct Ranking : Tables {
    Tablebases::TablebaseSettings settings;

    Tablebases::TablebaseConfig rank(BoardTest::Game& game, Moves& moves, bool byDistance = false) {
        for (const Move m : MoveList(game.pos))
            moves.push_back({m});
        return Tablebases::tablebase_rank_root_moves(settings, game.pos, moves, byDistance, [] { return false; });
    }

    // The WDL after a root move, from the mover's side.
    static int result_of(BoardTest::Game& game, Move m) {
        StateInfo st;
        game.pos.make_move(m, st);
        Tablebases::ProbeStatus status = ProbeOk;
        const int wdl = -Tablebases::probe_wdl(game.pos, &status);
        game.pos.unmake_move(m);
        return wdl;
    }
};

TEST_F(Ranking, TheBestRankHoldsOnlyTheFastestWins) {
    BoardTest::Game game("8/8/8/8/8/2k5/R7/4K3 w - - 0 1");
    const int rootDtz = probe(game.pos.fen()).dtz;
    Moves moves;
    const auto config = rank(game, moves);
    EXPECT_TRUE(config.rootInTablebases);
    EXPECT_EQ(config.pieceLimit, 0);  // distances known: the search need not probe
    ASSERT_FALSE(moves.empty());
    EXPECT_TRUE(std::is_sorted(moves.begin(), moves.end(),
                               [](const auto& a, const auto& b) { return a.tablebaseRank > b.tablebaseRank; }));

    int drawn = 0;
    for (const auto& rm : moves) {
        const int wdl = result_of(game, rm.move);
        if (rm.tablebaseRank == moves[0].tablebaseRank) {
            // Three pieces without pawns: ranked by distance, so the best
            // rank holds just the moves that keep the root's distance.
            StateInfo st;
            game.pos.make_move(rm.move, st);
            const int childDtz = probe(game.pos.fen()).dtz;
            game.pos.unmake_move(rm.move);
            EXPECT_EQ(wdl, 2);
            EXPECT_EQ(-childDtz + 1, rootDtz);
        }
        if (wdl == 2) {
            EXPECT_GT(rm.tablebaseRank, 0);
            EXPECT_EQ(rm.tablebaseScore, TablebaseWinValue);
        } else {
            ++drawn;
            EXPECT_EQ(rm.tablebaseRank, 0);
            EXPECT_EQ(rm.tablebaseScore, 0);
        }
    }
    EXPECT_GT(drawn, 0);  // Rb2 and Rc2 hang the rook
}

TEST_F(Ranking, ALosingSideRanksTheLongestDefenceFirst) {
    BoardTest::Game game("8/8/8/8/8/2k5/8/KR6 b - - 0 1");
    Moves moves;
    const auto config = rank(game, moves);
    EXPECT_TRUE(config.rootInTablebases);
    for (const auto& rm : moves) {
        EXPECT_LT(rm.tablebaseRank, 0);
        EXPECT_EQ(rm.tablebaseScore, -TablebaseWinValue);
    }
    EXPECT_EQ(moves[0].tablebaseRank, -Tablebases::MaxDtz - probe(game.pos.fen()).dtz);
}

TEST_F(Ranking, TheFiftyMoveCounterTurnsWinsIntoSmallScores) {
    // 90 plies without progress: the win comes too late for the 50-move rule.
    BoardTest::Game game("8/8/8/8/8/2k5/8/R3K3 w - - 90 60");
    Moves moves;
    rank(game, moves);
    StateInfo st;
    game.pos.make_move(moves[0].move, st);
    const int dtz = -probe(game.pos.fen()).dtz + 1;  // plies to zeroing from the root
    game.pos.unmake_move(moves[0].move);
    // Worked by hand from the tables: the rook mates (zeroes the counter) 21
    // plies from the root, at ply 90 + 21 = 111 of the counter, 11 plies too late.
    ASSERT_EQ(dtz, 21);
    EXPECT_EQ(moves[0].tablebaseRank, Tablebases::MaxDtz / 2 - 111);
    // A small positive score: what is left of the 200-ply band before the rank of
    // a plain draw (200 - 111 = 89 plies), as a share of a pawn (208 internal
    // units per 200 plies): 89 x 208 / 200 = 92.56, truncated.
    EXPECT_EQ(moves[0].tablebaseScore, 92);

    settings.use50MoveRule = false;
    Moves ignoring;
    rank(game, ignoring);
    EXPECT_EQ(ignoring[0].tablebaseScore, TablebaseWinValue);
}

TEST_F(Ranking, CastlingRightsAndLargePositionsAreNotRanked) {
    for (const char* fen : {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "4k3/8/8/8/8/8/1PP5/R3K3 w - - 0 1"}) {
        BoardTest::Game game(fen);
        Moves moves;
        const auto config = rank(game, moves);
        EXPECT_FALSE(config.rootInTablebases) << fen;
        EXPECT_EQ(config.pieceLimit, 4) << fen;  // the largest table here
        EXPECT_EQ(config.probeDepth, 0) << fen;  // the limit was above it
        for (const auto& rm : moves)
            EXPECT_EQ(rm.tablebaseRank, 0);
    }
}

TEST_F(Ranking, WithoutDtzTheMovesAreRankedByWdl) {
    TestSupport::TempDir dir;
    std::filesystem::copy_file(TableDir + "/KRvK.rtbw", dir / "KRvK.rtbw");
    ::testing::internal::CaptureStdout();
    Tablebases::init(dir.path().string());
    ::testing::internal::GetCapturedStdout();

    BoardTest::Game game("8/8/8/8/8/2k5/8/R3K3 w - - 0 1");
    Moves moves;
    const auto config = rank(game, moves);
    EXPECT_TRUE(config.rootInTablebases);
    EXPECT_EQ(config.pieceLimit, 3);  // winning: the search keeps probing WDL
    for (const auto& rm : moves) {
        const bool wins = result_of(game, rm.move) == 2;
        EXPECT_EQ(rm.tablebaseRank, wins ? Tablebases::MaxDtz : 0);
        EXPECT_EQ(rm.tablebaseScore, wins ? TablebaseWinValue : 0);
    }
    EXPECT_EQ(moves[0].tablebaseRank, Tablebases::MaxDtz);
}

}  // namespace
