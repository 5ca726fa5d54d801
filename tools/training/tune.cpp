// valtrean_tune: tunes engine parameters by SPSA (see spsa.h) with games
// between two copies of a tuning build, one set to theta + c d and one to
// theta - c d.
//
// An iteration plays its game pairs (one opening, both colours) on several
// workers at once, each with its own two engine processes, kept from iteration
// to iteration and given the iteration's values by "setoption" before each
// pair. After every iteration the whole state goes to the checkpoint file
// (written through a temporary file and a rename) and a line to the log, so a
// run stopped at any point, or moved to another machine, resumes with the same
// command exactly where it stood: an iteration's signs and openings depend on
// the seed and the iteration number alone. SIGINT or SIGTERM abandon the
// iteration being played; it is played again on resume.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/bitboard.h"
#include "board/position.h"
#include "engine_games.h"
#include "frontend/openings.h"
#include "referee.h"
#include "spsa.h"
#include "uci_engine.h"

// POSIX leaves this declaration to the program; program_output passes it on so that the child gets
// the tuner's environment.
extern char** environ;

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

// Set by the signal handler and also by a worker whose engines fail to start; the workers,
// play_pair and the main loop all watch it.
std::atomic<bool> interrupted{false};
// Remembers which signal came, for the exit status. It stays 0 when a worker raised interrupted
// itself.
volatile std::sig_atomic_t stopSignal = 0;
// Does no more than store two flags, since little else is allowed inside a signal handler;
// printing and leaving are up to main.
extern "C" void on_signal(int signal) {
    stopSignal = signal;
    interrupted = true;
}

// Filled by parse_args and fixed afterwards, except for the SPSA seed, which main may replace. For
// real games exactly one of nodes and clock is in use; with synthetic set, neither the engine nor
// the time settings matter.
struct Settings {
    EngineSpec engine;
    bool engineGiven = false;
    std::string paramsFile;
    SpsaSettings spsa;
    int concurrency = 1;
    // Zero means that --nodes was not given, as the option itself accepts nothing below 1.
    std::uint64_t nodes = 0;
    std::int64_t baseMs = 0, incMs = 0;
    bool clock = false;
    std::string timeControlText = "-";
    std::int64_t timeMarginMs = 0;
    std::int64_t moveTimeoutMs = 30000;
    std::int64_t startTimeoutMs = 30000;  // a loaded machine can take seconds to map the network
    std::string openingsFile;
    CommonFlags common;
    std::string checkpointFile, logFile, pgnFile;
    // The largest value stands for no limit.
    std::uint64_t stopAfter = ~std::uint64_t(0);
    std::optional<std::vector<double>> synthetic;
};

// The cores this process may run on, as nproc counts them.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask respects limits such as taskset, which the number of cores in the machine
    // does not show. The fallback may report 0 when the count is unknown, so it is raised to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Goes to standard error, for --help as well as after a bad command line. The text is split in two
// so that the core count of this machine can be put in between.
void usage() {
    std::cerr << R"(usage: valtrean_tune --engine cmd=PROGRAM [arg=ARG]... [option.NAME=VALUE]...
                     (--nodes N | --tc SECONDS[+INCREMENT]) --iterations N --checkpoint FILE [options]
       valtrean_tune apply VALUES [HEADER]
                     writes the values of VALUES into the defaults of HEADER (default
                     src/search/params.h), each rounded to the nearest whole number
                     inside its declared range: "NAME, VALUE" lines (OpenBench's SPSA
                     outputs), parameter lines (a finished run's, or OpenBench's
                     inputs with decimal values) or a run's checkpoint (its theta)

  --engine ...         the tuning build: its program (run directly, no shell),
                       its arguments and fixed UCI options; both sides run it
  --params FILE        the parameters to tune, lines "NAME, int, VALUE, MIN, MAX,
                       STEP, R_END" (default: the engine's "spsa" command-line output)
  --iterations N       SPSA iterations of the run
  --pairs N            game pairs (one opening, both colours) an iteration (default 8)
  --concurrency N      games played at once (default: the usable cores, here )"
              << usable_cores() << R"()
  --nodes N            a fixed node count per move ("go nodes N")
  --tc BASE[+INC]      a clock per side: BASE seconds plus INC seconds a move
  --timemargin MS      overstep of the clock tolerated before a time loss (default 0)
  --move-timeout MS    with --nodes, a move slower than this loses (default 30000)
  --openings FILE      EPD/FEN start positions, one a line (default: random plies)
  --random-plies N     random plies from the start position per opening (default 8)
  --seed N             seed of the signs and openings (default: random, or the checkpoint's)
  --checkpoint FILE    the run's state after every iteration; an existing one is resumed
  --log FILE           append the step sizes and, per iteration, the pairs and theta
  --pgn FILE           append every game to FILE
  --stop-after N       stop after N iterations of this session (resume later)
  --a-ratio R --alpha X --gamma Y
                       SPSA constants: A = R * iterations (defaults 0.1, 0.602, 0.101)
  --synthetic V1,V2,...
                       no games: a noisy quadratic whose optimum is V1, V2, ...
                       (one value per parameter), for testing the tuner
  --win-cp CP --win-plies N --draw-cp CP --draw-plies N --draw-move N
                       score adjudication, as in valtrean_match (defaults 1000, 8, 10, 12, 40)
  --no-adjudication    play every game to its end by the rules
)";
}

