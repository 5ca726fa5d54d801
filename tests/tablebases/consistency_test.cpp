// The tables against the rules of the game: over random positions of each
// copied table, a position's WDL must be the best of its moves' negated
// WDLs, and its DTZ must follow from its moves' DTZs one ply further on.
// These compare values stored at unrelated indices, so a wrong index or a
// wrong decoding shows up as a disagreement. (A DTZ table that counts moves
// instead of plies may round a distance by one ply.)
#include <algorithm>
#include <cstdlib>
#include <random>

#include "tablebases/tb_fixture.h"

namespace {

using namespace Brennvik;
using namespace TablebaseTest;
using Tablebases::ProbeStatus;

// A random legal position with the given pieces, side to move not giving
// check, pawns off the first and last ranks, and with `noPromotions` no pawn
// two steps or less from promoting (the promoted tables are not all in the
// test data, and the DTZ check looks two plies ahead).
std::string random_fen(std::mt19937_64& rng, const std::string& pieces, bool noPromotions, bool withEnPassant) {
    for (;;) {
        char board[64];
        std::fill(board, board + 64, '.');
        bool ok = true;
        for (const char p : pieces) {
            int s;
            do
                s = int(rng() % 64);
            while (board[s] != '.');
            const int rank = s / 8;
            if ((p == 'P' || p == 'p') && (rank == 0 || rank == 7))
                ok = false;
            if (noPromotions && ((p == 'P' && rank >= 5) || (p == 'p' && rank <= 2)))
                ok = false;
            board[s] = p;
        }
        if (!ok)
            continue;
        const bool white = rng() % 2;
        std::string ep = "-";
        if (withEnPassant) {
            // A pawn of the side not to move that has just made a double step.
            for (int s = 0; s < 64 && ep == "-"; ++s) {
                const int rank = s / 8;
                if (white && board[s] == 'p' && rank == 4 && board[s + 8] == '.' && board[s + 16] == '.')
                    ep = std::string{char('a' + s % 8), '6'};
                if (!white && board[s] == 'P' && rank == 3 && board[s - 8] == '.' && board[s - 16] == '.')
                    ep = std::string{char('a' + s % 8), '3'};
            }
            if (ep == "-")
                continue;
        }
        std::string fen;
        for (int r = 7; r >= 0; --r) {
            int empty = 0;
            for (int f = 0; f < 8; ++f) {
                const char c = board[r * 8 + f];
                if (c == '.')
                    ++empty;
                else {
                    if (empty)
                        fen += char('0' + empty);
                    empty = 0;
                    fen += c;
                }
            }
            if (empty)
                fen += char('0' + empty);
            if (r)
                fen += '/';
        }
        fen += white ? " w - " : " b - ";
        fen += ep + " 0 1";
        StateInfo st;
        Position pos;
        if (!pos.set(fen, false, &st))
            return fen;
    }
}

bool is_zeroing(const Position& pos, Move m) { return pos.capture(m) || type_of(pos.moved_piece(m)) == Pawn; }

struct Material {
    const char* pieces;
    bool noPromotions;
    bool enPassant;  // every tenth position has an en-passant square
    bool drawn;      // every position is a draw
};

class Consistency : public Tables, public ::testing::WithParamInterface<Material> {};

TEST_P(Consistency, WdlIsTheBestOfTheMoves) {
    std::mt19937_64 rng(20261213);
    for (int n = 0; n < 300; ++n) {
        BoardTest::Game game(random_fen(rng, GetParam().pieces, GetParam().noPromotions, GetParam().enPassant && n % 10 == 9));
        Position& pos = game.pos;
        ProbeStatus status = Tablebases::ProbeOk;
        const int wdl = Tablebases::probe_wdl(pos, &status);
        ASSERT_NE(status, Tablebases::ProbeFailed) << pos.fen();

        int best = -2;
        const MoveList moves(pos);
        if (moves.empty())
            best = pos.checkers() ? -2 : 0;
        StateInfo st;
        for (const Move m : moves) {
            pos.make_move(m, st);
            ProbeStatus childStatus = Tablebases::ProbeOk;
            best = std::max(best, -int(Tablebases::probe_wdl(pos, &childStatus)));
            pos.unmake_move(m);
            ASSERT_NE(childStatus, Tablebases::ProbeFailed) << pos.fen();
        }
        EXPECT_EQ(wdl, best) << pos.fen();
    }
}

TEST_P(Consistency, DtzFollowsTheMoves) {
    std::mt19937_64 rng(77);
    int decided = 0, exact = 0;
    for (int n = 0; n < 300; ++n) {
        BoardTest::Game game(random_fen(rng, GetParam().pieces, GetParam().noPromotions, false));
        Position& pos = game.pos;
        ProbeStatus status;
        const int dtz = Tablebases::probe_dtz(pos, &status);
        ASSERT_NE(status, Tablebases::ProbeFailed) << pos.fen();
        ProbeStatus wdlStatus = Tablebases::ProbeOk;
        const int wdl = Tablebases::probe_wdl(pos, &wdlStatus);
        EXPECT_EQ(dtz > 0, wdl > 0) << pos.fen();
        EXPECT_EQ(dtz < 0, wdl < 0) << pos.fen();
        if (!wdl)
            continue;
        ++decided;

        // The winner takes the shortest way to the next zeroing move (or
        // mate); the loser the longest.
        int expected = wdl > 0 ? 1 << 20 : 0;
        StateInfo st;
        for (const Move m : MoveList(pos)) {
            const bool zeroing = is_zeroing(pos, m);
            pos.make_move(m, st);
            ProbeStatus childStatus = Tablebases::ProbeOk;
            const int childWdl = -int(Tablebases::probe_wdl(pos, &childStatus));
            ProbeStatus childDtzStatus;
            const int childDtz = Tablebases::probe_dtz(pos, &childDtzStatus);
            const bool mates = pos.checkers() && MoveList(pos).empty();
            pos.unmake_move(m);
            ASSERT_NE(childDtzStatus, Tablebases::ProbeFailed);
            if (wdl > 0 && childWdl > 0) {
                const int d = mates || zeroing ? 1 : -childDtz + 1;
                expected = std::min(expected, d);
            } else if (wdl < 0) {
                const int d = zeroing ? -1 : -childDtz - 1;
                expected = std::min(expected, d);
            }
        }
        if (wdl < 0 && MoveList(pos).empty())
            expected = -1;
        // Tables that count moves rather than plies round by at most one ply.
        EXPECT_LE(std::abs(dtz - expected), 1) << pos.fen() << " expected " << expected;
        exact += dtz == expected;
    }
    if (!GetParam().drawn) {
        EXPECT_GT(decided, 30);
        EXPECT_GT(exact, decided / 2);
    } else
        EXPECT_EQ(decided, 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, Consistency,
                         ::testing::Values(Material{"KQk", false, false, false}, Material{"KRk", false, false, false},
                                           Material{"Kkq", false, false, false}, Material{"KPk", false, false, false},
                                           Material{"Kkp", false, false, false}, Material{"KRkr", false, false, false},
                                           Material{"KPkp", true, true, false}, Material{"KRPk", true, false, false},
                                           Material{"KBk", false, false, true}, Material{"Kkn", false, false, true}),
                         [](const auto& info) { return std::string(info.param.pieces); });

}  // namespace
