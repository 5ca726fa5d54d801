// Runs the built engine binary as a child process for end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace E2E {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number

    std::vector<std::string> out_lines() const;
    bool out_has_line(const std::string& line) const;
};

// Runs the engine with the given arguments and standard input, waits for it to exit.
// `binary` empty: the engine under test.
Result run_engine(const std::string& input, const std::vector<std::string>& args = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  const std::string& workingDir = "", const std::string& binary = "");

// A running engine driven line by line.
class Engine {
public:
    // `binary` empty: the engine under test. A non-zero `addressSpaceLimit`
    // is set as the child's RLIMIT_AS, in bytes, before it starts the engine.
    explicit Engine(const std::vector<std::string>& args = {}, const std::string& workingDir = "",
                    const std::string& binary = "", std::uint64_t addressSpaceLimit = 0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void send(const std::string& line);
    // Reads standard output lines until one satisfies the predicate; returns it, or ""
    // after the timeout. Every line read is appended to `lines`.
    std::string wait_for(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string wait_for_prefix(const std::string& prefix,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Closes standard input and waits for the process; returns its exit status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    int process_id() const { return pid; }

    std::vector<std::string> lines;

private:
    bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

    int pid = -1;
    int inFd = -1;
    int outFd = -1;
    std::string buffer;
};

// The engine under test: VALTREAN_E2E_ENGINE when set (its words, such as
// "wine <build>/valtrean.exe" for the Windows build), else the engine this
// suite was built with. binary_path() is its last word, the engine file.
std::vector<std::string> engine_command();
std::string binary_path();

// True when the engine under test is a Windows program. Its output lines end
// in "\r\n"; the harness hands them over with "\n" alone.
bool windows_engine();

// Text the engine under test wrote (a Windows program ends its lines in
// "\r\n") with its lines ending in "\n" alone.
std::string unix_line_ends(std::string text);

// What the "compiler" command names for the engine under test
// (VALTREAN_E2E_ARCH and VALTREAN_E2E_SETTINGS when set).
std::string expected_arch();
std::string expected_settings();

// A file in a directory as the engine under test writes the joined path in
// its messages ("\" between them on Windows).
std::string engine_path(const std::filesystem::path& dir, const std::string& name);

// An absolute path of this machine in the form the engine under test takes
// from a user: itself on Linux, "Z:\tmp\..." for a Windows engine under
// Wine (whose drive Z: is the root directory).
std::string native_path(const std::filesystem::path& path);

// The separator of a directory list such as "SyzygyPath": ':' on Linux, ';'
// on Windows.
char path_list_separator();

bool starts_with(const std::string& s, const std::string& prefix);
// The word that follows `key` in a line of words ("" when there is none).
std::string word_after(const std::string& line, const std::string& key);
std::string test_data(const std::string& name);

}  // namespace E2E