std::optional<double> real_number(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // stod stops at the first character it cannot use, so "0.1x" is caught by comparing
        // lengths; text without a number, or out of range, throws and ends in the handler below.
        if (used != text.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns false both for --help and for errors, after which main prints the usage. Conditions that
// involve several options are checked after the loop, so the options may come in any order.
bool parse_args(int argc, char* argv[], Settings& s) {
    const auto fail = [](const std::string& why) {
        std::cerr << why << "\n";
        return false;
    };
    // Set before the loop so that --concurrency can overrule it.
    s.concurrency = usable_cores();
    bool iterationsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return false;
        if (arg == "--engine") {
            if (s.engineGiven) return fail("give one engine: both sides run it");
            if (auto err = parse_engine_flag(argc, argv, i, s.engine)) return fail(*err);
            s.engineGiven = true;
            continue;
        }
        std::string error;
        // Shared flags are tried before the check for a missing value, because one like
        // --no-adjudication may stand last with nothing after it.
        const FlagResult common = parse_common_flag(argc, argv, i, s.common, error);
        if (common == FlagResult::Bad) return fail(error);
        if (common == FlagResult::Taken) continue;
        if (i + 1 >= argc) return fail("missing value for " + arg);
        const std::string value = argv[++i];
        // Empty for anything that is not a whole number or is below low, so a bad value makes its
        // branch in the chain below fail.
        const auto number = [&](std::uint64_t low) -> std::optional<std::uint64_t> {
            const auto n = whole_number(value);
            if (!n || *n < low) return std::nullopt;
            return n;
        };
        std::optional<std::uint64_t> n;
        std::optional<double> x;
        // The assignments inside the conditions are deliberate: a known option with a bad value
        // matches no branch and falls through to the final error, which therefore speaks of both
        // cases.
        if (arg == "--iterations" && (n = number(1))) s.spsa.iterations = *n, iterationsGiven = true;
        else if (arg == "--pairs" && (n = number(1))) s.spsa.pairs = *n;
        else if (arg == "--concurrency" && (n = number(1))) s.concurrency = int(std::min<std::uint64_t>(*n, 256));
        else if (arg == "--nodes" && (n = number(1))) s.nodes = *n;
        else if (arg == "--timemargin" && (n = number(0))) s.timeMarginMs = std::int64_t(*n);
        else if (arg == "--move-timeout" && (n = number(1))) s.moveTimeoutMs = std::int64_t(*n);
        else if (arg == "--stop-after" && (n = number(1))) s.stopAfter = *n;
        else if (arg == "--a-ratio" && (x = real_number(value)) && *x >= 0) s.spsa.aRatio = *x;
        else if (arg == "--alpha" && (x = real_number(value)) && *x > 0) s.spsa.alpha = *x;
        else if (arg == "--gamma" && (x = real_number(value)) && *x > 0) s.spsa.gamma = *x;
        else if (arg == "--params") s.paramsFile = value;
        else if (arg == "--openings") s.openingsFile = value;
        else if (arg == "--checkpoint") s.checkpointFile = value;
        else if (arg == "--log") s.logFile = value;
        else if (arg == "--pgn") s.pgnFile = value;
        else if (arg == "--tc") {
            const auto tc = parse_time_control(value);
            if (!tc) return fail("bad time control: " + value);
            s.baseMs = tc->first, s.incMs = tc->second, s.clock = true;
            s.timeControlText = value;
        } else if (arg == "--synthetic") {
            std::vector<double> optimum;
            std::stringstream split(value);
            // An empty field, as in "1,,2", is refused because stod finds no number in it.
            for (std::string field; std::getline(split, field, ',');) {
                const auto v = real_number(field);
                if (!v) return fail("bad --synthetic optimum: " + value);
                optimum.push_back(*v);
            }
            s.synthetic = std::move(optimum);
        } else return fail("unknown option or bad value: " + arg + " " + value);
    }
    if (!iterationsGiven) return fail("give --iterations");
    // Provisional when no seed was given: main then takes the checkpoint's seed or draws a new
    // one.
    s.spsa.seed = s.common.seed;
    if (s.checkpointFile.empty()) return fail("give --checkpoint FILE");
    // Returns before the engine checks, as no engine runs; for the same reason the table must come
    // from a file, there being no engine to ask for it.
    if (s.synthetic) {
        if (s.paramsFile.empty()) return fail("--synthetic needs --params");
        return true;
    }
    if (!s.engineGiven) return fail("give the engine: --engine cmd=PROGRAM");
    // Both sides are equal when both options were given and also when neither was, so one
    // comparison refuses the two mistakes.
    if (s.clock == (s.nodes != 0)) return fail("give either --nodes or --tc");
    if (s.engine.name.empty()) s.engine.name = "engine";
    return true;
}

// The settings besides SPSA's own that shape the games: a checkpoint resumes
// only under the same ones.
std::vector<std::string> run_lines(const Settings& s, const OpeningBook& book) {
    // These lines are stored in the checkpoint and compared as plain text by same_run, so changing
    // their wording or order makes existing checkpoints count as another run. What is left out,
    // such as concurrency, time margin, move timeout, the engine's program path and the log and
    // PGN files, may differ from one session to the next.
    std::vector<std::string> lines;
    if (s.synthetic) {
        std::string optimum;
        char text[40];
        for (double v : *s.synthetic) {
            // Written exactly and in one form, so "1" and "1.0" on the command line give the same
            // line.
            std::snprintf(text, sizeof text, "%s%a", optimum.empty() ? "" : ",", v);
            optimum += text;
        }
        lines.push_back("synthetic " + optimum);
        return lines;
    }
    lines.push_back(s.clock ? "tc " + s.timeControlText : "nodes " + std::to_string(s.nodes));
    // Of an opening file only the name without its folder and the number of positions are kept, so
    // the file may lie elsewhere on another machine.
    lines.push_back(s.openingsFile.empty() ? "openings random " + std::to_string(s.common.randomPlies)
                                           : "openings " + std::filesystem::path(s.openingsFile).filename().string() +
                                                 ", " + std::to_string(book.fens.size()) + " positions");
    const AdjudicationRules& a = s.common.adjudication;
    lines.push_back(a.enabled ? "adjudication " + std::to_string(a.winCp) + " " + std::to_string(a.winPlies) + " " +
                                    std::to_string(a.drawCp) + " " + std::to_string(a.drawPlies) + " " +
                                    std::to_string(a.drawMove)
                              : "adjudication off");
    // The fixed options count as part of the run, in the order in which the engine's specification
    // holds them.
    for (const auto& [name, value] : s.engine.options) lines.push_back("option " + name + "=" + value);
    return lines;
}

// The standard output of a program run to its end (no shell).
std::optional<std::string> program_output(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and the read end, which only the
    // parent uses, is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    // posix_spawnp wants pointers to non-const characters; they point into argv, which outlives
    // the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH for the program and returns an error number instead of setting errno, hence
    // the comparisons of spawned with 0.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own copy of the write end, or read would never report the end of
    // the output and the loop would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Does not run at all when the spawn failed. Otherwise it reads until read returns 0, that is,
    // until the child's side of the pipe is closed.
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, std::size_t(n));
    }
    close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    // Waiting comes after reading: a child that had filled the pipe would block on writing and
    // never exit. The call also clears away the finished process.
    waitpid(pid, &status, 0);
    // Output counts only after a normal exit with status 0, so what a crashed or failing program
    // printed is not taken for a table.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// A file given with --params wins. Otherwise the engine is run once with its usual arguments plus
