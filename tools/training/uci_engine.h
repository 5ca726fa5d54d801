// A UCI engine in a child process: started from an argument vector (no shell)
// with pipes to its standard input and output, read line by line with deadlines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Brennvik::Training {

struct EngineSpec {
    std::string name;
    std::vector<std::string> argv;  // program and its arguments
    std::vector<std::pair<std::string, std::string>> options;  // "setoption" name and value
};

class UciEngine {
public:
    explicit UciEngine(EngineSpec engineSpec) : spec(std::move(engineSpec)) {}
    ~UciEngine() { stop_process(); }
    UciEngine(const UciEngine&) = delete;
    UciEngine& operator=(const UciEngine&) = delete;

    // Starts the process and runs the handshake ("uci", the options, "isready").
    // Returns the reason on failure.
    std::optional<std::string> start(std::int64_t timeoutMs);
    // Ends the process: "quit", then a kill after a short grace period.
    void stop_process();
    [[nodiscard]] bool running() const { return pid > 0; }

    bool send(const std::string& line);
    // The next line, waiting until the steady-clock deadline in milliseconds;
    // nothing on timeout or when the engine closed its output (see closed()).
    std::optional<std::string> read_line(std::int64_t deadlineMs);
    [[nodiscard]] bool closed() const { return eof; }

    // "isready" answered by "readyok" within the timeout.
    bool sync(std::int64_t timeoutMs);

    [[nodiscard]] const EngineSpec& specification() const { return spec; }

    // Sets an option: sent at once when the engine runs, and on every later
    // start. A name already set gets the new value.
    bool set_option(const std::string& name, const std::string& value);

    struct OfferedOption {
        std::string name, type;  // "option name NAME type TYPE ..."
    };
    // The options the engine listed in its last handshake.
    [[nodiscard]] const std::vector<OfferedOption>& offered_options() const { return offered; }

private:
    EngineSpec spec;
    pid_t pid = -1;
    int toEngine = -1, fromEngine = -1;
    std::string pending;
    bool eof = false;
    std::vector<OfferedOption> offered;
};

// The steady clock in milliseconds.
std::int64_t steady_ms();

}  // namespace Brennvik::Training
