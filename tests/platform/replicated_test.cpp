#include <gtest/gtest.h>

#include "platform/replicated.h"

using namespace Brennvik;

namespace {

struct alignas(64) Block {
    int values[100];
};

TEST(Replicated, HoldsAnIndependentCopy) {
    ReplicationContext context;
    Block source{};
    source.values[7] = 42;
    {
        LazyNumaReplicatedSystemWide<Block> replicas(context, source);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&replicas[0]) % 64, 0u);
        EXPECT_EQ(context.attached_count(), 1u);
        source.values[7] = 1;  // the caller's object is not the replica
        EXPECT_EQ(replicas[0].values[7], 42);
        EXPECT_EQ(replicas.ensure_present(0), &replicas[0]);

        replicas.prepare_replicate_from(source);
        EXPECT_EQ(replicas->values[7], 1);

        // A configuration change rebuilds the copies from node 0's bytes.
        context.refresh_all();
        EXPECT_EQ(replicas->values[7], 1);
    }
    EXPECT_EQ(context.attached_count(), 0u);
}

TEST(Replicated, StatusTexts) {
    ReplicationContext context;
    LazyNumaReplicatedSystemWide<Block> replicas(context, Block{});
    ASSERT_EQ(replicas.replica_count(), 1u);
    EXPECT_EQ(replicas.replica_status_text(0), "Local memory.");
    EXPECT_EQ(replicas.replica_error_text(0), "Shared memory not supported by the OS. Local allocation fallback.");
    EXPECT_EQ(replicas.replica_status_text(1), "No allocation.");
    EXPECT_EQ(replicas.replica_error_text(1), "");
}

}  // namespace
