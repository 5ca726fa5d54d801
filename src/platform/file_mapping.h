// Read-only memory mappings of whole files (the tablebases).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace Brennvik {

// A mapped file: its bytes, their number, and the system's handle of the
// mapping where it keeps one (Windows).
struct FileView {
    const void* data = nullptr;
    std::size_t size = 0;
    void* handle = nullptr;
};

enum class FileMapResult {
    Mapped,
    NotOpened,     // the file cannot be opened for reading: not an error
    SizeRejected,  // the check of the size said no
    MappingFailed, // the size could not be read, or the mapping not made
    ViewFailed,    // the view could not be mapped; `error` says why
};

struct FileMapOutcome {
    FileMapResult result = FileMapResult::NotOpened;
    FileView view;
    unsigned long error = 0;  // the system's error code
};

// Opens the file for shared reading, with a hint that it is read at random,
// asks `accept_size` about its size, and maps all of it read-only. The file
// handle is closed before returning; the mapping stays until unmap_file.
FileMapOutcome map_file_read_only(const std::filesystem::path& path,
                                  const std::function<bool(std::uint64_t)>& accept_size);

// Releases a view from map_file_read_only and clears it; an empty view is
// left alone.
void unmap_file(FileView& view);

}  // namespace Brennvik
