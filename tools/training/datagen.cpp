// valtrean_datagen: self-play games of the engine against itself, kept as
// games in a data folder (datafolder.h) or written as training records
// (record.h) appended to one file.
//
// One game per thread, each thread with its own search state and hash table.
// Runs until a position count or a time budget is reached, or until
// interrupted (SIGINT/SIGTERM). Each finished game is written at once as whole
// records or appended to the folder's journal, so an interrupted run loses at
// most the games in progress. A partial record left by a killed process is cut
// when the next run opens the file; a journal left by one is closed into a
// chunk when the next run opens the folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tablebases/tbprobe.h"
#include "board/bitboard.h"
#include "board/position.h"
#include "eval/network.h"
#include "platform/replicated.h"
#include "datafolder.h"
#include "record.h"
#include "referee.h"
#include "selfplay.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

// Lock-free atomics are among the few objects a signal handler may touch, so the handler sets this
// flag and nothing more. The wait loop in main polls it and turns it into run.stop, which is what
// the game threads look at.
std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) { interrupted = true; }

// Zero in positions or seconds means no such limit, and with both at zero only a signal or a write
// error ends the run. Exactly one of output and dataDir is set once parse_args has succeeded.
struct Settings {
    std::string output;
    std::string dataDir;
    std::uint64_t chunkPositions = 2'000'000;
    std::string command;
    std::uint64_t positions = 0;
    double seconds = 0;
    int threads = 1;
    std::uint64_t seed = 0;
    // Tells an explicit seed of 0 apart from no seed at all; main draws a random one only in the
    // second case.
    bool seedGiven = false;
    std::string evalFile;
    double reportSeconds = 5;
    SelfPlayConfig play;
};

void usage() {
    std::cerr <<
        R"(usage: valtrean_datagen --data DIR | --output FILE [options]

  --data DIR           data folder: games go to its journal, which is closed into
                       a chunk (listed in DIR/MANIFEST.tsv) when the run ends
  --chunk-positions N  also close a chunk once it holds N trainable positions
                       (default 2000000)
  --output FILE        record file to append to (32-byte records) instead
  --positions N        stop once N positions have been written by this run
  --time SECONDS       stop after this many seconds
  --threads N          games played at once, one search thread each (default 1)
  --nodes N            soft node limit per move (default 5000)
  --hard-nodes N       the search's node limit per move (default 10 x --nodes)
  --random-plies N     random plies of each opening (default 8)
  --chess960 SHARE     share of games from Chess960 start positions (default 0.1)
  --opening-max-cp CP  drop openings whose short search is beyond CP (default 400)
  --hash MIB           hash table per thread (default 16)
  --seed N             seed of this run (default: random); with one thread and a
                       fresh file the same seed gives the same games, and a resumed
                       run mixes in the records already present
  --evalfile FILE      network file to play with (default: the built-in network)
  --syzygy PATH        tablebase directories for adjudication
  --win-cp CP          win adjudication score (default 1000) ...
  --win-plies N        ... held for N consecutive moves of both sides (default 8)
  --draw-cp CP         draw adjudication score (default 10) ...
  --draw-plies N       ... held for N consecutive moves (default 12) ...
  --draw-move N        ... from full move N on (default 40)
  --no-adjudication    play every game to its end by the rules
  --report SECONDS     progress interval on standard error (default 5)
)";
}

