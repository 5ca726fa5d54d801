/*
 * Turns the kernel's text lists of processors, nodes and caches into a map from logical processors
 * to NUMA nodes, and pins threads by that map. The data flows from the topology reader through the
 * process's allowed set into a configuration, while an explicit node list or a plain processor
 * count skips the reader. Every configuration here is filled through assign_cpu, which keeps its
 * two lookup tables in step. A caller then asks whether to bind, spreads the threads over the
 * nodes, and has each thread pin itself. Process affinity and processor count are latched before
 * main, so a later pinning cannot change what these functions see.
 */
#include "platform/numa.h"

#if !defined(_WIN32)
    #include <sched.h>
    #include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/fatal_exit.h"
#include "platform/murmur_hash.h"

namespace Brennvik {

namespace {

// Processors the kernel knows about, online or not.
std::size_t configured_processor_count() {
#if defined(_WIN32)
    return logical_processor_count();
#else
    // sysconf gives -1 when it cannot tell, which becomes 1 here so that callers can size masks
    // and loops from the result.
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? std::size_t(n) : 1;
#endif
}

// A non-empty run of decimal digits that fits 64 bits, followed by nothing but
// white space.
std::optional<CpuIndex> parse_cpu_number(std::string_view text) {
    std::size_t i = 0;
    CpuIndex value = 0;
    constexpr CpuIndex maxValue = std::numeric_limits<CpuIndex>::max();
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const CpuIndex digit = CpuIndex(text[i] - '0');
        // Tests before multiplying, so the value never wraps. With a 64-bit index,
        // 1844674407370955161 may still take a final 5, which gives the maximum, but a final 6 is
        // refused.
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

// The result holds at least one part, even for empty text, so callers may read the first part
// unchecked. Neighbouring separators give empty parts: "0,,3" becomes "0", "" and "3". The parts
// are views into the caller's text and must not outlive it.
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

// A file without a single character gives nullopt, while one holding just a newline gives an empty
// string. The list parser reads that empty string as a valid list of no processors.
std::optional<std::string> read_first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

// The number after `prefix` in a directory name such as "node3" or "cpu12".
std::optional<std::size_t> numbered_entry(const std::string& name, std::string_view prefix) {
    // The name must be longer than the prefix, so a bare "node" is refused, as are neighbours like
    // "online".
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        // The bound is checked before the next digit is added, so an overlong number is rejected
        // long before 64 bits overflow.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || value > 1'000'000'000)
            return std::nullopt;
        value = value * 10 + std::size_t(name[i] - '0');
    }
    return value;
}

// Ascending ranges "a-b" or "a" joined by ",".
std::string cpu_ranges_text(const std::set<CpuIndex>& cpus) {
    std::string text;
    for (auto it = cpus.begin(); it != cpus.end();) {
        const CpuIndex start = *it;
        CpuIndex end = start;
        // The set iterates in ascending order, so one pass finds each run: 0, 1, 2, 3, 8, 10, 11
        // becomes "0-3,8,10-11".
        for (++it; it != cpus.end() && *it == end + 1; ++it)
            end = *it;
        if (!text.empty())
            text += ',';
        text += std::to_string(start);
        if (end != start)
            text += '-' + std::to_string(end);
    }
    return text;
}

}  // namespace

// A thread that cannot be pinned where the configuration says cannot do its
// work where it should; the engine ends, saying why.
[[noreturn]] void binding_failure(NumaIndex node, const std::set<CpuIndex>& cpus, const std::string& reason) {
    std::string text = "Failed to bind a thread to NUMA node " + std::to_string(node);
    if (!cpus.empty())
        text += " (processors " + cpu_ranges_text(cpus) + ")";
    // The message is joined into one string first, so it reaches the stream in a single insertion
    // when several threads fail together.
    std::cerr << text + ": " + reason + "\n" << std::flush;
    fatal_exit();
}

namespace {

// Read before main so that nothing the engine does later can change what we
// consider the process's own processors.
[[maybe_unused]] const ProcessAffinity& startupAffinity = process_affinity();
// Runs the count's one-time initialisation before main; later calls return this stored value even
// if a thread has been pinned since.
[[maybe_unused]] const std::size_t startupProcessorCount = logical_processor_count();

}  // namespace

// Combines two independent limits. With one present it applies alone; with both, a processor must
// be in each, so 0-7 and 4-11 leave 4-7. An empty set means that nothing is allowed, which differs
// from nullopt.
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

std::optional<std::set<CpuIndex>> parse_cpu_list(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // Blank text is a valid list of no processors, as reported for a node that has memory only; it
    // must stay distinct from the nullopt of a malformed list.
    std::set<CpuIndex> cpus;
    if (text.empty())
        return cpus;
    for (std::string_view item : split(text, ',')) {
        const auto ends = split(item, '-');
        if (ends.size() > 2)
            return std::nullopt;
        // A single number serves as both ends of its range. An empty item has no digits, so "0,,3"
        // rejects the whole list, whereas from_node_list skips such items.
        const auto first = parse_cpu_number(ends[0]);
        const auto last = ends.size() == 2 ? parse_cpu_number(ends[1]) : first;
        // The kernel never lists more processors than this; a larger range is
        // a malformed file, not a reason to fill memory.
        if (!first || !last || *last < *first || *last - *first > 1048575)
            return std::nullopt;
        for (CpuIndex c = *first; c <= *last; ++c)
            cpus.insert(c);
    }
    return cpus;
}

SystemTopology read_system_topology(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    SystemTopology topology;

    // A missing, malformed or blank file leaves the set empty, and the loop below then assumes
    // processors numbered from 0 without gaps.
    if (const auto line = read_first_line(root / "cpu" / "online"))
        if (auto cpus = parse_cpu_list(*line))
            topology.cpus = std::move(*cpus);
    if (topology.cpus.empty())
        for (CpuIndex c = 0; c < std::max(configured_processor_count(), logical_processor_count()); ++c)
            topology.cpus.insert(c);

    // With an error code, opening a directory that does not exist yields an empty iteration
    // instead of an exception, so systems without node or cache entries pass through quietly.
    std::error_code ec;
    bool numaKnown = false;
    for (const auto& entry : fs::directory_iterator(root / "node", ec)) {
        const auto node = numbered_entry(entry.path().filename().string(), "node");
        if (!node)
            continue;
        const auto line = read_first_line(entry.path() / "cpulist");
        const auto cpus = line ? parse_cpu_list(*line) : std::nullopt;
        if (!cpus)
            continue;
        // Set even when the node's list is empty: one readable node is enough to trust the
        // system's own grouping and skip the fallback to node 0.
        numaKnown = true;
        // Offline processors are filtered out here. emplace keeps the first entry, so a processor
        // listed under two nodes stays with the one read first.
        for (CpuIndex c : *cpus)
            if (topology.cpus.count(c))
                topology.cpuNode.emplace(c, *node);
    }
    if (!numaKnown)
        for (CpuIndex c : topology.cpus)
            topology.cpuNode.emplace(c, 0);

    // Processors are visited in ascending order, which is what orders the domains by their lowest
    // processor.
    for (CpuIndex c : topology.cpus) {
        const fs::path cacheDir = root / "cpu" / ("cpu" + std::to_string(c)) / "cache";
        for (const auto& entry : fs::directory_iterator(cacheDir, ec)) {
            if (!numbered_entry(entry.path().filename().string(), "index"))
                continue;
            const auto level = read_first_line(entry.path() / "level");
            if (!level || *level != "3")
                continue;
            const auto line = read_first_line(entry.path() / "shared_cpu_list");
            auto shared = line ? parse_cpu_list(*line) : std::nullopt;
            if (!shared || shared->empty())
                continue;
            // Every processor behind a cache reports the same shared list, so a cache shared by
            // eight is met eight times and stored once.
            if (std::find(topology.l3Domains.begin(), topology.l3Domains.end(), *shared)
                == topology.l3Domains.end())
                topology.l3Domains.push_back(std::move(*shared));
        }
    }
    return topology;
}

// Windows: numa_windows.cpp.
#if !defined(_WIN32)

SystemTopology system_topology() { return read_system_topology(); }

// Passing 0 to sched_getaffinity asks about the calling thread, so the first call has to come
// before that thread is pinned. On failure the set stays absent, which allowed_processors treats
// as no restriction.
ProcessAffinity get_process_affinity() {
    ProcessAffinity affinity;
    const std::size_t configured = configured_processor_count();
    // Room for the processors the kernel reports, and never fewer than 1024.
    const std::size_t capacity = std::max<std::size_t>(configured, 1024);
    // Allocated dynamically because a plain cpu_set_t stops at 1024 processors, and the kernel
    // refuses a mask smaller than its own.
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
        // With 8 configured processors, a mask of 0-7 leaves the field absent, while 0-3 is stored
        // as a restriction.
        if (!cpus.empty() && !unrestricted)
            affinity.cpu_set_cpus = std::move(cpus);
    }
    CPU_FREE(mask);
    return affinity;
}

