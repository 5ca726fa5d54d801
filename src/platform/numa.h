// Processor topology: which logical processors the engine may use, how they
// group into NUMA nodes (split further into bundles of level-3-cache domains),
// and how search threads are spread over the nodes and pinned to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Brennvik {

using CpuIndex = std::size_t;
using NumaIndex = std::size_t;

// The processors the process may run on, read once at start-up. On Linux the
// affinity mask of sched_getaffinity (which also reflects cgroup cpusets)
// fills `cpu_set_cpus`, absent when every processor is allowed; the legacy
// set has no counterpart there and stays absent. On Windows `cpu_set_cpus`
// comes from the thread's selected CPU sets and `legacy_cpus` from the
// process's group affinity masks.
struct ProcessAffinity {
    std::optional<std::set<CpuIndex>> legacy_cpus;
    std::optional<std::set<CpuIndex>> cpu_set_cpus;
    bool cpu_set_known = true;
    bool legacy_known = true;
};

ProcessAffinity get_process_affinity();

// Computed once, before the engine is built, and kept for the process life.
const ProcessAffinity& process_affinity();

// The larger of the standard library's hardware concurrency and the number of
// processors online, at least 1; computed once.
std::size_t logical_processor_count();

// The processors allowed by an affinity record; nullopt when not restricted.
std::optional<std::set<CpuIndex>> allowed_processors(const ProcessAffinity& affinity);

// What the system reports about its processors: the online ones, the NUMA
// node of each (absent when unknown), and the sets of processors sharing a
// level-3 cache, in the order they were found (by lowest processor).
// Windows numbers processors as group * 64 + number in the group and pins a
// thread within one group only, so there nodes are split at group
// boundaries (`splitAtGroups`).
struct SystemTopology {
    std::set<CpuIndex> cpus;
    std::map<CpuIndex, NumaIndex> cpuNode;
    std::vector<std::set<CpuIndex>> l3Domains;
    bool splitAtGroups = false;
};

// The running system's topology: sysfs on Linux, the processor groups,
// NUMA nodes and cache relations the system reports on Windows.
SystemTopology system_topology();

// Reads the topology from a sysfs tree laid out like /sys/devices/system
// (cpu/online, node/nodeN/cpulist, cpu/cpuN/cache/indexK/{level,shared_cpu_list}).
// Without NUMA information every processor is on node 0.
SystemTopology read_system_topology(const std::filesystem::path& root = "/sys/devices/system");

// Parses the kernel's processor list format ("0-3,8,10-11"); nullopt when
// malformed.
std::optional<std::set<CpuIndex>> parse_cpu_list(std::string_view text);

class NumaConfig {
public:
    NumaConfig() = default;

    // The system topology, with or without the process affinity applied.
    static NumaConfig build_from_system(bool bundleL3Domains, bool respectProcessAffinity);

    // The same from a given topology: `allowed` restricts the processors
    // (nullopt: all of them). With bundling, the level-3 domains of each node
    // are merged with their neighbours while a bundle stays within 32
    // processors, and every bundle becomes a node.
    static NumaConfig from_topology(const SystemTopology& topology, bool bundleL3Domains,
                                    const std::optional<std::set<CpuIndex>>& allowed);

    // An explicit node list such as "0-3:4-7"; nullopt when invalid.
    static std::optional<NumaConfig> from_node_list(std::string_view text);

    // The same for a machine with the given processors: a list that names a
    // processor the machine does not have is invalid too, as no thread could
    // be pinned to it.
    static std::optional<NumaConfig> from_node_list(std::string_view text, const std::set<CpuIndex>& machineCpus);

    // One node holding processors 0 to count - 1.
    static NumaConfig single_node(std::size_t count);

    // False when the processor already belongs to a node.
    bool assign_cpu(NumaIndex node, CpuIndex cpu);

    // Nodes separated by ":", each as ascending ranges "a-b" or "a" joined by ",".
    std::string topology_text() const;

    bool should_bind_threads(std::size_t threadCount, std::string_view policy) const;
    std::vector<NumaIndex> assign_threads_to_nodes(std::size_t threadCount) const;

    // Threads per node + "/" + processors per node, nodes joined by ":";
    // empty when no thread is bound.
    std::string thread_binding_text(const std::vector<NumaIndex>& boundNodes) const;

    // Pins the calling thread to the node's processors and returns the node.
    // An unknown or empty node, or a refused pinning, ends the process with
    // exit status 1 after saying why on standard error.
    NumaIndex bind_current_thread(NumaIndex node) const;

    // Runs f on a new thread pinned to the node and waits for it.
    void execute_on_numa_node(NumaIndex node, const std::function<void()>& f) const;

    std::size_t num_nodes() const { return node_cpus.size(); }
    std::size_t num_cpus_in_node(NumaIndex n) const { return node_cpus[n].size(); }
    bool is_affinity_overridden() const { return affinity_overridden; }

    std::vector<std::set<CpuIndex>> node_cpus;
    std::map<CpuIndex, NumaIndex> cpu_to_node;
    CpuIndex max_cpu_index = 0;
    bool affinity_overridden = false;
};

// The configuration a "NumaPolicy" value asks for: "auto" and "system" follow
// the process affinity, "hardware" ignores it, "none" is one node of every
// logical processor, anything else is an explicit node list (nullopt when it
// is invalid or names a processor the system does not have online, so the
// caller keeps its previous configuration).
std::optional<NumaConfig> numa_config_for_policy(std::string_view policy);

// A value that is equal for processes whose node n covers the same physical
// node, whatever their affinity: the hash of the system's unbundled,
// affinity-free topology text and the number of its node that holds the
// lowest processor of `config`'s node n.
std::uint64_t numa_node_discriminator(const NumaConfig& config, NumaIndex n);
std::uint64_t numa_node_discriminator(const NumaConfig& config, NumaIndex n, const NumaConfig& hardware);

// Ends the process (exit status 1) after a thread could not be pinned to a
// node, saying which one, on which processors, and why.
[[noreturn]] void binding_failure(NumaIndex node, const std::set<CpuIndex>& cpus, const std::string& reason);

// Given to a search thread's constructor: when `config` is set, the thread
// pins itself to `node` before doing anything else.
struct OptionalThreadToNumaNodeBinder {
    OptionalThreadToNumaNodeBinder() = default;
    OptionalThreadToNumaNodeBinder(const NumaConfig& cfg, NumaIndex n) : config(&cfg), node(n) {}

    const NumaConfig* config = nullptr;
    NumaIndex node = 0;
};

}  // namespace Brennvik
