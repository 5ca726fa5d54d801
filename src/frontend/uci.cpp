#include "frontend/uci.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "board/notation.h"
#include "board/perft.h"
#include "frontend/console.h"
#include "frontend/version.h"

namespace Brennvik {

CommandLine::CommandLine(int count, char** argv) : argc(count) {
    for (int i = 0; i < count; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

namespace {
std::optional<std::string> program_path(const CommandLine& cli) {
    if (cli.argc >= 1) return cli.args[0];
    return std::nullopt;
}
}  // namespace

UCIEngine::UCIEngine(CommandLine commandLine)
    : engine(program_path(commandLine)), cli(std::move(commandLine)) {
    engine.get_options().set_info_listener([](const std::optional<std::string>& text) {
        if (text) emit_info_string(*text);
    });
}

void UCIEngine::report_fatal_command_error(const std::string& reason) const {
    {
        std::lock_guard lock(console_lock());
        std::cout << "info string CRITICAL ERROR: Command `" << current_command
                  << "` failed. Reason: " << reason << '\n'
                  << std::endl;
    }
    std::exit(1);
}

Search::LimitsType UCIEngine::read_go_limits(std::istream& is) const {
    Search::LimitsType limits;
    limits.start_time = now_ms();

    for (std::string token; is >> token;) {
        if (token == "searchmoves") {
            for (std::string move; is >> move;) {
                for (char& c : move) c = char(std::tolower(static_cast<unsigned char>(c)));
                limits.search_moves.push_back(move);
            }
            break;
        }
        if (token == "wtime") is >> limits.time[White];
        else if (token == "btime") is >> limits.time[Black];
        else if (token == "winc") is >> limits.increment[White];
        else if (token == "binc") is >> limits.increment[Black];
        else if (token == "movetime") is >> limits.move_time;
        else if (token == "movestogo") is >> limits.moves_to_go;
        else if (token == "depth") is >> limits.depth;
        else if (token == "mate") is >> limits.mate;
        else if (token == "perft") is >> limits.perft;
        else if (token == "nodes") is >> limits.nodes;
        else if (token == "infinite") limits.infinite = 1;
        else if (token == "ponder") limits.ponder_mode = true;

        if (is.fail()) report_fatal_command_error("Invalid argument for '" + token + "'");
    }

    for (auto* t : {&limits.time[White], &limits.time[Black], &limits.move_time})
        if (*t < 0) *t = 1;
    return limits;
}

void UCIEngine::handle_position(std::istream& is) {
    std::string token, fen;
    is >> token;
    if (token == "startpos") {
        fen = StartFEN;
        is >> token;  // "moves"
    } else if (token == "fen")
        while (is >> token && token != "moves") fen += token + " ";
    else
        return;

    std::vector<std::string> moves;
    for (std::string move; is >> move;) moves.push_back(move);

    if (auto reason = engine.set_game_position(fen, moves)) report_fatal_command_error(*reason);
}

void UCIEngine::handle_go(std::istream& is) {
    const Search::LimitsType limits = read_go_limits(is);
    if (limits.perft) {
        std::ostringstream out;
        if (auto err = perft_root(engine.fen(), limits.perft, engine.chess960(), out))
            report_fatal_command_error(err->what());
        std::string text = out.str();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        print_message(text);
        return;
    }
    engine.go(limits);
}

void UCIEngine::run_command_loop() {
    std::string argumentCommand;
    for (int i = 1; i < cli.argc; ++i) argumentCommand += cli.args[i] + " ";

    while (true) {
        std::string line;
        if (cli.argc > 1)
            line = argumentCommand;
        else if (!std::getline(std::cin, line))
            line = "quit";

        if (!execute(line) || cli.argc > 1) break;
    }
}

bool UCIEngine::execute(const std::string& line) {
    current_command = line;
    std::istringstream is(line);
    std::string token;
    is >> std::skipws >> token;

    if (token == "quit" || token == "stop") {
        engine.stop_search();
        return token != "quit";
    }
    if (token == "ponderhit")
        engine.set_ponderhit();
    else if (token == "uci") {
        print_message("id name " + engine_info_text(true) + "\n" + engine.get_options().uci_text());
        print_message("uciok");
    } else if (token == "setoption") {
        engine.wait_until_search_done();
        engine.get_options().apply_setoption(is);
    } else if (token == "go") {
        emit_info_string(engine.processor_text());
        emit_info_string(engine.thread_allocation_text());
        handle_go(is);
    } else if (token == "position")
        handle_position(is);
    else if (token == "ucinewgame")
        engine.clear_search_state();
    else if (token == "isready")
        print_message("readyok");
    else if (token == "flip") {
        if (auto err = engine.flip()) report_fatal_command_error(*err);
    } else if (token == "d")
        print_message(engine.position().display());
    else if (token == "compiler")
        print_message(compiler_info_text());
    else if (token == "--help" || token == "help" || token == "--license" || token == "license")
        print_message(help_text());
    else if (!token.empty() && token[0] != '#')
        print_message("Unknown command: '" + line + "'. Type help for more information.");
    return true;
}

}  // namespace Brennvik