std::size_t logical_processor_count() {
    static const std::size_t count = [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        // Either source may fail, hardware_concurrency with 0 and sysconf with -1; both count as 0
        // here, and the next line lifts the result to 1.
        const std::size_t n = std::max<std::size_t>(std::thread::hardware_concurrency(),
                                                    online > 0 ? std::size_t(online) : 0);
        return std::max<std::size_t>(n, 1);
    }();
    return count;
}

#endif

const ProcessAffinity& process_affinity() {
    // A function-local static is initialised on first use, so another file's static initialiser
    // may call this early and still get a complete record.
    static const ProcessAffinity affinity = get_process_affinity();
    return affinity;
}

NumaConfig NumaConfig::build_from_system(bool bundleL3Domains, bool respectProcessAffinity) {
    const auto allowed = respectProcessAffinity ? allowed_processors(process_affinity()) : std::nullopt;
    NumaConfig cfg = from_topology(system_topology(), bundleL3Domains, allowed);
    // This flag makes should_bind_threads answer yes under "auto" too, because ignoring the
    // process's own mask has no effect unless threads are pinned.
    cfg.affinity_overridden = !respectProcessAffinity;
    return cfg;
}

NumaConfig NumaConfig::from_topology(const SystemTopology& topology, bool bundleL3Domains,
                                     const std::optional<std::set<CpuIndex>>& allowed) {
    const auto isAllowed = [&](CpuIndex c) { return !allowed || allowed->count(c) > 0; };

    // Nodes keep the system's numbers here, so there may be empty ones between them. A processor
    // without a node entry is left out.
    NumaConfig plain;
    for (const auto& [cpu, node] : topology.cpuNode)
        if (topology.cpus.count(cpu) && isAllowed(cpu))
            plain.assign_cpu(node, cpu);

    NumaConfig grouped;
    bool bundled = false;
    if (bundleL3Domains && !topology.l3Domains.empty()) {
        // Level-3 domains by NUMA node (ascending), in reporting order.
        std::map<NumaIndex, std::vector<std::set<CpuIndex>>> domains;
        // A processor counts for the first domain that lists it, so overlapping cache lists cannot
        // place it twice.
        std::set<CpuIndex> covered;
        for (const auto& l3 : topology.l3Domains) {
            std::set<CpuIndex> cpus;
            for (CpuIndex c : l3)
                if (plain.cpu_to_node.count(c) && !covered.count(c))
                    cpus.insert(c);
            if (cpus.empty())
                continue;
            covered.insert(cpus.begin(), cpus.end());
            // The lowest remaining processor decides the node for the whole domain.
            domains[plain.cpu_to_node.at(*cpus.begin())].push_back(std::move(cpus));
        }

        // Partial cache information would drop processors: keep the plain
        // nodes then.
        if (covered.size() == plain.cpu_to_node.size()) {
            NumaIndex next = 0;
            // Merging stays within one node's list, and a domain already above 32 processors stays
            // whole. Eight domains of 8 become four of 16 in the first pass and two of 32 in the
            // second; the third pass merges nothing and ends the loop.
            for (auto& [node, list] : domains) {
                // Passes over neighbouring pairs; a merged domain is compared
                // again only in the next pass.
                for (bool merged = true; merged;) {
                    merged = false;
                    for (std::size_t j = 0; j + 1 < list.size(); ++j)
                        if (list[j].size() + list[j + 1].size() <= 32) {
                            list[j].insert(list[j + 1].begin(), list[j + 1].end());
                            list.erase(list.begin() + std::ptrdiff_t(j) + 1);
                            merged = true;
                        }
                }
                for (const auto& bundle : list) {
                    for (CpuIndex c : bundle)
                        grouped.assign_cpu(next, c);
                    // Numbering continues across the system's nodes, so every bundle gets a number
                    // of its own.
                    ++next;
                }
            }
            bundled = true;
        }
    }

    // Linux pins threads to any set of processors, so there nodes need no
    // split at processor-group boundaries; Windows pins within one group, so
    // every run of a node's processors in one group becomes a node. Empty
    // nodes (gaps in the system's node numbers) are dropped.
    NumaConfig cfg;
    NumaIndex next = 0;
    for (const auto& cpus : (bundled ? grouped : plain).node_cpus) {
        if (cpus.empty())
            continue;
        // A group is 64 processor numbers wide. The set is ascending, so each group forms one run:
        // with splitting on, 60-67 becomes a node of 60-63 and a node of 64-67.
        std::size_t group = *cpus.begin() / 64;
        for (CpuIndex c : cpus) {
            if (topology.splitAtGroups && c / 64 != group) {
                group = c / 64;
                ++next;
            }
            cfg.assign_cpu(next, c);
        }
        ++next;
    }
    return cfg;
}

