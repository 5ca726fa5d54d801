/*
 * Both writers hold one mutex from first character to flush, so messages from threads that use
 * them cannot interleave.
 */
#include "platform/console.h"

#include <iostream>
#include <string>

namespace Brennvik {

// The mutex is not recursive: calling either writer while holding it deadlocks.
std::mutex& console_lock() {
    static std::mutex m;
    return m;
}

void print_message(std::string_view text) {
    std::lock_guard lock(console_lock());
    std::cout << text << std::endl;
}

void emit_info_string(std::string_view text) {
    std::lock_guard lock(console_lock());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (piece.find_first_not_of(" \t\r\f\v") != std::string_view::npos)
            std::cout << "info string " << piece << '\n';
        // After the last piece start exceeds size(), which ends the loop.
        start = end + 1;
    }
    std::cout.flush();
}

}  // namespace Brennvik
