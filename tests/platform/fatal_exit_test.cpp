#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "frontend/debug.h"
#include "platform/fatal_exit.h"

namespace Brennvik {
namespace {

namespace fs = std::filesystem;

// Stands for a static object that other threads use, such as the tablebase
// registry a second search thread is still probing: ending the process must
// not destroy it under them.
struct InUseByOtherThreads {
    ~InUseByOtherThreads() { std::_Exit(3); }
};

TEST(FatalExitDeathTest, DestroysNoStaticObjectOtherThreadsMayUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static InUseByOtherThreads registry;
            (void)registry;
            std::thread([] {
                while (true) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }).detach();
            fatal_exit();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(FatalExitDeathTest, WritesOutWhatTheConsoleAndDebugLogHold) {
    const fs::path log = fs::temp_directory_path() / ("valtrean-fatal-log-" + std::to_string(getpid()) + ".txt");
    EXPECT_EXIT(
        {
            set_debug_log(log.string());
            std::cout << "last words";  // no line end, no flush
            fatal_exit();
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("<< last words"), std::string::npos) << text.str();
    fs::remove(log);
}

}  // namespace
}  // namespace Brennvik
