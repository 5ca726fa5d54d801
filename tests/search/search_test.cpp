// The search end to end at the unit level: a pool, a table and options,
// searching real positions and reporting through collecting callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include "board/movegen.h"
#include "search_fixture.h"

using namespace Brennvik;
using Search::LimitsType;

namespace {

const std::string Start(StartFEN);
const std::string Middlegame = "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP2BPPP/R2QKB1R w KQ - 0 8";

// A text counts as legal when parse_move finds a move for it in the position, so the "(none)"
// reported for a root without moves should fail this check.
bool is_legal_text(const std::string& fen, const std::string& text) {
    StateInfo si;
    Position pos;
    pos.set(fen, false, &si);
    return parse_move(pos, text) != NoMove;
}

// Plays the moves of `line` (UCI texts separated by blanks) one after the other
// from the position; empty when every one is legal where it stands, else which
// move is not.
std::string illegal_move_in(const std::string& fen, const std::string& line) {
    // A deque keeps its existing elements in place when it grows at the back. The position is
    // given the address of each state in turn, and a vector could move the earlier ones as it
    // grows.
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(fen, false, &states.back());
    std::istringstream words(line);
    std::string text;
    for (int ply = 0; words >> text; ++ply) {
        const Move m = parse_move(pos, text);
        // The ply counter starts at 0 and the message counts from 1, so a bad second word is
        // reported as "move 2". Parsing stops there because the later words have no position to be
        // read in.
        if (m == NoMove)
            return "move " + std::to_string(ply + 1) + " (" + text + ") is illegal";
        pos.make_move(m, states.emplace_back());
    }
    return "";
}

// The position after a number of random legal moves from the start, one that
// still has a legal move.
std::string random_position(std::mt19937& rng, int plies) {
    // Each attempt starts again from the initial position with the generator further on, so a
    // retry draws other moves. An attempt that runs out of moves early breaks off and is then
    // rejected below, so a returned position has exactly `plies` moves behind it.
    for (;;) {
        std::deque<StateInfo> states(1);
        Position pos;
        pos.set(std::string(StartFEN), false, &states.back());
        for (int ply = 0; ply < plies; ++ply) {
            const MoveList moves(pos);
            if (moves.empty())
                break;
            pos.make_move(moves[rng() % moves.size()], states.emplace_back());
        }
        if (!MoveList(pos).empty())
            return pos.fen();
    }
}

// Converts a mate score from plies to signed moves. The mating side also plays the last ply, so 3
// plies round up to 2 moves, while being mated in 2 plies gives -1. A score that is no mate
// becomes 9999, which matches no expected distance.
int mate_moves(const DisplayScore& s) {
    const auto* mate = std::get_if<MateScore>(&s);
    return mate ? (mate->plies > 0 ? (mate->plies + 1) / 2 : mate->plies / 2) : 9999;
}

LimitsType depth_limit(int d) {
    LimitsType limits;
    limits.depth = d;
    return limits;
}

// A root without moves is reported through onUpdateNoMoves in place of the usual lines, but a best
// move is still delivered, with the text "(none)" and an empty ponder move. One fixture serves
// both cases because start() empties the collected reports before each search.
TEST(Search, RootWithoutLegalMoves) {
    struct Case {
        const char* fen;
        std::string score;
    };
    const Case cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "mate 0"},  // mated
        {"7k/8/6QK/8/8/8/8/8 b - - 0 1", "cp 0"},      // stalemated
    };
    Testing::SearchFixture env;
    for (const Case& c : cases) {
        EXPECT_EQ(env.run(c.fen, depth_limit(5)), "(none)") << c.fen;
        ASSERT_EQ(env.noMoves.size(), 1u);
        EXPECT_EQ(env.noMoves[0].depth, 0);
        EXPECT_EQ(score_text(env.noMoves[0].score), c.score);
        EXPECT_EQ(env.ponders.at(0), "");
        EXPECT_TRUE(env.lines.empty());
    }
}

