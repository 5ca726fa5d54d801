// Zero-filled blocks mapped straight from the system, aligned to 2 MiB and
// offered to transparent huge pages: a block of the network's size then
// costs a few dozen page faults instead of tens of thousands.
#pragma once

#if defined(_WIN32)
    #ifndef NOMINMAX
        #define NOMINMAX
    #endif
    #include <windows.h>
#else
    #include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>

namespace Brennvik {

inline constexpr std::size_t HugePageSize = std::size_t(2) << 20;

constexpr std::size_t huge_page_rounded(std::size_t size) {
    return (size + HugePageSize - 1) / HugePageSize * HugePageSize;
}

#if defined(_WIN32)

// Windows hands out committed, zero-filled pages at 64 KiB boundaries and has
// no huge-page advice for ordinary memory. Returns nullptr when the system has
// no memory to give.
inline void* page_aligned_alloc(std::size_t size) {
    return VirtualAlloc(nullptr, huge_page_rounded(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

inline void page_aligned_free(void* block, std::size_t) {
    if (block)
        VirtualFree(block, 0, MEM_RELEASE);
}

#else

// Returns nullptr when the system has no memory to give.
inline void* page_aligned_alloc(std::size_t size) {
    const std::size_t rounded = huge_page_rounded(size);
    // Over-map by one huge page and trim, so that the block starts on a
    // huge-page boundary.
    void* raw = mmap(nullptr, rounded + HugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (address + HugePageSize - 1) / HugePageSize * HugePageSize;
    if (aligned > address)
        munmap(raw, aligned - address);
    if (const std::size_t after = HugePageSize - (aligned - address); after > 0)
        munmap(reinterpret_cast<void*>(aligned + rounded), after);
    madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

inline void page_aligned_free(void* block, std::size_t size) {
    if (block)
        munmap(block, huge_page_rounded(size));
}

#endif

}  // namespace Brennvik
