#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/numa.h"
#include "support/temp_dir.h"

using namespace Brennvik;

namespace {

struct NodeListCase {
    const char* text;
    std::optional<std::string> topology;  // nullopt: the list is invalid
    std::size_t nodes;
};

TEST(NumaNodeList, ParsesExplicitNodeLists) {
    const NodeListCase cases[] = {
        {"0-3:4-7", "0-3:4-7", 2},
        {"0-3:2", std::nullopt, 0},  // processor 2 in two nodes
        {"0,2,4", "0,2,4", 1},
        {"7-3", std::nullopt, 0},  // reversed range adds nothing
        {"0-3::4-7", "0-3:4-7", 2},
        {"3:3", std::nullopt, 0},
        {"1,,2", "1-2", 1},
        {"5 ,6\t", "5-6", 1},  // trailing white space is allowed
        {" 5", std::nullopt, 0},
        {"x:0-1", "0-1", 1},  // a node without valid items is not counted
        {"0-1-2:3", "3", 1},  // three-part items are ignored
        {"-1", std::nullopt, 0},
        {"+1", std::nullopt, 0},
        {"1a,2", "2", 1},
        {"", std::nullopt, 0},
        {":::", std::nullopt, 0},
        {"0-1048576", std::nullopt, 0},  // one more than the longest range
        {"18446744073709551615", "18446744073709551615", 1},
        {"18446744073709551616", std::nullopt, 0},
        {"8-11:0-3,12:4", "8-11:0-3,12:4", 3},
    };
    for (const auto& c : cases) {
        const auto cfg = NumaConfig::from_node_list(c.text);
        ASSERT_EQ(cfg.has_value(), c.topology.has_value()) << "'" << c.text << "'";
        if (!cfg)
            continue;
        EXPECT_EQ(cfg->topology_text(), *c.topology) << "'" << c.text << "'";
        EXPECT_EQ(cfg->num_nodes(), c.nodes) << "'" << c.text << "'";
        EXPECT_TRUE(cfg->affinity_overridden);
    }
}

// "NumaPolicy" node lists on a machine: one naming a processor the machine
// does not have could not be bound to and is invalid as a whole.
TEST(NumaNodeList, NamesOnlyProcessorsTheMachineHas) {
    struct Case {
        std::set<CpuIndex> machine;
        const char* text;
        std::optional<std::string> topology;  // nullopt: the list is invalid
    };
    const std::set<CpuIndex> two = {0, 1};
    const std::set<CpuIndex> withGap = {0, 1, 4, 5};  // 2 and 3 offline
    const Case cases[] = {
        {two, "0:1", "0:1"},
        {two, "1", "1"},
        {two, "0-1", "0-1"},
        {two, "2", std::nullopt},
        {two, "0-5", std::nullopt},
        {two, "0:1,2", std::nullopt},  // one processor too many is enough
        {two, "0-3:2", std::nullopt},
        {two, "x:1", "1"},             // items that are ignored name nothing
        {two, "18446744073709551615", std::nullopt},
        {withGap, "4-5:0-1", "4-5:0-1"},
        {withGap, "0-5", std::nullopt},
        {withGap, "3", std::nullopt},
        {{}, "0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cfg = NumaConfig::from_node_list(c.text, c.machine);
        ASSERT_EQ(cfg.has_value(), c.topology.has_value()) << "'" << c.text << "'";
        if (cfg)
            EXPECT_EQ(cfg->topology_text(), *c.topology) << "'" << c.text << "'";
    }
}

TEST(NumaNodeList, RecordsProcessorsAndTheirNodes) {
    const auto cfg = NumaConfig::from_node_list("4-5:0,9");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cpu_to_node.at(4), 0u);
    EXPECT_EQ(cfg->cpu_to_node.at(5), 0u);
    EXPECT_EQ(cfg->cpu_to_node.at(0), 1u);
    EXPECT_EQ(cfg->cpu_to_node.at(9), 1u);
    EXPECT_EQ(cfg->max_cpu_index, 9u);
    EXPECT_EQ(cfg->num_cpus_in_node(1), 2u);
}

TEST(NumaConfig, AssignCpuAndTopologyText) {
    NumaConfig cfg;
    EXPECT_EQ(cfg.topology_text(), "");
    EXPECT_TRUE(cfg.assign_cpu(2, 8));
    EXPECT_EQ(cfg.num_nodes(), 3u);  // empty nodes are added up to the one named
    EXPECT_FALSE(cfg.assign_cpu(0, 8));
    for (CpuIndex c : {0, 1, 2, 5, 7})
        EXPECT_TRUE(cfg.assign_cpu(0, c));
    EXPECT_TRUE(cfg.assign_cpu(1, 6));
    EXPECT_EQ(cfg.max_cpu_index, 8u);
    EXPECT_EQ(cfg.topology_text(), "0-2,5,7:6:8");

    EXPECT_EQ(NumaConfig::single_node(1).topology_text(), "0");
    EXPECT_EQ(NumaConfig::single_node(16).topology_text(), "0-15");
    EXPECT_FALSE(NumaConfig::single_node(16).affinity_overridden);
}

NumaConfig two_nodes(std::size_t first, std::size_t second) {
    NumaConfig cfg;
    for (CpuIndex c = 0; c < first; ++c)
        cfg.assign_cpu(0, c);
    for (CpuIndex c = first; c < first + second; ++c)
        cfg.assign_cpu(1, c);
    return cfg;
}

TEST(NumaConfig, BindingDecision) {
    const NumaConfig twoEights = two_nodes(8, 8);
    EXPECT_FALSE(twoEights.should_bind_threads(1, "auto"));
    EXPECT_FALSE(twoEights.should_bind_threads(4, "auto"));
    EXPECT_TRUE(twoEights.should_bind_threads(5, "auto"));
    EXPECT_FALSE(twoEights.should_bind_threads(64, "none"));
    EXPECT_TRUE(twoEights.should_bind_threads(1, "system"));

    const NumaConfig single = NumaConfig::single_node(8);
    for (std::size_t n : {1, 2, 8, 64})
        EXPECT_FALSE(single.should_bind_threads(n, "auto")) << n;
    EXPECT_TRUE(single.should_bind_threads(3, "system"));

    const auto explicitList = NumaConfig::from_node_list("0-7");
    EXPECT_TRUE(explicitList->should_bind_threads(2, "auto"));
}

TEST(NumaConfig, ThreadDistributionAndBindingText) {
    const auto nodes = two_nodes(8, 4).assign_threads_to_nodes(6);
    ASSERT_EQ(nodes.size(), 6u);
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), 0u), 4);
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), 1u), 2);

    const NumaConfig twoEights = two_nodes(8, 8);
    EXPECT_EQ(twoEights.thread_binding_text(twoEights.assign_threads_to_nodes(12)), "6/8:6/8");
    EXPECT_EQ(twoEights.thread_binding_text({}), "");
    EXPECT_EQ(twoEights.thread_binding_text({1, 1}), "0/8:2/8");

    const NumaConfig single = NumaConfig::single_node(8);
    EXPECT_EQ(single.thread_binding_text(single.assign_threads_to_nodes(3)), "3/8");
}