// "spsa", and its output goes through the same reader.
std::optional<std::string> read_parameters(const Settings& s, std::vector<SpsaParameter>& params) {
    if (!s.paramsFile.empty()) {
        std::ifstream in(s.paramsFile);
        if (!in) return "cannot read " + s.paramsFile;
        if (auto err = read_spsa_parameters(in, params)) return s.paramsFile + ": " + *err;
        return std::nullopt;
    }
    std::vector<std::string> argv = s.engine.argv;
    argv.push_back("spsa");
    const auto text = program_output(argv);
    if (!text) return "the engine's \"spsa\" command failed; is it a tuning build? (or give --params)";
    std::istringstream in(*text);
    if (auto err = read_spsa_parameters(in, params)) return "the engine's \"spsa\" output: " + *err;
    return std::nullopt;
}

// Every tuned parameter must be a spin option of the engine: a misspelt name
// would otherwise be ignored by the engine and tune nothing.
std::optional<std::string> check_engine_options(const Settings& s, const std::vector<SpsaParameter>& params) {
    // main calls this before it creates a checkpoint, so a wrong name costs neither games nor a
    // leftover file.
    UciEngine probe(s.engine);
    if (auto err = probe.start(s.startTimeoutMs)) return err;
    std::string missing;
    for (const SpsaParameter& p : params) {
        const auto& offered = probe.offered_options();
        const bool found = std::any_of(offered.begin(), offered.end(),
                                       [&](const auto& o) { return o.name == p.name && o.type == "spin"; });
        // The names are collected rather than returned one at a time, so a single run shows all
        // that are missing.
        if (!found) missing += (missing.empty() ? "" : ", ") + p.name;
    }
    if (!missing.empty()) return "not a spin option of the engine: " + missing;
    return std::nullopt;
}

