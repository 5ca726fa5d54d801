// valtrean_match: plays two UCI engines against each other and reports the
// result with its Elo difference, optionally as a sequential test.
//
// Each opening is played twice with colours swapped (a pair). Several games run
// at once, each worker thread with its own two engine processes, reused from
// game to game. Illegal moves, time losses and engines that exit lose the game
// and are counted; an engine that misbehaved is restarted before its next game.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adjudication.h"
#include "board/bitboard.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "board/position.h"
#include "elo.h"
#include "engine_games.h"
#include "frontend/openings.h"
#include "pgn.h"
#include "referee.h"
#include "uci_engine.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

// Workers test this before taking a pair and also hand it to play_pair. An interrupted match
// therefore still reaches the joins in main and prints its final tally.
std::atomic<bool> interrupted{false};
// The handler does nothing but one atomic store, because locking a mutex or writing to a stream is
// not allowed inside a signal handler.
extern "C" void on_signal(int) { interrupted = true; }

struct Settings {
    std::vector<EngineSpec> engines;
    std::uint64_t games = 2;
    int concurrency = 1;
    // Zero means that --nodes was not given. The option rejects 0, so parse_args can use the value
    // itself as the test.
    std::uint64_t nodes = 0;
    std::int64_t baseMs = 0, incMs = 0;
    bool clock = false;
    std::string timeControlText = "-";
    std::string openingsFile;
    bool chess960 = false;
    CommonFlags common;
    std::string pgnFile;
    bool sprtOn = false;
    Sprt sprt;
    std::int64_t timeMarginMs = 0;
    std::int64_t moveTimeoutMs = 30000;
    std::int64_t startTimeoutMs = 30000;  // a loaded machine can take seconds to map the network
};

void usage() {
    std::cerr << R"(usage: valtrean_match --engine cmd=PROGRAM [arg=ARG]... [name=NAME] [option.NAME=VALUE]...
                      --engine cmd=PROGRAM ... (--nodes N | --tc SECONDS[+INCREMENT]) [options]

  --engine ...         one engine: its program (run directly, no shell), its
                       arguments in order, its name in the PGN, and UCI options
  --games N            games to play, rounded up to whole opening pairs (default 2)
  --concurrency N      games played at once (default 1)
  --nodes N            a fixed node count per move ("go nodes N")
  --tc BASE[+INC]      a clock per side: BASE seconds plus INC seconds a move
  --timemargin MS      overstep of the clock tolerated before a time loss (default 0)
  --move-timeout MS    with --nodes, a move slower than this loses (default 30000)
  --openings FILE      EPD/FEN start positions, one a line (default: random plies)
  --random-plies N     random plies from the start position per opening (default 8)
  --chess960           Chess960: random openings from Chess960 start positions,
                       and "UCI_Chess960" set on both engines
  --seed N             seed of the opening choice (default: random)
  --pgn FILE           append every game to FILE
  --sprt elo0=E0 elo1=E1 alpha=A beta=B
                       stop once H0 (elo = E0) or H1 (elo = E1) is accepted
  --win-cp CP --win-plies N --draw-cp CP --draw-plies N --draw-move N
                       score adjudication, as in valtrean_datagen (defaults 1000, 8, 10, 12, 40)
  --no-adjudication    play every game to its end by the rules
)";
}

