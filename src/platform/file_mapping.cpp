/*
 * Maps a whole file into memory for reading, with one implementation for Windows and one for POSIX
 * systems. Both open the file, read its size, let the caller's check accept it, map it and close
 * the file. Every early return first closes what was opened and reports the step that failed. A
 * successful view belongs to the caller, who hands it to unmap_file.
 */
#include "platform/file_mapping.h"

#if defined(_WIN32)
    #ifndef NOMINMAX
        #define NOMINMAX
    #endif
    #include <windows.h>
#else
    #include <fcntl.h>
    #include <sys/mman.h>
    #include <sys/stat.h>
    #include <unistd.h>

    #include <cerrno>
#endif

namespace Brennvik {

#if defined(_WIN32)

FileMapOutcome map_file_read_only(const std::filesystem::path& path,
                                  const std::function<bool(std::uint64_t)>& accept_size) {
    FileMapOutcome outcome;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_RANDOM_ACCESS, nullptr);
    // The outcome still holds its default result, NotOpened.
    if (file == INVALID_HANDLE_VALUE)
        return outcome;

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        outcome.result = FileMapResult::MappingFailed;
        return outcome;
    }
    if (!accept_size(std::uint64_t(size.QuadPart))) {
        CloseHandle(file);
        outcome.result = FileMapResult::SizeRejected;
        return outcome;
    }

    // The 64-bit size goes in as two 32-bit halves: 5 GiB, 0x140000000, gives 1 and 0x40000000.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, DWORD(std::uint64_t(size.QuadPart) >> 32),
                                        DWORD(size.QuadPart), nullptr);
    CloseHandle(file);
    if (!mapping) {
        outcome.result = FileMapResult::MappingFailed;
        return outcome;
    }
    const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!data) {
        // Read before CloseHandle, which could overwrite the thread's last error.
        outcome.error = GetLastError();
        CloseHandle(mapping);
        outcome.result = FileMapResult::ViewFailed;
        return outcome;
    }
    outcome.result = FileMapResult::Mapped;
    outcome.view = {data, std::size_t(size.QuadPart), mapping};
    return outcome;
}

void unmap_file(FileView& view) {
    if (view.data)
        UnmapViewOfFile(view.data);
    if (view.handle)
        CloseHandle(static_cast<HANDLE>(view.handle));
    // Clearing the pointers makes a second call on the same view do nothing.
    view = {};
}

#else

FileMapOutcome map_file_read_only(const std::filesystem::path& path,
                                  const std::function<bool(std::uint64_t)>& accept_size) {
    FileMapOutcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return outcome;

    struct stat info;
    if (::fstat(fd, &info) == -1) {
        ::close(fd);
        outcome.result = FileMapResult::MappingFailed;
        return outcome;
    }
    if (!accept_size(std::uint64_t(info.st_size))) {
        ::close(fd);
        outcome.result = FileMapResult::SizeRejected;
        return outcome;
    }

    const std::size_t length = std::size_t(info.st_size);
    // A length of 0 makes mmap fail with EINVAL, so an empty file that accept_size lets through
    // ends as ViewFailed here. The mapping outlives the descriptor.
    void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    // Saved before close can change errno; the value has meaning only if mmap failed.
    const int error = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        outcome.error = static_cast<unsigned long>(error);
        outcome.result = FileMapResult::ViewFailed;
        return outcome;
    }
    ::madvise(data, length, MADV_RANDOM);
    outcome.result = FileMapResult::Mapped;
    outcome.view = {data, length, nullptr};
    return outcome;
}

void unmap_file(FileView& view) {
    if (view.data)
        ::munmap(const_cast<void*>(view.data), view.size);
    view = {};
}

#endif

}  // namespace Brennvik
