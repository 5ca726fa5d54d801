#include "frontend/engine.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "frontend/debug.h"

namespace Brennvik {

namespace {

int logical_processor_count() {
    static const int count = std::max(1, int(std::thread::hardware_concurrency()));
    return count;
}

std::filesystem::path program_file(const std::optional<std::string>& givenPath) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self;
    return givenPath ? std::filesystem::path(*givenPath) : std::filesystem::path();
}

}  // namespace

Engine::Engine(std::optional<std::string> programPath) {
    if (programPath) {
        program_directory = program_file(programPath).parent_path();
        if (program_directory.empty()) program_directory = ".";
    }

    using Handler = Option::OnChange;
    options.add_option("Debug Log File", Option("", Handler([](const Option& o) {
                                                   set_debug_log(o.as_text());
                                                   return std::nullopt;
                                               })));
    options.add_option("NumaPolicy",
                       Option("auto", Handler([this](const Option& o) { return apply_numa_policy(o.as_text()); })));
    options.add_option("Threads", Option(1, 1, std::max(1024, 4 * logical_processor_count()),
                                         Handler([this](const Option&) -> std::optional<std::string> {
                                             rebuild_threads();
                                             return thread_allocation_text();
                                         })));
    options.add_option("Hash", Option(16, 1, 33554432, Handler([this](const Option& o) {
                                          resize_hash_table(std::size_t(o.as_int()));
                                          return std::nullopt;
                                      })));
    options.add_option("Clear Hash", Option(Handler([this](const Option&) {
                                         clear_search_state();
                                         return std::nullopt;
                                     })));
    options.add_option("Ponder", Option(false));
    options.add_option("MultiPV", Option(1, 1, 256));
    options.add_option("Skill Level", Option(20, 0, 20));
    options.add_option("Move Overhead", Option(10, 0, 5000));
    options.add_option("nodestime", Option(0, 0, 10000));
    options.add_option("UCI_Chess960", Option(false));
    options.add_option("UCI_LimitStrength", Option(false));
    options.add_option("UCI_Elo", Option(1320, 1320, 3190));
    options.add_option("UCI_ShowWDL", Option(false));
    options.add_option("SyzygyPath", Option("", Handler([](const Option&) { return std::nullopt; })));
    options.add_option("SyzygyProbeDepth", Option(1, 1, 100));
    options.add_option("Syzygy50MoveRule", Option(true));
    options.add_option("SyzygyProbeLimit", Option(7, 0, 7));
    options.add_option("EvalFile", Option("nn-default.nnue", Handler([](const Option&) { return std::nullopt; })));

    rebuild_threads();
}

Engine::~Engine() { wait_until_search_done(); }

void Engine::stop_search() {}

void Engine::set_ponderhit() {}

void Engine::wait_until_search_done() {}

void Engine::clear_search_state() { wait_until_search_done(); }

void Engine::rebuild_threads() { resize_hash_table(std::size_t(options["Hash"].as_int())); }

void Engine::resize_hash_table(std::size_t) { wait_until_search_done(); }

std::string Engine::apply_numa_policy(const std::string&) {
    return processor_text() + "\n" + thread_allocation_text();
}

std::string Engine::processor_text() const { return "Available processors: 0-" + std::to_string(logical_processor_count() - 1); }

std::string Engine::thread_allocation_text() const {
    const int threads = options["Threads"].as_int();
    return "Using " + std::to_string(threads) + (threads <= 1 ? " thread" : " threads");
}

}  // namespace Brennvik