// Fills s from the command line. False covers both a request for help and a bad argument, and main
// answers either with the usage text and status 2. Flags that take no value or several are handled
// first, each ending in continue. What remains takes exactly one value.
bool parse_args(int argc, char* argv[], Settings& s) {
    const auto fail = [](const std::string& why) {
        std::cerr << why << "\n";
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so a value that was taken is not read again as a flag.
        const auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") return false;
        if (arg == "--engine") {
            EngineSpec spec;
            if (auto err = parse_engine_flag(argc, argv, i, spec)) return fail(*err);
            // Numbered by position on the command line, counting from 1: the list is still empty
            // when the first engine is named, which gives "engine1".
            if (spec.name.empty()) spec.name = "engine" + std::to_string(s.engines.size() + 1);
            s.engines.push_back(std::move(spec));
            continue;
        }
        if (arg == "--chess960") {
            s.chess960 = true;
            continue;
        }
        std::string error;
        // Bad ends the parse and Taken goes on to the next argument. Any other result means the
        // flag is not a common one and falls through to the tests below.
        const FlagResult common = parse_common_flag(argc, argv, i, s.common, error);
        if (common == FlagResult::Bad) return fail(error);
        if (common == FlagResult::Taken) continue;
        if (arg == "--sprt") {
            int found = 0;
            // Takes settings up to the next argument that begins with "--" or the end of the line.
            // A negative bound such as elo0=-3 is still read, since the argument begins with its
            // key.
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                const std::string kv = argv[++i];
                const std::size_t eq = kv.find('=');
                double v = 0;
                try {
                    // Without a '=' the substring starts at the end of kv and is empty, so stod
                    // throws and the argument is reported as a bad setting.
                    v = std::stod(kv.substr(eq == std::string::npos ? kv.size() : eq + 1));
                } catch (const std::exception&) {
                    return fail("bad SPRT setting: " + kv);
                }
                const std::string key = kv.substr(0, eq);
                if (key == "elo0") s.sprt.elo0 = v;
                else if (key == "elo1") s.sprt.elo1 = v;
                else if (key == "alpha") s.sprt.alpha = v;
                else if (key == "beta") s.sprt.beta = v;
                else return fail("bad SPRT setting: " + kv);
                ++found;
            }
            // The elo comparison is negated so that a NaN bound, which compares false with
            // everything, is refused as well.
            if (found != 4 || !(s.sprt.elo0 < s.sprt.elo1) || s.sprt.alpha <= 0 || s.sprt.alpha >= 0.5 ||
                s.sprt.beta <= 0 || s.sprt.beta >= 0.5)
                return fail("--sprt needs elo0 < elo1 and 0 < alpha, beta < 0.5");
            s.sprtOn = true;
            continue;
        }
        const auto value = next();
        if (!value) return fail("missing value for " + arg);
        // Reads the value as a whole number of at least low. An empty result makes the condition
        // in the chain below false, so a bad number ends in the last else together with unknown
        // options.
        const auto number = [&](std::uint64_t low) -> std::optional<std::uint64_t> {
            const auto n = whole_number(*value);
            if (!n || *n < low) return std::nullopt;
            return n;
        };
        std::optional<std::uint64_t> n;
        // The flag is compared before n is assigned, so the value is parsed as a number only for
        // flags that want one. Concurrency is capped at 256 while still 64 bits wide, before it is
        // narrowed to int.
        if (arg == "--games" && (n = number(1))) s.games = *n;
        else if (arg == "--concurrency" && (n = number(1))) s.concurrency = int(std::min<std::uint64_t>(*n, 256));
        else if (arg == "--nodes" && (n = number(1))) s.nodes = *n;
        else if (arg == "--timemargin" && (n = number(0))) s.timeMarginMs = std::int64_t(*n);
        else if (arg == "--move-timeout" && (n = number(1))) s.moveTimeoutMs = std::int64_t(*n);
        else if (arg == "--openings") s.openingsFile = *value;
        else if (arg == "--pgn") s.pgnFile = *value;
        else if (arg == "--tc") {
            const auto tc = parse_time_control(*value);
            if (!tc) return fail("bad time control: " + *value);
            s.baseMs = tc->first, s.incMs = tc->second, s.clock = true;
            s.timeControlText = *value;
        } else return fail("unknown option or bad value: " + arg + " " + *value);
    }
    if (s.engines.size() != 2) return fail("give exactly two engines");
    // Exactly one limit must be given. With neither, both sides are false and with both, both are
    // true, so equality means an error.
    if (s.clock == (s.nodes != 0)) return fail("give either --nodes or --tc");
    // Equal names could not be told apart in the status lines: two engines called "foo" become
    // "foo" and "foo-2".
    if (s.engines[0].name == s.engines[1].name) s.engines[1].name += "-2";
    // Done after the loop, so that --chess960 works on either side of the --engine flags.
    if (s.chess960)
        for (auto& e : s.engines) e.options.emplace_back("UCI_Chess960", "true");
    return true;
}

// Second dimension of Tally::faults, which is indexed by int(Fault). Each enumerator must stay
// below this number, so a new kind of fault may need it raised.
constexpr int FaultKinds = 4;

// Copies the match settings into the form play_pair takes. A new rule in Settings has no effect on
// the games until it is copied here.
GameSetup game_setup(const Settings& s) {
    GameSetup g;
    RefereeRules& r = g.rules;
    r.clock = s.clock;
    r.nodes = s.nodes;
    r.baseMs = s.baseMs;
    r.incMs = s.incMs;
    r.timeMarginMs = s.timeMarginMs;
    r.moveTimeoutMs = s.moveTimeoutMs;
    r.chess960 = s.chess960;
    r.adjudication = s.common.adjudication;
    g.startTimeoutMs = s.startTimeoutMs;
    g.timeControlText = s.timeControlText;
    return g;
}