// Checks the sign and the size of the distance, and that the last line is an exact score and not a
// bound. In the last case Black has only a8b8, after which the rook mates on h8: 2 plies against
// the side to move, so -1.
TEST(Search, FindsMatesWithTheirDistance) {
    struct Case {
        const char* fen;
        const char* best;  // nullptr: any mating move
        int moves;         // signed mate distance in moves
    };
    const Case cases[] = {
        {"6k1/8/6K1/8/8/8/8/1R6 w - - 0 1", "b1b8", 1},
        {"7k/8/5K2/8/8/8/8/1R6 w - - 0 1", nullptr, 2},
        {"k7/8/2K5/8/8/8/8/7R w - - 0 1", nullptr, 2},
        {"r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", "h5f7", 1},
        {"k7/8/1K6/8/8/8/8/7R b - - 0 1", "a8b8", -1},  // mated after its only move
    };
    Testing::SearchFixture env;
    for (const Case& c : cases) {
        const std::string best = env.run(c.fen, depth_limit(10));
        if (c.best)
            EXPECT_EQ(best, c.best) << c.fen;
        EXPECT_TRUE(is_legal_text(c.fen, best)) << c.fen;
        ASSERT_FALSE(env.lines.empty());
        EXPECT_EQ(mate_moves(env.lines.back().score), c.moves) << c.fen << " " << score_text(env.lines.back().score);
        EXPECT_TRUE(env.lines.back().bound.empty());
    }
}

// No depth is set here, so the mate limit has to end the search. The bound of 30 on the last depth
// tells a search that stopped on finding the mate from one that ran on through the iterations.
TEST(Search, MateLimitStopsOnceTheMateIsFound) {
    Testing::SearchFixture env;
    LimitsType limits;
    limits.mate = 2;
    EXPECT_FALSE(env.run("7k/8/5K2/8/8/8/8/1R6 w - - 0 1", limits).empty());
    ASSERT_FALSE(env.lines.empty());
    EXPECT_EQ(mate_moves(env.lines.back().score), 2);
    EXPECT_LT(env.lines.back().depth, 30);
}

TEST(Search, FixedDepthSearchIsDeterministic) {
    for (const std::string& fen : {Start, Middlegame}) {
        std::uint64_t counts[2];
        std::string moves[2];
        for (int run = 0; run < 2; ++run) {
            // A new fixture for each run gives both an empty table and fresh histories, and its
            // default is one thread. With several threads the node counts could differ from run to
            // run.
            Testing::SearchFixture env;
            moves[run] = env.run(fen, depth_limit(9));
            counts[run] = env.pool.total_nodes();
            ASSERT_FALSE(env.lines.empty());
            EXPECT_EQ(env.lines.back().depth, 9);
            // The final report has to carry the complete node count; nodes searched after it was
            // sent would show up as a difference here.
            EXPECT_EQ(env.lines.back().nodes, counts[run]);
        }
        EXPECT_EQ(counts[0], counts[1]) << fen;
        EXPECT_EQ(moves[0], moves[1]) << fen;
        EXPECT_TRUE(is_legal_text(fen, moves[0]));
    }
}

// Three searches of one position: cold, warm, and cold again after clearing. Both the table and
// the pool have to be cleared, as each holds results that steer the next search. The warm run must
// differ, or the equality would not show that clearing had any effect.
TEST(Search, ClearingTheStateRepeatsTheSameSearch) {
    Testing::SearchFixture env;
    env.run(Middlegame, depth_limit(8));
    const std::uint64_t first = env.pool.total_nodes();
    env.run(Middlegame, depth_limit(8));
    const std::uint64_t warm = env.pool.total_nodes();
    env.tt.clear(env.pool);
    env.pool.clear();
    env.run(Middlegame, depth_limit(8));
    EXPECT_EQ(env.pool.total_nodes(), first);
    EXPECT_NE(warm, first) << "the table and histories of the first search should change the second";
}

TEST(Search, ReportsOneLinePerIterationWithConsistentFields) {
    Testing::SearchFixture env;
    int currentMoveReports = 0;
    env.updates.onIter = [&](const Search::InfoCurrentMove&) { ++currentMoveReports; };
    env.run(Middlegame, depth_limit(7));
    // One line per iteration, and the last one again when the final line
    // changed after it was reported (a ponder move added, a line restored).
    ASSERT_GE(env.lines.size(), 7u);
    ASSERT_LE(env.lines.size(), 8u);
    for (std::size_t i = 0; i < env.lines.size(); ++i) {
        const Search::InfoFull& l = env.lines[i];
        // Indexes 0 to 6 stand for depths 1 to 7; a repeated final line at index 7 is again depth
        // 7, hence the minimum.
        EXPECT_EQ(l.depth, std::min(int(i) + 1, 7));
        EXPECT_EQ(l.multi_pv, 1u);
        EXPECT_GE(l.sel_depth, 1);
        EXPECT_GE(l.time_ms, 1u);
        // Integer division, multiplied first to keep precision: 1500 nodes in 7 ms give 1500000 /
        // 7 = 214285.
        EXPECT_EQ(l.nps, l.nodes * 1000 / l.time_ms);
        EXPECT_TRUE(l.wdl.empty());
        EXPECT_FALSE(l.pv.empty());
        if (i)
            EXPECT_GE(l.nodes, env.lines[i - 1].nodes);
    }
    // Compares as many characters as the best move has, which also covers a promotion with its
    // fifth letter.
    EXPECT_EQ(env.lines.back().pv.substr(0, env.bestMoves[0].size()), env.bestMoves[0]);
    EXPECT_EQ(currentMoveReports, 0) << "no current-move reports below ten million nodes";
}

