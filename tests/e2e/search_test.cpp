// "go" end to end: limits, stop, ponder, reports and fast games.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace std::chrono;
using E2E::starts_with;
using E2E::word_after;

namespace {

// The last "info ... nodes N" before the best move, and the best move.
struct SearchResult {
    std::string bestmove;
    std::string lastInfo;
    int bestmoveLines = 0;
};

SearchResult finish_search(E2E::Engine& engine, milliseconds timeout = seconds(30)) {
    SearchResult r;
    const std::size_t first = engine.lines.size();
    const std::string best = engine.wait_for_prefix("bestmove", timeout);
    r.bestmove = word_after(best, "bestmove");
    for (std::size_t i = first; i < engine.lines.size(); ++i) {
        if (starts_with(engine.lines[i], "info depth"))
            r.lastInfo = engine.lines[i];
        r.bestmoveLines += starts_with(engine.lines[i], "bestmove");
    }
    return r;
}

// Whether a move text is legal after the position command: an illegal move
// in "position" ends the engine.
bool legal_after(const std::string& position, const std::string& move) {
    const std::string joined = position + (position.find(" moves ") == std::string::npos ? " moves " : " ") + move;
    const auto r = E2E::run_engine(joined + "\nisready\n");
    return r.status == 0 && r.out_has_line("readyok");
}

TEST(SearchE2E, FixedDepthNodeCountsRepeat) {
    std::string infos[2];
    for (auto& info : infos) {
        E2E::Engine engine;
        engine.send("position startpos moves e2e4 c7c5");
        engine.send("go depth 11");
        const SearchResult r = finish_search(engine);
        EXPECT_EQ(r.bestmoveLines, 1);
        info = r.lastInfo;
        EXPECT_TRUE(starts_with(info, "info depth 11 ")) << info;
        engine.send("quit");
        engine.finish();
    }
    EXPECT_FALSE(word_after(infos[0], "nodes").empty());
    EXPECT_EQ(word_after(infos[0], "nodes"), word_after(infos[1], "nodes"));
    EXPECT_EQ(word_after(infos[0], "pv"), word_after(infos[1], "pv"));
}

TEST(SearchE2E, RootWithoutMoves) {
    const auto mated = E2E::run_engine("position fen 7k/6Q1/6K1/8/8/8/8/8 b - - 0 1\ngo depth 3\nisready\n");
    EXPECT_TRUE(mated.out_has_line("info depth 0 score mate 0")) << mated.out;
    EXPECT_TRUE(mated.out_has_line("bestmove (none)"));
    const auto stalemate = E2E::run_engine("position fen 7k/8/6QK/8/8/8/8/8 b - - 0 1\ngo depth 3\nisready\n");
    EXPECT_TRUE(stalemate.out_has_line("info depth 0 score cp 0"));
    EXPECT_TRUE(stalemate.out_has_line("bestmove (none)"));
}

TEST(SearchE2E, MateIsReportedWithItsDistance) {
    E2E::Engine engine;
    engine.send("position fen 7k/8/5K2/8/8/8/8/1R6 w - - 0 1");
    engine.send("go mate 2");
    const SearchResult r = finish_search(engine);
    EXPECT_EQ(word_after(r.lastInfo, "mate"), "2") << r.lastInfo;
    engine.send("quit");
    engine.finish();
}

TEST(SearchE2E, MovetimeIsKept) {
    E2E::Engine engine;
    engine.send("isready");
    engine.wait_for_prefix("readyok");
    const auto begin = steady_clock::now();
    engine.send("position startpos moves d2d4 g8f6 c2c4");
    engine.send("go movetime 400");
    const SearchResult r = finish_search(engine);
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - begin).count();
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 400 + 300);  // generous: the machine is shared
    EXPECT_TRUE(legal_after("position startpos moves d2d4 g8f6 c2c4", r.bestmove)) << r.bestmove;
    engine.send("quit");
    engine.finish();
}

TEST(SearchE2E, InfiniteSearchAnswersIsreadyAndStops) {
    E2E::Engine engine;
    engine.send("setoption name Threads value 2");
    engine.send("position startpos");
    engine.send("go infinite");
    engine.wait_for_prefix("info depth 5");
    const auto begin = steady_clock::now();
    engine.send("isready");
    EXPECT_EQ(engine.wait_for_prefix("readyok"), "readyok");
    // Answered during the search, not after it: the search never ends by itself,
    // so only a hang takes this long, however loaded the machine.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 4000);
    for (const auto& l : engine.lines)
        EXPECT_FALSE(starts_with(l, "bestmove")) << "an infinite search waits for stop";
    engine.send("stop");
    const SearchResult r = finish_search(engine, seconds(5));
    EXPECT_EQ(r.bestmoveLines, 1);
    EXPECT_TRUE(legal_after("position startpos", r.bestmove)) << r.bestmove;
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}