// The running result; the first engine's view.
struct Tally {
    // Guards the plain members below. The two atomics are also read without it, and main reads the
    // rest unlocked once the workers are joined.
    std::mutex mutex;
    std::uint64_t wins = 0, draws = 0, losses = 0;
    // Indexed by the first engine's points over a pair, 0 to 4, with 2 for a win and 1 for a draw:
    // a win and a draw count in pairs[3].
    Pentanomial pairs{};
    std::uint64_t faults[2][FaultKinds] = {};
    std::atomic<bool> stop{false};
    // The next pair to hand out. It can end above the pair count, because each worker that finds
    // no work left has still incremented it.
    std::atomic<std::uint64_t> nextPair{0};
    // Kept apart from stop, which an SPRT decision also sets: only a fatal end gives exit status
    // 1.
    bool fatal = false;
    std::string fatalReason;
    std::string decision;
};

// Reads the tally without locking, so the caller holds the mutex or has joined the workers. Games
// are counted as they end but pairs only when complete, so with several workers the game total can
// be more than twice the number of pairs.
void print_status(const Settings& s, Tally& t, std::ostream& out) {
    const EloEstimate tri = elo_trinomial(t.wins, t.draws, t.losses);
    const EloEstimate penta = elo_pentanomial(t.pairs);
    out << "Games " << t.wins + t.draws + t.losses << ": " << s.engines[0].name << " " << t.wins << " - "
        << s.engines[1].name << " " << t.losses << " - draws " << t.draws;
    char score[32];
    std::snprintf(score, sizeof score, "  score %.3f", tri.score);
    out << score << "  Elo " << elo_text(penta) << " (95%, pairs " << t.pairs[0] << ' ' << t.pairs[1] << ' '
        << t.pairs[2] << ' ' << t.pairs[3] << ' ' << t.pairs[4] << "), by game " << elo_text(tri);
    // The ratio comes from the pair statistics, the same input that worker gives to the decision,
    // so the printed value and the bounds explain when the match stops.
    if (s.sprtOn) {
        char llr[96];
        std::snprintf(llr, sizeof llr, "  LLR %.2f [%.2f, %.2f]", s.sprt.llr(penta), s.sprt.lower_bound(),
                      s.sprt.upper_bound());
        out << llr;
    }
    out << "\n";
}

void print_faults(const Settings& s, Tally& t, std::ostream& out) {
    for (int e = 0; e < 2; ++e)
        out << s.engines[std::size_t(e)].name << ": illegal moves " << t.faults[e][int(Fault::IllegalMove)] << ", time losses "
            << t.faults[e][int(Fault::TimeLoss)] << ", disconnects " << t.faults[e][int(Fault::Disconnect)] << "\n";
}

