// Finding the table files: directory lists, counts and the found line, the
// first directory winning, and malformed files ending the process with
// their messages instead of reading outside the mapping.
#include <filesystem>
#include <fstream>
#include <random>

#include "support/temp_dir.h"
#include "tablebases/tb_fixture.h"
#include "tablebases/tbtable.h"

namespace {

using namespace Brennvik;
using namespace TablebaseTest;
namespace fs = std::filesystem;

// init reports what it found on standard output, so the capture has to begin before the call. The
// returned text is compared whole, line end included.
std::string init_and_capture(const std::string& paths) {
    ::testing::internal::CaptureStdout();
    Tablebases::init(paths);
    return ::testing::internal::GetCapturedStdout();
}

void copy_table(const std::string& name, const fs::path& dir) {
    fs::copy_file(fs::path(TableDir) / name, dir / name, fs::copy_options::overwrite_existing);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// This derives from the plain test class and not from Tables, because each test here calls init
// itself with its own directories. TearDown calls init once more, since what a test registered is
// global and would otherwise reach the next one.
class TablebaseRegistry : public ::testing::Test {
protected:
    void SetUp() override { BoardTest::init_tables(); }
    void TearDown() override { Tablebases::init(""); }
};

TEST_F(TablebaseRegistry, CountsTheFilesOfADirectory) {
    // The size in the line counts the kings too: KRPvK has four pieces, which makes 4 the largest
    // here.
    EXPECT_EQ(init_and_capture(TableDir), "info string Found 8 WDL and 8 DTZ tablebase files (up to 4-man).\n");
    EXPECT_EQ(Tablebases::largest_tablebase(), 4);
}

// The DTZ file is counted in the printed line, but the largest size stays 0: a material becomes
// known through its WDL file.
TEST_F(TablebaseRegistry, DtzFilesAloneRegisterNothing) {
    TestSupport::TempDir dir;
    copy_table("KQvK.rtbz", dir.path());
    EXPECT_EQ(init_and_capture(dir.path().string()),
              "info string Found 0 WDL and 1 DTZ tablebase files (up to 0-man).\n");
    EXPECT_EQ(Tablebases::largest_tablebase(), 0);
}

TEST_F(TablebaseRegistry, ListsTakeColonsAndSemicolonsAndDropEmptyPieces) {
    TestSupport::TempDir a, b;
    copy_table("KQvK.rtbw", a.path());
    copy_table("KQvK.rtbz", a.path());
    copy_table("KRvK.rtbw", b.path());
    copy_table("KPvK.rtbw", b.path());
    copy_table("KQvK.rtbw", b.path());  // found again in b: counted once
    // The WDL files are KQvK from a, and KRvK and KPvK from b, which makes 3; the second KQvK adds
    // nothing. The one DTZ file is KQvK.rtbz in a.
    const std::string expected = "info string Found 3 WDL and 1 DTZ tablebase files (up to 3-man).\n";
    // The third list has a separator in front, a doubled one in the middle and another at the end,
    // and must still name just the two directories.
    for (const std::string& list : {a.path().string() + ";" + b.path().string(),
                                    a.path().string() + ":" + b.path().string(),
                                    ";" + a.path().string() + ";;" + b.path().string() + ":"})
        EXPECT_EQ(init_and_capture(list), expected) << list;
}

TEST_F(TablebaseRegistry, NothingIsPrintedWithoutDirectories) {
    // These lists name no directory at all, so not even a line with zero counts is printed. A
    // directory that does not exist still gets that line, as the next test shows.
    for (const std::string& list : {"", ";", "::;"}) {
        EXPECT_EQ(init_and_capture(list), "") << list;
        EXPECT_EQ(Tablebases::largest_tablebase(), 0);
    }
}

TEST_F(TablebaseRegistry, MissingDirectoriesAndTablesFailTheProbe) {
    EXPECT_EQ(init_and_capture("/nonexistent/tables"),
              "info string Found 0 WDL and 0 DTZ tablebase files (up to 0-man).\n");
    BoardTest::Game game("8/8/8/8/8/2k5/8/R3K3 w - - 0 1");
    // The status starts as ProbeOk, so ProbeFailed below must have been set by the probe. The
    // returned 0 alone would look like a draw.
    Tablebases::ProbeStatus status = Tablebases::ProbeOk;
    EXPECT_EQ(Tablebases::probe_wdl(game.pos, &status), 0);
    EXPECT_EQ(status, Tablebases::ProbeFailed);
}

TEST_F(TablebaseRegistry, TheFirstDirectoryWins) {
    TestSupport::TempDir good, bad;
    copy_table("KRvK.rtbw", good.path());
    // Mapping this file would end the process, as 1000 bytes is not a size a table can have. A
    // correct win from the probe therefore shows that the file in the first directory was used.
    write_file(bad.path() / "KRvK.rtbw", std::string(1000, 'x'));
    init_and_capture(good.path().string() + ":" + bad.path().string());
    BoardTest::Game game("8/8/8/8/8/2k5/8/R3K3 w - - 0 1");
    Tablebases::ProbeStatus status = Tablebases::ProbeOk;
    EXPECT_EQ(Tablebases::probe_wdl(game.pos, &status), Tablebases::WdlWin);
    EXPECT_EQ(status, Tablebases::ProbeOk);
}

// Probing a table from `dir` after replacing it with `bytes`.
void probe_replaced(const fs::path& dir, const std::string& name, const std::string& bytes, const std::string& fen) {
    // The file must be in place before init looks through the directory. Both probes follow, so
    // that the same helper serves damaged WDL and DTZ files. It is run inside EXPECT_EXIT, in a
    // child process, because the expected outcome is that the process exits.
    write_file(dir / name, bytes);
    init_and_capture(dir.string());
    BoardTest::Game game(fen);
    Tablebases::ProbeStatus status = Tablebases::ProbeOk;
    (void)Tablebases::probe_wdl(game.pos, &status);
    (void)Tablebases::probe_dtz(game.pos, &status);
}

constexpr const char* KrkFen = "8/8/8/8/8/2k5/8/R3K3 w - - 0 1";

using TablebaseRegistryDeathTest = TablebaseRegistry;

// Suites whose names end in DeathTest are run by GoogleTest before the others, hence the alias of
// the fixture. 1000 is 15 x 64 + 40, while the sizes used in the tests that get past the size
// check all leave 16 when divided by 64.
TEST_F(TablebaseRegistryDeathTest, AFileOfTheWrongSizeIsCorrupt) {
    TestSupport::TempDir dir;
    EXPECT_EXIT(probe_replaced(dir.path(), "KRvK.rtbw", std::string(1000, '\0'), KrkFen),
                ::testing::ExitedWithCode(1), "Corrupt tablebase file .*KRvK.rtbw");
}

TEST_F(TablebaseRegistryDeathTest, ATruncatedFileIsCorrupt) {
    TestSupport::TempDir dir;
    // The intact WDL file is needed beside the damaged DTZ file, since a DTZ file alone registers
    // nothing and would never be opened.
    copy_table("KRPvK.rtbw", dir.path());
    // Cut at a size the size test accepts, so that the header reads run out.
    const std::string whole = read_file(fs::path(TableDir) / "KRPvK.rtbz");
    // 16, 80 and 1040 are 0, 1 and 16 times 64, plus 16. Taking 1024 = 16 x 64 from the whole size
    // leaves its remainder unchanged, so the last cut passes the size check too and loses only the
    // end of the file.
    for (const std::size_t size : {std::size_t(16), std::size_t(80), std::size_t(1040), whole.size() - 1024})
        EXPECT_EXIT(probe_replaced(dir.path(), "KRPvK.rtbz", whole.substr(0, size), "8/8/8/8/4k3/8/2P5/R3K3 b - - 0 1"),
                    ::testing::ExitedWithCode(1), "Corrupted table in file .*KRPvK.rtbz")
            << size;
}

TEST_F(TablebaseRegistryDeathTest, AWrongMagicIsCorrupt) {
    TestSupport::TempDir dir;
    copy_table("KRvK.rtbw", dir.path());
    // A WDL file under the DTZ name.
    EXPECT_EXIT(probe_replaced(dir.path(), "KRvK.rtbz", read_file(fs::path(TableDir) / "KRvK.rtbw"), KrkFen),
                ::testing::ExitedWithCode(1), "Corrupted table in file .*KRvK.rtbz");
}

TEST_F(TablebaseRegistryDeathTest, RandomBytesUnderATableNameAreCorrupt) {
    TestSupport::TempDir dir;
    std::mt19937 rng(5);
    // 5136 is 80 x 64 + 16, a size that passes the size check. The fixed seed gives the same bytes
    // in each run, so a failure can be repeated.
    std::string bytes(5136, '\0');
    for (char& c : bytes)
        c = char(rng());
    // With real first bytes the file passes the magic check, and the random data reaches the code
    // behind it.
    bytes.replace(0, 4, read_file(fs::path(TableDir) / "KRPvK.rtbw").substr(0, 4));  // a valid magic
    EXPECT_EXIT(probe_replaced(dir.path(), "KRPvK.rtbw", bytes, "8/8/8/8/4k3/8/2P5/R3K3 b - - 0 1"),
                ::testing::ExitedWithCode(1), "Corrupted table in file .*KRPvK.rtbw");
}

// Damaged headers of real tables, parsed in process: each is either
// rejected or read without leaving the file (the sanitizer build watches
// the reads; the buffer is exactly the file's size).
TEST_F(TablebaseRegistry, DamagedHeadersNeverReadOutsideTheFile) {
    std::mt19937 rng(11);
    for (const std::string name : {"KRPvK.rtbz", "KPvKP.rtbz", "KRvKR.rtbw", "KQvK.rtbz"}) {
        const std::string whole = read_file(fs::path(TableDir) / name);
        const bool wdl = name.ends_with(".rtbw");
        StateInfo st;
        Position pos;
        const std::string code = name.substr(0, name.find('.'));
        // Trials 0, 3, 6 and so on cut the file at a random length. The others overwrite 1 + trial
        // % 4 bytes, so trial 4 changes one and trial 7 up to four, at offsets from 4 to at most
        // 203. The magic stays as it is, because parse_header is given the data behind it.
        for (int trial = 0; trial < 300; ++trial) {
            std::string bytes = whole;
            if (trial % 3 == 0)
                bytes.resize(std::size_t(rng() % whole.size()));
            else
                for (int k = 0; k < 1 + trial % 4; ++k)
                    bytes[4 + rng() % std::min<std::size_t>(200, bytes.size() - 4)] = char(rng());
            // A cut to fewer than 5 bytes leaves nothing behind the magic to parse.
            if (bytes.size() < 5)
                continue;
            std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
            // Each trial gets a new entry, so nothing from an earlier damaged header carries over.
            // The result of the parse is dropped, since accepting and rejecting are both allowed
            // here.
            Tablebases::TableEntry entry(wdl ? Tablebases::TableKind::Wdl : Tablebases::TableKind::Dtz, code);
            Tablebases::describe_material(entry);
            (void)Tablebases::parse_header(entry, buffer.data() + 4, buffer.data() + buffer.size());
        }
    }
}

}  // namespace
