#include <gtest/gtest.h>

#include "frontend/score.h"

using namespace Brennvik;

TEST(Score, TextOfEachBand) {
    constexpr int startMaterial = 78;
    struct Case {
        Value v;
        const char* text;
    };
    const Case cases[] = {
        {31990, "mate 5"},    {-31990, "mate -5"},  {31999, "mate 1"},     {-32000, "mate 0"},
        {31754, "mate 123"},  {31700, "cp 19947"},  {-31700, "cp -19947"}, {31753, "cp 20000"},
        {31507, "cp 19754"},  {100, "cp 35"},       {328, "cp 116"},       {-328, "cp -116"},
        {0, "cp 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(score_text(make_score(c.v, startMaterial)), c.text) << c.v;
}

TEST(Score, WinDrawLossModel) {
    const WdlParams start = win_rate_params(78);
    EXPECT_NEAR(start.a, 283.333, 0.001);
    EXPECT_NEAR(start.b, 71.196, 0.001);
    const WdlParams one = win_rate_params(58);
    EXPECT_NEAR(one.a, 304.15540371, 1e-8);
    EXPECT_NEAR(one.b, 60.61149698, 1e-8);
    // Material below 17 is treated as 17, above 78 as 78.
    EXPECT_EQ(win_rate_params(3).a, win_rate_params(17).a);
    EXPECT_EQ(win_rate_params(100).b, win_rate_params(78).b);

    EXPECT_EQ(wdl_text(0, 78), "18 964 18");
    const int w = win_chance_model(500, 78), l = win_chance_model(-500, 78);
    EXPECT_GT(w, 500);
    EXPECT_LT(l, 10);
}

TEST(Score, CentipawnsRoundSymmetrically) {
    // With material 58, a = 304.155...: 100 * v / a is 0.33 for v = 1 and 0.66 for v = 2.
    EXPECT_EQ(to_centipawns(1, 58), 0);
    EXPECT_EQ(to_centipawns(2, 58), 1);
    EXPECT_EQ(to_centipawns(-2, 58), -1);
}