// Body of one thread: starts from its own two engines and plays pairs until none are left, the
// match is stopped or a signal arrives. The stop flag is looked at only between pairs, so pairs
// under way elsewhere when the test is decided are still played and counted.
void worker(const Settings& s, const std::vector<std::string>& openings, std::uint64_t pairCount, Tally& tally,
            std::mutex& pgnMutex, std::ofstream* pgnOut) {
    UciEngine engines[2] = {UciEngine(s.engines[0]), UciEngine(s.engines[1])};
    const GameSetup setup = game_setup(s);
    while (!tally.stop && !interrupted) {
        // The atomic increment returns the old value, so no two workers get the same pair.
        const std::uint64_t pair = tally.nextPair++;
        if (pair >= pairCount) break;
        // Openings repeat when there are fewer of them than pairs: with 3, pair 3 uses the first
        // again. The list must not be empty, as the remainder would divide by zero.
        const std::string& fen = openings[pair % openings.size()];
        // The number passed is 1, 3, 5 for pairs 0, 1, 2, which leaves the even number after it
        // for the second game. The callback books each game as it ends, before the pair is known
        // to be complete.
        const PairPlay played =
            play_pair(engines, fen, setup, 2 * pair + 1, interrupted, [&](const PlayedGame& game, int firstPoints) {
                {
                    // This lock has a scope of its own, so a slow disk does not hold up the tally
                    // and the two mutexes are never held together. The flush keeps finished games
                    // in the file if the program dies later.
                    std::lock_guard lock(pgnMutex);
                    if (pgnOut) *pgnOut << game.pgn << std::flush;
                }
                std::lock_guard lock(tally.mutex);
                tally.wins += firstPoints == 2;
                tally.draws += firstPoints == 1;
                tally.losses += firstPoints == 0;
                if (game.fault != Fault::None) ++tally.faults[game.faultEngine][int(game.fault)];
            });
        if (played.startError) {
            std::lock_guard lock(tally.mutex);
            tally.fatal = true;
            tally.fatalReason = *played.startError;
            tally.stop = true;
            return;
        }
        // Held to the end of the iteration, so status lines do not mix and the decision sees
        // exactly the pairs just printed.
        std::lock_guard lock(tally.mutex);
        // Half a pair would bias the pair statistics, so it is left out of them, though its
        // finished game is already in the win, draw and loss counts.
        if (!played.complete) break;
        ++tally.pairs[std::size_t(played.points)];
        print_status(s, tally, std::cout);
        std::cout << std::flush;
        // The first decision stands: a pair that finishes after the stop is counted but cannot
        // change the verdict.
        if (s.sprtOn && !tally.stop) {
            const auto decision = s.sprt.decide(elo_pentanomial(tally.pairs));
            if (decision != Sprt::Decision::Continue) {
                tally.decision = decision == Sprt::Decision::AcceptH1 ? "H1 accepted" : "H0 accepted";
                tally.stop = true;
            }
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    Settings settings;
    if (!parse_args(argc, argv, settings)) {
        usage();
        return 2;
    }
    init_bitboards();
    init_zobrist();
    init_cuckoo();

    // A write to an engine that has exited must not end the match.
    std::signal(SIGPIPE, SIG_IGN);

    // The seed is printed in the match header even when drawn at random, so the same openings can
    // be asked for again with --seed.
    const std::uint64_t seed = settings.common.seedGiven ? settings.common.seed : std::random_device{}();
    Random rng(seed);
    // Rounds up to whole pairs: 5 games become 3 pairs, so 6 games are played.
    const std::uint64_t pairCount = (settings.games + 1) / 2;
    std::vector<std::string> openings;
    if (!settings.openingsFile.empty()) {
        OpeningBook book;
        if (auto err = read_opening_file(settings.openingsFile, settings.chess960, book)) {
            std::cerr << *err << "\n";
            return 1;
        }
        openings = std::move(book.fens);
        // Shuffling makes a match with fewer pairs than book lines play a random selection instead
        // of the head of the file.
        std::shuffle(openings.begin(), openings.end(), rng);
    } else {
        // All openings are drawn here, before any thread exists, so which pair gets which opening
        // depends on the seed and not on thread timing.
        for (std::uint64_t i = 0; i < pairCount; ++i)
            openings.push_back(random_opening(rng, settings.common.randomPlies, settings.chess960 ? 1.0 : 0.0).fen);
    }

    std::ofstream pgnFile;
    if (!settings.pgnFile.empty()) {
        pgnFile.open(settings.pgnFile, std::ios::app);
        if (!pgnFile) {
            std::cerr << "cannot open " << settings.pgnFile << "\n";
            return 1;
        }
    }

    std::cout << "Match " << settings.engines[0].name << " vs " << settings.engines[1].name << ": "
              << pairCount * 2 << " games, "
              << (settings.clock ? "tc " + settings.timeControlText : std::to_string(settings.nodes) + " nodes")
              << ", concurrency " << settings.concurrency << ", seed " << seed << "\n"
              << std::flush;

    // Installed only once setup is over. Until then a signal keeps its default effect and ends the
    // program at once, as nothing polls the flag yet.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Tally tally;
    std::mutex pgnMutex;
    std::vector<std::thread> threads;
    // More workers than pairs would start engines for nothing: concurrency 8 with 4 games gives 2
    // threads.
    const int workers = int(std::min<std::uint64_t>(std::uint64_t(settings.concurrency), pairCount));
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(worker, std::cref(settings), std::cref(openings), pairCount, std::ref(tally),
                             std::ref(pgnMutex), pgnFile.is_open() ? &pgnFile : nullptr);
    // The threads hold references to locals of main, so they must all be joined before any return
    // below.
    for (auto& t : threads) t.join();

    std::cout << "Finished: ";
    print_status(settings, tally, std::cout);
    print_faults(settings, tally, std::cout);
    if (!tally.decision.empty()) std::cout << "SPRT: " << tally.decision << "\n";
    if (tally.fatal) {
        std::cerr << "match stopped: " << tally.fatalReason << "\n";
        return 1;
    }
    return 0;
}
