#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/movegen.h"
#include "board/notation.h"
#include "eval/accumulator.h"
#include "eval/features.h"
#include "eval_fixture.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;

namespace {

// A position searched the way the search does it: one trail entry per move,
// made and unmade in place, evaluated now and then.
class Line {
public:
    Line(const std::string& fen, bool chess960) : states(1) {
        states.reserve(AccumulatorTrail::Capacity + 1);
        if (pos.set(fen, chess960, &states[0]))
            throw std::runtime_error("bad test FEN " + fen);
        trail->reset();
    }

    void make(Move m) {
        BoardDelta& delta = trail->push(pos);
        states.emplace_back();
        pos.make_move(m, states.back(), pos.move_gives_check(m), delta);
        moves.push_back(m);
    }
    void unmake() {
        pos.unmake_move(moves.back());
        moves.pop_back();
        states.pop_back();
        trail->pop();
    }
    bool make_text(std::string_view text) {
        const Move m = parse_move(pos, text);
        if (!m)
            return false;
        make(m);
        return true;
    }

    // Updates the trail and compares both accumulators with ones computed
    // from nothing but the board.
    ::testing::AssertionResult update_and_check(const Network& net) {
        trail->update(pos, net, *cache);
        for (Color p : {White, Black}) {
            alignas(64) std::int16_t expected[TransformedWidth];
            scratch_accumulator(pos, p, net, expected);
            if (std::memcmp(expected, trail->top().accumulation[p], sizeof(expected)) != 0)
                return ::testing::AssertionFailure()
                    << "perspective " << int(p) << " differs at " << pos.fen() << " after " << moves.size() << " moves";
            if (!trail->top().computed[p])
                return ::testing::AssertionFailure() << "not marked computed";
        }
        return ::testing::AssertionSuccess();
    }

    Position pos;
    std::vector<StateInfo> states;
    std::vector<Move> moves;
    std::unique_ptr<AccumulatorTrail> trail = std::make_unique<AccumulatorTrail>();
    std::unique_ptr<RefreshCache> cache = std::make_unique<RefreshCache>();
};

class AccumulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
    const Network& net = EvalTest::random_network();
};

// Every cache cell holds the biases plus the rows of the board stored in it.
void expect_cache_consistent(RefreshCache& cache, const Network& net) {
    for (int ws = 0; ws < WeightSets; ++ws)
        for (int k = 0; k < 64; ++k)
            for (Color p : {White, Black}) {
                RefreshCache::Cell& cell = cache.cell(ws, Square(k), p);
                std::vector<const std::int8_t*> rows;
                for (Bitboard b = cell.occupancy; b;) {
                    const Square s = pop_lsb(b);
                    rows.push_back(piece_square_row(net, ws, PieceSquareIndex.entry[p][k][cell.pieces[s]] ^ s));
                }
                alignas(64) std::int16_t expected[TransformedWidth];
                apply_rows_scalar(net.biases, expected, nullptr, 0, rows.data(), int(rows.size()));
                ASSERT_EQ(std::memcmp(expected, cell.accumulation, sizeof(expected)), 0)
                    << "cell " << ws << "/" << k << "/" << int(p);
            }
}

}  // namespace

// Move sequences through the special cases, evaluated after every move and
// again after every unmake on the way back.
TEST_F(AccumulatorTest, SpecialMovesUpdateExactly) {
    const struct {
        const char* fen;
        bool chess960;
        std::vector<const char*> moves;
    } lines[] = {
        // Both castlings (the king crosses to the other half on the queen side).
        {"r3k2r/pppq1ppp/2npbn2/2b1p3/2B1P3/2NPBN2/PPPQ1PPP/R3K2R w KQkq - 0 1", false,
         {"e1g1", "e8c8", "g1h1", "c8b8", "f3g5", "d8e8"}},
        // En passant, then promotions with and without capture, under-promotion.
        {"r3k3/1P6/8/8/3pP3/8/2p3p1/4K2R b Kq e3 0 1", false,
         {"d4e3", "b7a8n", "c2c1r", "e1e2", "g2h1q", "e2e3"}},
        // Chess960 castling where the king barely moves, and where it crosses.
        {"1r1k2r1/pppppppp/8/8/8/8/PPPPPPPP/1R1K2R1 w BGbg - 0 1", true, {"d1g1", "d8b8", "g1h1", "c8b8"}},
        {"rk2r3/pp6/8/8/8/8/PP6/RK5R w AHae - 0 1", true, {"a2a3", "b8e8", "b1a1"}},
        // King walks on a crowded board (more than 14 pieces), over and
        // without the middle line, with and without captures.
        {"rnbq1bnr/pppppppp/8/4k3/8/3K4/PPPPPPPP/RNBQ1BNR w - - 0 1", false,
         {"d3e3", "e5d5", "e3f4", "d5c4", "f4e5", "c4b4", "e5f5", "b4a4", "f5e5", "a4b4"}},
        // Weight-set changes: the last queen and the last rook leave the board.
        {"3qk3/8/8/8/8/8/6r1/3QK2R w K - 0 1", false, {"d1d8", "e8d8", "h1g1", "g2g1", "e1f2", "d8e7", "f2g1"}},
    };
    for (const auto& l : lines) {
        Line line(l.fen, l.chess960);
        ASSERT_TRUE(line.update_and_check(net));
        for (const char* m : l.moves) {
            ASSERT_TRUE(line.make_text(m)) << l.fen << " " << m;
            ASSERT_TRUE(line.update_and_check(net)) << m;
        }
        while (!line.moves.empty()) {
            line.unmake();
            ASSERT_TRUE(line.update_and_check(net));
        }
    }
}

