// Runs the built engine binary as a child process for end-to-end tests.
#pragma once

#include <chrono>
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
    // `binary` empty: the engine under test.
    explicit Engine(const std::vector<std::string>& args = {}, const std::string& workingDir = "",
                    const std::string& binary = "");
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

std::string binary_path();

bool starts_with(const std::string& s, const std::string& prefix);
// The word that follows `key` in a line of words ("" when there is none).
std::string word_after(const std::string& line, const std::string& key);
std::string test_data(const std::string& name);

}  // namespace E2E
