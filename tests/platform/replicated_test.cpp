/*
 * Checks how bytes are shared between holders through named objects under /dev/shm, and how
 * replicas per NUMA node are built on that. The SharedMemory tests open blocks or a replica by
 * name, compare the bytes with the source and look at the object's file to see when it appears and
 * goes. The ReplicatedTest tests reach such objects through a ReplicationContext, whose settings
 * may change while replicas are attached. Inner scopes end the holders' lives before a test checks
 * what is left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/murmur_hash.h"
#include "platform/replicated.h"
#include "platform/shared_memory.h"

using namespace Brennvik;

namespace {

struct alignas(64) Block {
    int values[100];
    // Hashes the 400 bytes of values and not sizeof(Block), which is 448: the other 48 bytes are
    // padding with no guaranteed contents, and blocks with equal values have to hash alike.
    std::uint64_t content_hash() const { return murmur_hash_64a(values, sizeof(values)); }
};

// A program identity no engine has: every test's shared objects get names of
// their own, so neither engines nor other test processes can meet them.
std::uint64_t unique_program_hash() {
    static std::atomic<std::uint64_t> counter{0};
    // The shift binds tighter than ^, so the process id is moved up by 20 bits before the counter
    // and the clock are mixed in. Two calls within one clock tick still differ through the
    // counter.
    const std::uint64_t seed = std::uint64_t(getpid()) << 20 ^ counter++
                             ^ std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string text = "valtrean unit test " + std::to_string(seed);
    return murmur_hash_64a(text.data(), text.size());
}

// Linux shows a POSIX shared memory object as a file under /dev/shm. The name has to bring its own
// leading slash, since none is added here.
std::filesystem::path object_file(const std::string& name) { return "/dev/shm" + name; }

// A shared object made directly, as another program or user might leave it.
void plant_object(const std::string& name, mode_t mode, std::size_t size, unsigned char fill) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
    // on.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fchmod(fd, mode);  // not narrowed by the umask
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    // mmap rejects a length of zero, so an empty object is left as it is.
    if (size > 0) {
        void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(mem, MAP_FAILED);
        std::memset(mem, fill, size);
        munmap(mem, size);
    }
    // Closing drops the descriptor only. The named object stays until it is unlinked, with nobody
    // holding it, which is the state the tests start from.
    close(fd);
}

Block block_of(int value) {
    Block b{};
    for (int& v : b.values)
        v = value;
    return b;
}

TEST(SharedMemory, OneCopyServesEveryHolderAndGoesWithTheLast) {
    const std::string name = shared_object_name(1, unique_program_hash(), 2);
    const Block first = block_of(7), second = block_of(8);
    {
        // Two holders in one process stand for two users of the object. The inner scope makes b's
        // destructor run before the last check.
        SharedMemoryBlock a, b;
        a.open(name, &first, sizeof(Block));
        ASSERT_TRUE(a.ok()) << shared_memory_error_text(a.status(), a.detail());
        struct stat st {};
        ASSERT_EQ(stat(object_file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner only
        // The 448 bytes of a Block are followed by a 4-byte flag, 452 in all. An object this small
        // is not rounded up to huge pages.
        EXPECT_EQ(std::size_t(st.st_size), sizeof(Block) + 4);

        // The bytes are copied once: a later holder sees the first copy.
        b.open(name, &second, sizeof(Block));
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(std::memcmp(b.data(), &first, sizeof(Block)), 0);
        EXPECT_NE(a.data(), b.data());  // two mappings of one object

        a.release();
        EXPECT_TRUE(std::filesystem::exists(object_file(name)));  // still in use
    }
    EXPECT_FALSE(std::filesystem::exists(object_file(name)));
}

TEST(SharedMemory, LargeObjectsTakeWholeHugePagesAtAHugePageBoundary) {
    // 3 MiB and 5 bytes: the bytes, the flag, then zeros up to 4 MiB.
    constexpr std::size_t HugePage = std::size_t(2) << 20;
    // This is 3145733 bytes, not a multiple of 4. The flag is aligned, so it starts at 3145736,
    // and the end at 3145740 is rounded up to 4194304.
    const std::size_t size = 3 * (std::size_t(1) << 20) + 5;
    std::vector<unsigned char> source(size);
    // i * 7 alone repeats after 256 bytes and would make all 4 KiB pages equal. Adding the page
    // number shifts the pattern from one page to the next, so swapped neighbours show up in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i)
        source[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    const std::string name = shared_object_name(9, unique_program_hash(), 1);
    {
        SharedMemoryBlock a, b;
        a.open(name, source.data(), size);
        ASSERT_TRUE(a.ok()) << shared_memory_error_text(a.status(), a.detail());
        b.open(name, source.data(), size);
        ASSERT_TRUE(b.ok());
        struct stat st {};
        ASSERT_EQ(stat(object_file(name).c_str(), &st), 0);
        EXPECT_EQ(std::size_t(st.st_size), 2 * HugePage);
        for (const SharedMemoryBlock* block : {&a, &b}) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % HugePage, 0u);
            EXPECT_EQ(std::memcmp(block->data(), source.data(), size), 0);
            std::uint32_t flag = 0;
            // The 3 is the gap from 3145733 to the next multiple of 4. memcpy reads the flag
            // without accessing the bytes through a pointer of another type.
            std::memcpy(&flag, static_cast<const char*>(block->data()) + size + 3, sizeof(flag));
            EXPECT_EQ(flag, 1u);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(object_file(name)));
}

TEST(SharedMemory, ACopyWithoutItsFlagIsWrittenAgain) {
    // Left by a process that died while copying: right size, flag 0.
    const std::string name = shared_object_name(3, unique_program_hash(), 4);
    // Size and mode are as expected, so the flag alone can reveal the copy as unfinished. open
    // then has to replace the 0xEE bytes with the source.
    plant_object(name, 0600, sizeof(Block) + 4, 0xEE);  // flag 0xEEEEEEEE: not 1 either
    {
        const Block source = block_of(5);
        SharedMemoryBlock block;
        block.open(name, &source, sizeof(Block));
        ASSERT_TRUE(block.ok());
        EXPECT_EQ(std::memcmp(block.data(), &source, sizeof(Block)), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(object_file(name)));
}

TEST(SharedMemory, UntrustedObjectsFallBackToPrivateMemory) {
    struct Case {
        const char* what;
        mode_t mode;
        std::size_t size;
        const char* failure;
    };
    // Each case breaks one condition: the first two have the expected 452 bytes but a mode open to
    // others, the third has mode 0600 but only 100 bytes. The failure text therefore shows which
    // check refused the object.
    const Case cases[] = {
        {"readable by others", 0644, sizeof(Block) + 4,
         "Failed to create file mapping: the object is not private to this user"},
        {"writable by the group", 0620, sizeof(Block) + 4,
         "Failed to create file mapping: the object is not private to this user"},
        {"wrong size", 0600, 100, "Failed to create file mapping: the object has an unexpected size"},
    };
    for (const auto& c : cases) {
        const std::string name = shared_object_name(5, unique_program_hash(), 6);
        plant_object(name, c.mode, c.size, 0x01);
        {
            const Block source = block_of(9);
            // A refused object does not make the replica unusable: it holds the source's bytes in
            // local memory. shared_failure keeps the precise reason, while error_text gives the
            // general message.
            const SharedReplica<Block> replica(source, name);
            EXPECT_FALSE(replica.is_shared()) << c.what;
            EXPECT_EQ(replica.shared_failure(), c.failure) << c.what;
            EXPECT_EQ(replica.status_text(), "Local memory.") << c.what;
            EXPECT_EQ(replica.error_text(), "Shared memory not supported by the OS. Local allocation fallback.")
                << c.what;
            EXPECT_EQ(std::memcmp(replica.get(), &source, sizeof(Block)), 0) << c.what;
        }
        // Someone else's object is left alone.
        struct stat st {};
        ASSERT_EQ(stat(object_file(name).c_str(), &st), 0) << c.what;
        EXPECT_EQ(std::size_t(st.st_size), c.size) << c.what;
        shm_unlink(name.c_str());
    }
}

TEST(SharedMemory, ErrorTexts) {
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::Success, ""), "");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::LargePageAllocationFailed, ""),
              "Failed to allocate large page memory");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::MappingNotCreated, "No space left on device"),
              "Failed to create file mapping: No space left on device");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::ViewNotMapped, "x"), "Failed to map view: x");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::MutexNotCreated, "x"), "Failed to create mutex: x");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::MutexWaitFailed, "x"), "Failed to wait on mutex: x");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::MutexReleaseFailed, "x"), "Failed to release mutex: x");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus::NotInitialized, ""), "Not initialized");
    EXPECT_EQ(shared_memory_error_text(SharedMemoryStatus(42), ""), "Unknown error");
}

TEST(SharedMemory, AbandonedCopiesOfThisProgramAreRemoved) {
    const std::uint64_t program = unique_program_hash(), other = unique_program_hash();
    const std::string abandoned = shared_object_name(11, program, 1);
    const std::string held = shared_object_name(12, program, 1);
    const std::string othersCopy = shared_object_name(11, other, 1);
    plant_object(abandoned, 0600, sizeof(Block) + 4, 0);
    plant_object(othersCopy, 0600, sizeof(Block) + 4, 0);
    const Block source = block_of(3);
    SharedMemoryBlock inUse;
    inUse.open(held, &source, sizeof(Block));
    ASSERT_TRUE(inUse.ok());

    // Of the three objects only one both belongs to this program and has no holder. held is still
    // mapped by inUse, and othersCopy differs from the removed one just in its program hash.
    EXPECT_EQ(remove_abandoned_shared_objects(program), 1u);
    EXPECT_FALSE(std::filesystem::exists(object_file(abandoned)));
    EXPECT_TRUE(std::filesystem::exists(object_file(held)));
    EXPECT_TRUE(std::filesystem::exists(object_file(othersCopy)));
    EXPECT_EQ(std::memcmp(inUse.data(), &source, sizeof(Block)), 0);

    inUse.release();
    EXPECT_FALSE(std::filesystem::exists(object_file(held)));
    shm_unlink(othersCopy.c_str());
}

// The context is a fixture member and the replicas are locals of the test bodies, so replicas
// detach before the context is destroyed. The program hash is set before any replicas are made, so
// that their objects get names of this test's own.
struct ReplicatedTest : ::testing::Test {
    ReplicationContext context;
    void SetUp() override { context.program_hash = unique_program_hash(); }
};

TEST_F(ReplicatedTest, HoldsAnIndependentCopy) {
    Block source{};
    source.values[7] = 42;
    {
        LazyNumaReplicatedSystemWide<Block> replicas(context, source);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&replicas[0]) % 64, 0u);
        EXPECT_EQ(context.attached_count(), 1u);
        source.values[7] = 1;  // the caller's object is not the replica
        EXPECT_EQ(replicas[0].values[7], 42);
        // Node 0 already has its copy from construction, so asking for it must hand back that one.
        EXPECT_EQ(replicas.ensure_present(0), &replicas[0]);

        replicas.prepare_replicate_from(source);
        EXPECT_EQ(replicas->values[7], 1);

        // A configuration change rebuilds the copies from node 0's bytes.
        context.set_numa_config(NumaConfig::single_node(1));
        EXPECT_EQ(replicas->values[7], 1);
    }
    EXPECT_EQ(context.attached_count(), 0u);
}

TEST_F(ReplicatedTest, StatusTextsAndOneSlotForOneNode) {
    context.set_numa_config(NumaConfig::single_node(4));  // "none"
    LazyNumaReplicatedSystemWide<Block> replicas(context, block_of(1));
    ASSERT_EQ(replicas.replica_count(), 1u);
    EXPECT_EQ(replicas.replica_status_text(0), "Shared memory.");
    EXPECT_EQ(replicas.replica_error_text(0), "");
    // With a count of 1 there is no slot 1, yet asking about it is allowed and reads like a slot
    // that has not been filled.
    EXPECT_EQ(replicas.replica_status_text(1), "No allocation.");
    EXPECT_EQ(replicas.replica_error_text(1), "");
}

// Turning sharing off gives a private copy of the same bytes, with no
// complaint about shared memory, and removes the shared object; turning it on
// again goes back to shared memory.
TEST_F(ReplicatedTest, SharingCanBeTurnedOffAndOn) {
    // The temporary block is gone after this statement, so whatever is read later has to come from
    // the replicas' own copy.
    LazyNumaReplicatedSystemWide<Block> replicas(context, block_of(3));
    const std::string name = replicas.replica(0)->shared_object_name();
    ASSERT_TRUE(replicas.replica(0)->is_shared());

    context.set_sharing(false);
    EXPECT_FALSE(replicas.replica(0)->is_shared());
    EXPECT_EQ(replicas.replica_status_text(0), "Local memory.");
    EXPECT_EQ(replicas.replica_error_text(0), "");
    EXPECT_EQ(replicas->values[0], block_of(3).values[0]);
    EXPECT_FALSE(std::filesystem::exists(object_file(name)));

    context.set_sharing(true);
    EXPECT_TRUE(replicas.replica(0)->is_shared());
    EXPECT_EQ(replicas.replica_status_text(0), "Shared memory.");
    EXPECT_EQ(replicas->values[0], block_of(3).values[0]);
}

TEST_F(ReplicatedTest, OtherContentGivesAnotherSharedObject) {
    LazyNumaReplicatedSystemWide<Block> replicas(context, block_of(1));
    const std::string before = replicas.replica(0)->shared_object_name();
    ASSERT_TRUE(std::filesystem::exists(object_file(before)));

    replicas.prepare_replicate_from(block_of(2));
    const std::string after = replicas.replica(0)->shared_object_name();
    EXPECT_NE(after, before);
    EXPECT_FALSE(std::filesystem::exists(object_file(before)));  // its last user let go
    EXPECT_EQ(replicas->values[0], 2);

    // The same content again: the same name.
    replicas.prepare_replicate_from(block_of(1));
    // The name follows from the content: going from 1 to 2 and back to 1 ends at the first name,
    // although the first object was removed in between.
    EXPECT_EQ(replicas.replica(0)->shared_object_name(), before);
}

TEST_F(ReplicatedTest, FurtherNodesAreMadeOnFirstUse) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    std::vector<CpuIndex> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &mask))
            cpus.push_back(CpuIndex(c));
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two processors";

    // An invented layout with one processor per node gives two slots even on a machine with a
    // single node.
    NumaConfig twoNodes;
    twoNodes.assign_cpu(0, cpus[0]);
    twoNodes.assign_cpu(1, cpus[1]);
    context.set_numa_config(twoNodes);

    LazyNumaReplicatedSystemWide<Block> replicas(context, block_of(4));
    ASSERT_EQ(replicas.replica_count(), 2u);
    EXPECT_EQ(replicas.replica_status_text(0), "Shared memory.");
    EXPECT_EQ(replicas.replica_status_text(1), "No allocation.");
    EXPECT_EQ(replicas.replica_error_text(1), "");

    const Block* second = replicas.ensure_present(1);
    EXPECT_EQ(second->values[99], 4);
    // A second request must not replace the copy, because the pointer from the first one is still
    // in use.
    EXPECT_EQ(replicas.ensure_present(1), second);
    EXPECT_EQ(replicas.replica_status_text(1), "Shared memory.");
    // Slots on one physical node map the same shared object.
    const NumaConfig hardware = NumaConfig::build_from_system(false, false);
    // The two invented nodes may lie on one real node or on two, so the expected result is worked
    // out from the hardware layout. The names must match in the first case and differ in the
    // second.
    const bool samePhysicalNode = hardware.cpu_to_node.at(cpus[0]) == hardware.cpu_to_node.at(cpus[1]);
    EXPECT_EQ(replicas.replica(0)->shared_object_name() == replicas.replica(1)->shared_object_name(),
              samePhysicalNode);
}

}  // namespace
