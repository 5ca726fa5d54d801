/*
 * Reads UCI commands from the program arguments or standard input and carries them out through one
 * Engine. execute takes the first word of a line and passes the rest of the stream on, so handlers
 * parse only what follows it. Searches report through listeners held by the engine: the benchmarks
 * and genfens install their own, wait for each search they start, and put the standard ones back
 * at the end.
 */
#include "frontend/uci.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "board/notation.h"
#include "board/perft.h"
#include "eval/evaluate.h"
#include "eval/work_counters.h"
#include "frontend/benchmark.h"
#include "frontend/debug.h"
#include "frontend/openings.h"
#include "frontend/report.h"
#include "frontend/version.h"
#include "platform/console.h"
#include "platform/fatal_exit.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "search/params.h"

namespace Brennvik {

// Copies the arguments into owned strings; a null entry becomes an empty string, because building
// a std::string from a null pointer is undefined. argc is set again when the list is replaced,
// since later loops index args up to argc.
CommandLine::CommandLine(int count, char** argv) : argc(count) {
    for (int i = 0; i < count; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    // Where the system holds the arguments in another encoding, its own
    // UTF-8 form of them replaces what main received.
    if (auto utf8 = system_arguments_utf8()) {
        args = std::move(*utf8);
        argc = int(args.size());
    }
}

namespace {

// Reads the steady clock, which system time changes do not move. Its origin is arbitrary, so only
// the difference of two readings means anything.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The command words the loop dispatches.
constexpr std::string_view CommandWords[] = {
    "quit", "stop", "ponderhit", "uci", "setoption", "go", "position", "ucinewgame", "isready", "bench",
    "speedtest", "genfens", "flip", "d", "eval", "spsa", "compiler", "export_net", "--help", "help", "--license", "license"};

// Compares the whole first word, so "go perft 3" matches through "go" while "16" and "gone" do
// not. An empty argument gives false.
bool starts_with_command(const std::string& text) {
    std::istringstream is(text);
    std::string word;
    is >> word;
    return std::find(std::begin(CommandWords), std::end(CommandWords), word) != std::end(CommandWords);
}

std::optional<std::string> program_path(const CommandLine& cli) {
    if (cli.argc >= 1) return cli.args[0];
    return std::nullopt;
}
}  // namespace

// Members are initialised in the order the class declares them, engine before cli, so program_path
// reads commandLine before it is moved from. Swapping the two declarations would hand it a
// moved-from object.
UCIEngine::UCIEngine(CommandLine commandLine)
    : engine(program_path(commandLine)), cli(std::move(commandLine)) {
    engine.get_options().set_info_listener([](const std::optional<std::string>& text) {
        if (text) emit_info_string(*text);
    });
    init_search_update_listeners();
}

// Does not return, so callers need no path after it. The inner scope releases the console lock
// before fatal_exit runs.
void UCIEngine::report_fatal_command_error(const std::string& reason) const {
    {
        std::lock_guard lock(console_lock());
        std::cout << "info string CRITICAL ERROR: Command `" << current_command
                  << "` failed. Reason: " << reason << '\n'
                  << std::endl;
    }
    fatal_exit();
}

// Reads keywords and their values until the words run out. Unknown words are skipped, and a
// repeated keyword overwrites its earlier value. The start time is taken before parsing, so
// parsing counts as part of the move's time.
Search::LimitsType UCIEngine::read_go_limits(std::istream& is) const {
    Search::LimitsType limits;
    limits.start_time = now_ms();

    for (std::string token; is >> token;) {
        if (token == "searchmoves") {
            // Takes every remaining word as a move, so searchmoves has to come last: in
            // "searchmoves e2e4 depth 5", "depth" and "5" would become moves too. Lower-casing
            // turns "e7e8Q" into "e7e8q".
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

        // Reached with a failed stream when the value is missing or not a number: "go depth x"
        // ends here with "Invalid argument for 'depth'". Running out of keywords is caught by the
        // loop condition and is no error.
        if (is.fail()) report_fatal_command_error("Invalid argument for '" + token + "'");
    }

    // A time can arrive negative, for instance "wtime -50"; it becomes 1, while 0 stays as it is.
    for (auto* t : {&limits.time[White], &limits.time[Black], &limits.move_time})
        if (*t < 0) *t = 1;
    return limits;
}

// Accepts "startpos" or "fen <words>", each optionally followed by "moves" and a move list. Any
// other first word returns early and leaves the position unchanged.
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

// A perft is counted and printed before this returns; a normal search is only started, and its
// results arrive through the listeners.
void UCIEngine::handle_go(std::istream& is) {
    const Search::LimitsType limits = read_go_limits(is);
    if (limits.perft) {
        engine.verify_network();
        count_move_paths(limits.perft);
        return;
    }
    engine.go(limits);
}

void UCIEngine::print_eval_trace() {
    engine.verify_network();
    std::string report = Eval::trace(engine.fen(), engine.chess960(), engine.network());
    std::lock_guard lock(console_lock());
    std::cout << report << std::flush;
}

// Also the way back to normal output after bench, benchmark and genfens, whose listeners capture
// local variables by reference and must not stay installed once those functions return.
void UCIEngine::init_search_update_listeners() {
    const auto callbacks = standard_callbacks(engine.get_options());
    engine.set_on_update_no_moves(callbacks.onUpdateNoMoves);
    engine.set_on_update_full(callbacks.onUpdateFull);
    engine.set_on_iter(callbacks.onIter);
    engine.set_on_bestmove(callbacks.onBestMove);
    engine.set_on_search_start(callbacks.onSearchStart);
    engine.set_on_network_message(callbacks.onNetworkMessage);
}

// Waiting here lets the caller read what its listeners gathered without racing the search. A
// normal search returns 0, as its node count arrives through the update listener; only perft
// returns a count.
std::uint64_t UCIEngine::run_and_wait(std::istream& is) {
    const Search::LimitsType limits = read_go_limits(is);
    if (limits.perft) return count_move_paths(limits.perft);
    engine.go(limits);
    engine.wait_until_search_done();
    return 0;
}

// Gets the total back out of the printed report: the last "Nodes searched: " is found and the
// number is read 16 characters further on, the length of that label. "Nodes searched: 8902" gives
// 8902; a report without the label gives 0. The wording must match what perft_root writes.
std::uint64_t UCIEngine::count_move_paths(int depth) {
    std::ostringstream out;
    if (auto err = perft_root(engine.fen(), depth, engine.chess960(), out)) report_fatal_command_error(err->what());
    std::string text = out.str();
    const auto at = text.rfind("Nodes searched: ");
    const std::uint64_t total = at == std::string::npos ? 0 : std::stoull(text.substr(at + 16));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    print_message(text);
    return total;
}

void UCIEngine::bench(std::istream& is) {
    // The benchmarks replace the output listeners and change options: no search may run.
    engine.wait_until_search_done();
    std::uint64_t nodes = 0, reported = 0;
    // Each full report overwrites the count, so the last one of a search stands: reports of 500
    // and then 1200 leave 1200.
    engine.set_on_update_full([&reported](const Search::InfoFull& info) { reported = info.nodes; });

    const auto commands = Benchmark::make_bench_commands(engine.fen(), is);
    const auto searches = std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
        return c.rfind("go ", 0) == 0 || c.rfind("eval", 0) == 0;
    });

    Eval::NNUE::WorkCounters::reset();
    std::int64_t start = now_ms();
    int number = 0;
    for (const auto& command : commands) {
        // Set for each step so that a fatal error names this command and not "bench".
        current_command = command;
        std::istringstream cs(command);
        std::string token;
        cs >> token;
        if (token == "go" || token == "eval") {
            std::cerr << "\nPosition: " << ++number << '/' << searches << " (" << engine.fen() << ")" << std::endl;
            if (token == "go") {
                nodes += run_and_wait(cs);
                nodes += reported;
                // Cleared after use, so a search that sends no full report adds nothing instead of
                // the previous count again.
                reported = 0;
            } else
                print_eval_trace();
        } else if (token == "setoption")
            engine.get_options().apply_setoption(cs);
        else if (token == "position")
            handle_position(cs);
        else if (token == "ucinewgame") {
            engine.clear_search_state();
            // Restarts the clock after the clearing, which leaves the time spent on it out of the
            // total.
            start = now_ms();
        }
    }

    // The added 1 keeps the divisor below above zero even when the run takes less than a
    // millisecond.
    const std::int64_t elapsed = now_ms() - start + 1;
    print_debug_stats();
    std::cerr << "\n==========================="
              << "\nTotal time (ms) : " << elapsed << "\nNodes searched  : " << nodes
              << "\nNodes/second    : " << nodes * 1000 / std::uint64_t(elapsed) << std::endl;
    std::cerr << Eval::NNUE::WorkCounters::report(nodes);
    init_search_update_listeners();
}

// Runs the command list twice: a warm-up cut short after its third search, then the measured pass.
// The search listeners are muted for the first and replaced by counting ones only after it, so
// warm-up nodes and time stay out of the totals.
void UCIEngine::benchmark(std::istream& is) {
    engine.wait_until_search_done();
    engine.set_on_update_no_moves([](const Search::InfoNoMoves&) {});
    engine.set_on_update_full([](const Search::InfoFull&) {});
    engine.set_on_iter([](const Search::InfoCurrentMove&) {});
    engine.set_on_bestmove([](std::string_view, std::string_view) {});
    engine.set_on_search_start([] {});

    const auto setup = Benchmark::make_speedtest_setup(is, engine.get_options()["Threads"].max_value(),
                                                       int(logical_processor_count()));
    const auto searches = std::count_if(setup.commands.begin(), setup.commands.end(),
                                        [](const std::string& c) { return c.rfind("go ", 0) == 0; });

    for (const std::string& option : {"setoption name Threads value " + std::to_string(setup.threads),
                                      "setoption name Hash value " + std::to_string(setup.hash_mib),
                                      std::string("setoption name UCI_Chess960 value false")}) {
        std::istringstream os(option);
        std::string word;
        // Drops the word "setoption", because apply_setoption expects the stream to start at
        // "name"; execute does the same by reading its token first.
        os >> word;
        engine.get_options().apply_setoption(os);
    }

    // Plays the list once and returns, for each of the two hashfull ages, the highest reading and
    // the sum. Readings of 100 and 300 give a maximum of 300 and a sum of 400, printed later as an
    // average of 200.
    auto run = [&](bool warmup) {
        int number = 0;
        std::uint64_t hashMax[2] = {0, 0}, hashSum[2] = {0, 0};
        for (const auto& command : setup.commands) {
            current_command = command;
            std::istringstream cs(command);
            std::string token;
            cs >> token;
            if (token == "go") {
                ++number;
                if (warmup)
                    std::cerr << "\rWarmup position " << number << "/3" << std::flush;
                else
                    std::cerr << "\rPosition " << number << '/' << searches << std::flush;
                run_and_wait(cs);
                if (warmup && number == 3) break;
                if (!warmup) {
                    const int ages[2] = {0, 999};
                    for (int k = 0; k < 2; ++k) {
                        const auto full = std::uint64_t(engine.transposition_table().hashfull(ages[k]));
                        hashMax[k] = std::max(hashMax[k], full);
                        hashSum[k] += full;
                    }
                }
            } else if (token == "position")
                handle_position(cs);
            else if (token == "ucinewgame")
                engine.clear_search_state();
        }
        return std::array<std::uint64_t, 4>{hashMax[0], hashSum[0], hashMax[1], hashSum[1]};
    };

    run(true);
    std::cerr << std::endl;
    engine.clear_search_state();

    std::int64_t searchStart = 0, totalTime = 0;
    std::uint64_t currentNodes = 0, totalNodes = 0;
    // Timing runs from search start to best move, so position set-up and table readings between
    // searches are not counted. Zeroing currentNodes stops a search without a full report from
    // adding the last one's nodes.
    engine.set_on_search_start([&] {
        searchStart = now_ns();
        currentNodes = 0;
    });
    engine.set_on_update_full([&](const Search::InfoFull& info) { currentNodes = info.nodes; });
    engine.set_on_bestmove([&](std::string_view, std::string_view) {
        totalTime += now_ns() - searchStart;
        totalNodes += currentNodes;
    });

    const auto hash = run(false);

    print_debug_stats();
    std::cerr << std::endl;

    std::string binding = engine.thread_binding_text();
    if (binding.empty()) binding = "none";
    // Explicit huge pages, or transparent ones granted for our advised blocks.
    const bool largePages = large_page_support() != LargePageKind::None;

    // Nanoseconds become milliseconds, with at least 1 to keep the division valid. A total of
    // 2500000000 ns gives 2500 ms, printed as 2.5 s; 5000000 nodes then make 2000000 per second.
    const std::int64_t totalMs = std::max<std::int64_t>(1, totalTime / 1000000);
    // compiler_info_text begins and ends with a line break, which is why "Large pages" follows it
    // without one.
    std::cerr << "==========================="
              << "\nVersion                    : " << engine_version_text() << compiler_info_text()
              << "Large pages                : " << (largePages ? "yes" : "no")
              << "\nUser invocation            : speedtest " << setup.user_invocation
              << "\nFilled invocation          : speedtest " << setup.filled_invocation
              << "\nAvailable processors       : " << engine.topology_text()
              << "\nThread count               : " << setup.threads
              << "\nThread binding             : " << binding
              << "\nTT size [MiB]              : " << setup.hash_mib
              << "\nHash max, avg [per mille]  : "
              << "\n    single search          : " << hash[0] << ", " << hash[1] / std::uint64_t(searches)
              << "\n    single game            : " << hash[2] << ", " << hash[3] / std::uint64_t(searches)
              << "\nTotal nodes searched       : " << totalNodes
              << "\nTotal search time [s]      : " << double(totalMs) / 1000
              << "\nNodes/second               : " << totalNodes * 1000 / std::uint64_t(totalMs) << std::endl;

    init_search_update_listeners();
}

void UCIEngine::run_command_loop() {
    set_console_utf8();
    // Program arguments make one command line ("bench 16 1 13", "go perft 3"),
    // unless there are several and each starts with a command word, as in
    // "setoption name UCI_Chess960 value true" "genfens 10 seed 1 book None" "quit":
    // then each argument is a command of its own, run in order, and each waits for
    // the search the one before started.
    if (cli.argc > 2 && std::all_of(cli.args.begin() + 1, cli.args.end(), starts_with_command)) {
        for (int i = 1; i < cli.argc; ++i) {
            // A "quit" among the arguments ends the run, and the arguments after it are not
            // executed.
            if (!execute(cli.args[std::size_t(i)])) break;
            engine.wait_until_search_done();
        }
        return;
    }

    std::string argumentCommand;
    for (int i = 1; i < cli.argc; ++i) argumentCommand += cli.args[i] + " ";

    // With arguments the body runs once and breaks; without them it reads lines until "quit". End
    // of input counts as "quit", so a closed pipe stops the search and ends the loop.
    while (true) {
        std::string line;
        if (cli.argc > 1)
            line = argumentCommand;
        else if (!std::getline(std::cin, line))
            line = "quit";

        if (!execute(line) || cli.argc > 1) break;
    }
}

void UCIEngine::genfens(std::istream& is) {
    engine.wait_until_search_done();
    std::int64_t count = -1;
    std::uint64_t seed = 0;
    std::string bookPath = "None";
    is >> count;
    // A missing or unreadable number and a negative one are refused; 0 passes and prints no
    // openings.
    if (is.fail() || count < 0) {
        emit_info_string("genfens: expected \"genfens N seed S book <None|file>\"");
        return;
    }
    for (std::string key; is >> key;) {
        if (key == "seed") is >> seed;
        else if (key == "book") is >> bookPath;
        if (is.fail()) {
            emit_info_string("genfens: invalid value for " + key);
            return;
        }
    }

    const bool chess960 = engine.chess960();
    const std::string previous = engine.fen();
    OpeningBook book;
    if (bookPath != "None") {
        // Returns before any listener has been replaced, so there is nothing to undo.
        if (auto err = read_opening_file(bookPath, chess960, book)) {
            emit_info_string("genfens: " + *err);
            return;
        }
    }

    // Each opening is kept when a short search from a cleared state scores it
    // within the gate, as the data generator keeps its openings. The search
    // stops after the first iteration that reached the probe's node count.
    std::optional<DisplayScore> score;
    engine.set_on_update_no_moves([](const Search::InfoNoMoves&) {});
    engine.set_on_iter([](const Search::InfoCurrentMove&) {});
    engine.set_on_bestmove([](std::string_view, std::string_view) {});
    engine.set_on_search_start([] {});
    engine.set_on_network_message([](auto&&...) {});
    engine.set_on_update_full([&](const Search::InfoFull& info) {
        if (info.multi_pv != 1 || !info.bound.empty()) return;
        score = info.score;
        if (info.nodes >= OpeningProbeNodes) engine.stop_search();
    });
    const auto balanced = [&](const std::string& fen) {
        engine.clear_search_state();
        if (auto err = engine.set_game_position(fen, {})) report_fatal_command_error(*err);
        Search::LimitsType limits;
        limits.start_time = now_ms();
        // The listener asks for a stop only when a full report arrives; this larger limit bounds a
        // search whose next report is far off.
        limits.nodes = OpeningProbeNodes * 10;
        // Emptied first, so a probe that sends no usable report is rejected instead of being
        // judged by the score of the one before.
        score.reset();
        engine.go(limits);
        engine.wait_until_search_done();
        const auto* cp = score ? std::get_if<CentipawnScore>(&*score) : nullptr;
        return cp && std::abs(cp->value) <= OpeningMaxCp;
    };

    constexpr int MaxTries = 1000;
    for (std::int64_t n = 0; n < count; ++n) {
        // A generator of its own for each n makes the draws of opening n independent of how many
        // tries the earlier ones used. Retries go on drawing from the same generator instead of
        // repeating the first draws.
        Random rng(mix_seed(seed, std::uint64_t(n)));
        std::optional<std::string> fen;
        for (int tries = 0; !fen && tries < MaxTries; ++tries) {
            const std::string start = !book.fens.empty() ? book.fens[random_below(rng, book.fens.size())]
                                      : chess960         ? chess960_fen(int(random_below(rng, 960)))
                                                         : std::string(StartFEN);
            fen = play_random_plies(rng, start, chess960, OpeningRandomPlies);
            if (fen && !balanced(*fen)) fen.reset();
        }
        // The whole run ends at the first opening that cannot be found, but the restoring steps
        // after the loop still run.
        if (!fen) {
            emit_info_string("genfens: no opening within " + std::to_string(OpeningMaxCp) + " cp after " +
                             std::to_string(MaxTries) + " tries");
            break;
        }
        print_message("info string genfens " + *fen);
    }
    engine.clear_search_state();
    if (auto err = engine.set_game_position(previous, {})) report_fatal_command_error(*err);
    init_search_update_listeners();
}


namespace {

// The search parameters with their current values, one line each, in the input
// format of OpenBench's SPSA.
void print_spsa_lines() {
    const auto params = Search::tunable_params();
    if (params.empty()) {
        emit_info_string("no tunable parameters in this build");
        return;
    }
    std::string text;
    for (const Search::TunableParam& p : params) {
        // The break goes in front of every line but the first, so three parameters give two breaks
        // and no empty line at the end.
        if (!text.empty())
            text += '\n';
        text += Search::spsa_line(p);
    }
    print_message(text);
}

}  // namespace

bool UCIEngine::execute(const std::string& line) {
    current_command = line;
    std::istringstream is(line);
    std::string token;
    is >> std::skipws >> token;

    // Handled without waiting for the search, since both exist to end it; only "quit" returns
    // false.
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
        // Options must not change under a running search.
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
    else if (token == "bench")
        bench(is);
    else if (token == "speedtest")
        benchmark(is);
    else if (token == "genfens")
        genfens(is);
    else if (token == "flip") {
        if (auto err = engine.flip()) report_fatal_command_error(*err);
    } else if (token == "d")
        print_message(board_display(engine.position()));
    else if (token == "eval")
        print_eval_trace();
    else if (token == "spsa")
        print_spsa_lines();
    else if (token == "compiler")
        print_message(compiler_info_text());
    else if (token == "export_net") {
        std::optional<std::filesystem::path> file;
        if (std::string name; is >> name) file = path_from_utf8(name);
        print_message(engine.export_network(file));
    } else if (token == "--help" || token == "help" || token == "--license" || token == "license")
        print_message(help_text());
    else if (!token.empty() && token[0] != '#')
        print_message("Unknown command: '" + line + "'. Type help for more information.");
    // Every command but "quit" keeps the loop going. Blank lines and lines that start with # get
    // here without any output.
    return true;
}

}  // namespace Brennvik