TEST(NumaPolicy, ConfigurationForEachPolicy) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    NumaConfig allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask))
            allowed.assign_cpu(0, CpuIndex(c));

    for (const char* policy : {"auto", "system"}) {
        const auto cfg = numa_config_for_policy(policy);
        ASSERT_TRUE(cfg) << policy;
        EXPECT_EQ(cfg->topology_text(), allowed.topology_text()) << policy;
        EXPECT_FALSE(cfg->affinity_overridden) << policy;
    }

    const auto hardware = numa_config_for_policy("hardware");
    ASSERT_TRUE(hardware);
    EXPECT_TRUE(hardware->affinity_overridden);
    EXPECT_GE(hardware->cpu_to_node.size(), allowed.cpu_to_node.size());

    const auto none = numa_config_for_policy("none");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->topology_text(), NumaConfig::single_node(logical_processor_count()).topology_text());

    // Explicit lists name processors of this machine only.
    const CpuIndex first = allowed.cpu_to_node.begin()->first, last = allowed.cpu_to_node.rbegin()->first;
    const std::string ownCpus = std::to_string(first) + (last != first ? ":" + std::to_string(last) : "");
    const auto list = numa_config_for_policy(ownCpus);
    ASSERT_TRUE(list) << ownCpus;
    EXPECT_EQ(list->topology_text(), ownCpus);
    const CpuIndex beyond = *read_system_topology().cpus.rbegin() + 1;
    EXPECT_FALSE(numa_config_for_policy(std::to_string(beyond)));
    EXPECT_FALSE(numa_config_for_policy("0-" + std::to_string(beyond)));
    EXPECT_FALSE(numa_config_for_policy("0-3:2"));
    EXPECT_FALSE(numa_config_for_policy("nonsense"));
}

