// The process-wide console lock and the helpers that write through it.
#pragma once

#include <mutex>
#include <string_view>

namespace Brennvik {

// Serialises every message written to standard output.
std::mutex& console_lock();

// Writes text, a line end and flushes, all under the console lock.
void print_message(std::string_view text);

// Prints each non-blank line of text as "info string <line>".
void emit_info_string(std::string_view text);

}  // namespace Brennvik
