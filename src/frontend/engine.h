// The engine facade: owns everything the commands act on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "frontend/options.h"

namespace Brennvik {

class Engine {
public:
    explicit Engine(std::optional<std::string> programPath);
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void stop_search();
    void set_ponderhit();
    void wait_until_search_done();

    void clear_search_state();
    void rebuild_threads();
    void resize_hash_table(std::size_t mib);
    std::string apply_numa_policy(const std::string& text);
    std::string processor_text() const;
    std::string thread_allocation_text() const;

    OptionsMap& get_options() { return options; }
    const OptionsMap& get_options() const { return options; }
    const std::filesystem::path& get_program_directory() const { return program_directory; }

private:
    std::filesystem::path program_directory;
    OptionsMap options;
};

}  // namespace Brennvik
