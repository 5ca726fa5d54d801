// The engine facade: owns everything the commands act on.
#pragma once

#include <optional>
#include <string>

namespace Brennvik {

class Engine {
public:
    explicit Engine(std::optional<std::string> programPath);
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void stop();
    void set_ponderhit();
    void wait_for_search_finished();

private:
    std::optional<std::string> programPath;
};

}  // namespace Brennvik
