#include "platform/fatal_exit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
    // Static objects are not destroyed on this way out: other threads may
    // still be using them (a second search thread probing the tablebases whose
    // registry std::exit would free under it). Only what is owed to files is
    // written: the console streams, and through them the debug log.
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace Brennvik