// Lenient about items it cannot read, strict about duplicates. "0-3::4-7,x" gives node 0 with 0-3
// and node 1 with 4-7, since the empty section takes no number and "x" is skipped.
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
            // The end is tested after the work, not with c <= last, because that condition would
            // stay true for a last equal to the largest index.
            for (CpuIndex c = first;; ++c) {
                // A repeated processor makes the whole list invalid, even inside one node as in
                // "0-3,3".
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

// On a machine with processors 0-5, "0-3:4-7" is refused outright because of 6; the list is not
// trimmed to what exists.
std::optional<NumaConfig> NumaConfig::from_node_list(std::string_view text, const std::set<CpuIndex>& machineCpus) {
    auto cfg = from_node_list(text);
    if (!cfg)
        return cfg;
    for (const auto& [cpu, node] : cfg->cpu_to_node)
        if (!machineCpus.count(cpu))
            return std::nullopt;
    return cfg;
}

NumaConfig NumaConfig::single_node(std::size_t count) {
    NumaConfig cfg;
    for (CpuIndex c = 0; c < count; ++c)
        cfg.assign_cpu(0, c);
    return cfg;
}

// Keeps node_cpus and cpu_to_node as mirror images and max_cpu_index as the highest processor,
// which later sizes the affinity mask. Code that edits these fields directly must preserve that.
// Assigning to node 3 of an empty configuration also creates nodes 0 to 2, which stay empty.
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
        text += cpu_ranges_text(node_cpus[n]);
    }
    return text;
}