// Returns false for bad input and for --help alike, so main prints the usage and exits with 2 in
// both cases. Each argument is offered to parse_common_flag first and matched against this tool's
// own options only when that does not take it.
bool parse_args(int argc, char* argv[], Settings& s) {
    CommonFlags common;
    // The shared flags start from this tool's defaults, because both values are copied back after
    // the loop whether or not a flag changed them.
    common.adjudication = s.play.adjudication;
    common.randomPlies = s.play.randomPlies;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return false;
        std::string error;
        const FlagResult taken = parse_common_flag(argc, argv, i, common, error);
        if (taken == FlagResult::Bad) {
            std::cerr << error << "\n";
            return false;
        }
        if (taken == FlagResult::Taken) continue;
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n";
            return false;
        }
        const std::string value = argv[++i];
        try {
            std::size_t used = 0;
            const auto integer = [&] {
                const long long v = std::stoll(value, &used);
                // The whole text must be consumed: "5k" parses as 5 with used at 1 of 2 characters
                // and is rejected. Negative numbers are refused before the conversion to unsigned,
                // which would make them huge. This throw and those of stoll and stod all end in
                // the handler below.
                if (used != value.size() || v < 0) throw std::invalid_argument(value);
                return std::uint64_t(v);
            };
            const auto real = [&] {
                const double v = std::stod(value, &used);
                if (used != value.size() || v < 0) throw std::invalid_argument(value);
                return v;
            };
            if (arg == "--output") s.output = value;
            else if (arg == "--data") s.dataDir = value;
            else if (arg == "--chunk-positions") s.chunkPositions = std::max<std::uint64_t>(integer(), 1);
            else if (arg == "--positions") s.positions = integer();
            else if (arg == "--time") s.seconds = real();
            else if (arg == "--threads") s.threads = int(std::clamp<std::uint64_t>(integer(), 1, 1024));
            else if (arg == "--nodes") s.play.softNodes = std::max<std::uint64_t>(integer(), 1);
            else if (arg == "--hard-nodes") s.play.hardNodes = integer();
            else if (arg == "--chess960") s.play.chess960Share = std::min(real(), 1.0);
            else if (arg == "--opening-max-cp") s.play.openingMaxCp = int(integer());
            else if (arg == "--hash") s.play.hashMiB = std::size_t(std::clamp<std::uint64_t>(integer(), 1, 65536));
            else if (arg == "--evalfile") s.evalFile = value;
            else if (arg == "--syzygy") s.play.syzygyPath = value;
            else if (arg == "--report") s.reportSeconds = std::max(real(), 0.1);
            else {
                std::cerr << "unknown option " << arg << "\n";
                return false;
            }
        } catch (const std::exception&) {
            std::cerr << "invalid value for " << arg << ": " << value << "\n";
            return false;
        }
    }
    s.play.adjudication = common.adjudication;
    s.play.randomPlies = common.randomPlies;
    s.seed = common.seed;
    s.seedGiven = common.seedGiven;
    // The two tests are equal when both options are missing and also when both are given, so one
    // comparison rejects either mistake.
    if (s.output.empty() == s.dataDir.empty()) {
        std::cerr << "one of --data and --output is required\n";
        return false;
    }
    return true;
}

// Returns null when the network cannot be loaded; otherwise sets the name that goes into the run
// description and the start message. The network read here is only the source for the replicas and
// is freed on return.
std::unique_ptr<Eval::NNUE::NetworkReplicas> load_network(const std::string& file, ReplicationContext& context,
                                                          std::string& name) {
    Eval::NNUE::NetworkPtr network = Eval::NNUE::make_network();
    if (file.empty()) {
        if (!network->load_internal()) return nullptr;
        name = Eval::NNUE::default_network_name();
    } else {
        std::ifstream in(file, std::ios::binary);
        // The file is read once into memory so that the name is the hash of exactly the bytes that
        // were parsed, even if the file changes on disk meanwhile.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream data(bytes);
        // Reading through stream buffer iterators does not set the stream's end-of-file state, so
        // a stream that fails this test is one that could not be opened.
        if (!in || !Eval::NNUE::read_network_data(data, *network)) return nullptr;
        name = network_name_of(bytes);
    }
    return std::make_unique<Eval::NNUE::NetworkReplicas>(context, *network);
}

// The data folder's journal: games appended as they finish, closed into a
// chunk at the end of the run or once it holds enough positions.
class Journal {
public:
    ~Journal() { close_file(); }