// MultiPV is a request, capped by the number of root moves: three lines are asked for, but the
// first position can fill only two. The second search has moves enough, so there the three lines
// must be numbered 1 to 3, ordered by score and start with different moves.
TEST(Search, MultiPvReportsAtMostTheLegalMoves) {
    Testing::SearchFixture env;
    env.config.multiPV = 3;
    // The white king has two moves: a2 and b1.
    const std::string fen = "8/8/8/8/8/2k5/8/K7 w - - 0 1";
    StateInfo si;
    Position pos;
    pos.set(fen, false, &si);
    // Confirms the premise of the test; b2 is next to the black king and so not a third move.
    ASSERT_EQ(MoveList(pos).size(), 2u);
    env.run(fen, depth_limit(4));
    for (const auto& l : env.lines)
        EXPECT_LE(l.multi_pv, 2u);
    EXPECT_EQ(env.lines.back().multi_pv, 2u);

    env.run(Middlegame, depth_limit(6));
    // These pointers refer to elements of env.lines and hold only until the next start(), which
    // clears that vector.
    std::vector<const Search::InfoFull*> last;
    for (const auto& l : env.lines)
        if (l.depth == 6)
            last.push_back(&l);
    ASSERT_EQ(last.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(last[i]->multi_pv, i + 1);
    // std::get throws if the score is of another kind, so this relies on the middlegame giving
    // plain centipawn scores at this depth.
    const auto cp = [](const Search::InfoFull* l) { return std::get<CentipawnScore>(l->score).value; };
    EXPECT_GE(cp(last[0]), cp(last[1]));
    EXPECT_GE(cp(last[1]), cp(last[2]));
    EXPECT_NE(last[0]->pv.substr(0, 4), last[1]->pv.substr(0, 4));
}

// The depth 1 search serves only to fill rootMoves; the test then overwrites the first three and
// calls report_lines itself. A value of -InfiniteValue marks a line without a result in the
// current iteration, for which the previous value and line are shown with a depth one lower.
TEST(Search, LinesNotUpdatedInTheLastIterationShowTheirPreviousResult) {
    Testing::SearchFixture env;
    env.config.multiPV = 3;
    env.run(Start, depth_limit(1));
    // run() has waited for the pool to become idle, so no search is using these root moves while
    // the test changes them.
    Search::Searcher& w = env.pool.worker(0);
    ASSERT_GE(w.rootMoves.size(), 3u);
    const std::vector<Move> e2e4 = {Move(SqE2, SqE4)}, d2d4 = {Move(SqD2, SqD4), Move(SqD7, SqD5)};
    Search::RootMove& first = w.rootMoves[0];
    first.pv = e2e4;
    first.value = first.shownValue = 40;
    first.isLowerBound = true;
    Search::RootMove& second = w.rootMoves[1];
    second.value = -InfiniteValue;
    second.prevValue = 25;
    second.previousLine = d2d4;
    // Set on purpose: the flag must not reach the report, since the score shown is the one from
    // the previous iteration.
    second.isUpperBound = true;
    Search::RootMove& third = w.rootMoves[2];
    // Neither a current nor a previous value exists here, so the report falls back to "cp 0"
    // instead of showing the infinite marker as a score.
    third.value = -InfiniteValue;
    third.prevValue = -InfiniteValue;
    third.previousLine = {Move(SqG1, SqF3)};

    env.lines.clear();
    w.report_lines(6);
    ASSERT_EQ(env.lines.size(), 3u);
    EXPECT_EQ(env.lines[0].depth, 6);
    EXPECT_EQ(env.lines[0].bound, "lowerbound");
    EXPECT_EQ(env.lines[0].pv, "e2e4");
    EXPECT_EQ(env.lines[1].depth, 5);
    EXPECT_EQ(env.lines[1].bound, "") << "never a bound on a line that was not updated";
    EXPECT_EQ(env.lines[1].pv, "d2d4 d7d5");
    EXPECT_EQ(std::get<CentipawnScore>(env.lines[1].score).value, to_centipawns(25, 78));
    EXPECT_EQ(score_text(env.lines[2].score), "cp 0");

    env.lines.clear();
    w.report_lines(1);
    ASSERT_EQ(env.lines.size(), 1u) << "at depth 1 lines not updated after the first are left out";
    EXPECT_EQ(env.lines[0].depth, 1);
}

TEST(Search, ShowWdlAddsTheEstimate) {
    Testing::SearchFixture env;
    env.config.showWdl = true;
    env.run(Start, depth_limit(3));
    ASSERT_FALSE(env.lines.empty());
    int w, d, l;
    // The three numbers are uninitialised until parsed, so the test must stop here if fewer than
    // three are read. They are shares per thousand and have to add up exactly, with no rounding
    // loss.
    ASSERT_EQ(std::sscanf(env.lines.back().wdl.c_str(), "%d %d %d", &w, &d, &l), 3) << env.lines.back().wdl;
    EXPECT_EQ(w + d + l, 1000);
}

// With a reduced skill level the search looks at several root moves to choose from, yet the user
// still sees a single line. Index 3 is the fourth root move; a value other than -InfiniteValue
// shows that it was really searched.
TEST(Search, StrengthLimitStillPlaysLegalMovesAndReportsOneLine) {
    Testing::SearchFixture env;
    env.config.skillLevel = 3;
    for (int i = 0; i < 3; ++i) {
        const std::string best = env.run(Middlegame, depth_limit(6));
        EXPECT_TRUE(is_legal_text(Middlegame, best)) << best;
        for (const auto& l : env.lines)
            EXPECT_EQ(l.multi_pv, 1u);
        // Four lines are searched internally.
        EXPECT_NE(env.pool.worker(0).rootMoves[3].value, -InfiniteValue);
    }
}

// `prev` is the line ranked just above and `cur` the one the stop interrupted. The length of the
// principal variation tells the outcomes apart: `cur` starts with its one root move, and only
// taking back the two-move previousLine makes it 2.
TEST(Search, RepairOfALineCutShortByStop) {
    const Move a(SqE2, SqE4), b(SqE7, SqE5), c(SqG1, SqF3);
    struct Case {
        const char* name;
        Value prevValue, prevPrev;                // the line before
        Value value, curPrev;                     // the stopped line
        bool inLines, upperBefore;
        Value expectValue;
        std::size_t expectPvLength;
        bool expectLower, expectUpper;
    };
    // In the first case the line above stands at -31900, so 100 below it cannot be right; the
    // earlier -31950 fits the order and is restored with its line. In the second the same numbers
    // come with inLines false, so the value is cut to -31900 and marked as an upper bound. In the
    // third the previous value is -InfiniteValue, leaving nothing to restore, so the loss stays
    // and is flagged as a lower bound.
    const Case cases[] = {
        {"after a lost line, a line that looks better takes its old result back", -31900, -31950, 100, -31950, true,
         false, -31950, 2, false, false},
        {"not searched in the lines before: capped at the lost line above", -31900, -31950, 100, -31950, false, false,
         -31900, 1, false, true},
        {"a new loss that cannot be restored becomes a lower bound", 50, 40, -31800, -InfiniteValue, true, false,
         -31800, 1, true, false},
        {"a bound is left alone", 50, 40, -31800, -InfiniteValue, true, true, -31800, 1, false, true},
        {"a worse loss below a lost line is capped at it", -31900, -31900, -31950, -InfiniteValue, true, false, -31900,
         1, false, true},
        {"ordinary scores stay", 30, 20, 20, 10, true, false, 20, 1, false, false},
    };
    for (const Case& k : cases) {
        Search::RootMove prev(a), cur(c);
        prev.value = k.prevValue;
        prev.prevValue = k.prevPrev;
        cur.value = cur.shownValue = k.value;
        cur.prevValue = k.curPrev;
        cur.inLines = k.inLines;
        cur.isUpperBound = k.upperBefore;
        cur.previousLine = {c, b};
        Search::repair_stopped_line(cur, prev);
        EXPECT_EQ(cur.value, k.expectValue) << k.name;
        EXPECT_EQ(cur.pv.size(), k.expectPvLength) << k.name;
        EXPECT_EQ(cur.isLowerBound, k.expectLower) << k.name;
        EXPECT_EQ(cur.isUpperBound, k.expectUpper) << k.name;
        // When the repair changes the value, the shown value has to follow, or the report would
        // still print the discarded score.
        if (k.expectValue != k.value)
            EXPECT_EQ(cur.shownValue, cur.value) << k.name;
    }
}

// The first argument selects the source: when false the given level 7 is returned and the Elo
// ignored, when true the Elo decides and the level 20 plays no part. Results below zero are raised
// to 0.
TEST(Search, SkillLevelFromElo) {
    EXPECT_EQ(Search::skill_level(false, 2000, 7), 7.0);
    EXPECT_EQ(Search::skill_level(true, 1320, 20), 0.0);  // the polynomial gives -0.31
    EXPECT_NEAR(Search::skill_level(true, 3190, 20), 18.38, 0.01);
    EXPECT_LT(Search::skill_level(true, 2000, 20), Search::skill_level(true, 2500, 20));
}

TEST(Search, SkillPickPrefersBetterMovesAtHighLevels) {
    // This test has no SearchFixture, whose constructor would otherwise set up the tables.
    BoardTest::init_tables();
    Search::RootMoves rms;
    const Move moves[] = {Move(SqE2, SqE4), Move(SqD2, SqD4), Move(SqG1, SqF3), Move(SqA2, SqA3)};
    const Value values[] = {300, 100, 50, -400};
    for (int i = 0; i < 4; ++i) {
        rms.emplace_back(moves[i]);
        rms.back().value = values[i];
    }
    int worst = 0;
    // A single pick could miss the worst move by chance, so the choice is repeated and the number
    // of times it falls on the last move is counted. The moves are listed best first, and the gap
    // is 300 - (-400) = 700.
    for (int i = 0; i < 200; ++i) {
        const Move m = Search::pick_skill_move(rms, 4, 19);
        EXPECT_NE(m, NoMove);
        worst += m == moves[3];
    }
    EXPECT_EQ(worst, 0) << "a move 700 below the best is never chosen at level 19";
}

TEST(Search, StopEndsAnInfiniteSearchWithALegalMove) {
    Testing::SearchFixture env(2);
    LimitsType limits;
    limits.infinite = 1;
    env.start(Middlegame, limits);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // The callbacks write these vectors from a search thread, so reading during a search needs
        // the lock. The block ends it before wait(): if it were still held, onBestMove would block
        // on the mutex and the pool would not become idle.
        std::lock_guard lock(env.mutex);
        EXPECT_TRUE(env.bestMoves.empty());
    }
    // An infinite search has no limit of its own, so this flag is what ends it. Without it wait()
    // would be left waiting on a search meant to go on.
    env.pool.stop = true;
    env.wait();
    ASSERT_EQ(env.bestMoves.size(), 1u);
    EXPECT_TRUE(is_legal_text(Middlegame, env.bestMoves[0]));
}

