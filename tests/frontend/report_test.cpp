/*
 * Compares the text of each UCI output line with fixed strings, then sends reports through the
 * installed callbacks into a vector instead of the console. The formatters turn a record into one
 * line, and the callbacks choose whether win/draw/loss figures are included.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "frontend/report.h"

using namespace Brennvik;

namespace {

// The numbers all differ, so two swapped fields would show up in the text.
Search::InfoFull sample_line() {
    Search::InfoFull info{};
    info.depth = 12;
    info.sel_depth = 17;
    info.multi_pv = 2;
    info.score = CentipawnScore{35};
    info.wdl = "60 900 40";
    info.time_ms = 250;
    info.nodes = 123456;
    info.nps = 493824;
    info.tb_hits = 3;
    info.hashfull = 41;
    info.pv = "e2e4 e7e5 g1f3";
    return info;
}

TEST(Report, LineTexts) {
    Search::InfoFull info = sample_line();
    // The record carries win/draw/loss text, yet false keeps it out of the line.
    EXPECT_EQ(full_line(info, false),
              "info depth 12 seldepth 17 multipv 2 score cp 35 nodes 123456 nps 493824 hashfull 41 tbhits 3 time 250 "
              "pv e2e4 e7e5 g1f3");
    info.bound = "lowerbound";
    // Mate scores count plies while UCI counts moves, so -4 becomes mate -2.
    info.score = MateScore{-4};
    EXPECT_EQ(full_line(info, true),
              "info depth 12 seldepth 17 multipv 2 score mate -2 lowerbound wdl 60 900 40 nodes 123456 nps 493824 "
              "hashfull 41 tbhits 3 time 250 pv e2e4 e7e5 g1f3");

    EXPECT_EQ(no_moves_line({0, MateScore{0}}), "info depth 0 score mate 0");
    EXPECT_EQ(no_moves_line({0, CentipawnScore{0}}), "info depth 0 score cp 0");
    EXPECT_EQ(current_move_line({20, "g1f3", 3}), "info depth 20 currmove g1f3 currmovenumber 3");
    EXPECT_EQ(best_move_line("e2e4", ""), "bestmove e2e4");
    EXPECT_EQ(best_move_line("e2e4", "e7e5"), "bestmove e2e4 ponder e7e5");
    EXPECT_EQ(best_move_line("(none)", ""), "bestmove (none)");
}

TEST(Report, StandardCallbacksReadShowWdlAtEachReport) {
    OptionsMap options;
    options.add_option("UCI_ShowWDL", Option(false));
    std::vector<std::string> printed;
    Search::SearchManager::UpdateContext updates;
    install_standard_callbacks(updates, options, [&](std::string_view line) { printed.emplace_back(line); });

    updates.onUpdateFull(sample_line());
    // The option changes after the callbacks were installed. Only a callback that reads it at each
    // report can print the second line with wdl and the first without.
    std::istringstream is("name UCI_ShowWDL value true");
    options.apply_setoption(is);
    updates.onUpdateFull(sample_line());
    updates.onBestMove("a7a8q", "");
    updates.onSearchStart();
    // Four callbacks ran but three lines are expected: the start of a search prints nothing.
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0].find(" wdl "), std::string::npos);
    EXPECT_NE(printed[1].find(" score cp 35 wdl 60 900 40 nodes "), std::string::npos);
    EXPECT_EQ(printed[2], "bestmove a7a8q");
}

}  // namespace