bool NumaConfig::should_bind_threads(std::size_t threadCount, std::string_view policy) const {
    if (policy == "none")
        return false;
    // "system", "hardware" and explicit lists are requests to bind, whatever the thread count; the
    // estimate below serves "auto" alone.
    if (policy != "auto" || affinity_overridden)
        return true;
    if (threadCount <= 1)
        return false;

    std::size_t largest = 0;
    for (const auto& cpus : node_cpus)
        largest = std::max(largest, cpus.size());
    // Without this the ratio below would divide zero by zero.
    if (largest == 0)
        return false;
    // Small nodes do not raise the thread count needed: with sizes 16, 16 and 4, the last is a
    // quarter of the largest and is not counted.
    std::size_t sizeable = 0;
    for (const auto& cpus : node_cpus)
        if (double(cpus.size()) / double(largest) > 0.6)
            ++sizeable;
    // Binding pays once threads would crowd one node or can fill all sizeable ones. Two nodes of
    // 32 bind from 8 threads (4 * 2), four nodes of 8 from 5 threads (more than 8 / 2).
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
    // Each thread goes to the node that would be least full after taking it. With nodes of 8 and 4
    // processors the order starts 0, 0, 1: 1/8 beats 1/4, 2/8 ties with 1/4, then 3/8 loses to
    // 1/4.
    for (std::size_t t = 0; t < threadCount; ++t) {
        NumaIndex best = 0;
        float bestFill = std::numeric_limits<float>::max();
        for (NumaIndex n = 0; n < node_cpus.size(); ++n) {
            if (node_cpus[n].empty())
                continue;
            const float fill = float(perNode[n] + 1) / float(node_cpus[n].size());
            // The strict comparison gives ties to the lower node, so the result is the same on
            // every run.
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
    // Node numbers outside this configuration are ignored, which keeps the index in range.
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

#if !defined(_WIN32)

// Affects the calling thread alone, though threads it creates afterwards inherit the mask on
// Linux.
NumaIndex NumaConfig::bind_current_thread(NumaIndex node) const {
    if (node >= node_cpus.size())
        binding_failure(node, {}, "no such node");
    if (node_cpus[node].empty())
        binding_failure(node, {}, "the node has no processors");

    // An explicit node list may name processors far beyond any the kernel
    // supports; they cannot be pinned to, and must not size the mask.
    constexpr std::size_t MaxProcessors = std::size_t(1) << 20;
    // Sized by the highest processor of the whole configuration, plus one because numbering starts
    // at 0. If all of the node's processors lie beyond the cap, the mask stays empty and the
    // kernel refuses it, which ends in binding_failure.
    const std::size_t capacity = std::min<std::size_t>(max_cpu_index, MaxProcessors - 1) + 1;
    cpu_set_t* mask = CPU_ALLOC(capacity);
    if (!mask)
        binding_failure(node, node_cpus[node], std::strerror(ENOMEM));
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, mask);
    for (CpuIndex c : node_cpus[node])
        if (c < capacity)
            CPU_SET_S(c, bytes, mask);
    // Node lists are checked against the machine's processors when they are
    // chosen, so this fails only when the system refuses, for example when
    // the processors are taken offline or withheld from the process.
    const bool pinned = sched_setaffinity(0, bytes, mask) == 0;
    // Saved at once, since freeing the mask may overwrite errno before the message is built.
    const int error = errno;
    CPU_FREE(mask);
    if (!pinned)
        binding_failure(node, node_cpus[node], std::strerror(error));
    // Let the scheduler move us onto the node before we touch memory.
    sched_yield();
    return node;
}

#endif

void NumaConfig::execute_on_numa_node(NumaIndex node, const std::function<void()>& f) const {
    try {
        // A separate thread leaves the caller's own affinity untouched, and pinning comes before f
        // so that f's work runs on the node. The try block covers starting and joining; an
        // exception that escapes f on the worker ends the program through std::terminate.
        std::thread worker([&] {
            bind_current_thread(node);
            f();
        });
        worker.join();
    } catch (const std::system_error&) {
        std::cerr << "Failed to execute function on NUMA node" << std::endl;
        fatal_exit();
    }
}

// Names are matched exactly. "auto" and "system" build the same configuration and differ only in
// should_bind_threads.
std::optional<NumaConfig> numa_config_for_policy(std::string_view policy) {
    if (policy == "auto" || policy == "system")
        return NumaConfig::build_from_system(true, true);
    if (policy == "hardware")
        return NumaConfig::build_from_system(true, false);
    if (policy == "none")
        return NumaConfig::single_node(logical_processor_count());
    // Checked against the online processors, not the process affinity, so a list may name
    // processors outside the inherited mask.
    return NumaConfig::from_node_list(policy, system_topology().cpus);
}

std::uint64_t numa_node_discriminator(const NumaConfig& config, NumaIndex n, const NumaConfig& hardware) {
    // Stays 0 when node n does not exist, is empty, or starts with a processor that the hardware
    // configuration lacks.
    NumaIndex physical = 0;
    if (n < config.node_cpus.size() && !config.node_cpus[n].empty())
        if (const auto it = hardware.cpu_to_node.find(*config.node_cpus[n].begin()); it != hardware.cpu_to_node.end())
            physical = it->second;
    // On hardware "0-3:4-7", a process limited to 6-7 has them as its node 0, yet hashes
    // "0-3:4-7$1", just like an unrestricted process does for its node 1.
    const std::string text = hardware.topology_text() + "$" + std::to_string(physical);
    return murmur_hash_64a(text.data(), text.size());
}

std::uint64_t numa_node_discriminator(const NumaConfig& config, NumaIndex n) {
    // Reads the system topology anew on each call; the overload above lets a caller with several
    // nodes reuse one hardware configuration.
    return numa_node_discriminator(config, n, NumaConfig::build_from_system(false, false));
}

}  // namespace Brennvik
