/*
 * Tests the game file format and the data folder built on it by encoding games, reading them back
 * and comparing. A fixed game with known records is turned into a file body, wrapped with or
 * without compression, and then parsed, damaged on purpose or written to a temporary folder as a
 * journal. The folder tests follow a journal as it becomes a numbered chunk listed in a manifest,
 * and the last test runs the checking tool as a separate process. Tests that parse games in this
 * process call init_tables first.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/notation.h"
#include "datafolder.h"
#include "gamefile.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string FixtureFolder = std::string(VALTREAN_TEST_DATA) + "/games";

// A Chess960 game with an en-passant square, a fifty-move counter and plies
// that are not trained on (a capture, a mate score), won by Black.
Game fixture_game() {
    Game g;
    // The fifty-move counter of 5 shows up in the first record only: e2e4 is a pawn move and
    // resets it to 0.
    g.fen = "nrbkqbnr/pppppppp/8/8/8/8/PPPPPPPP/NRBKQBNR w HBhb - 5 10";
    g.chess960 = true;
    g.outcome = Outcome::BlackWins;
    // Each score belongs to the position before its move and reaches the record with its sign
    // unchanged, so a7a6 gives -25 for Black to move.
    const std::pair<const char*, Value> plies[] = {
        {"e2e4", 30}, {"a7a6", -25}, {"e4e5", 40}, {"d7d5", -35}, {"b2b3", 50},
        {"h7h6", -(MateValue - 10)}, {"e5e6", 70}, {"f7e6", -80}, {"g1f3", 90},
    };
    BoardTest::Game board(g.fen, true);
    for (const auto& [text, score] : plies) {
        // The text is read against the current position, so a ply must be parsed before it is
        // played; the other way round, e2e4 would be looked up with the pawn already on e4.
        const Move m = parse_move(board.pos, text);
        g.plies.push_back({m, score});
        board.play(m);
    }
    return g;
}

// Sends a FEN through a position and back, so that expected and actual text are written by the
// same code and differences in spelling, such as castling letters, do not count.
std::string normalised_fen(const std::string& fen) { return BoardTest::Game(fen, true).pos.fen(); }

std::string read_text(const fs::path& file) {
    // Binary mode keeps the bytes as they are on disk, which matters for compressed chunks and for
    // edits at exact offsets.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream closes on return, so a caller may read the file or hand
// it to another process at once.
void write_text(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Builds an uncompressed body: one description first, then the games in order. Callers wrap it
// with make_game_file, so the same body can be tested under either compression.
std::string body_with(const std::vector<Game>& games) {
    std::string body;
    encode_description(run_description("nn-000000000000.nnue", 7, "test"), body);
    for (const Game& g : games) encode_game(g, body);
    return body;
}

TEST(GameFile, RecordsOfAGameCarryEveryField) {
    BoardTest::init_tables();
    const Game game = fixture_game();
    // Both storage forms must give the same game and the same records.
    for (const Compression c : {Compression::None, Compression::Zstd}) {
        GameFile file;
        ASSERT_EQ(parse_game_file(make_game_file(body_with({game}), c), "g", file), std::nullopt);
        ASSERT_EQ(file.games.size(), 1u);
        EXPECT_EQ(file.games[0], game);
        EXPECT_EQ(description_value(file.description, "seed"), "7");

        std::vector<Record> records;
        // Nine plies give seven records: h7h6 drops out for its mate score and f7e6 as a capture.
        // Both moves are still played, so the positions after them are right.
        ASSERT_EQ(game_records(file.games[0], RecordFilter{}, records), std::nullopt);
        struct Expected {
            const char* fen;
            Value score;
            GameResult result;
        };
        // The capture e6 and the mate-scored h6 are left out; Black won.
        const Expected expected[] = {
            {"nrbkqbnr/pppppppp/8/8/8/8/PPPPPPPP/NRBKQBNR w HBhb - 5 10", 30, GameResult::Loss},
            {"nrbkqbnr/pppppppp/8/8/4P3/8/PPPP1PPP/NRBKQBNR b HBhb - 0 10", -25, GameResult::Win},
            {"nrbkqbnr/1ppppppp/p7/8/4P3/8/PPPP1PPP/NRBKQBNR w HBhb - 0 11", 40, GameResult::Loss},
            {"nrbkqbnr/1ppppppp/p7/4P3/8/8/PPPP1PPP/NRBKQBNR b HBhb - 0 11", -35, GameResult::Win},
            {"nrbkqbnr/1pp1pppp/p7/3pP3/8/8/PPPP1PPP/NRBKQBNR w HBhb d6 0 12", 50, GameResult::Loss},
            {"nrbkqbnr/1pp1ppp1/p6p/3pP3/8/1P6/P1PP1PPP/NRBKQBNR w HBhb - 0 13", 70, GameResult::Loss},
            {"nrbkqbnr/1pp1p1p1/p3p2p/3p4/8/1P6/P1PP1PPP/NRBKQBNR w HBhb - 0 14", 90, GameResult::Loss},
        };
        ASSERT_EQ(records.size(), std::size(expected));
        for (std::size_t i = 0; i < records.size(); ++i) {
            Position pos;
            StateInfo st;
            // A record holds a packed position, so it is unpacked into a real one before the FENs
            // are compared.
            ASSERT_EQ(unpack(records[i], pos, st), std::nullopt);
            EXPECT_EQ(pos.fen(), normalised_fen(expected[i].fen)) << i;
            EXPECT_EQ(records[i].score(), expected[i].score) << i;
            EXPECT_EQ(records[i].result(), expected[i].result) << i;
        }
        // The count must agree with the records made, since a chunk's position total is checked
        // against it in the journal test.
        EXPECT_EQ(trainable_positions(game, RecordFilter{}), records.size());

        // Skipping the first plies leaves out their positions only.
        std::vector<Record> later;
        // The first two plies both gave a record, so a skip of 2 drops exactly records 0 and 1 and
        // leaves five of the seven.
        ASSERT_EQ(game_records(game, RecordFilter{2}, later), std::nullopt);
        EXPECT_EQ(later, std::vector<Record>(records.begin() + 2, records.end()));
    }
}

TEST(GameFile, RealGamesRoundTripByteForByte) {
    BoardTest::init_tables();
    // The fixture chunk holds self-play games, standard and Chess960.
    const std::string bytes = read_text(FixtureFolder + "/000001.games");
    GameFile file;
    ASSERT_EQ(parse_game_file(bytes, "000001.games", file), std::nullopt);
    ASSERT_GE(file.games.size(), 4u);
    bool chess960 = false;
    std::size_t records = 0;
    for (const Game& g : file.games) {
        // Collected over the whole chunk: one Chess960 game is enough to show that the fixture
        // still covers that variant.
        chess960 |= g.chess960;
        std::vector<Record> recs;
        ASSERT_EQ(game_records(g, RecordFilter{}, recs), std::nullopt);
        records += recs.size();
        for (const Record& r : recs) EXPECT_EQ(validate(r), std::nullopt);
    }
    EXPECT_TRUE(chess960);
    EXPECT_GT(records, 0u);

    std::string body;
    encode_description(file.description, body);
    for (const Game& g : file.games) encode_game(g, body);
    // The rebuilt body is measured against the body size noted while parsing, so a field written
    // longer or shorter than it was read shows up here.
    EXPECT_EQ(body.size(), file.bodyBytes);
    GameFile again;
    // Stored without compression this time, so the games must come out equal whichever way the
    // body was wrapped.
    ASSERT_EQ(parse_game_file(make_game_file(body, Compression::None), "raw", again), std::nullopt);
    EXPECT_EQ(again.games, file.games);
}

TEST(GameFile, DamagedFilesAreRefusedWithFileAndOffset) {
    BoardTest::init_tables();
    const Game game = fixture_game();
    const std::string body = body_with({game, game});
    const std::string packed = make_game_file(body, Compression::Zstd);
    const std::string raw = make_game_file(body, Compression::None);
    std::string badMove = raw;
    // The first game's first move index sits after its FEN, flags, outcome and ply count.
    const std::size_t firstMove = raw.find(game.fen) + game.fen.size() + 3;
    // No chess position has as many as 250 legal moves, so this index is out of range wherever it
    // is read.
    badMove[firstMove] = char(250);
    std::string badMagic = packed;
    badMagic[0] = 'X';
    std::string flipped = packed;
    // The exclusive or with a nonzero value is certain to change the byte, whatever it was.
    flipped[flipped.size() / 2] ^= 0x55;

    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;  // part of the error text
    };
    // The raw cut takes 3 bytes off the end and so lands in the second game, while the changed
    // move index is blamed on ply 1 of the first.
    const Case cases[] = {
        {"empty", "", "bad header (not a game file) at offset 0"},
        {"magic", badMagic, "bad header (not a game file) at offset 0"},
        {"cut-compressed", packed.substr(0, packed.size() - 9), "truncated or damaged"},
        {"flipped-compressed", flipped, "damaged"},
        {"cut-raw", raw.substr(0, raw.size() - 3), "game 2: truncated"},
        {"move-index", badMove, "game 1: ply 1: move index out of range at body offset"},
    };
    for (const Case& c : cases) {
        GameFile file;
        const auto err = parse_game_file(c.bytes, c.name, file);
        ASSERT_TRUE(err.has_value()) << c.name;
        // Searching backwards from position 0 can only match at the very start, so the message
        // must begin with the file's name.
        EXPECT_EQ(err->rfind(std::string(c.name) + ": ", 0), 0u) << *err;
        EXPECT_NE(err->find(c.expected), std::string::npos) << c.name << ": " << *err;
    }

    // A journal cut by a killed run reads up to its last whole game.
    GameFile journal;
    // The last argument accepts an incomplete tail. The same bytes are refused as "cut-raw" above,
    // where it is left out.
    ASSERT_EQ(parse_game_file(raw.substr(0, raw.size() - 3), "journal", journal, true), std::nullopt);
    EXPECT_EQ(journal.games.size(), 1u);
    EXPECT_GT(journal.partialBytes, 0u);
}

TEST(DataFolder, JournalClosesIntoAVerifiedChunk) {
    BoardTest::init_tables();
    TempDir dir;
    const Game game = fixture_game();
    // A journal cut inside its third game: the chunk keeps the two whole games.
    const std::string raw = make_game_file(body_with({game, game, game}), Compression::None);
    // Four bytes off the end reach only into the third game, so two games of nine plies and seven
    // positions remain: 18 plies and 14 positions.
    write_text(dir / JournalName, raw.substr(0, raw.size() - 4));
    std::optional<ChunkInfo> closed;
    ASSERT_EQ(close_journal(dir.path(), dir / JournalName, closed), std::nullopt);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->file, "000001.games");
    EXPECT_EQ(closed->games, 2u);
    EXPECT_EQ(closed->plies, 2 * game.plies.size());
    EXPECT_EQ(closed->positions, 2 * trainable_positions(game, RecordFilter{}));
    EXPECT_EQ(closed->network, "nn-000000000000.nnue");
    EXPECT_FALSE(fs::exists(dir / JournalName));

    // With the old journal gone, a new one can take its name. It must become the next number and
    // leave the first chunk alone.
    write_text(dir / JournalName, make_game_file(body_with({game}), Compression::None));
    ASSERT_EQ(close_journal(dir.path(), dir / JournalName, closed), std::nullopt);
    EXPECT_EQ(closed->file, "000002.games");

    std::vector<ChunkInfo> chunks;
    std::vector<std::string> problems;
    check_data_folder(dir.path(), chunks, problems);
    // The message is built only if the check fails, and then there is a first problem to print.
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], *closed);

    // Every kind of damage is found and named.
    const std::string second = read_text(dir / "000002.games");
    std::string changed = second;
    // One flipped bit in the last byte keeps the file's length, so the hash is what gives the
    // change away.
    changed.back() ^= 1;
    write_text(dir / "000002.games", changed);
    // A sound chunk under a new name: its content is good, but no manifest line lists it.
    fs::copy_file(dir / "000001.games", dir / "000003.games");
    check_data_folder(dir.path(), chunks, problems);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("000002.games: SHA-256 differs"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("000003.games: not in the manifest"), std::string::npos) << problems[1];

    fs::remove(dir / "000002.games");
    // Emptied so that the count below covers this call alone. The unlisted 000003.games is still
    // there and makes up the second problem.
    problems.clear();
    check_data_folder(dir.path(), chunks, problems);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("000002.games: cannot open"), std::string::npos) << problems[0];
}

TEST(DataFolder, CheckCommandPassesOnTheFixtureAndFailsOnAWrongCount) {
    TempDir dir;
    // Runs the checker through the shell and returns its exit status with its output. Both output
    // streams go to one file, so a message is found whichever stream it uses; -1 stands for a
    // process that did not exit normally.
    const auto run = [&](const fs::path& folder) {
        const std::string command = std::string("'") + VALTREAN_GAMES + "' check '" + folder.string() + "' > '" +
                                    (dir / "out").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / "out")};
    };
    const auto [ok, text] = run(FixtureFolder);
    EXPECT_EQ(ok, 0) << text;
    EXPECT_NE(text.find("all chunks verified"), std::string::npos) << text;

    // The same chunk with a manifest that claims one game more.
    const fs::path copy = dir / "copy";
    fs::create_directory(copy);
    fs::copy_file(FixtureFolder + "/000001.games", copy / "000001.games");
    std::vector<ChunkInfo> chunks;
    ASSERT_EQ(read_manifest(FixtureFolder, chunks), std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    std::string manifest = read_text(fs::path(FixtureFolder) / ManifestName);
    // The tabs on both sides make the number match as a whole field: a count of 12 does not match
    // inside 112.
    const std::string games = "\t" + std::to_string(chunks[0].games) + "\t";
    // Only the claimed count changes while the chunk stays as it was, so its hash still fits and
    // the count alone can fail. If the field were not found, replace would throw and the test
    // would fail.
    manifest.replace(manifest.find(games), games.size(), "\t" + std::to_string(chunks[0].games + 1) + "\t");
    write_text(copy / ManifestName, manifest);
    const auto [bad, badText] = run(copy);
    EXPECT_EQ(bad, 1) << badText;
    EXPECT_NE(badText.find("000001.games: holds " + std::to_string(chunks[0].games) + " games"), std::string::npos)
        << badText;
}

}  // namespace