// A command that must wait for the search stops one that would never end by itself,
// with its best move, as "stop" would: a GUI that forgets "stop" cannot freeze the
// engine. A search with a reachable limit is waited for.
TEST(SearchE2E, WaitingCommandsStopOnlySearchesThatCannotEnd) {
    const struct {
        const char* search;
        const char* command;
        int bestmoves;        // in all; the first one before "readyok"
        const char* reached;  // an info line the search must have reached, if any
    } cases[] = {
        {"go infinite", "setoption name Hash value 2", 1, nullptr},
        {"go ponder wtime 1000 btime 1000", "ucinewgame", 1, nullptr},
        {"go wtime 0 btime 5000", "setoption name Clear Hash", 1, nullptr},
        {"go mate 1", "go depth 1", 2, nullptr},
        {"go depth 500 searchmoves e2e4 d2d4", "setoption name MultiPV value 2", 1, nullptr},
        {"go", "bench 16 1 1 current depth", 2, nullptr},  // bench prints its own
        {"go depth 9", "setoption name Hash value 2", 1, "info depth 9 "},
    };
    for (const auto& c : cases) {
        const std::string input = std::string("position startpos moves e2e4\n") + c.search + "\n" + c.command + "\nisready\n";
        const auto r = E2E::run_engine(input, {}, seconds(30));
        const auto lines = r.out_lines();
        int bestmoves = 0;
        bool ready = false, reached = c.reached == nullptr;
        for (const auto& l : lines) {
            if (l == "readyok") {
                EXPECT_GE(bestmoves, 1) << c.search << " / " << c.command << "\n" << r.out;
                ready = true;
            }
            bestmoves += starts_with(l, "bestmove");
            if (c.reached && starts_with(l, c.reached) && !bestmoves) reached = true;
        }
        EXPECT_EQ(r.status, 0) << c.search << " / " << c.command;
        EXPECT_TRUE(ready) << c.search << " / " << c.command << "\n" << r.out;
        EXPECT_EQ(bestmoves, c.bestmoves) << c.search << " / " << c.command << "\n" << r.out;
        EXPECT_TRUE(reached) << c.search << " / " << c.command << "\n" << r.out;
    }
}

TEST(SearchE2E, PonderhitTurnsPonderingIntoANormalSearch) {
    E2E::Engine engine;
    engine.send("setoption name Ponder value true");
    engine.send("position startpos moves e2e4 e7e5");
    engine.send("go ponder wtime 2000 btime 2000");
    engine.wait_for_prefix("info depth 3");
    engine.send("ponderhit");
    const SearchResult r = finish_search(engine, seconds(5));
    EXPECT_EQ(r.bestmoveLines, 1);
    EXPECT_TRUE(legal_after("position startpos moves e2e4 e7e5", r.bestmove));
    engine.send("quit");
    engine.finish();
}

TEST(SearchE2E, SearchmovesRestrictTheRoot) {
    E2E::Engine engine;
    engine.send("position startpos");
    engine.send("go depth 6 searchmoves a2a3 h2h3");
    const SearchResult r = finish_search(engine);
    EXPECT_TRUE(r.bestmove == "a2a3" || r.bestmove == "h2h3") << r.bestmove;
    engine.send("quit");
    engine.finish();
}

TEST(SearchE2E, MultiPvAndWdlFields) {
    E2E::Engine engine;
    engine.send("setoption name MultiPV value 3");
    engine.send("setoption name UCI_ShowWDL value true");
    engine.send("position startpos");
    engine.send("go depth 5");
    finish_search(engine);
    // The lines of an iteration come as a group of three, possibly repeated
    // at the end of the search.
    int lines = 0;
    for (const auto& l : engine.lines)
        if (starts_with(l, "info depth 5 ")) {
            EXPECT_EQ(word_after(l, "multipv"), std::to_string(lines % 3 + 1));
            EXPECT_NE(l.find(" wdl "), std::string::npos) << l;
            ++lines;
        }
    EXPECT_TRUE(lines == 3 || lines == 6) << lines;
    engine.send("quit");
    engine.finish();
}

