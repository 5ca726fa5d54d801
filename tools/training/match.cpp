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
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adjudication.h"
#include "board/bitboard.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "board/position.h"
#include "elo.h"
#include "frontend/openings.h"
#include "pgn.h"
#include "referee.h"
#include "uci_engine.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

std::atomic<bool> interrupted{false};
extern "C" void on_signal(int) { interrupted = true; }

struct Settings {
    std::vector<EngineSpec> engines;
    std::uint64_t games = 2;
    int concurrency = 1;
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
    std::int64_t startTimeoutMs = 10000;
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

std::optional<std::int64_t> seconds_to_ms(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || v < 0 || v > 1e7) return std::nullopt;
        return std::int64_t(v * 1000 + 0.5);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool parse_args(int argc, char* argv[], Settings& s) {
    const auto fail = [](const std::string& why) {
        std::cerr << why << "\n";
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") return false;
        if (arg == "--engine") {
            EngineSpec spec;
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                const std::string kv = argv[++i];
                const std::size_t eq = kv.find('=');
                if (eq == std::string::npos) return fail("engine setting without '=': " + kv);
                const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
                if (key == "cmd") spec.argv.insert(spec.argv.begin(), value);
                else if (key == "arg") spec.argv.push_back(value);
                else if (key == "name") spec.name = value;
                else if (key.rfind("option.", 0) == 0 && key.size() > 7) spec.options.emplace_back(key.substr(7), value);
                else return fail("unknown engine setting: " + kv);
            }
            if (spec.argv.empty() || spec.argv[0].empty()) return fail("--engine needs cmd=PROGRAM");
            if (spec.name.empty()) spec.name = "engine" + std::to_string(s.engines.size() + 1);
            s.engines.push_back(std::move(spec));
            continue;
        }
        if (arg == "--chess960") {
            s.chess960 = true;
            continue;
        }
        std::string error;
        const FlagResult common = parse_common_flag(argc, argv, i, s.common, error);
        if (common == FlagResult::Bad) return fail(error);
        if (common == FlagResult::Taken) continue;
        if (arg == "--sprt") {
            int found = 0;
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                const std::string kv = argv[++i];
                const std::size_t eq = kv.find('=');
                double v = 0;
                try {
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
            if (found != 4 || !(s.sprt.elo0 < s.sprt.elo1) || s.sprt.alpha <= 0 || s.sprt.alpha >= 0.5 ||
                s.sprt.beta <= 0 || s.sprt.beta >= 0.5)
                return fail("--sprt needs elo0 < elo1 and 0 < alpha, beta < 0.5");
            s.sprtOn = true;
            continue;
        }
        const auto value = next();
        if (!value) return fail("missing value for " + arg);
        const auto number = [&](std::uint64_t low) -> std::optional<std::uint64_t> {
            const auto n = whole_number(*value);
            if (!n || *n < low) return std::nullopt;
            return n;
        };
        std::optional<std::uint64_t> n;
        if (arg == "--games" && (n = number(1))) s.games = *n;
        else if (arg == "--concurrency" && (n = number(1))) s.concurrency = int(std::min<std::uint64_t>(*n, 256));
        else if (arg == "--nodes" && (n = number(1))) s.nodes = *n;
        else if (arg == "--timemargin" && (n = number(0))) s.timeMarginMs = std::int64_t(*n);
        else if (arg == "--move-timeout" && (n = number(1))) s.moveTimeoutMs = std::int64_t(*n);
        else if (arg == "--openings") s.openingsFile = *value;
        else if (arg == "--pgn") s.pgnFile = *value;
        else if (arg == "--tc") {
            const std::size_t plus = value->find('+');
            const auto base = seconds_to_ms(value->substr(0, plus));
            const auto inc = plus == std::string::npos ? std::optional<std::int64_t>(0) : seconds_to_ms(value->substr(plus + 1));
            if (!base || !inc || *base <= 0) return fail("bad time control: " + *value);
            s.baseMs = *base, s.incMs = *inc, s.clock = true;
            s.timeControlText = *value;
        } else return fail("unknown option or bad value: " + arg + " " + *value);
    }
    if (s.engines.size() != 2) return fail("give exactly two engines");
    if (s.clock == (s.nodes != 0)) return fail("give either --nodes or --tc");
    if (s.engines[0].name == s.engines[1].name) s.engines[1].name += "-2";
    if (s.chess960)
        for (auto& e : s.engines) e.options.emplace_back("UCI_Chess960", "true");
    return true;
}

struct PlayedGame {
    Outcome outcome = Outcome::Draw;
    std::string reason, termination;
    Fault fault = Fault::None;
    int faultEngine = -1;
    std::string pgn;
    bool aborted = false;  // interrupted: neither counted nor written
};

constexpr int FaultKinds = 4;

std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y.%m.%d", &tm);
    return text;
}

