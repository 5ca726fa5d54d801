/*
 * Tests the match tools at three levels: Elo and SPRT arithmetic against values worked out by
 * hand, chess notation and PGN text, and whole matches run by the match program. The runner tests
 * start that program through the shell, with scripted fake engines or the real one, and judge it
 * by its exit status, printed summary and PGN file. Most facts rest on who plays White: the first
 * engine named has White in the first game, and colours swap in the next. The scripted faults then
 * decide each game in a known way.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "board/board_fixture.h"
#include "board/notation.h"
#include "elo.h"
#include "pgn.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- statistics -------------------------------------------------------------------

TEST(MatchStatistics, TrinomialEloAndIntervalMatchHandComputedValues) {
    // 60 wins, 20 draws, 20 losses: score 0.7, per-game variance
    // (60 * 0.3^2 + 20 * 0.2^2 + 20 * 0.7^2) / 100 = 0.16, margin 1.96 * sqrt(0.16 / 100).
    const EloEstimate e = elo_trinomial(60, 20, 20);
    // A unit is one game here, and one pair of games in the pentanomial estimate.
    EXPECT_EQ(e.units, 100u);
    EXPECT_NEAR(e.score, 0.7, 1e-12);
    EXPECT_NEAR(e.variance, 0.16, 1e-12);
    // Elo is 400 * log10(s / (1 - s)), so 0.7 gives 147.19. The interval ends are converted the
    // same way from 0.7 - 0.0784 and 0.7 + 0.0784, which is why they do not lie evenly around it.
    EXPECT_NEAR(e.elo, 147.19, 0.01);
    EXPECT_NEAR(e.lower, 86.23, 0.01);
    EXPECT_NEAR(e.upper, 218.25, 0.01);
    EXPECT_EQ(elo_text(e), "+147.2 [+86.2, +218.3]");

    const EloEstimate even = elo_trinomial(10, 30, 10);
    // A score of exactly one half must give a plain zero, and the interval is then symmetric.
    EXPECT_EQ(even.elo, 0.0);
    EXPECT_NEAR(even.lower, -even.upper, 1e-9);
    EXPECT_EQ(elo_text(even).substr(0, 5), "+0.0 ");
    // A perfect score has no finite Elo, as the formula divides by 1 - s = 0.
    EXPECT_TRUE(std::isinf(elo_trinomial(3, 0, 0).elo));
    // With no games at all the estimate must still come back, with zero units.
    EXPECT_EQ(elo_trinomial(0, 0, 0).units, 0u);
}

TEST(MatchStatistics, PentanomialEloAndSprtMatchHandComputedValues) {
    // Pairs scoring 0, 0.25, 0.5, 0.75, 1: 2, 8, 20, 15, 5. Mean 28.25 / 50 = 0.565,
    // variance 2.97625 / 50 = 0.059525.
    const EloEstimate e = elo_pentanomial({2, 8, 20, 15, 5});
    EXPECT_EQ(e.units, 50u);
    EXPECT_NEAR(e.score, 0.565, 1e-12);
    EXPECT_NEAR(e.variance, 0.059525, 1e-12);
    EXPECT_NEAR(e.elo, 45.42, 0.01);
    // The margin is 1.96 * sqrt(0.059525 / 50) = 0.0676, so the lower end scores 0.4974, just
    // under one half, and its Elo is slightly negative.
    EXPECT_NEAR(e.lower, -1.82, 0.01);
    EXPECT_NEAR(e.upper, 94.42, 0.01);

    // elo0 0, elo1 5: s0 = 0.5, s1 = 0.5071955; LLR = 50 (s1 - s0)(2s - s0 - s1) / (2v).
    const Sprt sprt{0, 5, 0.05, 0.05};
    EXPECT_NEAR(sprt.llr(e), 0.3711, 0.0001);
    // The bounds are ln(beta / (1 - alpha)) and ln((1 - beta) / alpha); with 0.05 for both they
    // are ln(1/19) and ln(19), equal but for the sign.
    EXPECT_NEAR(sprt.lower_bound(), -2.9444, 0.0001);
    EXPECT_NEAR(sprt.upper_bound(), 2.9444, 0.0001);
    EXPECT_EQ(sprt.decide(e), Sprt::Decision::Continue);

    // The same shape, ten times as many pairs: the LLR grows tenfold, past the upper bound.
    EXPECT_EQ(sprt.decide(elo_pentanomial({20, 80, 200, 150, 50})), Sprt::Decision::AcceptH1);
    // A weaker first engine: H0 accepted.
    EXPECT_EQ(sprt.decide(elo_pentanomial({50, 150, 200, 80, 20})), Sprt::Decision::AcceptH0);
    // Identical results: the variance floor still lets the LLR move, but not
    // before enough pairs. All pairs won: 10 (s1 - s0)(2 - s0 - s1) / (2 * 0.001) = 35.72.
    EXPECT_NEAR(sprt.llr(elo_pentanomial({0, 0, 0, 0, 10})), 35.717, 0.001);
    // Nine won pairs already give an LLR near 32.1, far past the bound, so it is the minimum
    // number of pairs that holds the decision back.
    EXPECT_EQ(sprt.decide(elo_pentanomial({0, 0, 0, 0, 9})), Sprt::Decision::Continue);
    EXPECT_EQ(sprt.decide(elo_pentanomial({0, 0, 0, 0, 10})), Sprt::Decision::AcceptH1);
    // All pairs drawn at elo0 = 0: evidence for H0, slowly.
    EXPECT_EQ(sprt.decide(elo_pentanomial({0, 0, 100, 0, 0})), Sprt::Decision::Continue);
    EXPECT_EQ(sprt.decide(elo_pentanomial({0, 0, 120, 0, 0})), Sprt::Decision::AcceptH0);
}

// ---- notation ---------------------------------------------------------------------

TEST(Pgn, StandardAlgebraicNotation) {
    BoardTest::init_tables();
    struct Case {
        const char* fen;
        const char* move;
        const char* san;
        bool chess960 = false;
    };
    // Standard castling is given by the king's target square, Chess960 castling by the square of
    // its own rook. The rook, queen and knight rows test how much of the start square is named:
    // nothing when the king on e1 blocks the other rook, the file or rank when that tells the
    // pieces apart, and the whole square for Qc4d3, where one rival queen shares the file and
    // another the rank.
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3", "Nf3"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e2e4", "e4"},
        {"rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", "e4d5", "exd5"},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", "e5f6", "exf6"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", "O-O"},
        {"r3k2r/8/8/8/8/8/8/3K4 b kq - 0 1", "e8c8", "O-O-O+"},
        {"1r2k2r/8/8/8/8/8/8/1R2K1R1 w GBhb - 0 1", "e1g1", "O-O", true},
        {"1r2k2r/8/8/8/8/8/8/1R2K1R1 w GBhb - 0 1", "e1b1", "O-O-O", true},
        {"4k3/8/8/8/8/8/8/R3K2R w - - 0 1", "a1d1", "Rd1"},
        {"4k3/8/8/8/8/8/8/R4RK1 w - - 0 1", "a1d1", "Rad1"},
        {"4k3/8/8/8/R7/8/8/R5K1 w - - 0 1", "a1a2", "R1a2"},
        {"7k/8/8/8/2Q1Q3/8/2Q5/6K1 w - - 0 1", "c4d3", "Qc4d3"},
        {"4k3/1P6/8/8/8/8/8/6K1 w - - 0 1", "b7b8q", "b8=Q+"},
        {"2r1k3/1P6/8/8/8/8/8/6K1 w - - 0 1", "b7c8n", "bxc8=N"},
        {"7k/8/6K1/8/8/8/8/R7 w - - 0 1", "a1a8", "Ra8#"},
        {"4k3/8/8/8/8/8/3N1N2/4K3 w - - 0 1", "d2e4", "Nde4"},
    };
    for (const Case& c : cases) {
        BoardTest::Game game(c.fen, c.chess960);
        const Move m = parse_move(game.pos, c.move);
        ASSERT_TRUE(m) << c.fen << " " << c.move;
        // Check and mate signs depend on the position after the move, so the FEN is compared
        // before and after to show that san leaves the board as it found it.
        const std::string before = game.pos.fen();
        EXPECT_EQ(san(game.pos, m), c.san) << c.fen;
        EXPECT_EQ(game.pos.fen(), before);
    }
}

TEST(Pgn, TextHasTagsNumberedMovesAndShortLines) {
    PgnGame game;
    game.tags = {{"Event", "Test \"quoted\""}, {"Result", "0-1"}};
    game.firstMoveNumber = 7;
    game.blackStarts = true;
    // Black moves first, so even indices are Black's. The 40 plies start at 7... and end with
    // White's 27th move, which has no reply.
    for (int i = 0; i < 40; ++i) game.moves.push_back(i % 2 ? "Nf3" : "Nf6");
    game.result = "0-1";
    game.comment = "White loses on time";
    // The list is shorter than the moves, and its second entry is empty: neither case may leave
    // empty braces in the text.
    game.comments = {"+0.10/3 0.010s", "", "odd } text"};
    const std::string text = pgn_text(game);

    // A move's comment follows it; a '}' inside would end it early.
    EXPECT_EQ(text.rfind("[Event \"Test \\\"quoted\\\"\"]\n[Result \"0-1\"]\n\n"
                         "7... Nf6 {+0.10/3 0.010s} 8. Nf3 Nf6 {odd ) text} 9. Nf3 Nf6",
                         0),
              0u)
        << text;
    // The comment on the game comes after the last move and before the result, and a blank line
    // ends the game.
    EXPECT_NE(text.find("{White loses on time} 0-1\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("26. Nf3 Nf6"), std::string::npos) << text;
    std::istringstream lines(text);
    // No line may pass 80 characters, so comments are wrapped along with the moves.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// ---- the runner -------------------------------------------------------------------

struct MatchRun {
    // The runner's exit status, or -1 if it did not exit normally.
    int status;
    std::string out, err;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the match program and waits for it. Each call overwrites the two output files, but their
// text is copied into the result, so a test can run several matches in one folder and compare them
// later.
MatchRun run_match(const TempDir& dir, const std::string& args) {
    const std::string command = std::string("'") + VALTREAN_MATCH + "' " + args + " > '" + (dir / "out").string() +
                                "' 2> '" + (dir / "err").string() + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "out"), read_text(dir / "err")};
}

// A fake engine, run through sh so that the script needs no executable bit.
std::string fake(const std::string& mode, const std::string& name) {
    // The mode picks the script's behaviour and the name is what the summary and PGN show. Paths
    // are quoted because the whole string passes through a shell.
    return "--engine cmd=sh arg='" + std::string(VALTREAN_TEST_DATA) + "/match/fake_uci_engine.sh' arg=" + mode +
           " name=" + name;
}

// Writes a book with a single opening, the standard start position, so that White is to move first
// in every game and the fakes' faults come in a known order. The result begins with a space, ready
// to be added to other arguments.
std::string start_book(const TempDir& dir) {
    // The temporary stream closes at the end of this statement, so the book is complete before a
    // match reads it.
    std::ofstream(dir / "start.epd") << "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -\n";
    return " --openings '" + (dir / "start.epd").string() + "'";
}

TEST(MatchRunner, IllegalMovesAndTimeLossesLoseAndAreCounted) {
    TempDir dir;
    // In game 1 "bad" has White and loses with its first move, before "late" must answer. In game
    // 2 "late" has White and runs out of its 0.3 seconds before "bad" can move. Each therefore has
    // exactly one fault and one win.
    const MatchRun run = run_match(dir, fake("illegal", "bad") + " " + fake("slow", "late") +
                                            " --tc 0.3 --games 2 --pgn '" + (dir / "games.pgn").string() + "'" +
                                            start_book(dir));
    // Games lost by a fault are normal results, so the run as a whole still succeeds.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("bad: illegal moves 1, time losses 0, disconnects 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("late: illegal moves 0, time losses 1, disconnects 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Finished: Games 2: bad 1 - late 1 - draws 0"), std::string::npos) << run.out;

    const std::string pgn = read_text(dir / "games.pgn");
    // White loses both games, so the result tag is 0-1 twice and only the names change places.
    EXPECT_NE(pgn.find("[White \"bad\"]\n[Black \"late\"]\n[Result \"0-1\"]"), std::string::npos) << pgn;
    EXPECT_NE(pgn.find("[Termination \"rules infraction\"]"), std::string::npos) << pgn;
    EXPECT_NE(pgn.find("{White makes an illegal move: a1a1} 0-1"), std::string::npos) << pgn;
    EXPECT_NE(pgn.find("[White \"late\"]\n[Black \"bad\"]\n[Result \"0-1\"]"), std::string::npos) << pgn;
    EXPECT_NE(pgn.find("[Termination \"time forfeit\"]"), std::string::npos) << pgn;
    EXPECT_NE(pgn.find("[TimeControl \"0.3\"]"), std::string::npos) << pgn;
}

TEST(MatchRunner, StalledAndExitingEnginesLoseAndAreRestarted) {
    TempDir dir;
    // Fixed nodes: a move slower than the move timeout loses on time.
    const MatchRun stalled =
        run_match(dir, fake("slow", "late") + " " + fake("illegal", "bad") + " --nodes 100 --move-timeout 300 --games 2" +
                           start_book(dir));
    ASSERT_EQ(stalled.status, 0) << stalled.out << stalled.err;
    EXPECT_NE(stalled.out.find("late: illegal moves 0, time losses 1"), std::string::npos) << stalled.out;

    // An engine that exits loses; it is started again for its next game.
    const MatchRun exits =
        run_match(dir, fake("exit", "quitter") + " " + fake("illegal", "bad") + " --nodes 100 --games 4" + start_book(dir));
    ASSERT_EQ(exits.status, 0) << exits.out << exits.err;
    EXPECT_NE(exits.out.find("quitter: illegal moves 0, time losses 0, disconnects 2"), std::string::npos) << exits.out;
    EXPECT_NE(exits.out.find("bad: illegal moves 2, time losses 0, disconnects 0"), std::string::npos) << exits.out;
}

TEST(MatchRunner, SprtStopsOnceAHypothesisIsAccepted) {
    TempDir dir;
    // The engine wins every pair against one that only moves illegally: H1 after
    // the minimum of ten pairs, long before the 200 games asked for.
    const std::string engine = std::string("--engine cmd='") + VALTREAN_ENGINE + "' option.Hash=1 name=engine";
    const MatchRun run = run_match(dir, engine + " " + fake("illegal", "bad") +
                                            " --nodes 50 --games 200 --sprt elo0=0 elo1=5 alpha=0.05 beta=0.05" +
                                            start_book(dir));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("SPRT: H1 accepted"), std::string::npos) << run.out;
    // Exactly 20 games: the match may neither stop before the tenth pair nor play on after it.
    EXPECT_NE(run.out.find("Finished: Games 20: engine 20 - bad 0 - draws 0"), std::string::npos) << run.out;
    // This is the LLR worked out above for ten won pairs, now reached through the whole program.
    EXPECT_NE(run.out.find("LLR 35.72 [-2.94, 2.94]"), std::string::npos) << run.out;
}

TEST(MatchRunner, RejectsBadSetups) {
    TempDir dir;
    // Status 2 means that the command line was refused; status 1, further down, means that an
    // accepted match could not be run.
    EXPECT_EQ(run_match(dir, fake("illegal", "a") + " --nodes 10").status, 2);                   // one engine
    EXPECT_EQ(run_match(dir, fake("illegal", "a") + " " + fake("slow", "b")).status, 2);         // no limit
    // A node limit and a time control together are refused.
    EXPECT_EQ(run_match(dir, fake("illegal", "a") + " " + fake("slow", "b") + " --nodes 5 --tc 1").status, 2);
    EXPECT_EQ(run_match(dir, fake("illegal", "a") + " " + fake("slow", "b") + " --nodes 5 --win-cp 0").status, 2);
    // The two hypotheses are in the wrong order, with elo0 above elo1.
    EXPECT_EQ(run_match(dir, fake("illegal", "a") + " " + fake("slow", "b") + " --nodes 5 --sprt elo0=5 elo1=0 alpha=0.05 beta=0.05").status, 2);
    const MatchRun missing =
        run_match(dir, "--engine cmd=/nonexistent/engine " + fake("slow", "b") + " --nodes 5 --games 2" + start_book(dir));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("/nonexistent/engine"), std::string::npos) << missing.err;
}

TEST(MatchRunner, PlaysTheEngineAgainstItselfToTheEnd) {
    BoardTest::init_tables();  // the PGN is read back here
    TempDir dir;
    const std::string engine = std::string("--engine cmd='") + VALTREAN_ENGINE + "' option.Hash=1";
    // No book is given, so the opening is drawn at random from the seed.
    const MatchRun run = run_match(dir, engine + " name=one " + engine + " name=two --nodes 200 --games 2 --seed 1 --pgn '" +
                                            (dir / "games.pgn").string() + "'");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("one: illegal moves 0, time losses 0, disconnects 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("two: illegal moves 0, time losses 0, disconnects 0"), std::string::npos) << run.out;

    // Both games of the pair start from the same random opening and reach a result.
    const std::string pgn = read_text(dir / "games.pgn");
    const std::regex fenTag("\\[FEN \"([^\"]+)\"\\]");
    std::vector<std::string> fens;
    // A default-made iterator marks the end of the matches, and group 1 is the FEN without its
    // tag.
    for (auto it = std::sregex_iterator(pgn.begin(), pgn.end(), fenTag); it != std::sregex_iterator(); ++it)
        fens.push_back((*it)[1]);
    ASSERT_EQ(fens.size(), 2u) << pgn;
    EXPECT_EQ(fens[0], fens[1]);
    // The "*" of an unfinished game is left out of the pattern on purpose, so such a game would
    // bring the count below two.
    const std::regex result("\\[Result \"(1-0|0-1|1/2-1/2)\"\\]");
    EXPECT_EQ(std::distance(std::sregex_iterator(pgn.begin(), pgn.end(), result), std::sregex_iterator()), 2) << pgn;

    // Every move carries its mover's score, depth and time, readable back as PGN.
    std::vector<ReadGame> games;
    ASSERT_EQ(read_pgn_games(pgn, "games.pgn", games), std::nullopt);
    ASSERT_EQ(games.size(), 2u);
    // The score and depth are optional, the time is not: "+0.10/3 0.010s", "-M4/9 0.031s" and
    // "0.010s" all match.
    const std::regex comment("(([+-]\\d+\\.\\d\\d|[+-]M\\d+)/\\d+ )?\\d+\\.\\d{3}s");
    for (const ReadGame& g : games) {
        EXPECT_EQ(g.fault, "");
        ASSERT_FALSE(g.moves.empty());
        std::size_t scored = 0;
        for (const PgnMove& m : g.moves) {
            EXPECT_TRUE(std::regex_match(m.comment, comment)) << m.comment;
            // Only the score part contains a slash, so this adds 1 for a move with a score and 0
            // for one with a time alone.
            scored += m.comment.find('/') != std::string::npos;
        }
        // Without this, a game whose comments held nothing but times would pass the pattern above.
        EXPECT_GT(scored, g.moves.size() / 2);
    }
}

}  // namespace
