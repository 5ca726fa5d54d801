// Processor topology, affinity and thread pinning on Windows: processor
// groups of up to 64 processors, NUMA nodes and level-3 caches from the
// system, the process's group affinity and the thread's selected CPU sets.
// The CPU-set functions are newer than the rest and are looked up at run
// time; without them the group-affinity functions serve.
#if defined(_WIN32)

#ifndef NOMINMAX
    #define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/numa.h"

namespace Brennvik {

namespace {

using GetCpuSetMasksFn = BOOL(WINAPI*)(HANDLE, PGROUP_AFFINITY, USHORT, PUSHORT);
using SetCpuSetMasksFn = BOOL(WINAPI*)(HANDLE, PGROUP_AFFINITY, USHORT);

// The result is null when the running Windows lacks the function, so callers test it before use;
// that test selects between the CPU-set path and the group-affinity path.
template <typename Fn>
Fn kernel32_function(const char* name) {
    HMODULE kernel32 = GetModuleHandleA("Kernel32.dll");
    if (!kernel32)
        return nullptr;
    // The detour through void (*)() turns the generic pointer into Fn without a compiler warning
    // about mismatched function types. Fn must match the real signature and calling convention, as
    // nothing checks it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name)));
}

// Fixes the numbering used throughout: processor = group * 64 + bit, so bit 3 of group 1 is
// processor 67. Every group takes 64 numbers even when it has fewer processors, which leaves gaps.
// A zero mask adds nothing.
void add_mask(std::set<CpuIndex>& cpus, std::size_t group, KAFFINITY mask) {
    for (std::size_t bit = 0; bit < 64; ++bit)
        if (mask & (KAFFINITY(1) << bit))
            cpus.insert(group * 64 + bit);
}

std::string error_text(DWORD code) { return "system error " + std::to_string(code); }

// Step 6 of reading the affinity: a process spanning several groups reports
// the affinity mask of the group its calling thread runs in, so an auxiliary
// thread visits each group in turn (its first two processors) and reads the
// masks there.
void sample_group_affinities(ProcessAffinity& affinity, const std::vector<USHORT>& groups) {
    std::set<CpuIndex> collected;
    bool restricted = false;
    // Pinning changes the thread that asks for it, so a short-lived thread does it and the
    // caller's own affinity stays as it was. The locals captured by reference are read again only
    // after join.
    std::thread sampler([&] {
        for (USHORT group : groups) {
            const DWORD count = GetActiveProcessorCount(group);
            // All ones is the neutral start for the ANDs below: a processor counts only if both
            // samples report it.
            KAFFINITY processAnd = ~KAFFINITY(0), systemAnd = ~KAFFINITY(0);
            for (DWORD number = 0; number < std::min<DWORD>(count, 2); ++number) {
                GROUP_AFFINITY pin{};
                pin.Group = group;
                pin.Mask = KAFFINITY(1) << number;
                DWORD_PTR processMask = 0, systemMask = 0;
                if (!SetThreadGroupAffinity(GetCurrentThread(), &pin, nullptr)) {
                    affinity.legacy_known = false;
                    return;
                }
                // Yields so that the scheduler can move the thread into the pinned group before
                // the masks are read, as they describe the group it runs in.
                SwitchToThread();
                if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
                    affinity.legacy_known = false;
                    return;
                }
                processAnd &= processMask;
                systemAnd &= systemMask;
            }
            add_mask(collected, group, processAnd);
            if (processAnd != systemAnd)
                restricted = true;
        }
    });
    sampler.join();
    // An early return in the sampler leaves a partial set, which is dropped here. Without a
    // restriction in some group legacy_cpus stays unset, which bind_current_thread takes as no
    // group affinity to adjust.
    if (affinity.legacy_known && restricted)
        affinity.legacy_cpus = std::move(collected);
}

}  // namespace

