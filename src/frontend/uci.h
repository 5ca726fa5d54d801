// The text front end: reads commands and dispatches them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "board/types.h"
#include "frontend/engine.h"
#include "search/limits.h"

namespace Brennvik {

// The program arguments, owned as strings.
struct CommandLine {
    CommandLine(int argc, char** argv);

    int argc = 0;
    std::vector<std::string> args;
};

class UCIEngine {
public:
    UCIEngine(CommandLine commandLine);

    void run_command_loop();

    Search::LimitsType read_go_limits(std::istream& is) const;
    void handle_position(std::istream& is);
    void handle_go(std::istream& is);
    void bench(std::istream& is);
    void benchmark(std::istream& is);
    // "genfens N seed S book <None|file>": prints N openings as "info string
    // genfens <FEN>" lines, made as the data generator makes them.
    void genfens(std::istream& is);
    void init_search_update_listeners();
    // The "eval" command: checks the network, then prints the evaluation report.
    void print_eval_trace();

    // Prints the CRITICAL ERROR line for the current command and exits with status 1.
    [[noreturn]] void report_fatal_command_error(const std::string& reason) const;

private:
    // Runs one command line; returns false when the loop must end.
    bool execute(const std::string& line);
    // Runs a "go" of a benchmark and waits for it; returns the move-path count for perft.
    std::uint64_t run_and_wait(std::istream& is);
    // Prints the divided move-path counts of the current position; returns the total.
    std::uint64_t count_move_paths(int depth);

    Engine engine;
    CommandLine cli;
    std::string current_command;
};

}  // namespace Brennvik
