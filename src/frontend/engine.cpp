#include "frontend/engine.h"

#include <utility>

namespace Brennvik {

Engine::Engine(std::optional<std::string> path) : programPath(std::move(path)) {}

Engine::~Engine() { wait_for_search_finished(); }

void Engine::stop() {}

void Engine::set_ponderhit() {}

void Engine::wait_for_search_finished() {}

}  // namespace Brennvik