    // Must succeed before the first append, since it sets the directory and the header. The lock
    // is taken before a leftover journal is looked at: without it, a second process would turn the
    // live journal of a running one into a chunk.
    std::optional<std::string> open(const std::string& dir, const std::string& description) {
        directory = dir;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return dir + ": " + ec.message();
        lockFd = ::open((std::filesystem::path(dir) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // LOCK_NB makes a held lock fail at once instead of waiting for the other run to end. The
        // descriptor stays open for the rest of the run, and the system drops the lock when the
        // process ends, even if it is killed.
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
            return dir + ": another datagen run is writing to this folder";
        // A journal left by a killed run becomes a chunk of its own first.
        if (std::filesystem::exists(path())) {
            if (auto err = close_chunk()) return err;
        }
        // Built once and written at the start of each journal this run creates, so every chunk
        // carries the run description on its own.
        header = make_game_file(std::string(), Compression::None);
        encode_description(description, header);
        return std::nullopt;
    }

    // Adds one encoded game; game_thread calls it with the run's mutex held. The file is created
    // on the first game after opening or closing a chunk, so a run that finishes no game leaves no
    // journal behind. Mode "wb" empties an existing file, which relies on the previous journal
    // having been closed into a chunk.
    bool append(const std::string& game, std::uint64_t trainable) {
        if (!file) {
            file = std::fopen(path().c_str(), "wb");
            if (!file || std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
        }
        // The flush hands each game to the operating system, so killing the process afterwards
        // does not lose it in the stream's buffer.
        if (std::fwrite(game.data(), 1, game.size(), file) != game.size() || std::fflush(file) != 0) return false;
        positions += trainable;
        return true;
    }

    [[nodiscard]] std::uint64_t pending_positions() const { return positions; }

    // Closes the journal into a chunk; nothing happens when it holds no game.
    std::optional<std::string> close_chunk() {
        // Buffered data must be on file and the stream closed before close_journal reads and
        // removes the journal. The null pointer also makes the next append start a new journal
        // with its header.
        close_file();
        positions = 0;
        if (!std::filesystem::exists(path())) return std::nullopt;
        std::optional<ChunkInfo> closed;
        if (auto err = close_journal(directory, path(), closed)) return err;
        // Stays empty when the journal held no games and was just removed.
        if (closed)
            std::cerr << "closed " << (std::filesystem::path(directory) / closed->file).string() << ": "
                      << closed->games << " games, " << closed->plies << " plies, " << closed->positions
                      << " positions\n";
        return std::nullopt;
    }

private:
    [[nodiscard]] std::filesystem::path path() const { return std::filesystem::path(directory) / JournalName; }
    void close_file() {
        if (file) std::fclose(file);
        file = nullptr;
    }

    std::string directory;
    std::string header;
    std::FILE* file = nullptr;
    int lockFd = -1;
    // Trainable positions in the current journal only; back to 0 whenever a chunk is closed.
    std::uint64_t positions = 0;
};

// Totals shared by the game threads; the writer lock guards the output and them.
struct Run {
    std::mutex mutex;
    std::condition_variable finished;
    RecordWriter writer;
    Journal journal;
    bool toJournal = false;
    std::uint64_t chunkPositions = 0;
    std::uint64_t target = 0;  // positions to write, 0: unlimited
    // Counts records in record mode and trainable positions in journal mode, so the target has the
    // same meaning in both.
    std::uint64_t written = 0;
    std::uint64_t games = 0, whiteWins = 0, draws = 0, blackWins = 0;
    std::uint64_t nodes = 0, plies = 0;
    std::int64_t searchMs = 0;
    double cpuAtStart = 0;
    // Game threads that have not finished yet; main waits under the mutex for it to reach 0.
    int running = 0;
    std::optional<std::string> writeError;
    // These two are atomic because the game threads use them without holding the mutex.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> nextGame{0};
};

// Plays games until run.stop is set, then signs off in run.running. Playing and encoding happen
// outside the lock, so threads wait for each other only while writing and adding up totals.
void game_thread(Run& run, const Eval::NNUE::NetworkReplicas& networks, const SelfPlayConfig& config,
                 std::uint64_t runSeed) {
    SelfPlayer player(networks, config);
    std::vector<Record> records;
    std::string encoded;
    Game game;
    while (!run.stop) {
        // Each game gets its own number and from it its own seed, whichever thread plays it. With
        // several threads the order in which games finish, and so their order in the file, can
        // still vary.
        const std::uint64_t gameNumber = run.nextGame++;
        const auto stats = player.play(mix_seed(runSeed, gameNumber), run.stop, game);
        // A game without stats is dropped whole: nothing of it is written or counted.
        if (!stats) break;

        std::size_t n = 0;
        records.clear();
        encoded.clear();
        if (run.toJournal) {
            encode_game(game, encoded);
            n = trainable_positions(game, RecordFilter{});
        } else {
            game_records(game, RecordFilter{}, records);
            n = records.size();
        }

        std::lock_guard lock(run.mutex);
        if (run.toJournal) {
            // Games are not split between chunks, so a chunk can exceed the limit by part of its
            // last game: with a limit of 2000000, a journal at 1999950 that gains 80 positions is
            // closed at 2000030. The lock is held while the chunk is compressed, and other threads
            // with a finished game wait for that.
            if (!run.journal.append(encoded, n)) run.writeError = "write error on the journal";
            else if (run.journal.pending_positions() >= run.chunkPositions) run.writeError = run.journal.close_chunk();
        } else {
            // Cuts the last game so that the file gains exactly the target. With a target of 100
            // and 95 written, a game of 10 records adds 5. If another thread has already reached
            // the target, the inner min keeps the difference at 0 instead of wrapping, and the
            // game adds no records. Journal mode keeps whole games and may overshoot.
            if (run.target) n = std::size_t(std::min<std::uint64_t>(n, run.target - std::min(run.target, run.written)));
            if (n && !run.writer.append(std::span<const Record>(records.data(), n))) run.writeError = "write error";
        }
        if (run.writeError) {
            run.stop = true;
            break;
        }
        run.written += n;
        ++run.games;
        run.whiteWins += stats->outcome == Outcome::WhiteWins;
        run.draws += stats->outcome == Outcome::Draw;
        run.blackWins += stats->outcome == Outcome::BlackWins;
        run.nodes += stats->nodes;
        run.plies += std::uint64_t(stats->plies);
        run.searchMs += stats->searchMs;
        if (run.target && run.written >= run.target) run.stop = true;
    }
    // The lock taken in the loop body was released on leaving it, by break as well, so locking the
    // same mutex again does not deadlock.
    std::lock_guard lock(run.mutex);
    --run.running;
    run.finished.notify_all();
}

// CPU time of the whole process: nodes per CPU second is the search speed a
// busy machine does not distort, comparable with the engine's own speed.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Takes the mutex itself, so the caller must not hold it. The lower bounds of 1 on time, games and
// plies keep the divisions defined before the first game has finished. Wins and losses are
// White's.
void report(Run& run, std::int64_t elapsedMs, bool final) {
    std::lock_guard lock(run.mutex);
    const double cpu = process_cpu_seconds() - run.cpuAtStart;
    const double seconds = std::max<std::int64_t>(elapsedMs, 1) / 1000.0;
    const double games = double(std::max<std::uint64_t>(run.games, 1));
    char line[320];
    std::snprintf(line, sizeof line,
                  "%sgames %llu  positions %llu  positions/s %.1f (per CPU second %.1f)  W/D/L %.1f%%/%.1f%%/%.1f%%  nodes/move %.0f  nodes/s per thread %.0f  nodes per CPU second %.0f\n",
                  final ? "done: " : "", (unsigned long long)run.games, (unsigned long long)run.written,
                  double(run.written) / seconds, cpu > 0 ? double(run.written) / cpu : 0.0,
                  100.0 * double(run.whiteWins) / games,
                  100.0 * double(run.draws) / games, 100.0 * double(run.blackWins) / games,
                  double(run.nodes) / double(std::max<std::uint64_t>(run.plies, 1)),
                  run.searchMs ? 1000.0 * double(run.nodes) / double(run.searchMs) : 0.0,
                  cpu > 0 ? double(run.nodes) / cpu : 0.0);
    std::cerr << line << std::flush;
}

// Rebuilds the command for the run description with a fixed program name in place of argv[0]. An
// argument with a space is wrapped in single quotes, so that my net stays one word as 'my net'.
std::string command_line(int argc, char* argv[]) {
    std::string s = "valtrean_datagen";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        s += ' ';
        s += a.find_first_of(" '\"") == std::string::npos ? a : "'" + a + "'";
    }
    return s;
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
    if (!settings.play.syzygyPath.empty()) Tablebases::init(settings.play.syzygyPath);

    ReplicationContext replication;
    std::string networkName;
    const auto networks = load_network(settings.evalFile, replication, networkName);
    if (!networks) {
        std::cerr << "cannot load the network "
                  << (settings.evalFile.empty() ? std::string("(built-in)") : settings.evalFile) << "\n";
        return 1;
    }

    // The seed is printed below and stored in the run description, so a randomly chosen one is
    // known afterwards too.
    const std::uint64_t seed = settings.seedGiven ? settings.seed : std::random_device{}();
    Run run;
    std::uint64_t existing = 0;
    if (!settings.dataDir.empty()) {
        run.toJournal = true;
        run.chunkPositions = settings.chunkPositions;
        if (auto err = run.journal.open(settings.dataDir, run_description(networkName, seed, command_line(argc, argv)))) {
            std::cerr << *err << "\n";
            return 1;
        }
    } else {
        if (auto err = run.writer.open(settings.output)) {
            std::cerr << *err << "\n";
            return 1;
        }
        existing = run.writer.existing_records();
        if (run.writer.truncated_bytes())
            std::cerr << "cut a partial record of " << run.writer.truncated_bytes() << " bytes at the end of "
                      << settings.output << "\n";
    }

    // A resumed run must not replay the first run's games.
    const std::uint64_t runSeed = mix_seed(seed, existing);
    const std::string target = run.toJournal ? settings.dataDir : settings.output;
    std::cerr << "datagen: " << target;
    if (!run.toJournal) std::cerr << " holds " << existing << " records";
    std::cerr << "; network " << networkName << ", seed " << seed << ", " << settings.threads << " thread(s), "
              << settings.play.softNodes << " nodes per move\n";

    // Until here an interrupt ends the process in the default way; from here on it only sets the
    // flag, and the games stop in an orderly manner.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    run.target = settings.positions;
    // Set to the full count before any thread starts. If threads counted themselves in, the wait
    // loop could see 0 and leave too early.
    run.running = settings.threads;
    run.cpuAtStart = process_cpu_seconds();
    const std::int64_t start = now_ms();
    std::vector<std::thread> threads;
    for (int i = 0; i < settings.threads; ++i)
        threads.emplace_back(game_thread, std::ref(run), std::cref(*networks), std::cref(settings.play), runSeed);

    const auto interval = std::chrono::milliseconds(std::int64_t(settings.reportSeconds * 1000));
    std::int64_t nextReport = start + interval.count();
    {
        std::unique_lock lock(run.mutex);
        while (run.running > 0) {
            // The timeout is needed because a signal handler cannot notify a condition variable
            // and the time budget has no notifier either. Both are noticed within about 100 ms.
            // The wait releases the mutex, which lets threads record their games.
            run.finished.wait_for(lock, std::chrono::milliseconds(100));
            const std::int64_t now = now_ms();
            if (interrupted || (settings.seconds > 0 && double(now - start) >= settings.seconds * 1000))
                run.stop = true;
            if (now >= nextReport && run.running > 0) {
                // The report locks the same mutex, so it has to be released around the call.
                lock.unlock();
                report(run, now - start, false);
                lock.lock();
                // Counted from now rather than from the missed time, so a delayed report is not
                // followed by a burst of others.
                nextReport = now + interval.count();
            }
        }
    }
    for (auto& t : threads) t.join();
    report(run, now_ms() - start, true);

    // All threads are joined, so the journal can be used without the lock. After a write error it
    // is not closed here; a journal that remains is picked up by the next run that opens the
    // folder.
    if (run.toJournal && !run.writeError) run.writeError = run.journal.close_chunk();
    if (run.writeError) {
        std::cerr << *run.writeError << " (" << target << ")\n";
        return 1;
    }
    return 0;
}
