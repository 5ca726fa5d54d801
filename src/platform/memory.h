// Page-wise allocation for the engine's big, long-lived tables (transposition
// table, search workers, node-shared histories). Blocks come straight from the
// operating system: page-aligned, zero-filled, in huge pages when granted.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/memory_room.h"

namespace Brennvik {

// Explicit huge pages only (rounded up to whole huge pages); null when the
// system has none reserved for us.
void* try_large_pages_alloc(std::size_t size);

// Huge pages when possible, otherwise ordinary anonymous pages (advised to use
// transparent huge pages when large enough). Null when memory is exhausted.
void* large_pages_alloc(std::size_t size);

// Releases a block from large_pages_alloc or try_large_pages_alloc; null is
// ignored. A failed release is fatal.
void large_pages_free(void* mem);

// What backs a large block: explicit huge pages reserved by the system,
// transparent huge pages the kernel grants for our advised blocks, or
// ordinary pages.
enum class LargePageKind { None, Transparent, Explicit };

// Allocates a 2 MiB block the way large_pages_alloc does, touches it and asks
// the kernel what backs it.
LargePageKind large_page_support();

// Bytes of transparent huge pages backing the mapping that contains address,
// from /proc/self/smaps; nullopt when the mapping is not found.
std::optional<std::size_t> transparent_huge_page_bytes(const void* address);

// What a block of `size` bytes from large_pages_alloc costs once its owner has
// written all of it: the length mapped (whole pages; on Linux whole huge
// pages from 2 MiB on, since such blocks are huge-page aligned, but for a
// tail of less than 64 KiB beyond the last whole huge page).
MemoryAmount large_pages_cost(std::size_t size);

// Address space an allocation of a large block maps for a moment beyond the
// block itself (the padding that aligns it).
std::size_t large_pages_padding();

// What a heap block of `size` bytes costs once written: whole pages.
MemoryAmount heap_cost(std::size_t size);

// "Failed to allocate <size> bytes." on standard error, exit status 1.
[[noreturn]] void fatal_alloc_failure(std::size_t size);

}  // namespace Brennvik
