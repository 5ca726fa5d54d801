// Tablebases end to end: "SyzygyPath" and its found line, the tablebase lines
// of "d", and won endgames played out to mate with the tables.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "e2e/harness.h"

using namespace std::chrono;
using E2E::starts_with;
using E2E::word_after;

namespace {

const std::string Tables = E2E::test_data("syzygy");

TEST(Tablebases, SyzygyPathReportsWhatItFound) {
    const auto r = E2E::run_engine("setoption name SyzygyPath value " + Tables + "\nucinewgame\n"
                                   "setoption name SyzygyPath value <empty>\nucinewgame\nquit\n");
    EXPECT_EQ(r.status, 0);
    const std::string found = "info string Found 8 WDL and 8 DTZ tablebase files (up to 4-man).";
    int count = 0;
    for (const auto& line : r.out_lines())
        count += line == found;
    EXPECT_EQ(count, 2);  // once for the option, once more for the new game
    EXPECT_EQ(r.out.find("Found 0"), std::string::npos);
}

TEST(Tablebases, BoardDisplayShowsTheProbes) {
    const auto r = E2E::run_engine("setoption name SyzygyPath value " + Tables + "\n"
                                   "position fen 8/8/8/8/8/2k5/8/R3K3 w - - 0 1\nd\n"
                                   "position fen 8/8/8/8/4k3/8/2P5/R3K3 b - - 0 1\nd\n"
                                   "position fen 4k3/8/8/8/8/8/8/R3K3 w Q - 0 1\nd\n"
                                   "position startpos\nd\nquit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out_has_line("Tablebases WDL:    2 (1)"));
    EXPECT_TRUE(r.out_has_line("Tablebases DTZ:   21 (1)"));
    EXPECT_TRUE(r.out_has_line("Tablebases WDL:   -2 (1)"));
    EXPECT_TRUE(r.out_has_line("Tablebases DTZ:   -2 (2)"));  // the reply c4 zeroes
    int lines = 0;
    for (const auto& line : r.out_lines())
        lines += starts_with(line, "Tablebases ");
    EXPECT_EQ(lines, 4);  // none with castling rights or for the start position
}

TEST(Tablebases, NoTablesNoLines) {
    const auto r = E2E::run_engine("position fen 8/8/8/8/8/2k5/8/R3K3 w - - 0 1\nd\nquit\n");
    EXPECT_EQ(r.out.find("Tablebases"), std::string::npos);
}

// Plays both sides from a won position; returns the moves and whether the
// game ended in mate with the winner to have moved last.
struct Game {
    std::vector<std::string> moves;
    bool mated = false;
    bool tbHitsSeen = false;
    bool winScores = true;  // every report of the winning side shows a win
};

Game play_out(const std::string& fen, int maxPlies) {
    E2E::Engine engine;
    engine.send("setoption name SyzygyPath value " + Tables);
    engine.send("isready");
    engine.wait_for_prefix("readyok");
    Game g;
    for (int ply = 0; ply <= maxPlies; ++ply) {
        std::string position = "position fen " + fen;
        if (!g.moves.empty()) {
            position += " moves";
            for (const auto& m : g.moves)
                position += " " + m;
        }
        engine.send(position);
        engine.send("go depth 6");
        const std::size_t first = engine.lines.size();
        const std::string best = word_after(engine.wait_for_prefix("bestmove", seconds(60)), "bestmove");
        for (std::size_t i = first; i < engine.lines.size(); ++i) {
            const std::string& line = engine.lines[i];
            if (!starts_with(line, "info depth"))
                continue;
            const std::string hits = word_after(line, "tbhits");
            if (!hits.empty() && std::stoll(hits) > 0)
                g.tbHitsSeen = true;
            const int cp = word_after(line, "cp").empty() ? 0 : std::stoi(word_after(line, "cp"));
            if (ply % 2 == 0 && !g.mated && word_after(line, "mate").empty() && cp < 19000)
                g.winScores = false;
            if (line.find("mate 0") != std::string::npos)
                g.mated = true;
        }
        if (best == "(none)" || best.empty())
            break;
        g.moves.push_back(best);
    }
    engine.send("quit");
    engine.finish();
    return g;
}

TEST(Tablebases, AWonRookEndingIsPlayedOutToMate) {
    const Game g = play_out("8/8/8/8/8/2k5/8/R3K3 w - - 0 1", 60);
    EXPECT_TRUE(g.mated);
    EXPECT_EQ(g.moves.size() % 2, 1u);  // white gave the mate
    EXPECT_LE(g.moves.size(), 21u);     // the tables' distance: no move wasted
    EXPECT_TRUE(g.tbHitsSeen);
    EXPECT_TRUE(g.winScores);
}

TEST(Tablebases, AWonPawnEndingIsConverted) {
    // KPvK: the pawn promotes and the queen (tables for KQvK) mates.
    const Game g = play_out("4k3/8/4K3/4P3/8/8/8/8 w - - 0 1", 80);
    EXPECT_TRUE(g.mated);
    EXPECT_TRUE(g.winScores);
}

}  // namespace
