#include "platform/fatal_exit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/shared_memory.h"

namespace Brennvik {

void fatal_exit() {
    static std::atomic<bool> exiting{false};
    thread_local bool thisThreadExiting = false;
    if (thisThreadExiting)
        std::_Exit(EXIT_FAILURE);  // failed again while ending the process
    thisThreadExiting = true;
    // std::exit must run only once: a second failing thread waits for the
    // first one to end the process.
    if (exiting.exchange(true))
        while (true)
            std::this_thread::sleep_for(std::chrono::hours(1));
    release_shared_objects_for_exit();
    std::exit(EXIT_FAILURE);
}

}  // namespace Brennvik