// With one clearly best move the root must still report every requested line, in
// order and at the iteration's depth: the steps that look at every legal move (the
// singular search, the cut-off searches) once saw the moves excluded from the later
// lines or by "searchmoves", failed high on the best one and left lines unsearched.
TEST(SearchE2E, EveryRequestedLineAtEveryDepth) {
    const struct {
        const char* position;
        const char* go;
        std::vector<std::string> allowed;  // empty: any move
    } cases[] = {
        {"position fen rnb1kbnr/pppp1ppp/8/4p3/4P2q/5N2/PPPP1PPP/RNBQKB1R w KQkq - 0 1", "go depth 12", {}},
        {"position fen 4k3/8/8/3q4/8/8/8/3QK3 w - - 0 1", "go depth 14", {}},
        {"position fen rnb1kbnr/pppp1ppp/8/4p3/4P2q/5N2/PPPP1PPP/RNBQKB1R w KQkq - 0 1",
         "go depth 12 searchmoves d2d3 b1c3 f1c4 f3e5", {"d2d3", "b1c3", "f1c4", "f3e5"}},
        {"position fen 4k3/8/8/3q4/8/8/8/3QK3 w - - 0 1", "go depth 14 searchmoves e1e2 e1f1 d1a4",
         {"e1e2", "e1f1", "d1a4"}},
    };
    for (const auto& c : cases) {
        E2E::Engine engine;
        engine.send("setoption name MultiPV value 3");
        engine.send(c.position);
        engine.send(c.go);
        EXPECT_EQ(finish_search(engine, seconds(120)).bestmoveLines, 1);
        std::string out;
        for (const auto& l : engine.lines) out += l + "\n";
        const std::string context = std::string(c.position) + " / " + c.go + "\n" + out;
        int expectedLine = 1, groupDepth = 0, lastDepth = 0;
        std::vector<std::string> groupMoves;
        for (const auto& l : engine.lines) {
            if (!starts_with(l, "info depth ") || word_after(l, "multipv").empty()) continue;
            const int depth = std::stoi(word_after(l, "depth"));
            const int line = std::stoi(word_after(l, "multipv"));
            ASSERT_EQ(line, expectedLine) << l << "\n" << context;
            if (line == 1) {
                groupDepth = depth;
                groupMoves.clear();
                ASSERT_TRUE(depth == lastDepth || depth == lastDepth + 1) << l << "\n" << context;
                lastDepth = depth;
            }
            EXPECT_EQ(depth, groupDepth) << "line " << line << " lags behind\n" << l << "\n" << context;
            const std::string move = word_after(l, "pv");
            EXPECT_EQ(std::count(groupMoves.begin(), groupMoves.end(), move), 0) << l << "\n" << context;
            if (!c.allowed.empty())
                EXPECT_EQ(std::count(c.allowed.begin(), c.allowed.end(), move), 1) << l << "\n" << context;
            groupMoves.push_back(move);
            expectedLine = line % 3 + 1;
        }
        EXPECT_EQ(expectedLine, 1) << context;
        EXPECT_EQ(lastDepth, std::stoi(word_after(c.go, "depth"))) << context;
        engine.send("quit");
        engine.finish();
    }
}

TEST(SearchE2E, LimitedStrengthReportsOneLineAndPlaysLegally) {
    E2E::Engine engine;
    engine.send("setoption name UCI_LimitStrength value true");
    engine.send("setoption name UCI_Elo value 1500");
    const std::string position = "position startpos moves e2e4 e7e5 g1f3";
    engine.send(position);
    engine.send("go depth 5");
    const SearchResult r = finish_search(engine);
    EXPECT_TRUE(legal_after(position, r.bestmove)) << r.bestmove;
    for (const auto& l : engine.lines)
        if (starts_with(l, "info depth"))
            EXPECT_EQ(word_after(l, "multipv"), "1") << l;
    engine.send("quit");
    engine.finish();
}

TEST(SearchE2E, FastGamesNeverOverstayTheClock) {
    // Both sides played by one engine at 1 s + 0.01 s a move, with the
    // engine's own thinking time charged to the clock.
    for (int threads : {1, 2}) {
        E2E::Engine engine;
        engine.send("setoption name Threads value " + std::to_string(threads));
        engine.send("ucinewgame");
        // The clock starts once the engine is up: start-up is not thinking time, and
        // under the sanitizers or on a busy machine it alone can exceed a second.
        engine.send("isready");
        ASSERT_EQ(engine.wait_for_prefix("readyok"), "readyok");
        std::string moves;
        std::int64_t clock[2] = {1000, 1000};
        for (int ply = 0; ply < 30; ++ply) {
            engine.send("position startpos" + (moves.empty() ? std::string() : " moves" + moves));
            const auto begin = steady_clock::now();
            engine.send("go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1])
                        + " winc 10 binc 10");
            const SearchResult r = finish_search(engine, seconds(5));
            const auto used = duration_cast<milliseconds>(steady_clock::now() - begin).count();
            ASSERT_FALSE(r.bestmove.empty()) << "ply " << ply;
            if (r.bestmove == "(none)")
                break;
            clock[ply % 2] += 10 - used;
            ASSERT_GT(clock[ply % 2], 0) << "threads " << threads << " ply " << ply << " used " << used;
            moves += " " + r.bestmove;
        }
        engine.send("isready");
        EXPECT_EQ(engine.wait_for_prefix("readyok"), "readyok") << "every move was legal";
        engine.send("quit");
        EXPECT_EQ(engine.finish(), 0);
    }
}

TEST(SearchE2E, ManyShortSearchesInARow) {
    E2E::Engine engine;
    engine.send("setoption name Threads value 3");
    for (int i = 0; i < 30; ++i) {
        engine.send("position startpos moves e2e4 e7e5 g1f3 b8c6");
        engine.send(i % 3 == 0 ? "go nodes 2000" : i % 3 == 1 ? "go depth 3" : "go movetime 5");
        const SearchResult r = finish_search(engine, seconds(5));
        ASSERT_EQ(r.bestmoveLines, 1) << i;
    }
    engine.send("isready");
    EXPECT_EQ(engine.wait_for_prefix("readyok"), "readyok");
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}

}  // namespace