TEST(NumaPolicy, LogicalProcessorCountCoversTheAffinity) {
    EXPECT_GE(logical_processor_count(), 1u);
    const auto cfg = NumaConfig::build_from_system(true, true);
    EXPECT_EQ(cfg.num_nodes(), 1u);
    EXPECT_GE(cfg.num_cpus_in_node(0), 1u);
}

// A made-up machine described the way sysfs describes it.
struct FakeMachine {
    std::string online;                                   // cpu/online
    std::vector<std::pair<int, std::string>> nodes;       // node number, cpulist
    std::vector<std::pair<int, std::string>> l3PerCpu;    // cpu, shared_cpu_list of its level-3 cache
};

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

void write_sysfs(const std::filesystem::path& root, const FakeMachine& m) {
    write_file(root / "cpu" / "online", m.online);
    for (const auto& [node, list] : m.nodes) {
        write_file(root / "node" / ("node" + std::to_string(node)) / "cpulist", list);
        write_file(root / "node" / "online", "0");  // not a node directory: ignored
    }
    for (const auto& [cpu, list] : m.l3PerCpu) {
        const auto cache = root / "cpu" / ("cpu" + std::to_string(cpu)) / "cache";
        write_file(cache / "index0" / "level", "1");
        write_file(cache / "index0" / "shared_cpu_list", std::to_string(cpu));
        write_file(cache / "index3" / "level", "3");
        write_file(cache / "index3" / "shared_cpu_list", list);
    }
}

// Every processor of [first, last] reports the level-3 domain of `size`
// processors it belongs to (domains aligned to `first`).
void add_l3(FakeMachine& m, int first, int last, int size) {
    for (int c = first; c <= last; ++c) {
        const int start = first + (c - first) / size * size;
        m.l3PerCpu.emplace_back(c, std::to_string(start) + "-" + std::to_string(start + size - 1));
    }
}

std::set<CpuIndex> range(CpuIndex first, CpuIndex last) {
    std::set<CpuIndex> s;
    for (CpuIndex c = first; c <= last; ++c)
        s.insert(c);
    return s;
}

TEST(NumaTopology, ReadsProcessorsNodesAndCachesFromSysfs) {
    TestSupport::TempDir dir;
    FakeMachine m{"0-15", {{0, "0-7"}, {1, "8-15"}}, {}};
    add_l3(m, 0, 15, 4);
    write_sysfs(dir.path(), m);

    const SystemTopology t = read_system_topology(dir.path());
    EXPECT_EQ(t.cpus, range(0, 15));
    ASSERT_EQ(t.cpuNode.size(), 16u);
    EXPECT_EQ(t.cpuNode.at(7), 0u);
    EXPECT_EQ(t.cpuNode.at(8), 1u);
    // One domain per distinct cache, in the order of their lowest processor.
    EXPECT_EQ(t.l3Domains, (std::vector<std::set<CpuIndex>>{range(0, 3), range(4, 7), range(8, 11), range(12, 15)}));

    // Bundling merges the two 4-processor caches of each node.
    EXPECT_EQ(NumaConfig::from_topology(t, true, std::nullopt).topology_text(), "0-7:8-15");
}

