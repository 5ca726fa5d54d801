#include "platform/numa.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <thread>

namespace Brennvik {

namespace {

// Processors the kernel knows about, online or not.
std::size_t configured_processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? std::size_t(n) : 1;
}

std::optional<std::set<CpuIndex>> allowed_processors(const ProcessAffinity& affinity) {
    const auto& a = affinity.legacy_cpus;
    const auto& b = affinity.cpu_set_cpus;
    if (!a && !b)
        return std::nullopt;
    if (!a || !b)
        return a ? a : b;
    std::set<CpuIndex> both;
    std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::inserter(both, both.end()));
    return both;
}

// A non-empty run of decimal digits that fits 64 bits, followed by nothing but
// white space.
std::optional<CpuIndex> parse_cpu_number(std::string_view text) {
    std::size_t i = 0;
    CpuIndex value = 0;
    constexpr CpuIndex maxValue = std::numeric_limits<CpuIndex>::max();
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const CpuIndex digit = CpuIndex(text[i] - '0');
        if (value > (maxValue - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0)
        return std::nullopt;
    for (; i < text.size(); ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Read before main so that nothing the engine does later can change what we
// consider the process's own processors.
[[maybe_unused]] const ProcessAffinity& startupAffinity = process_affinity();
[[maybe_unused]] const std::size_t startupProcessorCount = logical_processor_count();

}  // namespace

ProcessAffinity get_process_affinity() {
    ProcessAffinity affinity;
    const std::size_t configured = configured_processor_count();
    // Room for the processors the kernel reports, and never fewer than 1024.
    const std::size_t capacity = std::max<std::size_t>(configured, 1024);
    cpu_set_t* mask = CPU_ALLOC(capacity);
    if (!mask) {
        affinity.cpu_set_known = false;
        return affinity;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, mask);
    if (sched_getaffinity(0, bytes, mask) != 0) {
        affinity.cpu_set_known = false;
    } else {
        std::set<CpuIndex> cpus;
        for (std::size_t c = 0; c < capacity; ++c)
            if (CPU_ISSET_S(c, bytes, mask))
                cpus.insert(c);
        // Every configured processor allowed means no restriction at all.
        const bool unrestricted = cpus.size() == configured && !cpus.empty() && *cpus.rbegin() == configured - 1;
        if (!cpus.empty() && !unrestricted)
            affinity.cpu_set_cpus = std::move(cpus);
    }
    CPU_FREE(mask);
    return affinity;
}

const ProcessAffinity& process_affinity() {
    static const ProcessAffinity affinity = get_process_affinity();
    return affinity;
}

std::size_t logical_processor_count() {
    static const std::size_t count = [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        const std::size_t n = std::max<std::size_t>(std::thread::hardware_concurrency(),
                                                    online > 0 ? std::size_t(online) : 0);
        return std::max<std::size_t>(n, 1);
    }();
    return count;
}

NumaConfig NumaConfig::build_from_system(bool /*bundleL3Domains*/, bool respectProcessAffinity) {
    NumaConfig cfg;
    const auto allowed = respectProcessAffinity ? allowed_processors(process_affinity()) : std::nullopt;
    if (allowed) {
        for (CpuIndex c : *allowed)
            cfg.assign_cpu(0, c);
    } else {
        const std::size_t n = std::max(configured_processor_count(), logical_processor_count());
        for (CpuIndex c = 0; c < n; ++c)
            cfg.assign_cpu(0, c);
    }
    cfg.affinity_overridden = !respectProcessAffinity;
    return cfg;
}

std::optional<NumaConfig> NumaConfig::from_node_list(std::string_view text) {
    NumaConfig cfg;
    NumaIndex node = 0;
    bool anyCpu = false;

    for (std::string_view nodeText : split(text, ':')) {
        bool nodeUsed = false;
        for (std::string_view item : split(nodeText, ',')) {
            if (item.empty())
                continue;
            const auto ends = split(item, '-');
            CpuIndex first = 0, last = 0;
            if (ends.size() == 1) {
                const auto c = parse_cpu_number(ends[0]);
                if (!c)
                    continue;
                first = last = *c;
            } else if (ends.size() == 2) {
                const auto a = parse_cpu_number(ends[0]);
                const auto b = parse_cpu_number(ends[1]);
                // Unsigned difference: an end below the start is a huge range.
                if (!a || !b || *b - *a > 1048575)
                    continue;
                first = *a;
                last = *b;
            } else {
                continue;
            }
            for (CpuIndex c = first;; ++c) {
                if (!cfg.assign_cpu(node, c))
                    return std::nullopt;
                nodeUsed = anyCpu = true;
                if (c == last)
                    break;
            }
        }
        if (nodeUsed)
            ++node;
    }

    if (!anyCpu)
        return std::nullopt;
    cfg.affinity_overridden = true;
    return cfg;
}

NumaConfig NumaConfig::single_node(std::size_t count) {
    NumaConfig cfg;
    for (CpuIndex c = 0; c < count; ++c)
        cfg.assign_cpu(0, c);
    return cfg;
}

bool NumaConfig::assign_cpu(NumaIndex node, CpuIndex cpu) {
    if (cpu_to_node.count(cpu))
        return false;
    if (node >= node_cpus.size())
        node_cpus.resize(node + 1);
    node_cpus[node].insert(cpu);
    cpu_to_node.emplace(cpu, node);
    max_cpu_index = std::max(max_cpu_index, cpu);
    return true;
}

std::string NumaConfig::topology_text() const {
    std::string text;
    for (std::size_t n = 0; n < node_cpus.size(); ++n) {
        if (n > 0)
            text += ':';
        bool firstRange = true;
        for (auto it = node_cpus[n].begin(); it != node_cpus[n].end();) {
            const CpuIndex start = *it;
            CpuIndex end = start;
            for (++it; it != node_cpus[n].end() && *it == end + 1; ++it)
                end = *it;
            if (!firstRange)
                text += ',';
            firstRange = false;
            text += std::to_string(start);
            if (end != start)
                text += '-' + std::to_string(end);
        }
    }
    return text;
}

bool NumaConfig::should_bind_threads(std::size_t threadCount, std::string_view policy) const {
    if (policy == "none")
        return false;
    if (policy != "auto" || affinity_overridden)
        return true;
    if (threadCount <= 1)
        return false;

    std::size_t largest = 0;
    for (const auto& cpus : node_cpus)
        largest = std::max(largest, cpus.size());
    if (largest == 0)
        return false;
    std::size_t sizeable = 0;
    for (const auto& cpus : node_cpus)
        if (double(cpus.size()) / double(largest) > 0.6)
            ++sizeable;
    return node_cpus.size() > 1 && (threadCount > largest / 2 || threadCount >= 4 * sizeable);
}

std::vector<NumaIndex> NumaConfig::assign_threads_to_nodes(std::size_t threadCount) const {
    std::vector<NumaIndex> nodes;
    nodes.reserve(threadCount);
    if (node_cpus.size() <= 1) {
        nodes.assign(threadCount, 0);
        return nodes;
    }
    std::vector<std::size_t> perNode(node_cpus.size(), 0);
    for (std::size_t t = 0; t < threadCount; ++t) {
        NumaIndex best = 0;
        float bestFill = std::numeric_limits<float>::max();
        for (NumaIndex n = 0; n < node_cpus.size(); ++n) {
            if (node_cpus[n].empty())
                continue;
            const float fill = float(perNode[n] + 1) / float(node_cpus[n].size());
            if (fill < bestFill) {
                bestFill = fill;
                best = n;
            }
        }
        ++perNode[best];
        nodes.push_back(best);
    }
    return nodes;
}

std::string NumaConfig::thread_binding_text(const std::vector<NumaIndex>& boundNodes) const {
    if (boundNodes.empty())
        return {};
    std::vector<std::size_t> perNode(node_cpus.size(), 0);
    for (NumaIndex n : boundNodes)
        if (n < perNode.size())
            ++perNode[n];
    std::string text;
    for (NumaIndex n = 0; n < node_cpus.size(); ++n) {
        if (n > 0)
            text += ':';
        text += std::to_string(perNode[n]) + '/' + std::to_string(node_cpus[n].size());
    }
    return text;
}

std::optional<NumaConfig> numa_config_for_policy(std::string_view policy) {
    if (policy == "auto" || policy == "system")
        return NumaConfig::build_from_system(true, true);
    if (policy == "hardware")
        return NumaConfig::build_from_system(true, false);
    if (policy == "none")
        return NumaConfig::single_node(logical_processor_count());
    return NumaConfig::from_node_list(policy);
}

}  // namespace Brennvik
