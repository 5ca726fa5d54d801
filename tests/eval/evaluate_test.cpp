#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/movegen.h"
#include "board/notation.h"
#include "eval/accumulator.h"
#include "eval/evaluate.h"
#include "eval/inference.h"
#include "eval/network.h"
#include "eval/score.h"
#include "eval_fixture.h"

using namespace Brennvik;
using namespace Brennvik::Eval;
using namespace Brennvik::Eval::NNUE;
using BoardTest::Game;

namespace {

class EvaluateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

Value evaluate_fresh(const Network& net, const Position& pos, int optimism) {
    auto trail = std::make_unique<AccumulatorTrail>();
    auto cache = std::make_unique<RefreshCache>();
    return evaluate(net, pos, *trail, *cache, optimism);
}

}  // namespace

TEST_F(EvaluateTest, AdjustmentOfTheNetworkScore) {
    const struct {
        const char* fen;
        Value nnue;
        int optimism;
        Value expected;
    } cases[] = {
        // Nothing comes out of a zero network score, whatever the material and optimism.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0, 500, 0},
        {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", 0, -300, 0},
        // Bare kings: no material factor, only the fifty-move damping.
        {"8/8/8/4k3/8/8/8/4K3 w - - 0 1", 1000, 0, 1000},
        {"8/8/8/4k3/8/8/8/4K3 w - - 100 80", 1000, 0, 471},
        {"8/8/8/4k3/8/8/8/4K3 w - - 100 80", -1000, 0, -471},
        {"8/8/8/4k3/8/8/8/4K3 w - - 0 1", 40000, 0, 31506},
        {"8/8/8/4k3/8/8/8/4K3 w - - 0 1", -40000, 0, -31506},
        // A queen up: m = 2538 * 1024 / 3562 = 729, n = 500 * 1024 / 1524 = 335,
        // t = 476, v = 500 + 600 * 476 / 65536 = 504, then
        // 504 + 504 * 2538 / 90649 = 518.
        {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", 500, 100, 518},
        // The same from the other side: m = -729, t = -476,
        // v = 500 - 600 * 476 / 65536 = 496 -> 496 + 13 = 509.
        {"4k3/8/8/8/8/8/8/Q3K3 b - - 0 1", 500, 100, 509},
        // Start position: material balance 0, v += v * 24940 / 90649.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 1464, 0, 1866},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adjust_network_score(c.nnue, Game(c.fen).pos, c.optimism), c.expected) << c.fen << " " << c.nnue;
}

// The network sees a position through the side to move's eyes, so a position
// and its colour-flipped twin evaluate alike.
TEST_F(EvaluateTest, ColourFlippedTwinsEvaluateAlike) {
    const Network& net = EvalTest::random_network();
    const char* fens[] = {
        "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "4k3/8/8/3q4/8/8/8/2K5 b - - 37 60",
    };
    for (const char* fen : fens) {
        Game g(fen);
        Game twin(fen);
        ASSERT_FALSE(twin.pos.flip());
        ASSERT_NE(g.pos.fen(), twin.pos.fen());
        for (int optimism : {0, 150})
            EXPECT_EQ(evaluate_fresh(net, g.pos, optimism), evaluate_fresh(net, twin.pos, optimism)) << fen;
    }
}

// The evaluation of a line equals that of each position evaluated afresh.
TEST_F(EvaluateTest, IncrementalEvaluationEqualsFresh) {
    const Network& net = EvalTest::random_network();
    Game g("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4");
    auto trail = std::make_unique<AccumulatorTrail>();
    auto cache = std::make_unique<RefreshCache>();
    std::vector<StateInfo> states(40);
    const char* line[] = {"e1g1", "f6e4", "f1e1", "e4f6", "f3e5", "c6e5", "e1e5", "f8e7", "c4f7", "e8f7"};
    int ply = 0;
    for (const char* text : line) {
        EXPECT_EQ(evaluate(net, g.pos, *trail, *cache, 20), evaluate_fresh(net, g.pos, 20)) << g.pos.fen();
        const Move m = parse_move(g.pos, text);
        ASSERT_TRUE(m) << text;
        BoardDelta& d = trail->push(g.pos);
        g.pos.make_move(m, states[ply++], g.pos.move_gives_check(m), d);
    }
    EXPECT_EQ(evaluate(net, g.pos, *trail, *cache, 20), evaluate_fresh(net, g.pos, 20));
}

namespace {

// A network that is zero except for a few layer-stack values: bucket 31
// scores 1464 (its skip sum is 40,000), bucket 5 scores +1 and bucket 6 -1.
NetworkPtr trace_network() {
    NetworkPtr net = make_network();
    net->initialized = 1;
    net->stacks[31].fc0Biases[30] = 40000;
    net->stacks[5].fc2Bias = 28;
    net->stacks[6].fc2Bias = -28;
    return net;
}

// Pawns as the trace shows them: internal units over the win-rate model's a
// at the start position's material (78).
double start_pawns(int internal) { return internal / win_rate_params(78).a; }

// The table's cell: the sign, then the magnitude right-aligned, "   0.00" for zero.
std::string cell(double pawns) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%6.2f", std::abs(pawns));
    const char sign = std::strcmp(buf, "  0.00") == 0 ? ' ' : pawns < 0 ? '-' : '+';
    return sign + std::string(buf);
}

std::string signed_pawns(double pawns) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%+.2f", pawns);
    return buf;
}

std::string expected_table(const char* side) {
    std::string t = std::string("NNUE network contributions (Normalized, ") + side + " to move)\n"
                  + "+------------+------------+\n"
                  + "|   Bucket   | Evaluation |\n"
                  + "+------------+------------+\n";
    for (int b = 0; b < 32; ++b) {
        std::string number = std::to_string(b);
        number.resize(10, ' ');
        const std::string value = cell(b == 31 ? start_pawns(1464) : b == 5 ? start_pawns(1) : b == 6 ? -start_pawns(1) : 0.0);
        t += "|  " + number + "|  " + value + "   |" + (b == 31 ? " <-- this bucket is used" : "") + "\n";
    }
    return t + "+------------+------------+\n";
}

}  // namespace

TEST_F(EvaluateTest, TraceReportLines) {
    const NetworkPtr net = trace_network();

    // The network's 1464 and the final, material-scaled 1866 in pawns.
    const double nnue = start_pawns(1464), scaled = start_pawns(1866);
    EXPECT_EQ(trace("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, *net),
              "\n\n" + expected_table("White") + "\n"
                  + "NNUE evaluation          +1464 (side to move, internal units)\n"
                  + "NNUE evaluation        " + signed_pawns(nnue) + " (white side)\n"
                  + "Final evaluation      " + signed_pawns(scaled) + " (white side) [with scaled NNUE, ...]\n"
                  + "\n");

    // With Black to move the white-side numbers change sign.
    EXPECT_EQ(trace("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", false, *net),
              "\n\n" + expected_table("Black") + "\n"
                  + "NNUE evaluation          +1464 (side to move, internal units)\n"
                  + "NNUE evaluation        " + signed_pawns(-nnue) + " (white side)\n"
                  + "Final evaluation      " + signed_pawns(-scaled) + " (white side) [with scaled NNUE, ...]\n"
                  + "\n");

    EXPECT_EQ(trace("4k3/8/8/8/8/8/8/4K2r w - - 0 1", false, *net), "\nFinal evaluation: none (in check)\n");
    EXPECT_EQ(trace("not a position", false, *net), "");
}

// The report's numbers are those of the evaluation itself.
TEST_F(EvaluateTest, TraceAgreesWithEvaluate) {
    const Network& net = EvalTest::random_network();
    const char* fen = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 3 2";
    const Game g(fen);
    auto trail = std::make_unique<AccumulatorTrail>();
    auto cache = std::make_unique<RefreshCache>();
    const int nnue = evaluate_network(net, g.pos, *trail, *cache);
    const std::string report = trace(fen, false, net);
    std::ostringstream line;
    line << "NNUE evaluation          " << std::showpos << nnue << " (side to move, internal units)\n";
    EXPECT_NE(report.find(line.str()), std::string::npos) << report;
    EXPECT_NE(report.find("|  " + std::to_string(output_bucket(g.pos))), std::string::npos);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 1 + 4 + 32 + 1 + 1 + 3 + 1);
}