// Random make/unmake walks, evaluating at random nodes: every path through
// forward updates, refreshes with backward passes and king-move updates must
// give the from-scratch accumulators.
TEST_F(AccumulatorTest, RandomWalksMatchScratchAccumulators) {
    const struct {
        const char* fen;
        bool chess960;
        double evalChance;
    } starts[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, 0.8},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false, 0.5},
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", false, 0.3},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", false, 1.0},
        {"8/PPP1k3/8/8/8/8/3K1ppp/8 w - - 0 1", false, 0.6},
        {"r2qk2r/2p2p2/8/8/8/8/2P2P2/R2QK2R w KQkq - 0 1", false, 0.7},
        {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true, 0.5},
        {"1r1k2r1/pppppppp/8/8/8/8/PPPPPPPP/1R1K2R1 w BGbg - 0 1", true, 0.9},
    };
    std::mt19937 rng(12345);
    for (const auto& s : starts) {
        Line line(s.fen, s.chess960);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        ASSERT_TRUE(line.update_and_check(net)) << s.fen;
        for (int step = 0; step < 300; ++step) {
            const MoveList legal(line.pos);
            const bool back =
                !line.moves.empty() && (legal.empty() || line.moves.size() >= 30 || chance(rng) < 0.3);
            if (back)
                line.unmake();
            else {
                // Prefer captures now and then, so that material and weight sets change.
                std::vector<Move> pick(legal.begin(), legal.end());
                if (chance(rng) < 0.5) {
                    std::vector<Move> captures;
                    for (Move m : legal)
                        if (line.pos.capture(m) || m.type_of() == PromotionMove)
                            captures.push_back(m);
                    if (!captures.empty())
                        pick = captures;
                }
                line.make(pick[std::uniform_int_distribution<std::size_t>(0, pick.size() - 1)(rng)]);
            }
            if (chance(rng) < s.evalChance)
                ASSERT_TRUE(line.update_and_check(net)) << s.fen << " step " << step;
        }
        expect_cache_consistent(*line.cache, net);
    }
}

// On a crowded board, a king move within its half or a move that changes a
// weight set, made on top of moves that were never evaluated: the entries
// below are brought forward with the king square and weight set before the
// move, and the top from cache cells. Evaluated only at the end and on the
// way back.
TEST_F(AccumulatorTest, KingMovesAndWeightSetChangesAfterUnevaluatedMoves) {
    const struct {
        const char* fen;
        std::vector<const char*> moves;
    } lines[] = {
        // Queen takes queen, then the king takes back: both weight sets change.
        {"rnb1kbnr/pppp1ppp/8/4p3/3q4/8/PPPPQPPP/RNB1KBNR w KQkq - 0 1", {"b1c3", "b8c6", "e2e5", "d4e5"}},
        {"rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1", {"g1f3", "b8c6", "f1e2", "g8f6", "e1f1"}},
        // A king capture that also takes the last enemy queen.
        {"rnb1kbnr/pppp1ppp/8/8/8/8/PPPPqPPP/RNBQKBNR w KQkq - 0 1", {"e1e2"}},
        {"r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 0 1", {"g8f6", "b1c3", "e8e7"}},
    };
    for (const auto& l : lines) {
        Line line(l.fen, false);
        ASSERT_TRUE(line.update_and_check(net));
        for (const char* m : l.moves)
            ASSERT_TRUE(line.make_text(m)) << l.fen << " " << m;
        ASSERT_TRUE(line.update_and_check(net)) << l.fen;
        while (!line.moves.empty()) {
            line.unmake();
            ASSERT_TRUE(line.update_and_check(net)) << l.fen;
        }
        expect_cache_consistent(*line.cache, net);
    }
}

TEST_F(AccumulatorTest, RefreshFillsTheWholeLineDown) {
    Line line("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false);
    for (const char* m : {"a2a3", "b4c3", "d2c3", "h3g2"})
        ASSERT_TRUE(line.make_text(m));
    // Nothing below the top is computed, so the top is rebuilt from the cache
    // and every entry down to the root filled on the way back.
    ASSERT_TRUE(line.update_and_check(net));
    for (int e = 0; e < line.trail->size(); ++e)
        for (Color p : {White, Black})
            EXPECT_TRUE(line.trail->entry(e).computed[p]) << e;
    for (int i = 0; i < 4; ++i) {
        line.unmake();
        for (Color p : {White, Black})
            EXPECT_TRUE(line.trail->top().computed[p]);
        ASSERT_TRUE(line.update_and_check(net));
    }

    // A new search starts from nothing computed.
    line.trail->reset();
    EXPECT_EQ(line.trail->size(), 1);
    EXPECT_FALSE(line.trail->top().computed[White]);
    EXPECT_FALSE(line.trail->top().computed[Black]);
    ASSERT_TRUE(line.update_and_check(net));
}

// Another network in the same cache: the cells are rebuilt for it.
TEST_F(AccumulatorTest, CacheFollowsANetworkChange) {
    NetworkPtr other = make_network();
    EvalTest::fill_random(other->biases, sizeof(other->biases), 7);
    EvalTest::fill_random(other->pieceSquareWeights, sizeof(other->pieceSquareWeights), 8);
    EvalTest::fill_random(other->threatWeights, sizeof(other->threatWeights), 9);
    Line line(std::string(StartFEN), false);
    ASSERT_TRUE(line.update_and_check(net));
    line.trail->reset();
    ASSERT_TRUE(line.update_and_check(*other));
    EXPECT_EQ(line.cache->network(), other.get());
}
