/*
 * Sends setoption argument text through an option table and checks what is stored, which handlers
 * run and which messages come out. The fixture registers a spin, a button, a check and a string
 * option, whose handlers and listener write to counters and a message list that the tests read
 * back. GoogleTest builds a new fixture for each TEST_F, so nothing carries over between tests.
 * The last two tests use no fixture and cover the name ordering and a duplicate name.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "frontend/options.h"

using namespace Brennvik;

namespace {

struct Registry : ::testing::Test {
    Registry() {
        options.add_option("Hash", Option(16, 1, 33554432, [this](const Option& o) {
                               ++hashChanges;
                               return std::optional<std::string>("hash is " + o.as_text());
                           }));
        options.add_option("Clear Hash", Option([this](const Option&) {
                               ++clears;
                               return std::optional<std::string>();
                           }));
        options.add_option("Ponder", Option(false));
        options.add_option("SyzygyPath", Option("tb"));
        // The dereference needs an optional that holds text, so a handler that returns none, like
        // that of Clear Hash, must not lead to a call here.
        options.set_info_listener([this](const std::optional<std::string>& text) { messages.push_back(*text); });
    }

    void set(const std::string& args) {
        std::istringstream is(args);
        options.apply_setoption(is);
    }

    OptionsMap options;
    int hashChanges = 0;
    int clears = 0;
    std::vector<std::string> messages;
};

}  // namespace

TEST_F(Registry, ValuesAreValidatedByKind) {
    struct Case {
        const char* command;
        const char* option;
        const char* expected;
    };
    // The rows run in order on one table, so a refused row expects what an earlier row stored:
    // once 016 is taken, -5 must still read back 016.
    const Case cases[] = {
        {"name hash value 64", "Hash", "64"},
        {"name Hash value 0", "Hash", "64"},               // below the minimum
        {"name Hash value 12x", "Hash", "64"},             // trailing garbage
        {"name Hash value 33554433", "Hash", "64"},        // above the maximum
        {"name Hash value 99999999999999999999", "Hash", "64"},  // overflows 64 bits
        {"name Hash value", "Hash", "64"},                 // empty value
        {"name Hash value 016", "Hash", "016"},            // the text is kept as given
        {"name Hash value -5", "Hash", "016"},
        {"name Hash value 33554432", "Hash", "33554432"},
        {"name Ponder value TRUE", "Ponder", "false"},     // check values are case-sensitive
        {"name Ponder value true", "Ponder", "true"},
        {"name SyzygyPath value <empty>", "SyzygyPath", ""},
        {"name SyzygyPath value /a b/c", "SyzygyPath", "/a b/c"},
        {"name SyzygyPath value", "SyzygyPath", ""},
    };
    for (const auto& c : cases) {
        set(c.command);
        EXPECT_EQ(options[c.option].as_text(), c.expected) << c.command;
    }
    EXPECT_EQ(options["hash"].as_int(), 33554432);
    EXPECT_EQ(options["Ponder"].as_int(), 1);
}

TEST_F(Registry, HandlersAndMessages) {
    set("name Hash value 0");
    EXPECT_EQ(hashChanges, 0);
    set("name HASH value 32");
    EXPECT_EQ(hashChanges, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "hash is 32");

    set("name Clear Hash");
    set("name   clear    hash   ");
    // Case and runs of spaces in the name do not matter, so both commands press the same button.
    EXPECT_EQ(clears, 2);
    EXPECT_EQ(messages.size(), 1u);  // the button's handler returned no text
}

TEST_F(Registry, ARefusedValueIsNotStoredAndSaysWhy) {
    int threadChanges = 0;
    options.add_option("Threads", Option(1, 1, 1024, [&](const Option&) {
                                      ++threadChanges;
                                      return std::optional<std::string>();
                                  }).refuse_when([](const std::string& v) {
                           // 4 passes, is stored and runs the handler once. 512 lies within 1 to
                           // 1024 but gets a text back, so 4 stays, the handler does not run and
                           // the text goes to the listener.
                           return std::stoll(v) > 8 ? std::optional<std::string>("no room for " + v)
                                                    : std::nullopt;
                       }));
    set("name Threads value 4");
    set("name Threads value 512");
    set("name Threads value 2000");  // out of range: ignored before the check
    EXPECT_EQ(options["Threads"].as_int(), 4);
    EXPECT_EQ(threadChanges, 1);
    EXPECT_EQ(messages, std::vector<std::string>{"no room for 512"});
}

TEST_F(Registry, LookupIsCaseInsensitiveAndListingKeepsInsertionOrder) {
    EXPECT_TRUE(options.contains("clear hash"));
    EXPECT_FALSE(options.contains("Clear"));
    // Sorted by name, Clear Hash would come before Hash.
    EXPECT_EQ(options.uci_text(),
              "\noption name Hash type spin default 16 min 1 max 33554432"
              "\noption name Clear Hash type button"
              "\noption name Ponder type check default false"
              "\noption name SyzygyPath type string default tb");
}

TEST(OptionOrder, ShorterPrefixSortsFirst) {
    // Names that differ only in case must be less in neither direction, or an ordered map would
    // hold them as two keys.
    CaseInsensitiveLess less;
    EXPECT_TRUE(less("Hash", "hashx"));
    EXPECT_FALSE(less("hashx", "Hash"));
    EXPECT_FALSE(less("HASH", "hash"));
    EXPECT_FALSE(less("hash", "HASH"));
    EXPECT_TRUE(less("Clear Hash", "hash"));
}

TEST(OptionDeath, DuplicateNameIsFatal) {
    // The statement runs in a child process, so its exit does not end the test run, and the text
    // is matched against what that process writes to stderr.
    EXPECT_EXIT(
        {
            OptionsMap o;
            o.add_option("Hash", Option(1, 0, 2));
            o.add_option("hash", Option(1, 0, 2));
        },
        ::testing::ExitedWithCode(1), "Option \"hash\" was already added!");
}
