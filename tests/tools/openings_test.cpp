/*
 * Runs the openings tool as a child process through the shell and judges it by its exit status and
 * by the files it writes. One case compares whole output files across seeds, the other checks that
 * unusable command lines end with status 2.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "board/board_fixture.h"
#include "frontend/openings.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using TestSupport::TempDir;

namespace {

// The raw value from std::system is a wait status and needs decoding. A run that did not exit
// normally gives -1, which matches neither 0 nor 2.
int make_openings(const std::string& args) {
    const std::string command = std::string("'") + VALTREAN_OPENINGS + "' --engine '" + VALTREAN_ENGINE + "' " + args +
                                " 2>/dev/null";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BalancedOpenings, ExactCountOfLegalDistinctPositionsTheSameForASeed) {
    TempDir dir;
    const std::string common = " --count 6 --nodes 2000 --random-plies 6 --max-cp 80";
    ASSERT_EQ(make_openings("--output '" + (dir / "a.epd").string() + "' --seed 5" + common), 0);
    ASSERT_EQ(make_openings("--output '" + (dir / "b.epd").string() + "' --seed 5" + common), 0);
    ASSERT_EQ(make_openings("--output '" + (dir / "c.epd").string() + "' --seed 6" + common), 0);

    // The set reads back as an opening book: six positions, each a legal one
    // (the reader checks every line), none twice.
    OpeningBook book;
    ASSERT_EQ(read_opening_file((dir / "a.epd").string(), false, book), std::nullopt);
    ASSERT_EQ(book.fens.size(), 6u);
    for (std::size_t i = 0; i < book.fens.size(); ++i)
        for (std::size_t j = i + 1; j < book.fens.size(); ++j) EXPECT_NE(book.fens[i], book.fens[j]);

    // Seed 5 must give the same bytes twice, while seed 6 must change them, so the seed really
    // steers the choice.
    EXPECT_EQ(read_text(dir / "a.epd"), read_text(dir / "b.epd"));
    EXPECT_NE(read_text(dir / "a.epd"), read_text(dir / "c.epd"));
}

TEST(BalancedOpenings, BadArgumentsAreRefused) {
    TempDir dir;
    const std::string out = " --output '" + (dir / "x.epd").string() + "'";
    // In order: a count of zero, no output file, --max-cp followed by --output where its number
    // belongs, and an unknown flag.
    for (const std::string args : {std::string("--count 0") + out, std::string("--count 2"), std::string("--count 2 --max-cp") + out,
                                   std::string("--count 2 --bogus 1") + out})
        EXPECT_EQ(make_openings(args), 2) << args;
}

}  // namespace