// Takes the larger of two counts, because hardware_concurrency may return 0 or see a single group,
// and never less than 1. It is computed once, on first call.
std::size_t logical_processor_count() {
    static const std::size_t count = [] {
        const std::size_t n = std::max<std::size_t>(std::thread::hardware_concurrency(),
                                                    GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
        return std::max<std::size_t>(n, 1);
    }();
    return count;
}

// Reads two independent limits: the CPU sets selected for the calling thread, then the process's
// group affinity. A failure in one clears only that one's known flag, so the other result remains
// usable.
ProcessAffinity get_process_affinity() {
    ProcessAffinity affinity;

    const auto getCpuSets = kernel32_function<GetCpuSetMasksFn>("GetThreadSelectedCpuSetMasks");
    if (getCpuSets) {
        USHORT needed = 0;
        // The call without a buffer asks for the number of masks. ERROR_INSUFFICIENT_BUFFER is the
        // expected answer when there are some; success with needed at 0 means that no CPU sets are
        // selected, and cpu_set_cpus is left unset.
        if (!getCpuSets(GetCurrentThread(), nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            affinity.cpu_set_known = false;
        else if (needed > 0) {
            std::vector<GROUP_AFFINITY> masks(needed);
            if (getCpuSets(GetCurrentThread(), masks.data(), needed, &needed)) {
                std::set<CpuIndex> cpus;
                for (const GROUP_AFFINITY& m : masks)
                    add_mask(cpus, m.Group, m.Mask);
                affinity.cpu_set_cpus = std::move(cpus);
            } else {
                affinity.cpu_set_known = false;
            }
        }
    }

    DWORD_PTR processMask = 0, systemMask = 0;
    // Windows reports zero masks when the process has threads in several groups, and no processor
    // set can be derived from that.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) || processMask == 0) {
        affinity.legacy_known = false;
        return affinity;
    }

    std::vector<USHORT> groups(1);
    USHORT groupCount = 1;
    // One slot is enough for a process in a single group. Otherwise the failed call stores the
    // required number in groupCount, and the second call uses it.
    if (!GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, groups.data())) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            affinity.legacy_known = false;
            return affinity;
        }
        groups.resize(groupCount);
        if (!GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, groups.data())) {
            affinity.legacy_known = false;
            return affinity;
        }
    }
    groups.resize(groupCount);

    if (groupCount == 1) {
        // A full mask means no restriction only if the system has a single group; with two groups,
        // a process confined to one is limited even when its mask is full. Mask 0x3 in group 1
        // gives processors 64 and 65.
        if (!(GetActiveProcessorGroupCount() == 1 && processMask == systemMask)) {
            std::set<CpuIndex> cpus;
            add_mask(cpus, groups[0], processMask);
            affinity.legacy_cpus = std::move(cpus);
        }
    } else if (getCpuSets) {
        sample_group_affinities(affinity, groups);
    }
    return affinity;
}