// Brings an engine back to a known state after a fault: the search it may still
// run is stopped and its answer drained; an engine that does not answer is ended
// (and restarted before its next game).
void recover(UciEngine& engine) {
    if (!engine.running()) return;
    engine.send("stop");
    const std::int64_t deadline = steady_ms() + 2000;
    while (const auto line = engine.read_line(deadline))
        if (line->rfind("bestmove", 0) == 0 && engine.sync(2000)) return;
    engine.stop_process();
}

RefereeRules referee_rules(const Settings& s) {
    RefereeRules r;
    r.clock = s.clock;
    r.nodes = s.nodes;
    r.baseMs = s.baseMs;
    r.incMs = s.incMs;
    r.timeMarginMs = s.timeMarginMs;
    r.moveTimeoutMs = s.moveTimeoutMs;
    r.chess960 = s.chess960;
    r.adjudication = s.common.adjudication;
    return r;
}

PlayedGame play_game(UciEngine* players[2], const int engineOf[2], const std::string& fen, const Settings& s,
                     std::uint64_t round) {
    PlayedGame game;
    Referee referee(fen, referee_rules(s));

    for (Color side : {White, Black})
        if (!players[side]->send("ucinewgame") || !players[side]->sync(s.startTimeoutMs)) referee.abandon(side);

    while (!referee.end()) {
        if (interrupted) {
            game.aborted = true;
            return game;
        }
        UciEngine& engine = *players[referee.side_to_move()];
        const std::int64_t start = steady_ms();
        const std::int64_t deadline = start + referee.time_allowed_ms();
        EngineReply reply;
        if (engine.send(referee.position_command()) && engine.send(referee.go_command())) {
            while (const auto line = engine.read_line(deadline + 1)) {
                if (line->rfind("bestmove", 0) == 0) {
                    std::istringstream words(*line);
                    std::string word, text;
                    words >> word >> text;
                    reply.bestmove = text;
                    break;
                }
                reply.score = info_score(*line, reply.score);
            }
        }
        reply.elapsedMs = steady_ms() - start;
        reply.exited = !reply.bestmove && (engine.closed() || !engine.running());
        referee.judge(reply);
        // An engine that gave no move is stopped, or brought back to a known state.
        if (!reply.bestmove) {
            if (reply.exited) engine.stop_process();
            else recover(engine);
        }
    }

    const GameEnd& end = *referee.end();
    game.outcome = end.outcome;
    game.reason = end.reason;
    game.termination = referee.termination();
    game.fault = referee.fault();
    if (game.fault != Fault::None) game.faultEngine = engineOf[referee.fault_side()];

    PgnGame pgn;
    pgn.firstMoveNumber = referee.first_move_number();
    pgn.blackStarts = referee.black_starts();
    pgn.moves = referee.san_moves();
    const bool standardStart = referee.standard_start();
    pgn.result = outcome_text(game.outcome);
    pgn.comment = game.reason;
    pgn.tags = {{"Event", "Valtrean match"},
                {"Site", "?"},
                {"Date", today()},
                {"Round", std::to_string(round)},
                {"White", players[White]->specification().name},
                {"Black", players[Black]->specification().name},
                {"Result", pgn.result}};
    if (!standardStart) {
        if (s.chess960) pgn.tags.emplace_back("Variant", "Chess960");
        pgn.tags.emplace_back("SetUp", "1");
        pgn.tags.emplace_back("FEN", fen);
    }
    pgn.tags.emplace_back("TimeControl", s.clock ? s.timeControlText : "-");
    pgn.tags.emplace_back("PlyCount", std::to_string(pgn.moves.size()));
    pgn.tags.emplace_back("Termination", game.termination);
    game.pgn = pgn_text(pgn);
    return game;
}

