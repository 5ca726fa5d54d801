/*
 * Tests the win-rate model that turns an engine's score and the material on the board into
 * centipawns and win, draw and loss chances. The first test ties the model to the engine's own
 * conversion, the second fits one to generated results with a known answer, and the third checks
 * the readers that supply the samples. A sample holds the score and result from the mover's side.
 * The readers and fit() return an optional error text, so std::nullopt means success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "eval/score.h"
#include "support/temp_dir.h"
#include "winrate.h"

using namespace Brennvik;
using namespace Brennvik::WinRate;
using TestSupport::TempDir;

namespace {

const std::string FixtureFolder = std::string(VALTREAN_TEST_DATA) + "/games";

TEST(WinRate, EngineModelIsTheOneTheEngineDisplaysWith) {
    const Model m = engine_model();
    // Materials 10 and 90 lie outside the 17 to 78 drawn in the fit test below, so agreement is
    // also checked at the far ends.
    for (int material : {10, 17, 31, 58, 62, 78, 90}) {
        for (int v : {-900, -250, -40, 0, 35, 300, 1200}) {
            EXPECT_EQ(m.centipawns(v, material), to_centipawns(v, material)) << material << " " << v;
            // Adding 0.5 before the cut to int rounds to the nearest thousandth: a chance of
            // 0.4996 becomes 500.1 and then 500. The engine reports the same chance as a whole
            // number per thousand.
            EXPECT_EQ(int(0.5 + 1000 * m.wdl(v, material)[0]), win_chance_model(v, material)) << material << " " << v;
        }
        // 100 cp is the score that wins half the games.
        EXPECT_NEAR(m.wdl(m.a_of(material), material)[0], 0.5, 1e-12);
        EXPECT_EQ(m.centipawns(m.a_of(material), material), 100);
    }
}

TEST(WinRate, FitRecoversTheConstantsOfSyntheticGames) {
    // Results drawn from known constants: a of 370-450 and b of 175-215 across
    // the materials, a shape unlike the engine model's the fit starts from.
    Model truth;
    truth.a = {-185.5, 484.1, -442.9, 539.8};
    truth.b = {17.8, 46.8, -91.7, 208.9};
    std::mt19937_64 rng(7);
    std::vector<Sample> samples;
    for (int i = 0; i < 120000; ++i) {
        Sample s;
        // Gives materials from 17 to 78, and the next line gives scores from -800 to 800, both
        // ends included.
        s.material = 17 + int(rng() % 62);
        s.value = int(rng() % 1601) - 800;
        const auto p = truth.wdl(s.value, s.material);
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // One uniform draw picks the result by stacking the chances. With 0.3 for a win and 0.5
        // for a draw, u = 0.6 passes 0.3 but not 0.8, which is a draw. Results count half points:
        // 2, 1 or 0.
        s.result = u < p[0] ? 2 : u < p[0] + p[1] ? 1 : 0;
        samples.push_back(s);
    }
    Model fitted;
    ASSERT_EQ(fit(samples, engine_model(), fitted), std::nullopt);
    for (int material : {20, 35, 50, 58, 70, 78}) {
        EXPECT_NEAR(fitted.a_of(material) / truth.a_of(material), 1.0, 0.04) << material;
        EXPECT_NEAR(fitted.b_of(material) / truth.b_of(material), 1.0, 0.06) << material;
    }
    EXPECT_LT(log_loss(fitted, samples), log_loss(engine_model(), samples));
    EXPECT_LE(log_loss(fitted, samples), log_loss(truth, samples) + 1e-9);  // the optimum on its own data

    // Buckets compare what happened with what the model says.
    const auto bs = buckets(fitted, samples, {-100000, -100, 100, 100000});
    ASSERT_EQ(bs.size(), 3u);
    for (const Bucket& b : bs) {
        // At 1000 samples an observed share can still stray by about 0.016 through chance alone,
        // so a smaller bucket could not support the tolerance of 0.02.
        ASSERT_GT(b.count, 1000u);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.observed[std::size_t(k)], b.predicted[std::size_t(k)], 0.02);
    }
}

TEST(WinRate, ReadsGamesAndPgnScoresAndRefusesBadInput) {
    // Reading PGN checks that moves are legal on a board, so the board tables are set up before
    // the readers run.
    BoardTest::init_tables();
    std::vector<Sample> fitSamples, heldOut;
    ASSERT_EQ(read_games({FixtureFolder}, 4, fitSamples, heldOut), std::nullopt);
    // One game in four is held out, so about three times as many samples should remain. Games
    // differ in length, so only half that ratio is required: 100 held out need more than 150 kept.
    EXPECT_GT(fitSamples.size(), 3 * heldOut.size() / 2);
    EXPECT_GT(heldOut.size(), 0u);
    for (const Sample& s : heldOut) EXPECT_EQ(s.game % 4, 3u);  // whole games held out

    TempDir dir;
    {
        // The inner stream is a temporary and closes with this statement, so the file is complete
        // before it is read.
        std::ofstream(dir / "scored.pgn") << "[Event \"t\"]\n[Result \"0-1\"]\n\n"
                                             "1. e4 {+0.50/12 0.1s} e5 {-0.20/11} 2. Nf3 {[%eval 1.00]} "
                                             "Nc6 {[%eval 0.40]} 3. Bb5 {#-3} 0-1\n";
    }
    std::vector<Sample> pgn, pgnHeld;
    const Model engine = engine_model();
    ASSERT_EQ(read_pgn((dir / "scored.pgn").string(), engine, 0, pgn, pgnHeld), std::nullopt);
    ASSERT_EQ(pgn.size(), 4u);  // the mate comment has no centipawn score
    // Samples are the mover's view. White's search before 1. e4, with all 78 units of
    // material: +0.50 for White, who lost.
    EXPECT_EQ(pgn[0].material, 78);
    // A score of 1.00 stands for a_of(material) in the engine's units, so 0.50 is half of that. No
    // piece is captured in this game, which is why 78 is used for each sample.
    EXPECT_EQ(pgn[0].value, int(std::lround(0.5 * engine.a_of(78))));
    EXPECT_EQ(pgn[0].result, 0);
    // A match runner writes Black's own search before 1... e5: -0.20 for Black, who won.
    EXPECT_EQ(pgn[1].value, int(std::lround(-0.2 * engine.a_of(78))));
    EXPECT_EQ(pgn[1].result, 2);
    // "[%eval]" annotations are White's view whoever moves.
    EXPECT_EQ(pgn[2].value, int(std::lround(engine.a_of(78))));
    // The comment after 2... Nc6 says +0.40 for White. Black made that move, so the sign is turned
    // to -0.40, and Black's win counts as 2.
    EXPECT_EQ(pgn[3].value, int(std::lround(-0.4 * engine.a_of(78))));
    EXPECT_EQ(pgn[3].result, 2);

    // A gauntlet's opponent scores in its own scale: --player keeps one engine's moves,
    // by its name on either colour.
    {
        std::ofstream(dir / "gauntlet.pgn") << "[White \"Ours\"]\n[Black \"Other\"]\n[Result \"1-0\"]\n\n"
                                               "1. e4 {+0.30/10} e5 {-0.90/10} 2. Nf3 {+0.40/10} 1-0\n\n"
                                               "[White \"Other\"]\n[Black \"Ours\"]\n[Result \"1-0\"]\n\n"
                                               "1. d4 {+2.00/10} d5 {-0.10/10} 1-0\n";
    }
    std::vector<Sample> ours, oursHeld;
    ASSERT_EQ(read_pgn((dir / "gauntlet.pgn").string(), engine, 0, ours, oursHeld, "Ours"), std::nullopt);
    // Three of the five scored moves belong to "Ours": two as White in the first game, one as
    // Black in the second. The last sample is a loss, because White won that game.
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].value, int(std::lround(0.3 * engine.a_of(78))));
    EXPECT_EQ(ours[1].value, int(std::lround(0.4 * engine.a_of(78))));
    EXPECT_EQ(ours[1].result, 2);
    EXPECT_EQ(ours[2].value, int(std::lround(-0.1 * engine.a_of(78))));
    EXPECT_EQ(ours[2].result, 0);
    std::vector<Sample> nobody, nobodyHeld;
    ASSERT_EQ(read_pgn((dir / "gauntlet.pgn").string(), engine, 0, nobody, nobodyHeld, "Absent"), std::nullopt);
    // A name that matches no player is not an error; the result is just empty.
    EXPECT_TRUE(nobody.empty());

    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"illegal.pgn", "[Result \"1-0\"]\n\n1. e4 e5 2. Ke3 1-0\n", "line 3: not a legal move here: Ke3"},
        {"noresult.pgn", "[Event \"x\"]\n\n1. e4 e5 1-0\n", "without a result tag"},
        {"cut.pgn", "[Result \"1-0\"]\n\n1. e4 e5\n", "a game without its result"},
        {"empty.pgn", "", "no games"},
        {"comment.pgn", "[Result \"1-0\"]\n\n1. e4 {open 1-0\n", "unclosed comment"},
    };
    for (const Case& c : cases) {
        std::ofstream(dir / c.name) << c.text;
        std::vector<Sample> a, b;
        const auto err = read_pgn((dir / c.name).string(), engine, 0, a, b);
        ASSERT_TRUE(err.has_value()) << c.name;
        // The message has to name the file as well as the fault, since several files may be read
        // in one go.
        EXPECT_NE(err->find(c.name), std::string::npos) << *err;
        EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    }

    std::vector<Sample> none;
    Model out;
    EXPECT_EQ(fit(none, engine, out), std::optional<std::string>("no positions to fit"));
    {
        std::ofstream(dir / "000001.games") << "VLTGAMES damaged";
    }
    std::vector<Sample> a, b;
    // A path to a single file is given here, where the earlier call passed a folder; the error
    // must say which file was damaged.
    const auto err = read_games({(dir / "000001.games").string()}, 0, a, b);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("000001.games"), std::string::npos) << *err;
}

}  // namespace
