/*
 * Ties the position, thread pool, hash table, network copies and option table into one object that
 * the commands drive. The constructor loads a network, sets the start position, adds the options
 * and then builds the threads, since building them reads the options. Later option changes arrive
 * through handlers registered there, which reload, resize or rebuild the part concerned. A search
 * takes a snapshot of its options and takes over the position's state list, so a new position
 * starts a new list. Replacing the network, the hash table or the NUMA configuration first waits
 * for the search to end.
 */
#include "frontend/engine.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "board/movegen.h"
#include "board/notation.h"
#include "frontend/debug.h"
#include "platform/fatal_exit.h"
#include "platform/memory.h"
#include "platform/memory_room.h"
#include "platform/process.h"
#include "search/history.h"
#include "search/params.h"
#include "tablebases/tbprobe.h"

namespace Brennvik {

namespace {

// The path the system reports wins, and the given one is a fallback for when there is none; with
// neither, the result is an empty path.
std::filesystem::path program_file(const std::optional<std::string>& givenPath) {
    if (auto self = program_file_path()) return *self;
    return givenPath ? path_from_utf8(*givenPath) : std::filesystem::path();
}

// The names of the options the search reads: each is written once, where the
// option is added and where it is read into the search's configuration.
namespace OptionName {
constexpr const char* Ponder = "Ponder";
constexpr const char* MultiPV = "MultiPV";
constexpr const char* SkillLevel = "Skill Level";
constexpr const char* MoveOverhead = "Move Overhead";
constexpr const char* NodesTime = "nodestime";
constexpr const char* LimitStrength = "UCI_LimitStrength";
constexpr const char* Elo = "UCI_Elo";
constexpr const char* ShowWdl = "UCI_ShowWDL";
constexpr const char* ProbeDepth = "SyzygyProbeDepth";
constexpr const char* FiftyMoveRule = "Syzygy50MoveRule";
constexpr const char* ProbeLimit = "SyzygyProbeLimit";
}  // namespace OptionName

}  // namespace

Engine::Engine(std::optional<std::string> programPath)
    : numa_context(NumaConfig::build_from_system(true, true)), states(std::make_unique<StateList>(1)) {
    if (programPath) {
        program_directory = program_file(programPath).parent_path();
        // A bare file name such as "engine" has no parent path, so the current directory stands in
        // for it.
        if (program_directory.empty()) program_directory = ".";
    }

    // Copies of the network left in shared memory by killed engines of this
    // program would otherwise stay until the machine restarts.
    remove_abandoned_shared_objects(numa_context.program_hash);

    {
        Eval::NNUE::NetworkPtr network = Eval::NNUE::make_network();
        network->load(program_directory, "", eval_file);
        networks = std::make_unique<Eval::NNUE::NetworkReplicas>(numa_context, *network);
    }

    // The position keeps pointing to the state it is given, so that state lives in the list the
    // engine owns rather than in a local.
    pos.set(StartFEN, false, &states->back());

    using Handler = Option::OnChange;
    // The handlers below that capture this rely on the engine staying at one address. A returned
    // text is passed on as a message, and nullopt means there is nothing to say.
    options.add_option("Debug Log File", Option("", Handler([](const Option& o) {
                                                   set_debug_log(o.as_text());
                                                   return std::nullopt;
                                               })));
    options.add_option("NumaPolicy",
                       Option("auto", Handler([this](const Option& o) { return apply_numa_policy(o.as_text()); })));
    // The upper bound is four threads per logical processor but at least 1024: 16 processors give
    // max(1024, 64) = 1024, and 512 give 2048.
    options.add_option("Threads", Option(1, 1, int(std::max<std::size_t>(1024, 4 * logical_processor_count())),
                                         Handler([this](const Option&) -> std::optional<std::string> {
                                             rebuild_threads();
                                             return thread_allocation_text();
                                         }))
                                      .refuse_when([this](const std::string& v) {
                                          // Option::assign asks for a refusal after it has parsed
                                          // the text and checked its range, so stoll gets a valid
                                          // number here.
                                          return threads_refusal(std::size_t(std::stoll(v)));
                                      }));
    options.add_option("Hash", Option(16, 1, 33554432, Handler([this](const Option& o) {
                                          resize_hash_table(std::size_t(o.as_int()));
                                          return std::nullopt;
                                      }))
                                   .refuse_when([this](const std::string& v) {
                                       return hash_refusal(std::size_t(std::stoll(v)));
                                   }));
    options.add_option("Clear Hash", Option(Handler([this](const Option&) {
                                         clear_search_state();
                                         return std::nullopt;
                                     })));
    options.add_option(OptionName::Ponder, Option(false));
    options.add_option(OptionName::MultiPV, Option(1, 1, 256));
    options.add_option(OptionName::SkillLevel, Option(20, 0, 20));
    options.add_option(OptionName::MoveOverhead, Option(10, 0, 5000));
    options.add_option(OptionName::NodesTime, Option(0, 0, 10000));
    options.add_option("UCI_Chess960", Option(false));
    options.add_option(OptionName::LimitStrength, Option(false));
    options.add_option(OptionName::Elo, Option(1320, 1320, 3190));
    options.add_option(OptionName::ShowWdl, Option(false));
    options.add_option("SyzygyPath", Option("", Handler([](const Option& o) {
                                              Tablebases::init(o.as_text());
                                              return std::nullopt;
                                          })));
    options.add_option(OptionName::ProbeDepth, Option(1, 1, 100));
    options.add_option(OptionName::FiftyMoveRule, Option(true));
    options.add_option(OptionName::ProbeLimit, Option(7, 0, 7));
    options.add_option("EvalFile", Option(Eval::NNUE::default_network_name().c_str(),
                                          Handler([this](const Option& o) {
                                              load_network_file(o.as_text());
                                              return std::nullopt;
                                          })));
    // One copy of the network in shared memory for every engine of this program,
    // or a private one in transparent huge pages.
    options.add_option("SharedNetwork", Option(true, Handler([this](const Option& o) {
                                                   wait_until_search_done();
                                                   numa_context.set_sharing(o.as_int() != 0);
                                                   threads.clear();
                                                   threads.ensure_network_replicas(*networks);
                                                   return std::nullopt;
                                               })));
    // A tuning build offers every search parameter as an option of its own name.
    for (const Search::TunableParam& p : Search::tunable_params())
        options.add_option(p.name, Option(p.defaultValue, p.min, p.max, Handler([&p](const Option& o) {
                                              *p.value = o.as_int();
                                              return std::nullopt;
                                          })));

    threads.clear();
    threads.ensure_network_replicas(*networks);
    // Adding an option stores its default without running the handler, so the threads and the hash
    // table get their configured size from this call. It reads Threads, NumaPolicy and Hash, which
    // therefore must have been added above.
    rebuild_threads();
}

// Members are destroyed in reverse order of declaration, so the callbacks, the network replicas
// and the hash table go before the thread pool. A search still running then would use destroyed
// objects.
Engine::~Engine() { wait_until_search_done(); }

void Engine::verify_network() const {
    const auto send = [this](std::string_view text) {
        if (update_context.onNetworkMessage) update_context.onNetworkMessage(text);
    };
    if (!Eval::NNUE::verify(eval_file, options["EvalFile"].as_text(), *networks, send)) fatal_exit();
}

void Engine::load_network_file(const std::string& name) {
    wait_until_search_done();
    Eval::NNUE::load_replicated(*networks, program_directory, name, eval_file);
    threads.clear();
    threads.ensure_network_replicas(*networks);
}

std::string Engine::export_network(const std::optional<std::filesystem::path>& fileName) const {
    return (*networks)->save(eval_file, fileName);
}

void Engine::go(const Search::LimitsType& limits) {
    verify_network();
    // The pool takes the move history over; the position keeps pointing into it.
    threads.start_thinking(search_config(), pos, std::move(states), limits);
}

// Filled afresh for each go() and returned by value, so a change to one of these options counts
// from the next search on.
Search::SearchConfig Engine::search_config() const {
    Search::SearchConfig config;
    config.multiPV = std::size_t(options[OptionName::MultiPV].as_int());
    config.skillLevel = options[OptionName::SkillLevel].as_int();
    config.limitStrength = options[OptionName::LimitStrength].as_int() != 0;
    config.elo = options[OptionName::Elo].as_int();
    config.showWdl = options[OptionName::ShowWdl].as_int() != 0;
    config.time.moveOverhead = options[OptionName::MoveOverhead].as_int();
    config.time.nodestime = options[OptionName::NodesTime].as_int();
    config.time.ponder = options[OptionName::Ponder].as_int() != 0;
    config.tablebases.probeDepth = options[OptionName::ProbeDepth].as_int();
    config.tablebases.use50MoveRule = options[OptionName::FiftyMoveRule].as_int() != 0;
    config.tablebases.probeLimit = options[OptionName::ProbeLimit].as_int();
    return config;
}

void Engine::stop_search() { threads.stop = true; }

void Engine::set_ponderhit() {
    // An empty pool has no manager to ask, hence the size check. The exchange clears the flag in
    // one atomic step, as the search may be reading it.
    if (threads.size()) threads.manager()->pondering.exchange(false);
}

void Engine::wait_until_search_done() { threads.finish_search(); }

// Replays the moves one by one, each parsed in the position reached so far, and stops at the first
// illegal one. The moves before it stay played: with e2e4 e7e5 e2e5 the board is left after e7e5
// and the text names e2e5.
std::optional<std::string> Engine::set_game_position(const std::string& fen, const std::vector<std::string>& moves) {
    // go() hands the old list to the thread pool, so a fresh one with a single state for the root
    // is made here.
    states = std::make_unique<StateList>(1);
    if (auto err = pos.set(fen, chess960(), &states->back())) return std::string(err->what());
    for (const auto& text : moves) {
        const Move m = parse_move(pos, text);
        if (m == NoMove) return "Illegal move: " + text;
        // The state must exist before the move fills it. Growing a deque at its end leaves
        // references to earlier elements valid, which the position relies on; a vector could move
        // them.
        states->emplace_back();
        pos.make_move(m, states->back());
    }
    return std::nullopt;
}

std::optional<std::string> Engine::flip() {
    if (auto err = pos.flip()) return std::string(err->what());
    return std::nullopt;
}

// Clearing the table is given the thread pool to work with, so the search has to be over first.
// The tablebases are then set up again from the current SyzygyPath.
void Engine::clear_search_state() {
    wait_until_search_done();
    tt.clear(threads);
    threads.clear();
    Tablebases::init(options["SyzygyPath"].as_text());
}

namespace {

// "<what> need 23.6 GB, 21.9 GB are available; keeping <kept>."
std::optional<std::string> refusal_text(const std::string& what, const MemoryVerdict& v, const std::string& kept) {
    if (v.fits) return std::nullopt;
    return what + memory_text(v.needed) + ", " + memory_text(v.room) + " are available; keeping " + kept + ".";
}

std::string thread_count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

}  // namespace

// As the refusal hook of Threads this runs before a thread is replaced, so threads.size() still
// gives the count that is kept. The need is worked out for the NUMA configuration in force, plus
// padding for large pages.
std::optional<std::string> Engine::threads_refusal(std::size_t threadCount) const {
    MemoryAmount need =
        ThreadPool::memory_for(numa_context.get_numa_config(), threadCount, options["NumaPolicy"].as_text());
    need.reserved += large_pages_padding();
    const MemoryVerdict v = check_memory(need, threads.memory_held(), memory_room());
    return refusal_text("Threads: " + thread_count_text(threadCount) + (threadCount == 1 ? " needs " : " need "), v,
                        thread_count_text(threads.size()));
}

std::optional<std::string> Engine::hash_refusal(std::size_t mib) const {
    MemoryAmount need = TranspositionTable::memory_for(mib);
    need.reserved += large_pages_padding();
    const MemoryVerdict v = check_memory(need, tt.memory_held(), memory_room());
    // Option::assign stores the value after this check, so options["Hash"] still gives the old
    // size to name as kept.
    return refusal_text("Hash: a table of " + std::to_string(mib) + " MB needs ", v,
                        std::to_string(options["Hash"].as_int()) + " MB");
}

// Takes the configuration as an argument because it is judged before it replaces the one in
// numa_context. The thread count is the current option value, as just the placement changes.
std::optional<std::string> Engine::numa_refusal(const NumaConfig& config, const std::string& policy) const {
    MemoryAmount need = ThreadPool::memory_for(config, std::size_t(options["Threads"].as_int()), policy);
    need.reserved += large_pages_padding();
    const MemoryVerdict v = check_memory(need, threads.memory_held(), memory_room());
    return refusal_text("NumaPolicy: the threads placed by '" + policy + "' need ", v, "previous config");
}

// The pool is set before the table, because resizing is given the pool to work with. A change of
// Threads or NumaPolicy thus also goes through a resize at the unchanged Hash value.
void Engine::rebuild_threads() {
    Search::SharedState shared{threads, tt, nodeHistories, networks.get()};
    threads.set(numa_context.get_numa_config(), shared, update_context, std::size_t(options["Threads"].as_int()),
                options["NumaPolicy"].as_text());
    resize_hash_table(std::size_t(options["Hash"].as_int()));
    threads.ensure_network_replicas(*networks);
}

void Engine::resize_hash_table(std::size_t mib) {
    wait_until_search_done();
    tt.resize(mib, threads);
}

// Parses the policy, then checks its memory, and touches numa_context when both have passed. The
// result is a text in each case: the reason for keeping the old configuration, or the new
// processor and thread report.
std::string Engine::apply_numa_policy(const std::string& text) {
    auto config = numa_config_for_policy(text);
    if (!config) return "NumaPolicy: invalid value '" + text + "', keeping previous config.";
    wait_until_search_done();
    if (auto refusal = numa_refusal(*config, text)) return *refusal;
    // rebuild_threads() reads the configuration from numa_context, so this has to come first.
    numa_context.set_numa_config(std::move(*config));
    rebuild_threads();
    return processor_text() + "\n" + thread_allocation_text();
}

std::string Engine::processor_text() const { return "Available processors: " + topology_text(); }

std::string Engine::thread_allocation_text() const {
    const std::size_t n = threads.size();
    std::string text = "Using " + std::to_string(n) + (n <= 1 ? " thread" : " threads");
    const std::string binding = thread_binding_text();
    if (!binding.empty()) text += " with NUMA node thread binding: " + binding;
    return text;
}

void Engine::set_on_update_no_moves(decltype(Search::SearchManager::UpdateContext::onUpdateNoMoves) f) {
    update_context.onUpdateNoMoves = std::move(f);
}
void Engine::set_on_update_full(decltype(Search::SearchManager::UpdateContext::onUpdateFull) f) {
    update_context.onUpdateFull = std::move(f);
}
void Engine::set_on_iter(decltype(Search::SearchManager::UpdateContext::onIter) f) {
    update_context.onIter = std::move(f);
}
void Engine::set_on_bestmove(decltype(Search::SearchManager::UpdateContext::onBestMove) f) {
    update_context.onBestMove = std::move(f);
}
void Engine::set_on_search_start(decltype(Search::SearchManager::UpdateContext::onSearchStart) f) {
    update_context.onSearchStart = std::move(f);
}
// verify_network() tests this callback before calling it, so it may stay unset.
void Engine::set_on_network_message(decltype(Search::SearchManager::UpdateContext::onNetworkMessage) f) {
    update_context.onNetworkMessage = std::move(f);
}

}  // namespace Brennvik
