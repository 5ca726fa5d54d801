// How much memory a setting may still take: the figures the system gives for
// this process, and the comparison of what a setting needs with them, made
// before anything is allocated so that a setting that cannot fit is refused
// instead of ending the engine (or, worse, another program) out of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Brennvik {

// An amount of memory in the two measures the system limits separately.
struct MemoryAmount {
    // Pages written, which must exist in memory.
    std::uint64_t resident = 0;
    // Address space mapped (Linux) or memory committed (Windows), written or not.
    std::uint64_t reserved = 0;

    MemoryAmount& operator+=(const MemoryAmount& other) {
        resident += other.resident;
        reserved += other.reserved;
        return *this;
    }
    friend MemoryAmount operator+(MemoryAmount a, const MemoryAmount& b) { return a += b; }
    friend MemoryAmount operator*(std::uint64_t n, const MemoryAmount& a) {
        return {n * a.resident, n * a.reserved};
    }
    friend bool operator==(const MemoryAmount&, const MemoryAmount&) = default;
};

// What the system lets the process still take; a figure the system does not
// give (or that does not apply) is absent.
struct MemoryRoom {
    // The machine's: MemAvailable on Linux, the available physical memory on Windows.
    std::optional<std::uint64_t> available;
    // The smallest room left by the memory limits of the process's control
    // group and its parents (Linux): limit less the memory in use that cannot
    // be reclaimed.
    std::optional<std::uint64_t> group;
    // Room in the address-space limit (RLIMIT_AS less the mapped size, Linux);
    // on Windows the commit the process may still make, or its free address
    // space when that is smaller.
    std::optional<std::uint64_t> addressSpace;
};

// The figures of the running process.
MemoryRoom memory_room();

struct MemoryVerdict {
    bool fits = true;
    // When it does not fit: what is needed and what the tightest limit
    // leaves, in the measure that limit counts.
    std::uint64_t needed = 0;
    std::uint64_t room = 0;
};

// Whether `need` fits in `room` once `released`, memory the process holds and
// gives back before it allocates, has been returned.
MemoryVerdict check_memory(const MemoryAmount& need, const MemoryAmount& released, const MemoryRoom& room);

// An amount for a message: "23.6 GB" from 1 GB (10^9 bytes) on, else "512 MB".
std::string memory_text(std::uint64_t bytes);

// ---- the Linux sources, on given texts and directories --------------------

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// VmSize of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_vm_size(std::string_view status);

// The room the memory controllers leave: the directory of the process's
// cgroup is found from /proc/self/cgroup and the mounts of
// /proc/self/mountinfo (cgroup v2's memory.max / memory.current, or v1's
// memory.limit_in_bytes / memory.usage_in_bytes), and the smallest room from
// it up to the root of the mount is returned. Inactive file pages
// (memory.stat) count as reclaimable. nullopt when no level has a limit.
std::optional<std::uint64_t> cgroup_room(std::string_view procSelfCgroup, std::string_view mountinfo);

}  // namespace Brennvik