// The running result; the first engine's view.
struct Tally {
    std::mutex mutex;
    std::uint64_t wins = 0, draws = 0, losses = 0;
    Pentanomial pairs{};
    std::uint64_t faults[2][FaultKinds] = {};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> nextPair{0};
    bool fatal = false;
    std::string fatalReason;
    std::string decision;
};

void print_status(const Settings& s, Tally& t, std::ostream& out) {
    const EloEstimate tri = elo_trinomial(t.wins, t.draws, t.losses);
    const EloEstimate penta = elo_pentanomial(t.pairs);
    out << "Games " << t.wins + t.draws + t.losses << ": " << s.engines[0].name << " " << t.wins << " - "
        << s.engines[1].name << " " << t.losses << " - draws " << t.draws;
    char score[32];
    std::snprintf(score, sizeof score, "  score %.3f", tri.score);
    out << score << "  Elo " << elo_text(penta) << " (95%, pairs " << t.pairs[0] << ' ' << t.pairs[1] << ' '
        << t.pairs[2] << ' ' << t.pairs[3] << ' ' << t.pairs[4] << "), by game " << elo_text(tri);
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

void worker(const Settings& s, const std::vector<std::string>& openings, std::uint64_t pairCount, Tally& tally,
            std::mutex& pgnMutex, std::ofstream* pgnOut) {
    UciEngine engines[2] = {UciEngine(s.engines[0]), UciEngine(s.engines[1])};
    while (!tally.stop && !interrupted) {
        const std::uint64_t pair = tally.nextPair++;
        if (pair >= pairCount) break;
        const std::string& fen = openings[pair % openings.size()];
        int pairPoints = 0;  // half points of the first engine
        bool complete = true;
        for (int g = 0; g < 2; ++g) {
            for (UciEngine& e : engines)
                if (!e.running())
                    if (auto err = e.start(s.startTimeoutMs)) {
                        std::lock_guard lock(tally.mutex);
                        tally.fatal = true;
                        tally.fatalReason = *err;
                        tally.stop = true;
                        return;
                    }
            // Game 0 of a pair: the first engine has White.
            const int engineOf[2] = {g, 1 - g};
            UciEngine* players[2] = {&engines[engineOf[White]], &engines[engineOf[Black]]};
            const PlayedGame game = play_game(players, engineOf, fen, s, 2 * pair + std::uint64_t(g) + 1);
            if (game.aborted) {
                complete = false;
                break;
            }

            const bool firstIsWhite = g == 0;
            const int firstPoints = game.outcome == Outcome::Draw                            ? 1
                                    : (game.outcome == Outcome::WhiteWins) == firstIsWhite ? 2
                                                                                           : 0;
            pairPoints += firstPoints;
            {
                std::lock_guard lock(pgnMutex);
                if (pgnOut) *pgnOut << game.pgn << std::flush;
            }
            std::lock_guard lock(tally.mutex);
            tally.wins += firstPoints == 2;
            tally.draws += firstPoints == 1;
            tally.losses += firstPoints == 0;
            if (game.fault != Fault::None) ++tally.faults[game.faultEngine][int(game.fault)];
            if (interrupted && g == 0) {
                complete = false;
                break;
            }
        }
        std::lock_guard lock(tally.mutex);
        if (!complete) break;
        ++tally.pairs[std::size_t(pairPoints)];
        print_status(s, tally, std::cout);
        std::cout << std::flush;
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

    const std::uint64_t seed = settings.common.seedGiven ? settings.common.seed : std::random_device{}();
    Random rng(seed);
    const std::uint64_t pairCount = (settings.games + 1) / 2;
    std::vector<std::string> openings;
    if (!settings.openingsFile.empty()) {
        OpeningBook book;
        if (auto err = read_opening_file(settings.openingsFile, settings.chess960, book)) {
            std::cerr << *err << "\n";
            return 1;
        }
        openings = std::move(book.fens);
        std::shuffle(openings.begin(), openings.end(), rng);
    } else {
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

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Tally tally;
    std::mutex pgnMutex;
    std::vector<std::thread> threads;
    const int workers = int(std::min<std::uint64_t>(std::uint64_t(settings.concurrency), pairCount));
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(worker, std::cref(settings), std::cref(openings), pairCount, std::ref(tally),
                             std::ref(pgnMutex), pgnFile.is_open() ? &pgnFile : nullptr);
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
