#include "platform/memory.h"

#include <iostream>

#include "platform/fatal_exit.h"

// Windows: memory_windows.cpp.
#if !defined(_WIN32)

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "platform/fatal_exit.h"

#if defined(__SANITIZE_ADDRESS__)
    #include <sanitizer/lsan_interface.h>
#endif

namespace Brennvik {

namespace {

constexpr std::size_t HugePageSize = 2 * 1024 * 1024;

// munmap needs the length of every mapping; the blocks are few and long-lived,
// so a locked map from address to mapped length is cheap enough.
struct MappingRegistry {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> lengths;
};

MappingRegistry& registry() {
    static MappingRegistry r;
    return r;
}

// Blocks hold the only pointers to some heap objects (a worker's vectors, the
// main worker's manager); the leak checker must scan them like heap memory.
void remember(void* mem, std::size_t length) {
    std::lock_guard lock(registry().mutex);
    registry().lengths.emplace(mem, length);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(mem, length);
#endif
}

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// A big block is mapped in whole huge pages, except a short tail beyond the
// last one, which keeps ordinary pages: the node tables' count words spill
// 8 bytes over a huge-page boundary, and a huge page for them would cost 2 MiB.
constexpr std::size_t ShortTail = 64 * 1024;

// The length mapped for a block of `length` bytes (a whole number of pages)
// of at least a huge page.
std::size_t big_block_length(std::size_t length) {
    const std::size_t tail = length % HugePageSize;
    return tail == 0 || tail >= ShortTail ? round_up(length, HugePageSize) : length;
}

void* map_anonymous(std::size_t length, int extraFlags) {
    void* mem = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags,
                     -1, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

}  // namespace

void* try_large_pages_alloc(std::size_t size) {
    if (size == 0)
        return nullptr;
#ifdef MAP_HUGETLB
    const std::size_t length = round_up(size, HugePageSize);
    void* mem = map_anonymous(length, MAP_HUGETLB);
    if (mem)
        remember(mem, length);
    return mem;
#else
    return nullptr;
#endif
}

void* large_pages_alloc(std::size_t size) {
    if (size == 0)
        size = 1;
    if (void* mem = try_large_pages_alloc(size))
        return mem;

    const std::size_t pageSize = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t length = round_up(size, pageSize);
    if (length < HugePageSize) {
        void* mem = map_anonymous(length, 0);
        if (mem)
            remember(mem, length);
        return mem;
    }

    // Transparent huge pages only back 2 MiB-aligned ranges, so over-map by one
    // huge page, trim both ends to an aligned block and advise the kernel.
    const std::size_t padded = round_up(length, HugePageSize) + HugePageSize;
    char* raw = static_cast<char*>(map_anonymous(padded, 0));
    if (!raw)
        return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    char* aligned = raw + (round_up(address, HugePageSize) - address);
    const std::size_t alignedLength = big_block_length(length);
    if (aligned > raw)
        munmap(raw, std::size_t(aligned - raw));
    char* tail = aligned + alignedLength;
    if (tail < raw + padded)
        munmap(tail, std::size_t(raw + padded - tail));
#ifdef MADV_HUGEPAGE
    madvise(aligned, alignedLength, MADV_HUGEPAGE);
#endif
    remember(aligned, alignedLength);
    return aligned;
}

void large_pages_free(void* mem) {
    if (!mem)
        return;

    std::size_t length = 0;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().lengths.find(mem);
        if (it != registry().lengths.end()) {
            length = it->second;
            registry().lengths.erase(it);
#if defined(__SANITIZE_ADDRESS__)
            __lsan_unregister_root_region(mem, length);
#endif
        }
    }
    // An address we never handed out is a release failure like any other.
    const int error = length == 0 ? EINVAL : munmap(mem, length) == 0 ? 0 : errno;
    if (error != 0) {
        std::cerr << "Failed to free large page memory. Error code: 0x" << std::hex << error << std::dec
                  << std::endl;
        fatal_exit();
    }
}

std::optional<std::size_t> transparent_huge_page_bytes(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        // Mapping headers start with "start-end", both hexadecimal.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space
            && line.find(':') > space) {
            std::uintptr_t start = 0, end = 0;
            std::istringstream(line.substr(0, dash)) >> std::hex >> start;
            std::istringstream(line.substr(dash + 1, space - dash - 1)) >> std::hex >> end;
            inside = start <= target && target < end;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            std::size_t kib = 0;
            std::istringstream(line.substr(14)) >> kib;
            return kib * 1024;
        }
    }
    return std::nullopt;
}

MemoryAmount large_pages_cost(std::size_t size) {
    std::size_t length = round_up(std::max<std::size_t>(size, 1), std::size_t(sysconf(_SC_PAGESIZE)));
    if (length >= HugePageSize)
        length = big_block_length(length);
    return {length, length};
}

std::size_t large_pages_padding() { return HugePageSize; }

LargePageKind large_page_support() {
    if (void* mem = try_large_pages_alloc(HugePageSize)) {
        large_pages_free(mem);
        return LargePageKind::Explicit;
    }
    void* mem = large_pages_alloc(HugePageSize);
    if (!mem)
        return LargePageKind::None;
    *static_cast<volatile char*>(mem) = 1;  // the kernel decides at the first fault
    const auto huge = transparent_huge_page_bytes(mem);
    large_pages_free(mem);
    return huge && *huge > 0 ? LargePageKind::Transparent : LargePageKind::None;
}

}  // namespace Brennvik

#endif

namespace Brennvik {

MemoryAmount heap_cost(std::size_t size) {
    constexpr std::size_t Page = 4096;
    const std::size_t length = (size + Page - 1) / Page * Page;
    return {length, length};
}

void fatal_alloc_failure(std::size_t size) {
    std::cerr << "Failed to allocate " << size << " bytes." << std::endl;
    fatal_exit();
}

}  // namespace Brennvik