// Reaching depth 4 does not release the best move while pondering is set. The 50 ms give the
// shallow search time to get there, so the empty list tests the holding back and not just a slow
// start.
TEST(Search, PonderhitLetsTheSearchFinish) {
    Testing::SearchFixture env;
    LimitsType limits;
    limits.ponder_mode = true;
    limits.depth = 4;
    env.start(Middlegame, limits);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(env.mutex);
        EXPECT_TRUE(env.bestMoves.empty()) << "no best move while pondering";
    }
    env.pool.manager()->pondering = false;  // "ponderhit"
    env.wait();
    ASSERT_EQ(env.bestMoves.size(), 1u);
}

TEST(Search, NodeAndTimeLimitsEndTheSearch) {
    Testing::SearchFixture env;
    LimitsType nodes;
    nodes.nodes = 20000;
    EXPECT_TRUE(is_legal_text(Middlegame, env.run(Middlegame, nodes)));
    // The search may run somewhat past its node limit; up to 24999 nodes are accepted for a limit
    // of 20000.
    EXPECT_LT(env.pool.total_nodes(), 20000u + 5000u);

    LimitsType movetime;
    movetime.move_time = 200;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_legal_text(Middlegame, env.run(Middlegame, movetime)));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Ending up to 10 ms early is tolerated, but a much earlier end would mean the move time was
    // not used.
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 200 + 300);  // generous: the machine is shared

    LimitsType clock;
    clock.time[White] = clock.time[Black] = 1000;
    clock.increment[White] = clock.increment[Black] = 10;
    const auto begin2 = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_legal_text(Middlegame, env.run(Middlegame, clock)));
    const auto ms2 =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin2).count();
    // One move must not use up the whole clock of 1000 ms, even with the time for setting up the
    // search included.
    EXPECT_LT(ms2, 1000);
}

