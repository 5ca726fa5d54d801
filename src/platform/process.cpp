/*
 * Reads the program's arguments and file path from the system and converts between UTF-8 text and
 * file-system paths. On Windows everything passes through UTF-16, with two helpers that first
 * measure the converted text and then fill a string of that size. Elsewhere bytes are passed on
 * unchanged and the program's path comes from /proc.
 */
#include "platform/process.h"

#include <system_error>

#if defined(_WIN32)
    #ifndef NOMINMAX
        #define NOMINMAX
    #endif
    #include <windows.h>
    #include <shellapi.h>
#endif

namespace Brennvik {

#if defined(_WIN32)

namespace {

// Empty when the text does not convert.
std::string wide_to_utf8(const wchar_t* text) {
    // With -1 as input length the count includes the terminating null, so 1 means empty text and 0
    // a failure; both return an empty string.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string result(std::size_t(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr) != length)
        return {};
    result.resize(std::size_t(length) - 1);
    return result;
}

std::optional<std::wstring> narrow_to_wide(const std::string& text, UINT codePage, DWORD flags) {
    // MultiByteToWideChar rejects a length of 0, so empty text is answered here and is not
    // mistaken for a failed conversion.
    if (text.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring result(std::size_t(length), L'\0');
    if (MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), result.data(), length) != length)
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<std::vector<std::string>> system_arguments_utf8() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::nullopt;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(wide[i] ? wide_to_utf8(wide[i]) : std::string());
    // The argument array is one block owned by the caller, freed only after every string has been
    // converted.
    LocalFree(wide);
    return args;
}

void set_console_utf8() {
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
}

std::optional<std::filesystem::path> program_file_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    // A path that does not fit is cut and the buffer size returned, so a length equal to the size
    // counts as failure.
    if (length == 0 || length >= buffer.size())
        return std::nullopt;
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::filesystem::path path_from_utf8(const std::string& text) {
    // The strict flag makes invalid UTF-8 fail instead of being replaced, which is what lets the
    // ANSI attempt run: a lone byte 0xE9 fails here and is read in that code page.
    if (auto wide = narrow_to_wide(text, CP_UTF8, MB_ERR_INVALID_CHARS))
        return std::filesystem::path(*wide);
    if (auto wide = narrow_to_wide(text, CP_ACP, 0))
        return std::filesystem::path(*wide);
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.c_str()); }

#else

std::optional<std::vector<std::string>> system_arguments_utf8() { return std::nullopt; }

void set_console_utf8() {}

std::optional<std::filesystem::path> program_file_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
        return std::nullopt;
    return self;
}

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

#endif

}  // namespace Brennvik
