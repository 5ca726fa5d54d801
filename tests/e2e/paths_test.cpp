// File names a user types: a network under a path with non-ASCII characters
// (in one word: "export_net" takes the next word), on the command line and
// on standard input, and tablebase directory lists, in the form the engine's
// system writes them (drive letters and backslashes on Windows).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"
#include "support/temp_dir.h"

namespace {

TEST(Paths, NetworkUnderANonAsciiName) {
    TestSupport::TempDir dir;
    const std::filesystem::path folder = dir / "r\u00e9seau-\u00df-\u4e2d";
    std::filesystem::create_directories(folder);
    const std::string file = E2E::native_path(folder / "n\u00e9t.nnue");

    // Written there by export_net given as program arguments (Windows hands
    // them over in UTF-16), then read back by EvalFile from standard input.
    auto r = E2E::run_engine("", {"export_net", file});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out_has_line("Network saved successfully to " + file)) << r.out;
    ASSERT_TRUE(std::filesystem::exists(folder / "n\u00e9t.nnue"));

    r = E2E::run_engine("setoption name EvalFile value " + file + "\ngo depth 1\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out_has_line("info string NNUE evaluation using " + file + " (129MiB, (131952, 1024, 32, 32, 1))"))
        << r.out;
    EXPECT_NE(r.out.find("\nbestmove "), std::string::npos);

    // A name that is not there is reported as typed.
    const std::string missing = E2E::native_path(folder / "\u00e4.nnue");
    r = E2E::run_engine("setoption name EvalFile value " + missing + "\ngo depth 1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out_has_line("info string ERROR: The network file " + missing + " was not loaded successfully."))
        << r.out;
}

TEST(Paths, TablebaseDirectoryLists) {
    TestSupport::TempDir empty;
    const std::string tables = E2E::native_path(E2E::test_data("syzygy"));
    const char sep = E2E::path_list_separator();
    const std::string found = "info string Found 8 WDL and 8 DTZ tablebase files (up to 4-man).";
    struct Case {
        std::string value;
        std::string line;
    };
    const Case cases[] = {
        {tables, found},
        // Empty pieces add no directory; a directory without tables adds none.
        {E2E::native_path(empty.path()) + sep + sep + tables + sep, found},
        {";" + tables, found},  // ';' separates on every system
        {E2E::native_path(empty.path()), "info string Found 0 WDL and 0 DTZ tablebase files (up to 0-man)."},
    };
    for (const Case& c : cases) {
        const auto r = E2E::run_engine("setoption name SyzygyPath value " + c.value + "\n");
        EXPECT_EQ(r.status, 0) << c.value;
        EXPECT_TRUE(r.out_has_line(c.line)) << c.value << "\n" << r.out;
    }
}

}  // namespace