TEST(NumaTopology, MissingNumaOrCacheInformation) {
    TestSupport::TempDir dir;
    write_sysfs(dir.path(), {"0-5", {}, {}});  // no node directories, no caches
    const SystemTopology t = read_system_topology(dir.path());
    EXPECT_EQ(t.cpus, range(0, 5));
    EXPECT_EQ(t.cpuNode.size(), 6u);  // all on node 0
    EXPECT_TRUE(t.l3Domains.empty());
    EXPECT_EQ(NumaConfig::from_topology(t, true, std::nullopt).topology_text(), "0-5");

    EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::set<CpuIndex>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(parse_cpu_list(""), std::set<CpuIndex>{});
    EXPECT_FALSE(parse_cpu_list("3-1"));
    EXPECT_FALSE(parse_cpu_list("1-2-3"));
    EXPECT_FALSE(parse_cpu_list("x"));
}

struct BundlingCase {
    const char* what;
    SystemTopology topology;
    std::optional<std::set<CpuIndex>> allowed;
    std::string bundled;    // topology text with level-3 bundling
    std::string unbundled;  // and without
};

SystemTopology machine(const std::vector<std::set<CpuIndex>>& nodes, std::vector<std::set<CpuIndex>> l3) {
    SystemTopology t;
    for (NumaIndex n = 0; n < nodes.size(); ++n)
        for (CpuIndex c : nodes[n]) {
            t.cpus.insert(c);
            if (!nodes[n].empty())
                t.cpuNode[c] = n;
        }
    t.l3Domains = std::move(l3);
    return t;
}

std::vector<std::set<CpuIndex>> domains(CpuIndex first, std::vector<CpuIndex> sizes) {
    std::vector<std::set<CpuIndex>> d;
    for (CpuIndex size : sizes) {
        d.push_back(range(first, first + size - 1));
        first += size;
    }
    return d;
}

