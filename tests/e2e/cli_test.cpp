#include <gtest/gtest.h>

#include "e2e/harness.h"

using E2E::run_engine;

TEST(Cli, BannerAndHandshake) {
    const auto r = run_engine("uci\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.out_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Valtrean 5 dev-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" by "), std::string::npos);
    EXPECT_EQ(lines[1].rfind("id name Valtrean 5 dev-", 0), 0u);
    EXPECT_EQ(lines[2].rfind("id author ", 0), 0u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines.back(), "uciok");
}

TEST(Cli, CommandTable) {
    struct Case {
        const char* input;
        std::vector<std::string> expectedLines;  // must appear, in this order
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"isready\n", {"readyok"}, {}},
        {"foo bar\n", {"Unknown command: 'foo bar'. Type help for more information."}, {}},
        {"\n# a comment\n   \nisready\n", {"readyok"}, {"Unknown command"}},
        {"isready\nquit\nisready\n", {"readyok"}, {}},
        {"Isready\n", {"Unknown command: 'Isready'. Type help for more information."}, {}},
        {"compiler\n", {"Compilation architecture   : " + E2E::expected_arch()}, {}},
    };
    for (const auto& c : cases) {
        const auto r = run_engine(c.input);
        EXPECT_EQ(r.status, 0) << c.input;
        std::size_t pos = 0;
        for (const auto& want : c.expectedLines) {
            const auto found = r.out.find(want + "\n", pos);
            EXPECT_NE(found, std::string::npos) << "missing '" << want << "' for input " << c.input << r.out;
            if (found != std::string::npos) pos = found + want.size();
        }
        for (const auto& bad : c.absent) EXPECT_EQ(r.out.find(bad), std::string::npos) << c.input;
    }
    // "quit" ends the loop: the second isready is never answered.
    const auto r = run_engine("isready\nquit\nisready\n");
    EXPECT_EQ(r.out.find("readyok"), r.out.rfind("readyok"));
}

TEST(Cli, CompilerReport) {
    const auto r = run_engine("compiler\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nCompiled by                : "), std::string::npos);
    EXPECT_NE(r.out.find("Compilation settings       : " + E2E::expected_settings() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Compiler __VERSION__ macro : "), std::string::npos);
}

TEST(Cli, ArgumentsRunAsOneCommand) {
    // Standard input is never read in argument mode: "quit" on it would not matter,
    // but a second command there must not run either.
    const auto r = run_engine("isready\nisready\n", {"isready"});
    EXPECT_EQ(r.status, 0);
    int count = 0;
    for (const auto& l : r.out_lines()) count += l == "readyok";
    EXPECT_EQ(count, 1);
}

TEST(Cli, EndOfInputIsQuit) {
    const auto r = run_engine("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines().size(), 1u);  // the banner only
}

TEST(Cli, Help) {
    for (const char* word : {"help", "--help", "license", "--license"}) {
        const auto r = run_engine(std::string(word) + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Universal Chess Interface"), std::string::npos) << word;
    }
}
