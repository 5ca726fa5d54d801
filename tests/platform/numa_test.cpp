#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string>

#include "platform/numa.h"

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

    const auto list = numa_config_for_policy("0-1:2-3");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->num_nodes(), 2u);
    EXPECT_FALSE(numa_config_for_policy("0-3:2"));
    EXPECT_FALSE(numa_config_for_policy("nonsense"));
}

TEST(NumaPolicy, LogicalProcessorCountCoversTheAffinity) {
    EXPECT_GE(logical_processor_count(), 1u);
    const auto cfg = NumaConfig::build_from_system(true, true);
    EXPECT_EQ(cfg.num_nodes(), 1u);
    EXPECT_GE(cfg.num_cpus_in_node(0), 1u);
}

}  // namespace