TEST(NumaTopology, BundlingAndSplittingRules) {
    std::vector<BundlingCase> cases;
    // Four 8-processor caches: (0,1) merge, then (merged list's 1, 2), and the
    // two 16s merge in the next pass.
    cases.push_back({"4x8", machine({range(0, 31)}, domains(0, {8, 8, 8, 8})), std::nullopt, "0-31", "0-31"});
    // Six 12s: pairs merge to 24s, which never merge further.
    cases.push_back({"6x12", machine({range(0, 71)}, domains(0, {12, 12, 12, 12, 12, 12})), std::nullopt,
                     "0-23:24-47:48-71", "0-71"});
    // A merged domain is compared again only in the next pass: 20+10 = 30,
    // then the list's next pair 10+20 = 30; 60 never merges.
    cases.push_back({"20-10-10-20", machine({range(0, 59)}, domains(0, {20, 10, 10, 20})), std::nullopt,
                     "0-29:30-59", "0-59"});
    // Five 8s: 16, 16, 8 after one pass; 32 and 8 after the second.
    cases.push_back({"5x8", machine({range(0, 39)}, domains(0, {8, 8, 8, 8, 8})), std::nullopt, "0-31:32-39",
                     "0-39"});
    // A cache larger than a bundle stays one node.
    cases.push_back({"one big cache", machine({range(0, 63)}, domains(0, {64})), std::nullopt, "0-63", "0-63"});
    // Caches are grouped by the node of their lowest processor, nodes in
    // ascending order, whatever the reporting order.
    {
        auto t = machine({range(0, 15), range(16, 31)}, {});
        t.l3Domains = {range(16, 23), range(0, 7), range(24, 31), range(8, 15)};
        cases.push_back({"two nodes, caches reported out of order", t, std::nullopt, "0-15:16-31", "0-15:16-31"});
    }
    // Bundles never cross a node even when they would fit.
    cases.push_back({"two small nodes", machine({range(0, 3), range(4, 7)}, domains(0, {4, 4})), std::nullopt,
                     "0-3:4-7", "0-3:4-7"});
    // The affinity removes processors; a cache with none left is skipped.
    cases.push_back({"affinity", machine({range(0, 15), range(16, 31)}, domains(0, {8, 8, 8, 8})),
                     std::set<CpuIndex>{1, 2, 3, 20, 21}, "1-3:20-21", "1-3:20-21"});
    // Gaps in the node numbers leave no empty node behind.
    cases.push_back({"sparse node numbers", machine({range(0, 3), {}, range(4, 7)}, domains(0, {4, 4})),
                     std::nullopt, "0-3:4-7", "0-3:4-7"});
    // Caches that leave processors out are not trusted.
    cases.push_back({"partial cache information", machine({range(0, 15)}, domains(0, {8})), std::nullopt, "0-15",
                     "0-15"});
    // A cache spanning two nodes goes to the node of its lowest processor.
    cases.push_back({"interleaved cache", machine({range(0, 7), range(8, 15)}, {range(0, 15)}), std::nullopt,
                     "0-15", "0-7:8-15"});

    // Windows pins within one processor group of 64: a node across a group
    // boundary becomes one node per group, bundled or not; Linux keeps it.
    {
        auto t = machine({range(0, 95)}, {});
        cases.push_back({"node across groups (Linux)", t, std::nullopt, "0-95", "0-95"});
        t.splitAtGroups = true;
        cases.push_back({"node across groups (Windows)", t, std::nullopt, "0-63:64-95", "0-63:64-95"});
        t.l3Domains = domains(0, {48, 32, 16});
        cases.push_back({"cache across groups (Windows)", t, std::nullopt, "0-47:48-63:64-79:80-95", "0-63:64-95"});
    }

    for (const auto& c : cases) {
        EXPECT_EQ(NumaConfig::from_topology(c.topology, true, c.allowed).topology_text(), c.bundled) << c.what;
        EXPECT_EQ(NumaConfig::from_topology(c.topology, false, c.allowed).topology_text(), c.unbundled) << c.what;
    }
}

TEST(NumaTopology, BindingOnAManyCacheMachine) {
    // One NUMA node of 64 processors in eight 8-processor caches: two bundles
    // of 32, so "auto" binds from 8 threads on (4 x two sizeable nodes).
    const NumaConfig cfg = NumaConfig::from_topology(machine({range(0, 63)}, domains(0, {8, 8, 8, 8, 8, 8, 8, 8})),
                                                     true, std::nullopt);
    ASSERT_EQ(cfg.num_nodes(), 2u);
    EXPECT_FALSE(cfg.should_bind_threads(7, "auto"));
    EXPECT_TRUE(cfg.should_bind_threads(8, "auto"));
    EXPECT_EQ(cfg.thread_binding_text(cfg.assign_threads_to_nodes(9)), "5/32:4/32");

    // A small third bundle (under 0.6 of the largest) does not count as a
    // sizeable node: 8 threads still bind, 17 bind because 17 > 32 / 2.
    const NumaConfig uneven =
        NumaConfig::from_topology(machine({range(0, 79)}, domains(0, {16, 16, 16, 16, 16})), true, std::nullopt);
    EXPECT_EQ(uneven.topology_text(), "0-31:32-63:64-79");
    EXPECT_FALSE(uneven.should_bind_threads(7, "auto"));
    EXPECT_TRUE(uneven.should_bind_threads(8, "auto"));
    // Threads go where (count + 1) / size is smallest, ties to the lower node.
    EXPECT_EQ(uneven.thread_binding_text(uneven.assign_threads_to_nodes(5)), "2/32:2/32:1/16");
    EXPECT_EQ(uneven.thread_binding_text(uneven.assign_threads_to_nodes(80)), "32/32:32/32:16/16");
}

