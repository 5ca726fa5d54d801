#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "eval/score.h"

using namespace Brennvik;

namespace {

constexpr int Materials[] = {3, 17, 24, 40, 58, 62, 78, 100};

int centipawns_of(const std::string& text) { return std::stoi(text.substr(3)); }

}  // namespace

// Mate and tablebase scores are shown the same whatever the network: these
// texts are what a GUI reads.
TEST(Score, MateAndTablebaseTexts) {
    struct Case {
        Value v;
        const char* text;
    };
    const Case cases[] = {
        {31990, "mate 5"},   {-31990, "mate -5"},  {31999, "mate 1"},     {-32000, "mate 0"},
        {31754, "mate 123"}, {31700, "cp 19947"},  {-31700, "cp -19947"}, {31753, "cp 20000"},
        {31507, "cp 19754"}, {-31507, "cp -19754"},
    };
    for (int material : Materials)
        for (const auto& c : cases)
            EXPECT_EQ(score_text(make_score(c.v, material)), c.text) << c.v << " at material " << material;
}

// Below the tablebase band a value is shown in centipawns: symmetric, never
// falling as the value rises, and below the tablebase scores.
TEST(Score, CentipawnsAreSymmetricAndMonotonic) {
    for (int material : Materials) {
        int last = -1000000;
        for (Value v = -(TablebaseWinInMaxPly - 1); v < TablebaseWinInMaxPly; v += 7) {
            const std::string text = score_text(make_score(v, material));
            ASSERT_EQ(text.rfind("cp ", 0), 0u) << v;
            const int cp = centipawns_of(text);
            EXPECT_EQ(cp, to_centipawns(v, material));
            EXPECT_EQ(to_centipawns(-v, material), -cp) << v << " at material " << material;
            EXPECT_GE(cp, last) << v;
            EXPECT_LT(std::abs(cp), 19754 - 7) << "a plain score stays below the tablebase scores";
            last = cp;
        }
        EXPECT_EQ(to_centipawns(0, material), 0);
    }
}

// At every material, 100 cp is the score that wins half the games, and the
// model treats material outside 17..78 as its nearest end.
TEST(Score, HundredCentipawnsWinHalfTheGames) {
    for (int material : Materials) {
        const WdlParams p = win_rate_params(material);
        EXPECT_GT(p.a, 0) << material;
        EXPECT_GT(p.b, 0) << material;
        EXPECT_EQ(to_centipawns(Value(std::lround(p.a)), material), 100) << material;
        EXPECT_LE(win_chance_model(Value(std::floor(p.a)), material), 500) << material;
        EXPECT_GE(win_chance_model(Value(std::ceil(p.a)), material), 500) << material;
    }
    EXPECT_EQ(win_rate_params(3).a, win_rate_params(17).a);
    EXPECT_EQ(win_rate_params(3).b, win_rate_params(17).b);
    EXPECT_EQ(win_rate_params(100).a, win_rate_params(78).a);
    EXPECT_EQ(win_rate_params(100).b, win_rate_params(78).b);
}

// The win chance rises with the value, within 0..1000; the W D L text adds up
// to 1000 and mirrors when the value changes sign.
TEST(Score, WinDrawLossChances) {
    for (int material : Materials) {
        int last = -1;
        for (Value v = -3000; v <= 3000; v += 25) {
            const int w = win_chance_model(v, material);
            EXPECT_GE(w, 0);
            EXPECT_LE(w, 1000);
            EXPECT_GE(w, last) << v;
            last = w;

            std::istringstream text(wdl_text(v, material)), mirrored(wdl_text(Value(-v), material));
            int win, draw, loss, mWin, mDraw, mLoss;
            ASSERT_TRUE(text >> win >> draw >> loss);
            ASSERT_TRUE(mirrored >> mWin >> mDraw >> mLoss);
            EXPECT_EQ(win + draw + loss, 1000) << v;
            EXPECT_GE(draw, 0) << v;
            EXPECT_EQ(win, w);
            EXPECT_EQ(win, mLoss) << v;
            EXPECT_EQ(draw, mDraw) << v;
        }
        EXPECT_LT(win_chance_model(0, material), 500) << "a level position is not won half the time";
        EXPECT_GT(win_chance_model(3000, material), 900) << material;
    }
}
