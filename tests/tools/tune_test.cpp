/*
 * Checks SPSA tuning at two levels. The first half calls the library in-process: it parses
 * parameter lines, rewrites header defaults, and steps an Spsa object by alternating next_step, a
 * played or made-up result, and apply. The second half runs the tuning tool as a child process and
 * judges it by exit status, captured output and the files it leaves in a TempDir: checkpoint, log,
 * PGN and edited header. Synthetic objectives stand in for games wherever the outcome must be
 * repeatable, while the last two tests use a scripted engine and a real one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spsa.h"
#include "support/temp_dir.h"

using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Parses the text and records a failure without stopping the test, so a caller still gets whatever
// was read. The error is dereferenced only when the expectation fails, because gtest evaluates the
// streamed message only then.
std::vector<SpsaParameter> parameters(const std::string& text) {
    std::vector<SpsaParameter> params;
    std::istringstream in(text);
    const auto err = read_spsa_parameters(in, params);
    EXPECT_FALSE(err) << *err;
    return params;
}

// ---- the parameter lines ----------------------------------------------------------

TEST(SpsaParameters, ReadsTheTuningBuildsLinesAndRejectsBadOnes) {
    // The comment and blank line must be skipped without becoming parameters. Spaces around the
    // second name are trimmed, but the one inside it belongs to the name.
    const auto params = parameters("# a comment\n\nEvalScale, int, 1024, 512, 2048, 32, 0.002\n"
                                   "  Move Overhead ,int, 10, 0, 100, 2.5, 0.001\n");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "EvalScale");
    EXPECT_EQ(params[0].start, 1024);
    EXPECT_EQ(params[0].min, 512);
    EXPECT_EQ(params[0].max, 2048);
    // The last two fields are the perturbation and learning rate that the schedule reaches at its
    // final iteration, and both may be fractional although the parameter itself is an int.
    EXPECT_EQ(params[0].cEnd, 32);
    EXPECT_EQ(params[0].rEnd, 0.002);
    EXPECT_EQ(params[1].name, "Move Overhead");
    EXPECT_EQ(params[1].cEnd, 2.5);
    // Written back, a line reads as the same parameter.
    EXPECT_EQ(spsa_line(params[1]), "Move Overhead, int, 10, 0, 100, 2.5, 0.001");

    // Pairs an input with a fragment of the error it must cause. Only the fragment is matched, so
    // the rest of a message can be reworded freely.
    struct Bad {
        const char* text;
        const char* why;
    };
    // Each row breaks one rule: a missing field, a type other than int, a start of 11 over a
    // maximum of 10, a zero perturbation, a negative rate, a fractional start, trailing junk, a
    // repeated name, and an input with nothing but a comment.
    const Bad bad[] = {
        {"A, int, 5, 0, 10, 1\n", "expected name"},
        {"A, float, 5, 0, 10, 1, 0.002\n", "only int"},
        {"A, int, 11, 0, 10, 1, 0.002\n", "outside [min, max]"},
        {"A, int, 5, 0, 10, 0, 0.002\n", "above zero"},
        {"A, int, 5, 0, 10, 1, -1\n", "above zero"},
        {"A, int, 5.5, 0, 10, 1, 0.002\n", "whole numbers"},
        {"A, int, 5x, 0, 10, 1, 0.002\n", "malformed"},
        {"A, int, 5, 0, 10, 1, 0.002\nA, int, 6, 0, 10, 1, 0.002\n", "line 2: the name appears twice"},
        {"# nothing\n", "no parameters"},
    };
    for (const Bad& b : bad) {
        std::vector<SpsaParameter> out;
        std::istringstream in(b.text);
        const auto err = read_spsa_parameters(in, out);
        // This has to be an ASSERT, since the next line dereferences the error.
        ASSERT_TRUE(err) << b.text;
        EXPECT_NE(err->find(b.why), std::string::npos) << *err;
    }
}

// ---- tuned values into the parameter header -----------------------------------------

constexpr const char* Header = "#define VALTREAN_PARAM(name, def, lo, hi, step) int name = def\n"
                               "//   the margin, VALTREAN_PARAM(Margin, ...) in a comment is no declaration\n"
                               "VALTREAN_PARAM(Margin, 342, 171, 684, 26);\n"
                               "VALTREAN_PARAM(Offset, -64, -128, 0, 5);\n"
                               "VALTREAN_PARAM( Spaced ,7,1,20,1);\n";

// Same contract as parameters(), but through the reader that also takes the short "name, value"
// form.
std::vector<SpsaParameter> tuned_values(const std::string& text) {
    std::vector<SpsaParameter> values;
    std::istringstream in(text);
    const auto err = read_tuned_values(in, values);
    EXPECT_FALSE(err) << *err;
    return values;
}

// Reduces the changes to their descriptions, so that one vector comparison checks the wording, the
// count and the order together.
std::vector<std::string> texts(const std::vector<DefaultChange>& changes) {
    std::vector<std::string> out;
    for (const DefaultChange& c : changes) out.push_back(c.text());
    return out;
}

TEST(SpsaParameters, TunedValuesBecomeTheHeadersDefaults) {
    // OpenBench gives a finished test's values back as "name, value" pairs, or
    // as its input lines with the values (and even the ranges) in decimals.
    // Each is rounded to the nearest whole number inside the header's range.
    const std::string expected =
        std::regex_replace(std::regex_replace(std::regex_replace(std::string(Header), std::regex("Margin, 342,"), "Margin, 401,"),
                                              std::regex("Offset, -64,"), "Offset, -70,"),
                           std::regex("Spaced ,7,"), "Spaced ,20,");
    // The descriptions follow the order of the tuned values, not of the header, where Margin comes
    // before Offset. 400.5 rounds away from zero to 401, -70.4 rounds to -70, and 25.3 rounds to
    // 25 and is then cut to the maximum of 20.
    const std::vector<std::string> described = {"Offset -64 -> -70 (tuned -70.4)", "Margin 342 -> 401 (tuned 400.5)",
                                                "Spaced 7 -> 20 (tuned 25.3, outside [1, 20])"};
    for (const char* given : {"Offset, -70.4\nMargin, 400.5\n  Spaced ,25.3\n",
                              "Offset, int, -70.4, -128.0, 0.0, 5.0, 0.002\nMargin, int, 400.5, 171.0, 684.0, 26.0, 0.002\n"
                              "Spaced, int, 25.3, 1.0, 20.0, 1.0, 0.002\n"}) {
        std::string header = Header;
        std::vector<DefaultChange> changes;
        ASSERT_FALSE(set_param_defaults(header, tuned_values(given), changes)) << given;
        // Comparing the whole text also proves that the macro definition, the comment that
        // mentions Margin and the uneven spacing in the Spaced line survive untouched.
        EXPECT_EQ(header, expected) << given;
        EXPECT_EQ(texts(changes), described) << given;
    }
    // A value that rounds to the default leaves its line alone; one cut back to
    // the default it already has is still named.
    std::string header = Header;
    std::vector<DefaultChange> changes;
    // 342.4 rounds back to 342, so Margin is neither edited nor listed. 3 lies above Offset's
    // maximum of 0 and becomes 0.
    ASSERT_FALSE(set_param_defaults(header, tuned_values("Margin, 342.4\nOffset, 3\n"), changes));
    EXPECT_EQ(header, std::regex_replace(std::string(Header), std::regex("Offset, -64,"), "Offset, 0,"));
    EXPECT_EQ(texts(changes), (std::vector<std::string>{"Offset -64 -> 0 (tuned 3, outside [-128, 0])"}));
    changes.clear();
    // The header already holds Offset 0 from the call before, so 9 is cut to the same 0: nothing
    // is rewritten, yet the entry is listed with changed() false.
    ASSERT_FALSE(set_param_defaults(header, tuned_values("Offset, 9\n"), changes));
    EXPECT_EQ(texts(changes), (std::vector<std::string>{"Offset 0 kept (tuned 9, outside [-128, 0])"}));
    EXPECT_FALSE(changes[0].changed());

    struct Bad {
        const char* header;
        const char* values;
        const char* why;
    };
    // Both headers declare Margin, so the good value placed first is applicable and the failure
    // comes from the second value alone.
    const Bad bad[] = {
        {Header, "Missing, 5\n", "Missing is not declared"},
        {"VALTREAN_PARAM(Margin, 342, 171, 684, 26);\nVALTREAN_PARAM(Twice, 1, 0, 9, 1);\nVALTREAN_PARAM(Twice, 2, 0, 9, 1);\n", "Twice, 3\n",
         "declared more than once"},
    };
    for (const Bad& b : bad) {
        std::string text = b.header;
        // The good value first: an error later must still leave the header as it was.
        const auto err = set_param_defaults(text, tuned_values(std::string("Margin, 300\n") + b.values), changes);
        ASSERT_TRUE(err) << b.values;
        EXPECT_NE(err->find(b.why), std::string::npos) << *err;
        EXPECT_EQ(text, b.header);
    }
    const Bad unreadable[] = {
        {"", "Margin\n", "line 1: expected"},
        {"", "Margin, 3, 4\n", "line 1: expected"},
        {"", "Margin, float, 3, 0, 9, 1, 0.002\n", "only int"},
        {"", "Margin, 3x\n", "malformed"},
        {"", "Margin, 3\n# c\nMargin, 4\n", "line 3: the name appears twice"},
        {"", "\n", "no parameters"},
    };
    for (const Bad& b : unreadable) {
        std::vector<SpsaParameter> out;
        std::istringstream in(b.values);
        const auto err = read_tuned_values(in, out);
        ASSERT_TRUE(err) << b.values;
        EXPECT_NE(err->find(b.why), std::string::npos) << *err;
    }
}

// ---- the schedule -----------------------------------------------------------------

TEST(Spsa, ScheduleEndsAtTheGivenPerturbationAndLearningRate) {
    // With N = 100 iterations the stability term is N / 10 = 10. The perturbation at step k (from
    // 0) is c / (k+1)^0.101 and the rate is a / (10+k+1)^0.602 / c_k^2. The constants c and a are
    // solved backwards from the end values, so that the hundredth step gives exactly cEnd and
    // rEnd.
    SpsaSettings settings;
    settings.iterations = 100;
    Spsa spsa(parameters("A, int, 50, 0, 100, 4, 0.002\nTop, int, 10, 0, 10, 3, 0.002\n"), settings);
    EXPECT_DOUBLE_EQ(spsa.stability(), 10);
    EXPECT_DOUBLE_EQ(spsa.c(0), 4 * std::pow(100.0, 0.101));
    EXPECT_DOUBLE_EQ(spsa.a(0), 0.002 * 16 * std::pow(110.0, 0.602));

    const Spsa::Step first = spsa.next_step();
    EXPECT_DOUBLE_EQ(first.c[0], spsa.c(0));
    // 11 is the stability term plus one for the first step. In numbers, c is about 6.37 and r
    // about 0.00316, so the rate starts above its end value of 0.002.
    EXPECT_DOUBLE_EQ(first.r[0], spsa.a(0) / std::pow(11.0, 0.602) / (first.c[0] * first.c[0]));
    // The values sent are rounded and clamped: Top sits at its maximum.
    EXPECT_EQ(first.plus[0], std::llround(50 + first.c[0] * first.delta[0]));
    EXPECT_EQ(first.minus[0], std::llround(50 - first.c[0] * first.delta[0]));
    // The sign of the perturbation is random, so max and min pick out the two sides whichever way
    // it fell. Top's perturbation is about 4.78: the upper side, 14.78, is clamped to 10 and the
    // lower one, 5.22, rounds to 5.
    EXPECT_EQ(std::max(first.plus[1], first.minus[1]), 10);
    EXPECT_EQ(std::min(first.plus[1], first.minus[1]), std::llround(10 - first.c[1]));

    // Wins move theta along the sign: +6 for plus moves A by r c 6 d.
    spsa.apply(first, 6);
    // The move uses the exact perturbation, not the rounded values sent to the engines. With the
    // numbers above it is 0.00316 * 6.37 * 6, about 0.12, so theta stays fractional between steps.
    EXPECT_DOUBLE_EQ(spsa.theta()[0], 50 + first.r[0] * first.c[0] * 6 * first.delta[0]);
    EXPECT_EQ(spsa.iteration(), 1u);

    std::set<int> signs;
    // next_step is const and can be asked repeatedly; it is apply that advances the iteration. A
    // result of 0 leaves theta alone, so this only winds the schedule on. It stops at 99 so that
    // the step taken next is the hundredth and last.
    while (spsa.iteration() < 99) {
        signs.insert(spsa.next_step().delta[0]);
        spsa.apply(spsa.next_step(), 0);
    }
    // Ninety-eight draws must show both signs, and nothing besides -1 and 1.
    EXPECT_EQ(signs, (std::set<int>{-1, 1}));
    const Spsa::Step last = spsa.next_step();
    // A tolerance is needed because the end value is reached through two powers that cancel only
    // up to floating-point rounding.
    EXPECT_NEAR(last.c[0], 4, 1e-12);
    EXPECT_NEAR(last.r[0], 0.002, 1e-12);
    spsa.apply(last, 0);
    EXPECT_TRUE(spsa.finished());
}

// ---- the synthetic objective ------------------------------------------------------

// Far from the optimum on A and B, and C's optimum beyond its maximum.
constexpr const char* SyntheticTable = "A, int, 200, 0, 1000, 50, 0.002\n"
                                       "B, int, 800, 0, 1000, 50, 0.002\n"
                                       "C, int, 50, 0, 100, 5, 0.002\n";

// Runs the whole optimisation for three seeds. Ranges are checked at every iteration, both on the
// values sent and on theta itself, so a brief excursion cannot hide behind a good final result.
TEST(Spsa, MovesThetaTowardAKnownOptimumAndKeepsItInRange) {
    const auto params = parameters(SyntheticTable);
    const SyntheticObjective objective{{600, 300, 150}, 1000};
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SpsaSettings settings;
        settings.iterations = 2000;
        settings.seed = seed;
        Spsa spsa(params, settings);
        bool heldAtMaximum = false;
        while (!spsa.finished()) {
            const Spsa::Step step = spsa.next_step();
            for (std::size_t i = 0; i < params.size(); ++i)
                for (std::int64_t sent : {step.plus[i], step.minus[i]}) {
                    ASSERT_GE(sent, params[i].min);
                    ASSERT_LE(sent, params[i].max);
                }
            // The cycle each run depends on: the step being applied must be the one its pairs were
            // played with, because apply uses that step's signs, perturbation and rate.
            spsa.apply(step, pair_result(synthetic_pairs(objective, spsa, step)));
            for (std::size_t i = 0; i < params.size(); ++i) {
                ASSERT_GE(spsa.theta()[i], params[i].min);
                ASSERT_LE(spsa.theta()[i], params[i].max);
            }
            // Exact equality is meant here: clamping stores the maximum itself, while an ordinary
            // fractional step would hardly land on 100. The flag gathers over the run because
            // theta may dip just below the limit again by the end.
            heldAtMaximum |= spsa.theta()[2] == 100;
        }
        // From 400 and 500 away to within 80 (8% of the range); C pressed
        // against its maximum, and clamped there.
        EXPECT_NEAR(spsa.theta()[0], 600, 80) << "seed " << seed;
        EXPECT_NEAR(spsa.theta()[1], 300, 80) << "seed " << seed;
        EXPECT_GT(spsa.theta()[2], 95) << "seed " << seed;
        EXPECT_TRUE(heldAtMaximum) << "seed " << seed;
    }
}

TEST(Spsa, SyntheticPairsFavourTheEngineNearerTheOptimum) {
    SpsaSettings settings;
    settings.pairs = 20000;
    const Spsa spsa(parameters("A, int, 500, 0, 1000, 50, 0.002\n"), settings);
    // The step supplies a complete structure, then both sides are overwritten so that the distance
    // to the optimum is known and does not depend on the random sign.
    Spsa::Step step = spsa.next_step();
    step.plus = {550};
    step.minus = {450};
    // Optimum 600: plus is 0.0025 - 0.0225 = -0.02 nearer, +20 Elo, score 0.529.
    const Pentanomial pairs = synthetic_pairs({{600}, 1000}, spsa, step);
    // pair_result is wins minus losses for the plus side over 20000 pairs, that is 40000 games.
    // Dividing gives -1 to 1, which is then shifted to a score from 0 to 1: an even result of 0
    // becomes 0.5.
    const double score = (double(pair_result(pairs)) / 40000 + 1) / 2;
    // For independent games the standard error is at most 0.5 / sqrt(40000) = 0.0025, so the
    // tolerance is a little under three of them.
    EXPECT_NEAR(score, 0.5288, 0.007);
    // Mirrored optimum: the other engine wins as often.
    const double mirrored = (double(pair_result(synthetic_pairs({{400}, 1000}, spsa, step))) / 40000 + 1) / 2;
    EXPECT_NEAR(mirrored, 1 - 0.5288, 0.007);
}

// ---- the checkpoint ---------------------------------------------------------------

TEST(Spsa, CheckpointRestoresTheRunExactly) {
    const auto params = parameters(SyntheticTable);
    const SyntheticObjective objective{{600, 300, 150}, 1000};
    SpsaSettings settings;
    settings.iterations = 300;
    settings.seed = 77;
    // Lines owned by the caller, which the checkpoint carries along and hands back unchanged. The
    // tool can compare them to notice a command that describes another run.
    const std::vector<std::string> run = {"nodes 20000", "openings random 8"};
    // Plays up to an absolute iteration rather than for a number of steps, so the same helper
    // serves a fresh run and a resumed one.
    const auto play = [&](Spsa& spsa, std::uint64_t until) {
        while (spsa.iteration() < until) {
            const Spsa::Step step = spsa.next_step();
            spsa.apply(step, pair_result(synthetic_pairs(objective, spsa, step)));
        }
    };

    Spsa straight(params, settings);
    play(straight, 300);

    Spsa first(params, settings);
    play(first, 150);
    const std::string text = first.checkpoint(run);
    // An empty optional lets from_checkpoint build the object from the text alone, with no
    // parameters or settings given by the caller.
    std::optional<Spsa> resumed;
    std::vector<std::string> lines;
    const auto err = Spsa::from_checkpoint(text, resumed, lines);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(lines, run);
    // Writing the restored run out again must reproduce the text, so nothing is lost in one round
    // trip. The comparison after the next play then shows that the later random draws and moves
    // agree as well.
    EXPECT_EQ(resumed->checkpoint(run), text);
    play(*resumed, 300);
    EXPECT_EQ(resumed->checkpoint(run), straight.checkpoint(run));
    // Guards the comparison above against passing trivially: theta must really have moved between
    // iterations 150 and 300.
    EXPECT_NE(straight.theta(), first.theta());

    struct Broken {
        std::string text;
        const char* why;
    };
    // Everything before the closing "end" line is intact, so only the missing terminator can
    // reveal the truncation.
    const std::string cut = text.substr(0, text.find("end\n"));
    // 0x1.2cp+7 is 1.171875 * 128 = 150, a well-formed number beyond C's maximum of 100. It must
    // be refused for its range, not its syntax.
    const std::string outside = std::regex_replace(text, std::regex("theta [^ ]+ C"), "theta 0x1.2cp+7 C");
    // 301 is one more than the run's 300 iterations. The "pairs 8" line comes from the default,
    // since this test leaves settings.pairs alone.
    const Broken broken[] = {
        {"something else\n" + text, "not a tuner checkpoint"},
        {cut, "cut short"},
        {outside, "bad theta of C"},
        {std::regex_replace(text, std::regex("done 150"), "done 301"), "iteration count"},
        {std::regex_replace(text, std::regex("pairs 8"), "pairs eight"), "bad checkpoint line: pairs eight"},
    };
    for (const Broken& b : broken) {
        std::optional<Spsa> s;
        const auto bad = Spsa::from_checkpoint(b.text, s, lines);
        ASSERT_TRUE(bad) << b.why;
        EXPECT_NE(bad->find(b.why), std::string::npos) << *bad;
    }
}

// ---- the tool ---------------------------------------------------------------------

const std::string Tune = VALTREAN_TUNE_TOOL;

// A file that does not exist reads as an empty string. The SIGTERM test relies on this when it
// polls a log the tool may not have created yet.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exit code of one run, or -1 if it did not exit normally, with its two output streams kept
// apart.
struct TuneRun {
    int status;
    std::string out, err;
};

// Runs the tool through the shell and waits for it. The arguments are pasted in unquoted, so
// callers must quote their own paths. The output files are overwritten by each call, which is why
// their contents are copied into the result at once.
TuneRun run_tune(const TempDir& dir, const std::string& args) {
    const std::string command = "'" + Tune + "' " + args + " > '" + (dir / "out").string() + "' 2> '" +
                                (dir / "err").string() + "'";
    // std::system returns a wait status, not an exit code, so it has to be unpacked before it can
    // be compared.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "out"), read_text(dir / "err")};
}

// The log's rows, without the comment lines each session starts with; without
// their wall time too when `timeless`.
std::vector<std::string> log_rows(const fs::path& log, bool timeless = false) {
    std::vector<std::string> rows;
    std::istringstream in(read_text(log));
    // For timeless rows the second tab-separated field is dropped: "7", "1.52" and the rest become
    // "7" and the rest. Wall time differs between otherwise identical runs.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            rows.push_back(timeless ? std::regex_replace(line, std::regex("^(\\d+)\t[0-9.]+\t"), "$1\t") : line);
    return rows;
}

// Reads the completed iteration count from a checkpoint, or gives the largest 64-bit value if
// there is no such line. The text needs a name of its own because the match refers into it.
std::uint64_t done_in(const fs::path& checkpoint) {
    std::smatch m;
    const std::string text = read_text(checkpoint);
    return std::regex_search(text, m, std::regex("\ndone (\\d+)\n")) ? std::stoull(m[1]) : ~0ull;
}

// Reaches iteration 120 by two routes, in one go and with a pause at 50, then compares the
// checkpoints byte for byte and the logs apart from wall time.
TEST(Tuner, ResumesBitForBitAfterAStop) {
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool opens it.
    std::ofstream(dir / "params") << SyntheticTable;
    // Only the checkpoint and log names vary, so the two routes share every setting and cannot
    // touch each other's files.
    const auto args = [&](const std::string& name) {
        return "--params '" + (dir / "params").string() + "' --synthetic 600,300,150 --iterations 120 --pairs 6 --seed 9" +
               " --checkpoint '" + (dir / name).string() + ".ck' --log '" + (dir / name).string() + ".log'";
    };
    const TuneRun straight = run_tune(dir, args("straight"));
    ASSERT_EQ(straight.status, 0) << straight.err;
    EXPECT_NE(straight.out.find("Finished at iteration 120:\nA, int, "), std::string::npos) << straight.out;

    const TuneRun part = run_tune(dir, args("split") + " --stop-after 50");
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_NE(part.out.find("Paused at iteration 50:"), std::string::npos) << part.out;
    EXPECT_EQ(done_in(dir / "split.ck"), 50u);
    // The same command without --stop-after: the pause length is not among the settings that must
    // match the checkpoint.
    const TuneRun rest = run_tune(dir, args("split"));
    ASSERT_EQ(rest.status, 0) << rest.err;
    EXPECT_NE(rest.out.find("iteration 50 of 120"), std::string::npos) << rest.out;

    EXPECT_EQ(read_text(dir / "split.ck"), read_text(dir / "straight.ck"));
    EXPECT_EQ(log_rows(dir / "split.log", true), log_rows(dir / "straight.log", true));
    EXPECT_EQ(log_rows(dir / "straight.log").size(), 120u);
    // A seedless command resumes with the checkpoint's seed.
    const std::string seedless = std::regex_replace(args("split"), std::regex(" --seed 9"), "");
    // The run is already complete at this point, so the command must succeed and leave the
    // checkpoint exactly as it is.
    EXPECT_EQ(run_tune(dir, seedless).status, 0);
    EXPECT_EQ(read_text(dir / "split.ck"), read_text(dir / "straight.ck"));

    // Another run's settings or table do not resume this checkpoint.
    const TuneRun other = run_tune(dir, args("split") + " --pairs 7");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("other settings: \"pairs 6\", here \"pairs 7\""), std::string::npos) << other.err;
    std::ofstream(dir / "params", std::ios::app) << "D, int, 5, 0, 10, 1, 0.002\n";
    // The added parameter D needs an optimum too. Without the fourth number the command would be
    // refused with status 2 for its arguments, before the checkpoint is compared.
    const TuneRun wider = run_tune(dir, std::regex_replace(args("split"), std::regex("150"), "150,5"));
    EXPECT_EQ(wider.status, 1);
    EXPECT_NE(wider.err.find("other settings"), std::string::npos) << wider.err;
}

TEST(Tuner, AppliesAFinishedRunsLinesOrACheckpointToTheHeader) {
    TempDir dir;
    std::ofstream(dir / "params") << SyntheticTable;
    const std::string header = "VALTREAN_PARAM(A, 200, 0, 1000, 50);\nVALTREAN_PARAM(B, 800, 0, 1000, 50);\n"
                               "VALTREAN_PARAM(C, 50, 0, 100, 5);\n";
    const TuneRun run = run_tune(dir, "--params '" + (dir / "params").string() +
                                          "' --synthetic 600,300,150 --iterations 60 --pairs 6 --seed 4 --checkpoint '" +
                                          (dir / "ck").string() + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    // 26 is the length of the "Finished at iteration 60:" line with its newline, so the file
    // starts at the first parameter line.
    std::ofstream(dir / "tuned") << run.out.substr(run.out.find("Finished at iteration 60:\n") + 26);
    // The printed lines and the checkpoint give the same defaults: theta rounded.
    std::vector<SpsaParameter> tuned;
    std::istringstream lines(read_text(dir / "tuned"));
    ASSERT_FALSE(read_spsa_parameters(lines, tuned));
    std::string expected = header;
    // Builds the expected header independently of the tool, by replacing the number after each
    // name with the rounded tuned value.
    for (const SpsaParameter& p : tuned)
        expected = std::regex_replace(expected, std::regex("\\(" + p.name + ", \\d+,"),
                                      "(" + p.name + ", " + std::to_string(std::llround(p.start)) + ",");
    // If no default had moved, the checks below would pass even for a tool that did nothing.
    ASSERT_NE(expected, header);
    for (const char* source : {"tuned", "ck"}) {
        // apply edits the file in place, so the header is restored for each source. Otherwise the
        // second round would start from defaults that are already tuned.
        std::ofstream(dir / "params.h") << header;
        const TuneRun apply = run_tune(dir, "apply '" + (dir / source).string() + "' '" + (dir / "params.h").string() + "'");
        ASSERT_EQ(apply.status, 0) << source << ": " << apply.err;
        EXPECT_EQ(read_text(dir / "params.h"), expected) << source;
        EXPECT_NE(apply.out.find("defaults changed"), std::string::npos) << apply.out;
    }
    std::ofstream(dir / "junk") << "not a parameter\n";
    const TuneRun junk = run_tune(dir, "apply '" + (dir / "junk").string() + "' '" + (dir / "params.h").string() + "'");
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find("neither a checkpoint nor parameter values"), std::string::npos) << junk.err;
    // The refused file must leave the header as the last successful apply wrote it.
    EXPECT_EQ(read_text(dir / "params.h"), expected);
}

TEST(Tuner, RejectsBadSetups) {
    TempDir dir;
    std::ofstream(dir / "params") << SyntheticTable;
    const std::string params = " --params '" + (dir / "params").string() + "'";
    const std::string ck = " --checkpoint '" + (dir / "ck").string() + "'";
    struct Case {
        std::string args;
        int status;
        const char* why;
    };
    // Status 2 marks arguments that do not fit together, and status 1 a run that failed after they
    // were accepted. The last row gives no --params, so the tool has to ask the engine for its
    // parameter lines, and "false" exits without printing any.
    const Case cases[] = {
        {params + ck + " --synthetic 1,2,3", 2, "give --iterations"},
        {params + " --iterations 5 --synthetic 1,2,3", 2, "give --checkpoint"},
        {params + ck + " --iterations 5 --synthetic 1,2", 2, "one optimum per parameter"},
        {params + ck + " --iterations 5 --engine cmd=sh", 2, "either --nodes or --tc"},
        {ck + " --iterations 5 --nodes 10 --engine cmd=false", 1, "\"spsa\" command failed"},
    };
    for (const Case& c : cases) {
        const TuneRun run = run_tune(dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << c.args << "\n" << run.err;
    }
    std::ofstream(dir / "bad.ck") << "not a checkpoint\n";
    const TuneRun bad = run_tune(dir, params + " --checkpoint '" + (dir / "bad.ck").string() +
                                          "' --iterations 5 --synthetic 1,2,3");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("not a tuner checkpoint"), std::string::npos) << bad.err;
}

TEST(Tuner, SendsEachPairsValuesAndMovesThetaByTheGames) {
    // The fake engine mates in one at values up to 30 and loses by an illegal
    // move above: from 40, theta must fall. Its parameter line comes from its
    // own "spsa" output; its option name has a space.
    TempDir dir;
    // White mates at once with Ra8, so a game needs a single move and its result depends only on
    // how the fake engine treats its value.
    std::ofstream(dir / "mate.epd") << "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1\n";
    const std::string options = (dir / "options").string();
    // The script receives the path of the options file as an argument; the setoption lines it was
    // sent are read back from there below.
    const TuneRun run = run_tune(
        dir, "--engine cmd=sh arg='" + std::string(VALTREAN_TEST_DATA) + "/match/fake_tuning_engine.sh' arg='" +
                 options + "' --nodes 1 --iterations 6 --pairs 3 --concurrency 2 --seed 4 --openings '" +
                 (dir / "mate.epd").string() + "' --checkpoint '" + (dir / "ck").string() + "' --log '" +
                 (dir / "log").string() + "' --pgn '" + (dir / "games.pgn").string() + "'");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto rows = log_rows(dir / "log");
    ASSERT_EQ(rows.size(), 6u);
    double previous = 40;
    for (const std::string& row : rows) {
        std::vector<std::string> fields;
        std::stringstream split(row);
        for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 5u) << row;
        // Every pair has one engine at or below 30 and one above, or both below.
        const double theta = std::stod(fields[4]);
        // Equal is allowed: when both engines of a pair behave alike, neither side gains and theta
        // stays where it was.
        EXPECT_LE(theta, previous) << row;
        previous = theta;
    }
    EXPECT_LT(previous, 36);

    // Values reach the engines as "setoption", rounded, inside the range, two per iteration.
    std::set<int> values;
    std::istringstream sent(read_text(options));
    for (std::string line; std::getline(sent, line);) {
        std::smatch m;
        // The pattern takes digits only, so a decimal or negative value fails here before it is
        // converted.
        ASSERT_TRUE(std::regex_match(line, m, std::regex("setoption name Test Value value (\\d+)"))) << line;
        values.insert(std::stoi(m[1]));
    }
    // Six iterations with two values each send at most twelve distinct ones. Rounding may make
    // some coincide, so only four are required.
    EXPECT_GE(values.size(), 4u);
    EXPECT_GE(*values.begin(), 0);
    EXPECT_LE(*values.rbegin(), 100);
    const std::string pgn = read_text(dir / "games.pgn");
    EXPECT_NE(pgn.find("[Event \"Valtrean tune\"]"), std::string::npos);
    EXPECT_NE(pgn.find("1. Ra8#"), std::string::npos) << pgn;
}

TEST(Tuner, RealEngineRunStopsOnSigtermAndResumes) {
    TempDir dir;
    std::ofstream(dir / "params") << "Move Overhead, int, 10, 0, 100, 5, 0.002\n";
    const auto argv = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {Tune, "--engine", "cmd=" + std::string(VALTREAN_ENGINE), "option.Hash=1",
                                      "--params", (dir / "params").string(), "--nodes", "300", "--iterations", "1000",
                                      "--pairs", "2", "--concurrency", "2", "--random-plies", "6", "--seed", "3",
                                      "--checkpoint", (dir / "ck").string(), "--log", (dir / "log").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Starts the tool without a shell, so that the returned pid is the tool itself and a signal
    // reaches it directly. The output file is truncated each time and holds the latest run only.
    const auto spawn = [&](const std::vector<std::string>& a) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            // Both streams share one open file and therefore one offset, so they append to each
            // other instead of overwriting.
            dup2(out, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& s : a) args.push_back(const_cast<char*>(s.c_str()));
            // execv needs a null pointer after the last argument. The pointers borrow from the
            // strings in the caller's vector, which stays alive until the program is replaced.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. _exit ends the child without running the test program's
            // own exit handlers a second time.
            _exit(127);
        }
        return pid;
    };

    const pid_t pid = spawn(argv({}));
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until two iterations are logged, so there is progress to resume. The deadline keeps a
    // stuck tool from hanging the test, and the child is signalled and reaped either way.
    while (log_rows(dir / "log").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool must handle the signal and exit by itself, here with 128 + 15 = 143. Being killed
    // by it would fail this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << read_text(dir / "out");
    EXPECT_NE(read_text(dir / "out").find("the same command resumes"), std::string::npos) << read_text(dir / "out");
    // More iterations may finish between the last poll and the signal, so the exact count is taken
    // from the checkpoint.
    const std::uint64_t stopped = done_in(dir / "ck");
    ASSERT_GE(stopped, 2u);
    // Log and checkpoint must agree on the stopping point: an iteration recorded in one but not
    // the other would be repeated or lost on resuming.
    EXPECT_EQ(log_rows(dir / "log").size(), stopped);

    // --stop-after counts from where the run resumes, not from iteration 0, hence stopped + 1
    // below.
    const pid_t again = spawn(argv({"--stop-after", "1"}));
    waitpid(again, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(dir / "out");
    EXPECT_EQ(done_in(dir / "ck"), stopped + 1);
    EXPECT_EQ(log_rows(dir / "log").size(), stopped + 1);
    // Every row: two pairs, all four games counted.
    for (const std::string& row : log_rows(dir / "log")) {
        std::smatch m;
        // The five counts sort the pairs by their combined result, so their sum is the number of
        // pairs: a row with "0 1 0 1 0" has 2.
        ASSERT_TRUE(std::regex_search(row, m, std::regex("\t(\\d+) (\\d+) (\\d+) (\\d+) (\\d+)\t"))) << row;
        int pairs = 0;
        for (int k = 1; k <= 5; ++k) pairs += std::stoi(m[k]);
        EXPECT_EQ(pairs, 2) << row;
    }

    // A parameter the engine does not offer is refused before any game.
    std::ofstream(dir / "params") << "NoSuchOption, int, 10, 0, 100, 5, 0.002\n";
    // With the old checkpoint gone, the refusal must come from the option check and not from a
    // mismatch of settings. It also lets the last line prove that no checkpoint was written.
    std::filesystem::remove(dir / "ck");
    const TuneRun unknown = run_tune(dir, "--engine cmd='" + std::string(VALTREAN_ENGINE) + "' --params '" +
                                              (dir / "params").string() + "' --nodes 300 --iterations 2 --checkpoint '" +
                                              (dir / "ck").string() + "'");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("not a spin option of the engine: NoSuchOption"), std::string::npos) << unknown.err;
    EXPECT_FALSE(fs::exists(dir / "ck"));
}

}  // namespace