TEST(NumaTopology, DiscriminatorFollowsThePhysicalNode) {
    const SystemTopology t = machine({range(0, 7), range(8, 15)}, {});
    const NumaConfig hardware = NumaConfig::from_topology(t, false, std::nullopt);
    const NumaConfig full = NumaConfig::from_topology(t, true, std::nullopt);
    const NumaConfig restricted = NumaConfig::from_topology(t, true, std::set<CpuIndex>{9, 10});
    // Node 1 of the full view and node 0 of a process allowed only 9-10 are
    // the same physical node.
    EXPECT_EQ(numa_node_discriminator(full, 1, hardware), numa_node_discriminator(restricted, 0, hardware));
    EXPECT_NE(numa_node_discriminator(full, 0, hardware), numa_node_discriminator(full, 1, hardware));
    // Another machine's topology gives other names.
    const NumaConfig other = NumaConfig::from_topology(machine({range(0, 15)}, {}), false, std::nullopt);
    EXPECT_NE(numa_node_discriminator(other, 0, other), numa_node_discriminator(full, 0, hardware));
}

std::vector<CpuIndex> allowed_cpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof(mask), &mask);
    std::vector<CpuIndex> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask))
            cpus.push_back(CpuIndex(c));
    return cpus;
}

std::vector<CpuIndex> current_thread_cpus() { return allowed_cpus(); }

TEST(NumaBinding, ExecuteOnNodePinsAHelperThreadOnly) {
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    NumaConfig cfg;
    cfg.assign_cpu(0, cpus.front());
    if (cpus.size() > 1)
        cfg.assign_cpu(1, cpus.back());

    for (NumaIndex n = 0; n < cfg.num_nodes(); ++n) {
        std::vector<CpuIndex> seen;
        std::thread::id helper;
        cfg.execute_on_numa_node(n, [&] {
            seen = current_thread_cpus();
            helper = std::this_thread::get_id();
        });
        // The function ran, on another thread, before the call returned.
        EXPECT_NE(helper, std::this_thread::get_id());
        EXPECT_EQ(seen, std::vector<CpuIndex>(cfg.node_cpus[n].begin(), cfg.node_cpus[n].end())) << n;
    }
    EXPECT_EQ(current_thread_cpus(), cpus);  // the caller is not pinned
}

TEST(NumaBindingDeathTest, UnknownOrEmptyNodeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NumaConfig cfg;
    cfg.assign_cpu(1, allowed_cpus().front());  // node 0 exists but is empty
    EXPECT_EXIT(cfg.bind_current_thread(0), ::testing::ExitedWithCode(1),
                "^Failed to bind a thread to NUMA node 0: the node has no processors\n$");
    EXPECT_EXIT(cfg.bind_current_thread(2), ::testing::ExitedWithCode(1),
                "^Failed to bind a thread to NUMA node 2: no such node\n$");
    // A processor no kernel supports cannot be pinned to (nor size the mask);
    // the system's refusal is reported.
    NumaConfig far;
    far.assign_cpu(0, CpuIndex(1) << 40);
    EXPECT_EXIT(far.bind_current_thread(0), ::testing::ExitedWithCode(1),
                "^Failed to bind a thread to NUMA node 0 \\(processors 1099511627776\\): Invalid argument\n$");
    NumaIndex bound = 9;
    std::thread([&] { bound = cfg.bind_current_thread(1); }).join();
    EXPECT_EQ(bound, 1u);
}

}  // namespace
