#include <gtest/gtest.h>

#include <cmath>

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
        {31507, "cp 19754"},  {100, "cp 57"},       {328, "cp 188"},       {-328, "cp -188"},
        {0, "cp 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(score_text(make_score(c.v, startMaterial)), c.text) << c.v;
}

TEST(Score, WinDrawLossModel) {
    // At every material, 100 cp is the score that wins half the games.
    for (int material : {17, 24, 40, 58, 62, 78}) {
        const WdlParams p = win_rate_params(material);
        EXPECT_GT(p.b, 0) << material;
        EXPECT_EQ(to_centipawns(Value(std::lround(p.a)), material), 100) << material;
        EXPECT_LE(win_chance_model(Value(std::floor(p.a)), material), 500) << material;
        EXPECT_GE(win_chance_model(Value(std::ceil(p.a)), material), 500) << material;
    }
    // Material below 17 is treated as 17, above 78 as 78.
    EXPECT_EQ(win_rate_params(3).a, win_rate_params(17).a);
    EXPECT_EQ(win_rate_params(100).b, win_rate_params(78).b);

    // The start position's material: a = 174.641, b = 287.201. A level score
    // wins 1 / (1 + e^(174.641 / 287.201)) = 35.2% for either side.
    EXPECT_EQ(wdl_text(0, 78), "352 296 352");
    EXPECT_EQ(win_chance_model(500, 78), 756);  // 1 / (1 + e^((174.641 - 500) / 287.201))
    EXPECT_EQ(win_chance_model(-500, 78), 87);
}

TEST(Score, CentipawnsRoundSymmetrically) {
    // With material 58, a = 244.010...: 100 * v / a is 0.41 for v = 1 and 0.82 for v = 2.
    EXPECT_EQ(to_centipawns(1, 58), 0);
    EXPECT_EQ(to_centipawns(2, 58), 1);
    EXPECT_EQ(to_centipawns(-2, 58), -1);
}
