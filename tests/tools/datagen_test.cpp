/*
 * Runs the data generator as a child process and checks what it leaves behind: its exit status,
 * its messages, and either one record file (--output) or a folder of game chunks (--data). Each
 * test works in its own temporary directory, starts the tool through run_datagen and decodes the
 * output with read_all or read_chunks, or compares the raw bytes. The results are held against the
 * rules of chess or against a second run with the same seed. Tests that set up positions in this
 * process must call init_tables first.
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
#include "board/movegen.h"
#include "datafolder.h"
#include "gamefile.h"
#include "record.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The status is the exit code of the command, or -1 when it did not exit normally, for example
// after a signal.
struct ToolRun {
    int status;
    std::string err;
};

// A short run: tiny searches, short openings, a small table.
ToolRun run_datagen(const TempDir& dir, const fs::path& output, const std::string& extra,
                    const std::string& target = "--output") {
    const fs::path err = dir / "datagen.err";
    // The paths stand in single quotes so that spaces survive the shell. The extra text is left
    // bare so that the shell splits it into separate options, and a path inside it needs quotes of
    // its own.
    const std::string command = std::string("'") + VALTREAN_DATAGEN + "' " + target + " '" + output.string() +
                                "' --nodes 64 --random-plies 6 --hash 1 --report 60 " + extra + " 2> '" +
                                err.string() + "'";
    // std::system returns a wait status and not the exit code, so it has to be unpacked before it
    // can be compared with 0, 1 or 2.
    const int raw = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

// The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
// with a result does not allow.
std::vector<Record> read_all(const fs::path& file) {
    RecordReader reader;
    EXPECT_EQ(reader.open(file.string()), std::nullopt);
    EXPECT_EQ(reader.trailing_bytes(), 0u);
    std::vector<Record> records(reader.file_records());
    EXPECT_EQ(reader.read(records), records.size());
    return records;
}

// Every record must describe a legal, recordable position with a plausible score.
void expect_well_formed(const std::vector<Record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        Position pos;
        StateInfo st;
        const auto err = unpack(r, pos, st);
        // Without an unpacked position the checks below would mean nothing, so this one leaves the
        // function. The message is built only on failure, when err does hold a value.
        ASSERT_EQ(err, std::nullopt) << "record " << i << ": " << *err;
        EXPECT_FALSE(pos.checkers()) << "record " << i << ": " << pos.fen();
        EXPECT_FALSE(MoveList(pos).empty()) << "record " << i << ": " << pos.fen();
        EXPECT_FALSE(is_decisive(r.score())) << "record " << i;
        EXPECT_LE(int(r.result()), 2);
    }
}

TEST(Datagen, ResumedRunAppendsWholeRecordsAndNewGames) {
    BoardTest::init_tables();
    TempDir dir;
    const fs::path out = dir / "data.bin";

    const ToolRun first = run_datagen(dir, out, "--positions 150 --seed 5 --chess960 0.5");
    ASSERT_EQ(first.status, 0) << first.err;
    // The record file ends at exactly the number asked for, even if that falls inside a game.
    EXPECT_EQ(fs::file_size(out), 150 * RecordSize);
    EXPECT_NE(first.err.find("done: games"), std::string::npos) << first.err;

    // An interrupted writer leaves part of a record behind; the next run cuts it.
    {
        std::ofstream tail(out, std::ios::binary | std::ios::app);
        tail.write("partial", 7);
    }
    // The number of positions counts new records, not the total: 150 kept plus 100 added gives the
    // 250 below, with the 7 stray bytes gone.
    const ToolRun second = run_datagen(dir, out, "--positions 100 --seed 5 --chess960 0.5");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("holds 150 records"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("partial record of 7 bytes"), std::string::npos) << second.err;
    EXPECT_EQ(fs::file_size(out), 250 * RecordSize);

    const std::vector<Record> records = read_all(out);
    ASSERT_EQ(records.size(), 250u);
    expect_well_formed(records);

    // The same seed on the resumed file must not replay the first run's games.
    const std::vector<Record> head(records.begin(), records.begin() + 100);
    // Both ranges hold 100 records. With different lengths they would be unequal whatever they
    // contained, and the check would prove nothing.
    const std::vector<Record> resumed(records.begin() + 150, records.end());
    EXPECT_NE(head, resumed);
}

// The games are joined in the order in which the manifest lists the chunks, which the comparison
// with a record file depends on.
std::vector<Game> read_chunks(const fs::path& folder) {
    std::vector<ChunkInfo> chunks;
    EXPECT_EQ(read_manifest(folder, chunks), std::nullopt);
    std::vector<Game> games;
    for (const ChunkInfo& c : chunks) {
        GameFile file;
        EXPECT_EQ(read_game_file((folder / c.file).string(), file), std::nullopt);
        games.insert(games.end(), file.games.begin(), file.games.end());
    }
    return games;
}

TEST(Datagen, GamesGoToChunksThatGiveTheRecordFilesRecords) {
    BoardTest::init_tables();
    TempDir dir;
    const fs::path folder = dir / "data";
    const ToolRun run = run_datagen(dir, folder, "--positions 120 --seed 9 --chess960 0.5", "--data");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("closed "), std::string::npos) << run.err;

    std::vector<ChunkInfo> chunks;
    std::vector<std::string> problems;
    check_data_folder(folder, chunks, problems);
    ASSERT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(chunks.size(), 1u);
    // A chunk holds whole games, so the last one may carry the count past 120.
    EXPECT_GE(chunks[0].positions, 120u);
    EXPECT_EQ(chunks[0].seed, "9");
    // rfind with start 0 can match only at the beginning, so this tests for the prefix.
    EXPECT_EQ(chunks[0].network.rfind("nn-", 0), 0u);
    EXPECT_NE(chunks[0].command.find("--positions 120"), std::string::npos);

    // The same seed on one thread plays the same games into a record file.
    std::vector<Record> fromGames;
    for (const Game& g : read_chunks(folder)) ASSERT_EQ(game_records(g, RecordFilter{}, fromGames), std::nullopt);
    ASSERT_EQ(run_datagen(dir, dir / "r.bin", "--positions 120 --seed 9 --chess960 0.5").status, 0);
    const std::vector<Record> fromRecords = read_all(dir / "r.bin");
    // The record file stops at its target while the chunk finishes its last game, so the file's
    // records must be the first part of the games' records. The length is asserted first because
    // the range below would otherwise run past the end of fromGames.
    ASSERT_LE(fromRecords.size(), fromGames.size());
    EXPECT_EQ(fromRecords, std::vector<Record>(fromGames.begin(), fromGames.begin() + fromRecords.size()));

    // A journal left by a killed run is closed into a chunk of its own first.
    GameFile first;
    ASSERT_EQ(read_game_file((folder / chunks[0].file).string(), first), std::nullopt);
    // A journal is rebuilt by hand: the description comes first, then one complete game, and
    // behind them bytes that stand for a write cut short.
    std::string body;
    encode_description(first.description, body);
    encode_game(first.games[0], body);
    {
        std::ofstream journal(folder / JournalName, std::ios::binary);
        journal << make_game_file(body, Compression::None) << "partial";
    }
    ASSERT_EQ(run_datagen(dir, folder, "--positions 20 --seed 10", "--data").status, 0);
    check_data_folder(folder, chunks, problems);
    ASSERT_TRUE(problems.empty()) << problems.front();
    // The first chunk stays, the journal becomes the second with its one whole game and the old
    // seed, and the new run writes the third. The 3 also shows that the check refills the list, as
    // appending would give 4.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].games, 1u);
    EXPECT_EQ(chunks[1].seed, chunks[0].seed);
    EXPECT_EQ(chunks[2].seed, "10");
}

// Games played to the end by the rules: in every game that ends in mate, the
// mated side lost and each of its positions reads a loss, the other side's a win.
TEST(Datagen, MatedSideLosesAndItsRecordsReadLosses) {
    BoardTest::init_tables();
    TempDir dir;
    const fs::path folder = dir / "data";
    // Without adjudication no game is stopped early on its score, so some are played on to mate.
    const ToolRun run = run_datagen(dir, folder, "--positions 400 --seed 21 --no-adjudication", "--data");
    ASSERT_EQ(run.status, 0) << run.err;
    int mates = 0;
    for (const Game& g : read_chunks(folder)) {
        BoardTest::Game board(g.fen, g.chess960);
        for (const GamePly& p : g.plies) board.play(p.move);
        // Check without a legal move is mate. Games that end in any other way are skipped.
        if (!board.pos.checkers() || !MoveList(board.pos).empty()) continue;
        ++mates;
        // After the last ply the side to move is the mated one. A record's result is seen from its
        // own side to move, so it reads a loss just where that side is the loser.
        const Color loser = board.pos.side_to_move();
        EXPECT_EQ(g.outcome, loser == White ? Outcome::BlackWins : Outcome::WhiteWins);
        std::vector<Record> records;
        ASSERT_EQ(game_records(g, RecordFilter{}, records), std::nullopt);
        for (const Record& r : records)
            EXPECT_EQ(r.result(), r.side_to_move() == loser ? GameResult::Loss : GameResult::Win);
    }
    // Without a single mate the loop would have checked nothing and still passed.
    EXPECT_GT(mates, 0);
}

TEST(Datagen, SameSeedOneThreadFreshFileGivesTheSameGames) {
    TempDir dir;
    // Each run needs its own file, since a run on an existing one appends to it. The third run,
    // with another seed, shows that the seed has an effect and that equal files are no accident.
    ASSERT_EQ(run_datagen(dir, dir / "a.bin", "--positions 60 --seed 11").status, 0);
    ASSERT_EQ(run_datagen(dir, dir / "b.bin", "--positions 60 --seed 11").status, 0);
    ASSERT_EQ(run_datagen(dir, dir / "c.bin", "--positions 60 --seed 12").status, 0);
    EXPECT_EQ(TestSupport::read_bytes(dir / "a.bin"), TestSupport::read_bytes(dir / "b.bin"));
    EXPECT_NE(TestSupport::read_bytes(dir / "a.bin"), TestSupport::read_bytes(dir / "c.bin"));
}

// Status 2 means that the command line itself was refused. Status 1 means that the options were
// accepted but a file they name could not be used, such as a missing network or a directory given
// as output.
TEST(Datagen, RejectsBadArguments) {
    TempDir dir;
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions -3").status, 2);
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--bogus 1").status, 2);
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions 5 --win-cp 0").status, 2);  // as the match runner
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions 5 --win-plies 0").status, 2);
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions 5 --evalfile '" + (dir / "none.nnue").string() + "'")
                  .status,
              1);
    EXPECT_EQ(run_datagen(dir, dir.path(), "--positions 5").status, 1);  // a directory as output
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--data '" + (dir / "d").string() + "'").status, 2);  // both outputs
}

}  // namespace