// The table and histories carry over from one search to the next, and three threads are started
// and stopped 40 times. As there are four positions, the parity of `i` also fixes the limit: the
// first and third get depths, in the order 1, 3, 5, 2, 4, and the second and fourth get 3000
// nodes.
TEST(Search, ManyShortSearchesWithSeveralThreads) {
    Testing::SearchFixture env(3);
    const std::vector<std::string> fens = {Start, Middlegame, "8/8/8/4k3/8/8/4PK2/8 w - - 0 1",
                                           "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"};
    for (int i = 0; i < 40; ++i) {
        const std::string& fen = fens[i % fens.size()];
        LimitsType limits;
        if (i % 2)
            limits.nodes = 3000;
        else
            limits.depth = 1 + i % 5;
        const std::string best = env.run(fen, limits);
        EXPECT_TRUE(is_legal_text(fen, best)) << fen << " " << best;
        // start() clears the list, so exactly one entry means that this search answered once and
        // no answer of an earlier one arrived late.
        ASSERT_EQ(env.bestMoves.size(), 1u);
    }
}

TEST(Search, EveryReportedLineIsLegalInSequence) {
    // Positions where lines with a move that could not be played were reported:
    // a move that is best only by the tie-break among equal scores took over the
    // line another move had left behind.
    std::vector<std::string> fens = {
        "rnbqkb1r/ppp2ppp/7n/4p3/4PP2/1P1p3P/P1P3P1/RNBQK1NR b KQkq - 0 6",
        "r1bqk2r/p1pp1pp1/n4n2/1pb1p2p/2PP1PP1/P7/RP2P2P/1NBQKBNR b Kkq - 0 9",
        "3qkbr1/n3pppp/r1pp1n2/pp1P1b1P/2P1P3/NP6/P2Q2B1/R1B1K1NR w KQ - 1 16",
        "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
        Middlegame,
    };
    // The fixed seed gives the same positions on each run, so a failure can be repeated. Five
    // positions are given and 19 are added, each 6 to 35 plies from the start.
    std::mt19937 rng(2024);
    while (fens.size() < 24)
        fens.push_back(random_position(rng, 6 + int(rng() % 30)));

    struct Setup {
        std::size_t threads;
        int multiPv;
    };
    for (const Setup setup : {Setup{1, 1}, Setup{1, 3}, Setup{2, 1}, Setup{2, 3}}) {
        Testing::SearchFixture env(setup.threads, 16);
        env.config.multiPV = std::size_t(setup.multiPv);
        for (const std::string& fen : fens) {
            // Every search as in a fresh engine.
            env.tt.clear(env.pool);
            env.pool.clear();
            env.run(fen, depth_limit(10));
            const std::string where =
                fen + ", threads " + std::to_string(setup.threads) + ", MultiPV " + std::to_string(setup.multiPv);
            ASSERT_FALSE(env.lines.empty()) << where;
            // Checks the lines of each iteration, not just the last, since a broken line may be
            // replaced by a good one at the next depth.
            for (const Search::InfoFull& l : env.lines)
                EXPECT_EQ(illegal_move_in(fen, l.pv), "")
                    << where << ", depth " << l.depth << ", line " << l.multi_pv << ": " << l.pv;
            ASSERT_EQ(env.bestMoves.size(), 1u) << where;
            // The ponder move is the expected reply, legal only after the best move, so the two
            // are played as one line. An empty ponder move is left out. The best move itself must
            // exist, as random_position returns only positions with a legal move.
            const std::string played = env.bestMoves[0] + (env.ponders[0].empty() ? "" : " " + env.ponders[0]);
            EXPECT_EQ(illegal_move_in(fen, played), "") << where << ": bestmove and ponder " << played;
        }
    }
}

}  // namespace