SystemTopology system_topology() {
    SystemTopology topology;
    topology.splitAtGroups = true;

    const WORD groups = std::max<WORD>(GetActiveProcessorGroupCount(), 1);
    for (WORD group = 0; group < groups; ++group) {
        const DWORD active = GetActiveProcessorCount(group);
        // The cap of 64 keeps a group's numbers from running into those of the next group.
        for (DWORD number = 0; number < std::min<DWORD>(active, 64); ++number) {
            const CpuIndex cpu = CpuIndex(group) * 64 + number;
            topology.cpus.insert(cpu);
            PROCESSOR_NUMBER processor{};
            processor.Group = group;
            processor.Number = BYTE(number);
            USHORT node = 0;
            // A processor without a reported node gets no cpuNode entry; the fallback to node 0
            // below applies only when none has one.
            if (GetNumaProcessorNodeEx(&processor, &node) && node != 0xFFFF)
                topology.cpuNode.emplace(cpu, node);
        }
    }
    // A system that reports no NUMA node at all (some emulations of Windows
    // do not) has one node, as on Linux without NUMA information.
    if (topology.cpus.empty())
        for (CpuIndex c = 0; c < logical_processor_count(); ++c)
            topology.cpus.insert(c);
    if (topology.cpuNode.empty())
        for (CpuIndex c : topology.cpus)
            topology.cpuNode.emplace(c, 0);

    DWORD length = 0;
    // The first call only obtains the buffer size. If either call fails, l3Domains stays empty and
    // the rest of the topology is still returned.
    if (!GetLogicalProcessorInformationEx(RelationCache, nullptr, &length)
        && GetLastError() == ERROR_INSUFFICIENT_BUFFER && length > 0) {
        std::vector<std::uint8_t> buffer(length);
        auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
        if (GetLogicalProcessorInformationEx(RelationCache, info, &length)) {
            for (DWORD offset = 0; offset < length;) {
                const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
                    buffer.data() + offset);
                // Entries vary in length, so the walk advances by each entry's own Size; a zero
                // would keep it on the same entry forever.
                if (entry->Size == 0)
                    break;
                if (entry->Relationship == RelationCache && entry->Cache.Level == 3) {
                    std::set<CpuIndex> cpus;
                    add_mask(cpus, entry->Cache.GroupMask.Group, entry->Cache.GroupMask.Mask);
                    if (!cpus.empty()
                        && std::find(topology.l3Domains.begin(), topology.l3Domains.end(), cpus)
                               == topology.l3Domains.end())
                        topology.l3Domains.push_back(std::move(cpus));
                }
                offset += entry->Size;
            }
        }
    }
    return topology;
}

// Selects CPU sets first where available, and adds a group affinity when they are missing or the
// process affinity is restricted or unknown. The checks need binding_failure not to return, since
// node_cpus[node] is read right after them.
NumaIndex NumaConfig::bind_current_thread(NumaIndex node) const {
    if (node >= node_cpus.size())
        binding_failure(node, {}, "no such node");
    const std::set<CpuIndex>& cpus = node_cpus[node];
    if (cpus.empty())
        binding_failure(node, {}, "the node has no processors");

    static const auto setCpuSets = kernel32_function<SetCpuSetMasksFn>("SetThreadSelectedCpuSetMasks");
    if (setCpuSets) {
        // One mask per group up to the highest processor: a max_cpu_index of 63 gives 1 mask, 64
        // gives 2. Groups without processors of this node keep a zero mask.
        std::vector<GROUP_AFFINITY> masks((max_cpu_index + 64) / 64);
        for (std::size_t g = 0; g < masks.size(); ++g)
            masks[g].Group = WORD(g);
        for (CpuIndex c : cpus)
            masks[c / 64].Mask |= KAFFINITY(1) << (c % 64);
        if (!setCpuSets(GetCurrentThread(), masks.data(), USHORT(masks.size())))
            binding_failure(node, cpus, error_text(GetLastError()));
        SwitchToThread();
        const ProcessAffinity& affinity = process_affinity();
        // The CPU sets suffice when the process affinity is known and unrestricted; otherwise the
        // group affinity below is set as well.
        if (!(affinity.legacy_cpus || !affinity.legacy_known))
            return node;
    }

    // A group affinity holds one group: that of the node's lowest processor
    // (nodes are split at group boundaries).
    GROUP_AFFINITY pin{};
    // The set is ordered, so begin() is the lowest processor. For processors 64 to 71 this gives
    // group 1 and mask 0xFF.
    pin.Group = WORD(*cpus.begin() / 64);
    for (CpuIndex c : cpus)
        if (c / 64 == pin.Group)
            pin.Mask |= KAFFINITY(1) << (c % 64);
    if (!SetThreadGroupAffinity(GetCurrentThread(), &pin, nullptr))
        binding_failure(node, cpus, error_text(GetLastError()));
    SwitchToThread();
    return node;
}

}  // namespace Brennvik

#endif