// The order matters: engines[0] plays the step's plus values and engines[1] the minus values, and
// the result that Spsa::apply expects is counted from the plus side.
struct EnginePair {
    UciEngine engines[2];
    explicit EnginePair(const EngineSpec& spec) : engines{UciEngine(named(spec, "-plus")), UciEngine(named(spec, "-minus"))} {}
    // Takes the specification by value, so the suffix goes onto a copy: "engine" becomes
    // "engine-plus" and "engine-minus", which keeps the two sides apart by name.
    static EngineSpec named(EngineSpec spec, const char* suffix) {
        spec.name += suffix;
        return spec;
    }
};

// Made afresh for each iteration and shared by its workers. While they run, the mutex guards all
// fields but the atomic nextPair; after the join it is read without locking.
struct IterationTally {
    std::mutex mutex;
    Pentanomial pairs{};
    std::uint64_t faults = 0;
    std::atomic<std::uint64_t> nextPair{0};
    // Set when engines could not be started, which ends the program with an error; incomplete
    // alone means that the iteration is dropped and its checkpoint stays as it was.
    std::optional<std::string> fatal;
    bool incomplete = false;
};

// Plays the step's pairs on the workers; the tally holds what came out.
void play_iteration(const Settings& s, const Spsa& spsa, const Spsa::Step& step, const std::vector<std::string>& fens,
                    std::vector<std::unique_ptr<EnginePair>>& pool, const GameSetup& setup, std::mutex& pgnMutex,
                    std::ofstream* pgnOut, IterationTally& tally) {
    // Each worker takes one pair after another until none is left or a stop is asked for, so a
    // slow game holds up only its own worker.
    const auto worker = [&](EnginePair& pair) {
        while (!interrupted) {
            // The atomic increment gives every index to one worker only. It can run past the
            // number of openings, which is the sign to finish.
            const std::uint64_t index = tally.nextPair++;
            if (index >= fens.size()) return;
            // The engines live on from earlier iterations and would otherwise keep the values of
            // an older step.
            for (std::size_t i = 0; i < spsa.parameters().size(); ++i) {
                const std::string& name = spsa.parameters()[i].name;
                pair.engines[0].set_option(name, std::to_string(step.plus[i]));
                pair.engines[1].set_option(name, std::to_string(step.minus[i]));
            }
            // Each pair gets two numbers, one per game, that continue across iterations: with 8
            // pairs an iteration, pair 2 of iteration 3 starts at 2 * (24 + 2) + 1 = 53 and the
            // next one at 55. A resumed run goes on with the same numbering.
            const std::uint64_t round = 2 * (step.iteration * s.spsa.pairs + index) + 1;
            const PairPlay played = play_pair(pair.engines, fens[index], setup, round, interrupted,
                                              [&](const PlayedGame& game, int) {
                                                  if (game.fault != Fault::None) {
                                                      // This lock ends with its block, before pgnMutex is
                                                      // taken, so no thread holds both at once and they
                                                      // cannot deadlock.
                                                      std::lock_guard lock(tally.mutex);
                                                      ++tally.faults;
                                                  }
                                                  // Games from different workers end at any time; the
                                                  // lock keeps each one's text in one piece, and the
                                                  // flush gets it to the file before the next game.
                                                  std::lock_guard lock(pgnMutex);
                                                  if (pgnOut) *pgnOut << game.pgn << std::flush;
                                              });
            std::lock_guard lock(tally.mutex);
            if (played.startError) {
                // Recorded before the flag is raised. main looks at fatal ahead of incomplete, so
                // this stop is reported as an error and not as a signal.
                tally.fatal = played.startError;
                interrupted = true;  // the other workers stop too; the iteration is abandoned
                return;
            }
            if (!played.complete) {
                // A pair cut short adds nothing to the counts, since half a pair would not balance
                // the colours.
                tally.incomplete = true;
                return;
            }
            ++tally.pairs[std::size_t(played.points)];
        }
    };
    // More workers than pairs would find nothing to do: 16 allowed with 8 pairs gives 8. The pool
    // is filled up to this number once, and its engines serve later iterations too.
    const std::size_t workers = std::min<std::size_t>(std::size_t(s.concurrency), fens.size());
    while (pool.size() < workers) pool.push_back(std::make_unique<EnginePair>(s.engine));
    std::vector<std::thread> threads;
    // Each thread has an engine pair of its own, so the engines themselves need no lock.
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker, std::ref(*pool[w]));
    for (auto& t : threads) t.join();
    // Applies even if the last pair was just finished: after an interrupt the iteration is dropped
    // whole and played again on resume.
    if (interrupted) tally.incomplete = true;
}

