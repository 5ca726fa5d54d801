// Processor topology: which logical processors the engine may use and how
// they group into NUMA nodes. For now the system topology is one node holding
// the processors of the process affinity; explicit node lists come from the
// "NumaPolicy" option.
#pragma once

#include <cstddef>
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
// affinity mask of sched_getaffinity fills `cpu_set_cpus`; the legacy set has
// no counterpart here and stays absent.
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

class NumaConfig {
public:
    NumaConfig() = default;

    // The system topology, with or without the process affinity applied.
    // Level-3 bundling is accepted for the callers' sake but not done yet.
    static NumaConfig build_from_system(bool bundleL3Domains, bool respectProcessAffinity);

    // An explicit node list such as "0-3:4-7"; nullopt when invalid.
    static std::optional<NumaConfig> from_node_list(std::string_view text);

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
// is invalid, so the caller keeps its previous configuration).
std::optional<NumaConfig> numa_config_for_policy(std::string_view policy);

// Given to a search thread's constructor: when `config` is set, the thread
// pins itself to `node` before doing anything else.
struct OptionalThreadToNumaNodeBinder {
    OptionalThreadToNumaNodeBinder() = default;
    OptionalThreadToNumaNodeBinder(const NumaConfig& cfg, NumaIndex n) : config(&cfg), node(n) {}

    const NumaConfig* config = nullptr;
    NumaIndex node = 0;
};

}  // namespace Brennvik
