/*
 * Checks how PGN games with engine scores in their comments become a chunk of a data folder. Score
 * reading and name finding are called directly; the import itself runs as a separate program and
 * is judged by its exit status, its standard error and the files it leaves, read back through
 * read_manifest and read_game_file. The inputs are mostly text edits of one sample of four games.
 * Two outcomes are kept apart: an unusable game is dropped while the rest are imported with status
 * 0, whereas a damaged file or an unclear network refuses the whole import and leaves the folder
 * as it was.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "board/board_fixture.h"
#include "datafolder.h"
#include "eval/score.h"
#include "gamefile.h"
#include "pgnimport.h"
#include "search/search.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests below cut and replace exact pieces of this file, moves and comments included, so a
// change to it has to be matched there.
const std::string SamplePgn = std::string(VALTREAN_TEST_DATA) + "/pgn/fastchess-selfplay.pgn";

// Gives the bytes as they are, so that two readings show whether the import touched a file. A
// missing file reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The comment text fastchess writes for a displayed centipawn score.
std::string pawns_text(int cp) {
    char buf[32];
    // The sign is written on its own because whole-number division would lose it: -29 / 100 is 0,
    // yet the text must be "-0.29/10 0.050s". Zero gets no sign.
    std::snprintf(buf, sizeof buf, "%s%d.%02d/10 0.050s", cp > 0 ? "+" : cp < 0 ? "-" : "", std::abs(cp) / 100,
                  std::abs(cp) % 100);
    return buf;
}

// Each game of the table is dropped with a line of its own that names the
// file and the game and says why.
void expect_dropped(const std::string& err, const std::string& file,
                    const std::vector<std::pair<int, std::string>>& dropped) {
    // The search includes the opening "(line " so that game 1 cannot match game 10, and the reason
    // is looked for in that one line, so another game's reason cannot satisfy it. A failed ASSERT
    // leaves this helper, not the calling test.
    for (const auto& [game, why] : dropped) {
        const auto at = err.find(file + ": game " + std::to_string(game) + " (line ");
        ASSERT_NE(at, std::string::npos) << game << "\n" << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find(why), std::string::npos) << line;
    }
}

TEST(PgnImport, CommentScoresGoBackToTheValuesTheyDisplay) {
    // Any search value, shown and read back, is shown the same way again and
    // lies within half a display step of where it was.
    for (const int material : {17, 30, 58, 78}) {
        const double a = win_rate_params(material).a;
        for (Value v = -3000; v <= 3000; v += 7) {
            const int cp = to_centipawns(v, material);
            const auto back = comment_score(pawns_text(cp), material);
            ASSERT_TRUE(back) << pawns_text(cp);
            EXPECT_EQ(to_centipawns(*back, material), cp) << v;
            // One displayed centipawn spans a/100 search units, so rounding to the display loses
            // up to a/200; the extra 1 allows for rounding back to a whole value.
            EXPECT_LE(std::abs(*back - v), a / 200 + 1) << v << " at " << material;
        }
    }
    // Mates and tablebase scores come back exactly.
    for (const Value v : {MateValue - 1, MateValue - 9, -MateValue + 2, -MateValue + 10, TablebaseWinValue - 5,
                          -TablebaseWinValue + 12}) {
        const DisplayScore shown = make_score(v, 40);
        std::string text;
        if (const auto* mate = std::get_if<MateScore>(&shown)) {
            // Plies become full moves: 1 ply gives M1 and 9 give M5, while -2 gives M1 and -10
            // gives M5 for the losing side. Mating distances in the table are odd and mated ones
            // even, so the sign and the move count are enough to restore the exact value.
            const int moves = mate->plies > 0 ? (mate->plies + 1) / 2 : -mate->plies / 2;
            text = std::string(mate->plies > 0 ? "+M" : "-M") + std::to_string(moves) + "/20 0.1s";
        } else {
            const auto* tb = std::get_if<TablebaseScore>(&shown);
            // A value that is neither a mate nor a tablebase score would leave `tb` null, and the
            // next line reads through it.
            ASSERT_NE(tb, nullptr);
            // Tablebase scores are displayed as a distance from 200 pawns: a win with 5 plies is
            // 20000 - 5 = 19995, written "+199.95".
            text = pawns_text(tb->win ? 20000 - tb->plies : -20000 - tb->plies);
        }
        EXPECT_EQ(comment_score(text, 40), std::optional<Value>(v)) << text;
    }
    // Besides plain words and an empty comment, these lack the depth after a slash, lack the mate
    // distance, claim a mate in 0, or have a letter inside the number.
    for (const char* bad : {"book", "", "+0.35", "M/3", "+M0/3 0.1s", "0.3x/12", "12"})
        EXPECT_EQ(comment_score(bad, 40), std::nullopt) << bad;
}

// Standard error is captured because the import reports there; `status` is -1 if the program did
// not exit normally.
struct ToolRun {
    int status;
    std::string err;
};

// The sample's games were played with this network; the PGN does not say so.
const std::string SampleNetwork = "nn-dd251783cf55";

ToolRun import(const TempDir& tmp, const fs::path& folder, const std::vector<std::string>& files,
               const std::vector<std::string>& options = {"--network", SampleNetwork}) {
    std::string command = std::string("'") + VALTREAN_GAMES + "' import '" + folder.string() + "'";
    // Options go before the files, and each argument is quoted by itself, so a value with a space
    // such as "commit ccc" stays one argument.
    for (const auto& o : options) command += " '" + o + "'";
    for (const auto& f : files) command += " '" + f + "'";
    command += " 2> '" + (tmp / "err").string() + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(tmp / "err")};
}

TEST(PgnImport, SampleGamesBecomeAChunkBesideTheFolder) {
    BoardTest::init_tables();
    TempDir tmp;
    const fs::path folder = tmp / "data";
    fs::create_directory(folder);
    fs::copy_file(std::string(VALTREAN_TEST_DATA) + "/games/000001.games", folder / "000001.games");
    fs::copy_file(std::string(VALTREAN_TEST_DATA) + "/games/MANIFEST.tsv", folder / ManifestName);
    // Taken before the first import, so that the refusal and the later success can both be
    // compared with the untouched folder.
    const std::string before = read_text(folder / ManifestName), chunkBefore = read_text(folder / "000001.games");

    // The games name their engine's version, not its network: the import
    // refuses to guess which network played.
    const ToolRun unnamed = import(tmp, folder, {SamplePgn}, {});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_NE(unnamed.err.find("4 game(s) name no network"), std::string::npos) << unnamed.err;
    EXPECT_NE(unnamed.err.find("--network"), std::string::npos) << unnamed.err;
    EXPECT_EQ(read_text(folder / ManifestName), before);
    EXPECT_FALSE(fs::exists(folder / "000002.games"));

    const ToolRun r = import(tmp, folder, {SamplePgn});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("imported 4 games (0 dropped), 499 plies"), std::string::npos) << r.err;

    // The folder gained one chunk and one manifest line; nothing else changed.
    EXPECT_EQ(read_text(folder / "000001.games"), chunkBefore);
    const std::string after = read_text(folder / ManifestName);
    // rfind from position 0 tests for a prefix: the old manifest must still stand byte for byte at
    // the start of the new one, with the added line after it.
    ASSERT_EQ(after.rfind(before, 0), 0u);
    std::vector<ChunkInfo> chunks;
    std::vector<std::string> problems;
    check_data_folder(folder, chunks, problems);
    // problems[0] is evaluated only when the expectation fails, that is, when the list has an
    // entry.
    EXPECT_TRUE(problems.empty()) << problems[0];
    ASSERT_EQ(chunks.size(), 2u);
    const ChunkInfo& added = chunks[1];
    EXPECT_EQ(added.file, "000002.games");
    // The option named the network without its suffix; the manifest adds ".nnue" and, in
    // parentheses, the engine version found in the PGN.
    EXPECT_EQ(added.network, "nn-dd251783cf55.nnue (Valtrean 5 dev-20261215-0be73965)");
    EXPECT_EQ(added.seed, "-");
    EXPECT_NE(added.command.find("valtrean_games import"), std::string::npos);
    EXPECT_NE(added.command.find("fastchess-selfplay.pgn"), std::string::npos);
    EXPECT_EQ(added.games, 4u);
    // The sum is 499, the ply count in the import's own message above.
    EXPECT_EQ(added.plies, 117u + 160u + 95u + 127u);  // the PlyCount tags
    EXPECT_GT(added.positions, 200u);

    GameFile file;
    ASSERT_EQ(read_game_file((folder / added.file).string(), file), std::nullopt);
    ASSERT_EQ(file.games.size(), 4u);
    EXPECT_EQ(file.games[0].fen, "rnbqk2r/pp1p1ppp/4pn2/2b3B1/8/4P3/PPP2PPP/RN1QKBNR w KQkq - 0 5");
    EXPECT_EQ(file.games[0].outcome, Outcome::Draw);
    EXPECT_EQ(file.games[1].outcome, Outcome::BlackWins);
    EXPECT_EQ(file.games[3].outcome, Outcome::WhiteWins);
    // "5. Nf3 {-0.29/9}": White's view of the position before the move, shown as -29 again.
    Position pos;
    StateInfo st;
    pos.set(file.games[0].fen, false, &st);
    // The stored score is a search value, so it needs the material of the position it was given
    // for. plies[0] belongs to the first move from the FEN, so that position is the FEN itself,
    // and White is to move there.
    EXPECT_EQ(to_centipawns(file.games[0].plies[0].score, Search::wdl_material(pos)), -29);
    // The last game ends "Qg6# {+M1/1}": a mate in one for the mover.
    EXPECT_EQ(file.games[3].plies.back().score, MateValue - 1);
}

TEST(PgnImport, GamesThatDidNotEndOnTheBoardAreDroppedByName) {
    BoardTest::init_tables();
    TempDir tmp;
    const std::string sample = read_text(SamplePgn);
    // Starting the search at 1 steps over the "[Event" that opens the first game and finds the one
    // that opens the second.
    const std::string firstGame = sample.substr(0, sample.find("[Event", 1));
    // Gives a copy of the first game with the first match of `from` replaced. Text that is not in
    // the sample fails the test instead of silently yielding an unchanged game.
    const auto variant = [&](const std::string& from, const std::string& to) {
        std::string g = firstGame;
        const auto at = g.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return g.replace(at, from.size(), to);
    };
    std::string unfinished = variant("[Result \"1/2-1/2\"]", "[Result \"*\"]");
    // The result stands twice in a PGN game, in the tag and after the last move. The tag has just
    // been changed, so rfind now finds the one after the moves, 7 characters long.
    unfinished.replace(unfinished.rfind("1/2-1/2"), 7, "*");
    {
        std::ofstream out(tmp / "mixed.pgn");
        out << variant("[Termination \"normal\"]", "[Termination \"adjudication\"]")          // kept
            << variant("[Termination \"normal\"]", "[Termination \"time forfeit\"]")          // 2
            << variant("[Termination \"normal\"]", "[Termination \"abandoned\"]")             // 3
            << variant("5. Nf3 {", "5. Ke3 {")                                                // 4
            << variant("{-0.29/9 0.091s}", "")                                                // 5
            << unfinished;                                                                  // 6
    }
    // This folder does not exist yet; the import has to create it.
    const fs::path folder = tmp / "data";
    const ToolRun r = import(tmp, folder, {(tmp / "mixed.pgn").string()});
    // Dropped games do not make the import fail as long as the files themselves can be read.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("imported 1 games (5 dropped)"), std::string::npos) << r.err;
    const std::string file = (tmp / "mixed.pgn").string();
    // One line per dropped game, naming the file, the game and why.
    expect_dropped(r.err, file, {
             {2, "lost on time"},
             {3, "disconnection"},
             {4, "not a legal move here: Ke3"},
             {5, "ply 1 (Nf3) has no readable score"},
             {6, "no result"}});
    std::vector<ChunkInfo> chunks;
    ASSERT_EQ(read_manifest(folder, chunks), std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].games, 1u);
    GameFile games;
    ASSERT_EQ(read_game_file((folder / chunks[0].file).string(), games), std::nullopt);
    EXPECT_EQ(games.games[0].outcome, Outcome::Draw);  // adjudicated: the result stands
}

// The sample's games as OpenBench's server stores them: no Termination tag,
// no EngineWhiteName/EngineBlackName, its own player names.
std::vector<std::string> server_games() {
    std::string sample = read_text(SamplePgn);
    // The pattern takes the newline along with the tag, so no blank line is left in the tag
    // section to end it early.
    sample = std::regex_replace(sample, std::regex(R"(\[(Termination|Engine\w+) "[^"]*"\]\n)"), "");
    sample = std::regex_replace(sample, std::regex(R"(\[White "ValtreanA"\])"), "[White \"Valtrean-dev\"]");
    sample = std::regex_replace(sample, std::regex(R"(\[Black "ValtreanB"\])"), "[Black \"Valtrean-base\"]");
    std::vector<std::string> games;
    for (std::size_t at = 0; at < sample.size();) {
        // Searching from at + 1 skips the tag that opens the current game. When no further one is
        // found, the piece runs to the end of the text and the loop stops.
        const std::size_t next = sample.find("[Event", at + 1);
        games.push_back(sample.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? sample.size() : next;
    }
    return games;
}

// The game cut after the given text, with the result it had.
std::string cut_after(const std::string& game, const std::string& last, const std::string& result) {
    const std::size_t at = game.find(last);
    EXPECT_NE(at, std::string::npos) << last;
    // The tags are kept as they were, so `result` has to agree with the Result tag. The blank line
    // at the end separates this game from the next in the file.
    return game.substr(0, at + last.size()) + " " + result + "\n\n";
}

TEST(PgnImport, WithoutATerminationTagADecisiveResultMustBeBorneOut) {
    BoardTest::init_tables();
    TempDir tmp;
    const std::vector<std::string> games = server_games();
    ASSERT_EQ(games.size(), 4u);
    ASSERT_EQ(games[1].find("Termination"), std::string::npos);
    // With the default settings the loser's last 3 scores must all be at -400 cp or worse. Game 5
    // passes with -M8, -9.20 and -8.67; game 6 fails because -4.92 is followed by -1.36. Game 7
    // has low enough scores, but its note that Black lost on time takes precedence.
    std::ofstream(tmp / "server.pgn")
        << games[0]                                                       // 1: a draw, kept
        << games[1]                                                       // 2: mate on the board
        << cut_after(games[1], "84. Kb8 {-M2/1 0.000s}", "0-1")            // 3: White resigned at -M2, -M4, -M6
        << cut_after(games[2], "Kg8 {-1.84/6 0.096s}", "1-0")              // 4: Black at -1.84, -1.94: on time?
        << cut_after(games[3], "65. Kf6 {+M7/13 0.020s}", "1-0")           // 5: Black at -M8, -9.20, -8.67
        << cut_after(games[3], "61. Ke6 {+7.86/12 0.010s}", "1-0")         // 6: Black at -4.92, -1.36, ...
        // 7: Black at -9.20, -8.67, -8.17, but a note says how it ended.
        << cut_after(games[3], "64. Ke6 {+9.95/15 0.090s}", "{Black loses on time} 1-0");
    const fs::path folder = tmp / "data";
    const ToolRun r = import(tmp, folder, {(tmp / "server.pgn").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("imported 4 games (3 dropped)"), std::string::npos) << r.err;
    const std::string file = (tmp / "server.pgn").string();
    expect_dropped(r.err, file, {
             {4, "1-0 without a Termination tag and not borne out by the game: no mate on the board, and Black's "
                 "last 3 scores are not all at -400 cp or worse"},
             {6, "not borne out"},
             {7, "ended by \"Black loses on time\""}});
    std::vector<ChunkInfo> chunks;
    ASSERT_EQ(read_manifest(folder, chunks), std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    // No engine version follows the network here, unlike in the untouched sample, because the
    // engine tags are gone and the new player names carry no version.
    EXPECT_EQ(chunks[0].network, "nn-dd251783cf55.nnue");
    GameFile kept;
    ASSERT_EQ(read_game_file((folder / chunks[0].file).string(), kept), std::nullopt);
    ASSERT_EQ(kept.games.size(), 4u);
    // Kept games close up: games 1, 2, 3 and 5 of the file become indexes 0 to 3, so these two are
    // the cut games 3 and 5.
    EXPECT_EQ(kept.games[2].outcome, Outcome::BlackWins);
    EXPECT_EQ(kept.games[3].outcome, Outcome::WhiteWins);

    // A lower threshold, or fewer moves, as the server's own resign settings say.
    const ToolRun lenient = import(tmp, tmp / "lenient", {file},
                                   {"--network", SampleNetwork, "--resign-cp", "150", "--resign-moves", "2"});
    // At -150 cp over 2 moves game 4 now passes with -1.84 and -1.94. Game 6 still fails, as -1.36
    // is above -1.50, and the note still rules out game 7.
    ASSERT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_NE(lenient.err.find("imported 5 games (2 dropped)"), std::string::npos) << lenient.err;
}

TEST(PgnImport, NetworksAndEngineVersionsAreFoundInText) {
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string text;
        std::vector<std::string> networks, engines;
    };
    // A network name is "nn-" with exactly 12 lower-case hex digits, and a commit is exactly 40,
    // each standing as a word of its own. The near misses at the end have 11 or 13 digits, 41 or
    // 52, or a letter in front. The ".nnue" suffix is added where the text lacks it.
    const Case cases[] = {
        {"OpenBench datagen nn-48350bdf2ad2 (Valtrean 5 dev-20270103-7d9c99bc)", {"nn-48350bdf2ad2.nnue"},
         {"Valtrean 5 dev-20270103-7d9c99bc"}},
        {"info string NNUE evaluation using nn-48350bdf2ad2.nnue (129MiB", {"nn-48350bdf2ad2.nnue"}, {}},
        {"Valtrean 5 by the Valtrean developers", {}, {"Valtrean 5"}},
        {"Valtrean-dev " + sha, {}, {"commit " + sha}},
        // Not names: too few or too many digits, inside a word, upper case.
        {"nn-48350bdf2ad nn-48350bdf2ad2a xnn-48350bdf2ad2 nn-48350BDF2AD2 Valtrean x", {}, {}},
        {"g" + sha + " " + sha + "8 nn-" + sha.substr(0, 12) + sha, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> networks, engines;
        names_in(c.text, networks, engines);
        EXPECT_EQ(networks, c.networks) << c.text;
        EXPECT_EQ(engines, c.engines) << c.text;
    }
}

TEST(PgnImport, TheNetworkComesFromTheGamesOrTheCommandLine) {
    BoardTest::init_tables();
    TempDir tmp;
    const std::vector<std::string> games = server_games();
    const auto with_event = [&](const std::string& game, const std::string& event) {
        return std::regex_replace(game, std::regex(R"(\[Event "[^"]*"\])"), "[Event \"" + event + "\"]");
    };
    std::ofstream(tmp / "named.pgn") << with_event(games[0], "Datagen nn-48350bdf2ad2 vs itself")
                                     << with_event(games[1], "Datagen nn-48350bdf2ad2 vs itself");
    const fs::path network = tmp / "net.nnue";
    std::ofstream(network) << "network bytes";
    // The name comes from the file's contents, not from "net.nnue", so a path given to --network
    // must end up as this name in the manifest.
    const std::string networkName = network_name_of("network bytes");
    // A game's comments may carry it too, as the engine says it in an info string.
    std::string commented = games[0];
    // 16 is the length of the comment being replaced. The score stays in front, so the game
    // remains readable and the network name is all that is new.
    commented.replace(commented.find("{-0.29/9 0.091s}"), 16,
                      "{-0.29/9 0.091s, info string NNUE evaluation using " + networkName + " (130MiB)}");
    std::ofstream(tmp / "commented.pgn") << commented;
    std::ofstream(tmp / "plain.pgn") << games[0];

    struct Case {
        std::vector<std::string> files, options;
        // 0 for an import, 1 when the games and the option do not settle the network, 2 when the
        // option itself cannot be understood.
        int status;
        std::string text;  // in the message, or the manifest's network column when imported
    };
    const std::string sha = std::string(40, 'c');
    // Agreement between the games and --network is accepted and a contradiction refused. "unknown"
    // is a valid answer when given outright. One game without a name is enough to refuse all the
    // files, as with named.pgn and plain.pgn together.
    const Case cases[] = {
        {{"named.pgn"}, {}, 0, "nn-48350bdf2ad2.nnue"},
        {{"named.pgn"}, {"--network", "nn-48350bdf2ad2.nnue", "--engine", "commit " + sha}, 0,
         "nn-48350bdf2ad2.nnue (commit " + sha + ")"},
        {{"commented.pgn"}, {}, 0, networkName},
        {{"plain.pgn"}, {"--network", network.string()}, 0, networkName},
        {{"plain.pgn"}, {"--network", "unknown"}, 0, "unknown"},
        {{"plain.pgn"}, {}, 1, "1 game(s) name no network"},
        {{"named.pgn", "plain.pgn"}, {}, 1, "plain.pgn: game 1 (line 1)"},
        {{"named.pgn"}, {"--network", "nn-dd251783cf55"}, 1,
         "the games name nn-48350bdf2ad2.nnue, --network says nn-dd251783cf55.nnue"},
        {{"plain.pgn"}, {"--network", "nn-xyz"}, 2, "neither a network name"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> files;
        for (const auto& f : c.files) files.push_back((tmp / f).string());
        const fs::path folder = tmp / "data";
        // Each case starts without a folder, so one chunk, or no manifest at all, can be put down
        // to this run.
        fs::remove_all(folder);
        const ToolRun r = import(tmp, folder, files, c.options);
        // Fatal, because the checks after it depend on whether the import was meant to succeed.
        ASSERT_EQ(r.status, c.status) << c.files[0] << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(folder / ManifestName));
            continue;
        }
        std::vector<ChunkInfo> chunks;
        ASSERT_EQ(read_manifest(folder, chunks), std::nullopt);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].network, c.text) << c.files[0];
    }
}

TEST(PgnImport, ADamagedFileIsRefusedWholeAndTheFolderStaysAsItWas) {
    BoardTest::init_tables();
    TempDir tmp;
    const fs::path folder = tmp / "data";
    ASSERT_EQ(import(tmp, folder, {SamplePgn}).status, 0);
    const std::string manifest = read_text(folder / ManifestName);

    const std::string sample = read_text(SamplePgn);
    // The second text stops just before the last closing brace, leaving a comment open. The third
    // is given its length, 15 bytes, because a plain string literal would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"cut.pgn", sample.substr(0, sample.size() / 2)},  // a game cut off mid-way
        {"comment.pgn", sample.substr(0, sample.rfind('}'))},
        {"binary.pgn", std::string("[Event \"x\"]\n\0\1\2", 15)},
        {"empty.pgn", ""},
    };
    for (const auto& [name, text] : damaged) {
        std::ofstream(tmp / name, std::ios::binary) << text;
        // With a sound file beside it, still nothing is imported.
        const ToolRun r = import(tmp, folder, {SamplePgn, (tmp / name).string()});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find(name + " is refused whole"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(folder / ManifestName), manifest) << name;
        // 000002.games is the name the next chunk would take, so its absence shows that the sound
        // file was not imported either.
        EXPECT_FALSE(fs::exists(folder / "000002.games")) << name;
    }
    EXPECT_EQ(import(tmp, folder, {(tmp / "missing.pgn").string()}).status, 1);
}

}  // namespace
