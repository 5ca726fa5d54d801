// What the engine asks the operating system about its own process: its
// arguments, its program file and the console's text encoding, plus the
// conversions between UTF-8 text and file-system paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Brennvik {

// The program's arguments in UTF-8 as the system holds them, where that
// differs from what main receives (Windows passes main the arguments in the
// ANSI code page; its wide command line is converted, an argument that fails
// to convert becoming empty). nullopt where main's arguments are already the
// system's own bytes, or the wide command line cannot be read.
std::optional<std::vector<std::string>> system_arguments_utf8();

// Sets the console's input and output code pages to UTF-8 (Windows); does
// nothing where the terminal takes bytes as they are.
void set_console_utf8();

// The full path of the running program file; nullopt when the system does
// not say.
std::optional<std::filesystem::path> program_file_path();

// A path from UTF-8 text. On Windows, text that is not valid UTF-8 is read in
// the ANSI code page, and failing that with the standard conversion.
std::filesystem::path path_from_utf8(const std::string& text);

// The characters that separate the directories of a path list
// ("SyzygyPath"): ':' or ';' on Linux, ';' alone on Windows, whose paths hold
// ':' after the drive letter.
#if defined(_WIN32)
inline constexpr std::string_view PathListSeparators = ";";
#else
inline constexpr std::string_view PathListSeparators = ":;";
#endif

// A path as UTF-8 text, for messages.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace Brennvik
