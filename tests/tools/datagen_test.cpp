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
#include "record.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status;
    std::string err;
};

// A short run: tiny searches, short openings, a small table.
ToolRun run_datagen(const TempDir& dir, const fs::path& output, const std::string& extra) {
    const fs::path err = dir / "datagen.err";
    const std::string command = std::string("'") + VALTREAN_DATAGEN + "' --output '" + output.string() +
                                "' --nodes 64 --random-plies 6 --hash 1 --report 60 " + extra + " 2> '" +
                                err.string() + "'";
    const int raw = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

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
    EXPECT_EQ(fs::file_size(out), 150 * RecordSize);
    EXPECT_NE(first.err.find("done: games"), std::string::npos) << first.err;

    // An interrupted writer leaves part of a record behind; the next run cuts it.
    {
        std::ofstream tail(out, std::ios::binary | std::ios::app);
        tail.write("partial", 7);
    }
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
    const std::vector<Record> resumed(records.begin() + 150, records.end());
    EXPECT_NE(head, resumed);

    // Results are seen from the side to move: a decided game gives the winner's
    // positions wins and the loser's losses (these seeds give decided games).
    int wins = 0, losses = 0;
    for (const Record& r : records) {
        wins += r.result() == GameResult::Win;
        losses += r.result() == GameResult::Loss;
    }
    EXPECT_GT(wins, 0);
    EXPECT_GT(losses, 0);
}

TEST(Datagen, SameSeedOneThreadFreshFileGivesTheSameGames) {
    TempDir dir;
    ASSERT_EQ(run_datagen(dir, dir / "a.bin", "--positions 60 --seed 11").status, 0);
    ASSERT_EQ(run_datagen(dir, dir / "b.bin", "--positions 60 --seed 11").status, 0);
    ASSERT_EQ(run_datagen(dir, dir / "c.bin", "--positions 60 --seed 12").status, 0);
    EXPECT_EQ(TestSupport::read_bytes(dir / "a.bin"), TestSupport::read_bytes(dir / "b.bin"));
    EXPECT_NE(TestSupport::read_bytes(dir / "a.bin"), TestSupport::read_bytes(dir / "c.bin"));
}

TEST(Datagen, RejectsBadArguments) {
    TempDir dir;
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions -3").status, 2);
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--bogus 1").status, 2);
    EXPECT_EQ(run_datagen(dir, dir / "x.bin", "--positions 5 --evalfile '" + (dir / "none.nnue").string() + "'")
                  .status,
              1);
    EXPECT_EQ(run_datagen(dir, dir.path(), "--positions 5").status, 1);  // a directory as output
}

}  // namespace