std::string fixed(double v, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Written at the start of every session, so the log of a resumed run holds several such blocks.
// All its lines begin with '#', which sets them apart from the rows of results.
void log_start(std::ostream& log, const Settings& s, const Spsa& spsa) {
    const SpsaSettings& r = spsa.settings();
    log << "# valtrean_tune " << utc_now("%Y-%m-%d %H:%M:%S UTC") << ": at iteration " << spsa.iteration() << " of " << r.iterations
        << ", seed " << r.seed << ", " << r.pairs << " pairs an iteration, "
        << (s.synthetic ? std::string("synthetic objective")
                        : (s.clock ? "tc " + s.timeControlText : std::to_string(s.nodes) + " nodes a move") +
                              ", concurrency " + std::to_string(s.concurrency))
        << "\n# A " << fixed(spsa.stability(), 3) << ", alpha " << r.alpha << ", gamma " << r.gamma << "\n"
        << "# parameter\tstart\tmin\tmax\tc_end\tr_end\tc\ta\n";
    for (std::size_t i = 0; i < spsa.parameters().size(); ++i) {
        const SpsaParameter& p = spsa.parameters()[i];
        log << "# " << p.name << "\t" << p.start << "\t" << p.min << "\t" << p.max << "\t" << p.cEnd << "\t" << p.rEnd
            << "\t" << fixed(spsa.c(i), 4) << "\t" << fixed(spsa.a(i), 4) << "\n";
    }
    log << "# iteration\tseconds\tpairs 0-2\tW-L";
    // The columns follow the table's order, which is also the order of theta in log_row.
    for (const SpsaParameter& p : spsa.parameters()) log << "\t" << p.name;
    log << "\n" << std::flush;
}

// Meant to be called after Spsa::apply: the number in the first column is then that of the
// iteration just completed, and theta is the moved one.
void log_row(std::ostream& log, const Spsa& spsa, double seconds, const Pentanomial& pairs) {
    log << spsa.iteration() << "\t" << fixed(seconds, 1) << "\t" << pairs[0] << ' ' << pairs[1] << ' ' << pairs[2] << ' '
        << pairs[3] << ' ' << pairs[4] << "\t" << pair_result(pairs);
    for (double v : spsa.theta()) log << "\t" << fixed(v, 4);
    log << "\n" << std::flush;
}

// Whether two checkpoint texts are of one run: they agree up to the iteration
// count exactly when settings, table and the run's lines do. The error names the
// first difference.
std::optional<std::string> same_run(const std::string& here, const std::string& saved) {
    std::istringstream a(here), b(saved);
    // The texts are walked side by side. If one has a line more, say an extra engine option, that
    // line meets a different one of the other text and is reported as the difference.
    for (std::string x, y; std::getline(a, x) && std::getline(b, y);) {
        // From here on the texts differ by progress alone. The iteration total stands above this
        // point, so a run cannot be resumed with another --iterations, on which the step sizes
        // depend.
        if (x.rfind("done ", 0) == 0 && y.rfind("done ", 0) == 0) break;
        if (x != y) return "it was made with other settings: \"" + y + "\", here \"" + x + "\"";
    }
    return std::nullopt;
}

// "valtrean_tune apply VALUES [HEADER]": the tuned values become the defaults.
int apply_values(const std::string& valuesFile, const std::string& headerFile) {
    const auto read = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const auto valuesText = read(valuesFile);
    auto header = read(headerFile);
    if (!valuesText || !header) {
        std::cerr << "cannot read " << (valuesText ? headerFile : valuesFile) << "\n";
        return 1;
    }
    std::vector<SpsaParameter> values;
    std::optional<Spsa> spsa;
    std::vector<std::string> runLines;
    // No error means the text was a checkpoint. Anything else is tried as plain values; a damaged
    // checkpoint fails there too, as its first line has no comma-separated fields.
    if (!Spsa::from_checkpoint(*valuesText, spsa, runLines)) {
        values = spsa->parameters();
        // Theta takes the place of the start values, the only numbers that set_param_defaults
        // reads; it does the rounding itself.
        for (std::size_t i = 0; i < values.size(); ++i) values[i].start = spsa->theta()[i];
        std::cout << valuesFile << ": theta after iteration " << spsa->iteration() << " of "
                  << spsa->settings().iterations << "\n";
    } else {
        std::istringstream in(*valuesText);
        if (auto err = read_tuned_values(in, values)) {
            std::cerr << valuesFile << ": neither a checkpoint nor parameter values: " << *err << "\n";
            return 1;
        }
    }
    std::vector<DefaultChange> changes;
    // Runs on the text in memory and changes it only on success, so the file is untouched when a
    // single name does not fit.
    if (auto err = set_param_defaults(*header, values, changes)) {
        std::cerr << headerFile << ": " << *err << "; nothing written\n";
        return 1;
    }
    if (auto err = write_file_atomically(headerFile, *header)) {
        std::cerr << *err << "\n";
        return 1;
    }
    // Counted separately because the list also holds defaults that were kept although their tuned
    // value lay outside the range.
    const auto changed = std::count_if(changes.begin(), changes.end(), [](const DefaultChange& c) { return c.changed(); });
    for (const DefaultChange& change : changes) std::cout << change.text() << "\n";
    std::cout << changed << " of " << values.size() << " defaults changed in " << headerFile << "\n";
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Decided before parse_args, which knows nothing of "apply" and would treat it as an option.
    if (argc >= 3 && argc <= 4 && std::string(argv[1]) == "apply")
        return apply_values(argv[2], argc == 4 ? argv[3] : "src/search/params.h");
    Settings settings;
    if (!parse_args(argc, argv, settings)) {
        usage();
        return 2;
    }
    // Done once, before openings are read and while there is still a single thread.
    init_bitboards();
    init_zobrist();
    init_cuckoo();
    // Writing to a pipe whose reader has exited then fails with an error instead of killing the
    // tuner, so an engine that dies does not take the run with it.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<SpsaParameter> params;
    if (auto err = read_parameters(settings, params)) {
        std::cerr << *err << "\n";
        return 1;
    }
    // synthetic_pairs indexes the optimum by parameter, so a shorter list would be read past its
    // end.
    if (settings.synthetic && settings.synthetic->size() != params.size()) {
        std::cerr << "--synthetic needs one optimum per parameter (" << params.size() << ")\n";
        return 2;
    }

    OpeningBook book;
    if (!settings.synthetic) {
        if (!settings.openingsFile.empty())
            if (auto err = read_opening_file(settings.openingsFile, false, book)) {
                std::cerr << *err << "\n";
                return 1;
            }
        if (auto err = check_engine_options(settings, params)) {
            std::cerr << *err << "\n";
            return 1;
        }
    }

    // A checkpoint resumes; its seed stands unless one is given.
    std::string saved;
    // A file that is absent, cannot be opened or is empty leaves saved empty and leads to a new
    // run.
    if (std::ifstream in(settings.checkpointFile); in) {
        std::ostringstream text;
        text << in.rdbuf();
        saved = text.str();
    }
    std::optional<Spsa> spsa;
    // Built from this session's settings; the same lines go into every checkpoint it writes.
    const std::vector<std::string> lines = run_lines(settings, book);
    if (!saved.empty()) {
        std::vector<std::string> savedLines;
        if (auto err = Spsa::from_checkpoint(saved, spsa, savedLines)) {
            std::cerr << settings.checkpointFile << ": " << *err << "\n";
            return 1;
        }
        // Must come before the comparison, which includes the seed: without --seed the stored one
        // is adopted, while a different one given explicitly is refused.
        if (!settings.common.seedGiven) settings.spsa.seed = spsa->settings().seed;
        // A fresh run with the present table and settings is written out just for the comparison,
        // so an edited parameter file or an engine with new defaults is noticed as well. The
        // restored object is the one that plays on.
        if (auto err = same_run(Spsa(params, settings.spsa).checkpoint(lines), spsa->checkpoint(savedLines))) {
            std::cerr << settings.checkpointFile << ": " << *err << "; remove it to start a new run\n";
            return 1;
        }
    } else {
        if (!settings.common.seedGiven) settings.spsa.seed = std::random_device{}();
        // Copies params, which is still needed below for names and ranges.
        spsa.emplace(params, settings.spsa);
        // Saved before the first game, so an unwritable path shows at once and a randomly drawn
        // seed survives a stop during the first iteration.
        if (auto err = write_file_atomically(settings.checkpointFile, spsa->checkpoint(lines))) {
            std::cerr << *err << "\n";
            return 1;
        }
    }

    std::ofstream log, pgn;
    if (!settings.logFile.empty()) {
        // Appending keeps the rows of earlier sessions of the same run.
        log.open(settings.logFile, std::ios::app);
        if (!log) {
            std::cerr << "cannot open " << settings.logFile << "\n";
            return 1;
        }
        log_start(log, settings, *spsa);
    }
    if (!settings.pgnFile.empty()) {
        pgn.open(settings.pgnFile, std::ios::app);
        if (!pgn) {
            std::cerr << "cannot open " << settings.pgnFile << "\n";
            return 1;
        }
    }

    std::cout << "Tune " << params.size() << " parameters: iteration " << spsa->iteration() << " of "
              << spsa->settings().iterations << ", " << spsa->settings().pairs << " pairs an iteration, "
              << (settings.synthetic ? std::string("synthetic objective")
                                     : (settings.clock ? "tc " + settings.timeControlText
                                                       : std::to_string(settings.nodes) + " nodes") +
                                           ", concurrency " + std::to_string(settings.concurrency))
              << ", seed " << spsa->settings().seed << "\n"
              << std::flush;

    // Installed only now: until the run starts there is no iteration to wind up, and the default
    // action of ending at once will do.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    GameSetup setup;
    setup.rules.clock = settings.clock;
    setup.rules.nodes = settings.nodes;
    setup.rules.baseMs = settings.baseMs;
    setup.rules.incMs = settings.incMs;
    setup.rules.timeMarginMs = settings.timeMarginMs;
    setup.rules.moveTimeoutMs = settings.moveTimeoutMs;
    setup.rules.adjudication = settings.common.adjudication;
    setup.startTimeoutMs = settings.startTimeoutMs;
    setup.timeControlText = settings.timeControlText;
    setup.event = "Valtrean tune";

    // Lives outside the loop so that the engine processes are started once and not for every
    // iteration.
    std::vector<std::unique_ptr<EnginePair>> pool;
    std::mutex pgnMutex;
    // session counts this session's iterations, finished the whole run's. With 100 iterations, a
    // checkpoint at 40 and --stop-after 10, the loop ends at 50.
    for (std::uint64_t session = 0; !spsa->finished() && session < settings.stopAfter && !interrupted; ++session) {
        const Spsa::Step step = spsa->next_step();
        const std::int64_t start = steady_ms();
        Pentanomial pairs{};
        if (settings.synthetic) {
            pairs = synthetic_pairs({*settings.synthetic, 1000}, *spsa, step);
        } else {
            // Mixing in 1 separates the openings from the signs. They are all drawn here, before
            // any worker starts, so thread timing cannot change which pair gets which opening.
            Random rng(mix_seed(step.seed, 1));
            std::vector<std::string> fens;
            // Positions of a book are drawn independently, so one can occur twice in an iteration.
            for (std::uint64_t p = 0; p < spsa->settings().pairs; ++p)
                fens.push_back(book.fens.empty() ? random_opening(rng, settings.common.randomPlies, 0.0).fen
                                                 : book.fens[random_below(rng, book.fens.size())]);
            IterationTally tally;
            play_iteration(settings, *spsa, step, fens, pool, setup, pgnMutex, pgn.is_open() ? &pgn : nullptr, tally);
            // Tested before incomplete, which is set in this case too and would lead to the exit
            // for signals.
            if (tally.fatal) {
                std::cerr << "tuning stopped: " << *tally.fatal << "\n";
                return 1;
            }
            // Leaves before apply, so the checkpoint on disk still describes the previous
            // iteration and the resumed run plays this step again.
            if (tally.incomplete) break;
            if (tally.faults) std::cout << "Iteration " << step.iteration + 1 << ": " << tally.faults << " games lost by a fault\n";
            pairs = tally.pairs;
        }
        const double seconds = double(steady_ms() - start) / 1000;
        // The order is apply, checkpoint, then log. A stop in between can leave the log one row
        // short, but no row appears for an iteration that the checkpoint does not contain.
        spsa->apply(step, pair_result(pairs));
        if (auto err = write_file_atomically(settings.checkpointFile, spsa->checkpoint(lines))) {
            std::cerr << *err << "\n";
            return 1;
        }
        if (log.is_open()) log_row(log, *spsa, seconds, pairs);
        std::cout << "Iteration " << spsa->iteration() << "/" << spsa->settings().iterations << " ("
                  << fixed(seconds, 1) << " s): pairs " << pairs[0] << ' ' << pairs[1] << ' ' << pairs[2] << ' '
                  << pairs[3] << ' ' << pairs[4] << ", W-L " << pair_result(pairs) << ";";
        // The console shows the first 8 values at most; the log and the checkpoint have them all.
        for (std::size_t i = 0; i < params.size() && i < 8; ++i)
            std::cout << " " << params[i].name << " " << fixed(spsa->theta()[i], 2);
        if (params.size() > 8) std::cout << " ...";
        std::cout << "\n" << std::flush;
    }

    if (interrupted) {
        std::cout << "Stopped at iteration " << spsa->iteration() << " of " << spsa->settings().iterations
                  << "; the same command resumes from " << settings.checkpointFile << "\n";
        // Follows the shell's convention for a process ended by a signal: 130 for SIGINT, 143 for
        // SIGTERM.
        return 128 + int(stopSignal);
    }
    std::cout << (spsa->finished() ? "Finished" : "Paused") << " at iteration " << spsa->iteration() << ":\n";
    for (std::size_t i = 0; i < params.size(); ++i) {
        SpsaParameter tuned = params[i];
        // Rounded because read_spsa_parameters takes whole values only. As min and max are whole,
        // the result stays in range, and the printed lines can serve as a new --params file or as
        // input to "apply".
        tuned.start = std::round(spsa->theta()[i]);
        std::cout << spsa_line(tuned) << "\n";
    }
    return 0;
}
