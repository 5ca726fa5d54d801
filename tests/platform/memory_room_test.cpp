/*
 * Checks the arithmetic that decides whether a planned allocation fits, and the parsers that
 * supply its figures. The verdict and /proc tests pass in plain numbers and text, so they do not
 * depend on the machine. The control group tests write limit and usage files to a temporary
 * directory and hand over a mount table that points there. The last test allocates real history
 * tables and compares their size with the estimate made for them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/memory.h"
#include "platform/memory_room.h"
#include "search/history.h"
#include "support/temp_dir.h"

using namespace Brennvik;

namespace {

// Messages count in decimal gigabytes, while the kernel figures below are binary, so the two units
// are not interchangeable.
constexpr std::uint64_t GB = 1'000'000'000;
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(MemoryCheck, NeedIsComparedWithEveryLimit) {
    struct Case {
        const char* what;
        // The first figure of an amount is held against the machine's memory and the cgroup limit,
        // the second against the address space.
        MemoryAmount need, released;
        // The room lists the machine's memory, the cgroup limit and the address space, in that
        // order; an empty entry means no figure is known and refuses nothing.
        MemoryRoom room;
        bool fits;
        // What is left includes the memory released first. In the case with two refusing limits, 5
        // + 1 GB meets the need of 6, but the cgroup leaves 2 + 1 = 3 GB and the address space 4 +
        // 1 = 5 GB, so 3 GB is named.
        std::uint64_t needed, left;  // what the refusal names
    };
    const Case cases[] = {
        {"enough", {2 * GB, 3 * GB}, {}, {4 * GB, std::nullopt, 8 * GB}, true, 0, 0},
        {"the machine's memory is short", {23'600'000'000, 23'600'000'000}, {}, {21'900'000'000, {}, {}}, false,
         23'600'000'000, 21'900'000'000},
        {"what is released first counts", {5 * GB, 5 * GB}, {2 * GB, 2 * GB}, {3 * GB, 3 * GB, 3 * GB}, true, 0, 0},
        {"exactly the room", {3 * GB, 0}, {}, {3 * GB, {}, {}}, true, 0, 0},
        {"a cgroup limit below the machine's memory", {2 * GB, 2 * GB}, {}, {20 * GB, 1 * GB, {}}, false, 2 * GB,
         1 * GB},
        {"the address space counts what is mapped", {1 * GB, 10 * GB}, {}, {20 * GB, {}, 4 * GB}, false, 10 * GB,
         4 * GB},
        {"the tightest of two refusing limits is named", {6 * GB, 6 * GB}, {1 * GB, 1 * GB},
         {5 * GB, 2 * GB, 4 * GB}, false, 6 * GB, 3 * GB},
        {"no figures at all", {100 * GB, 100 * GB}, {}, {}, true, 0, 0},
    };
    for (const Case& c : cases) {
        const MemoryVerdict v = check_memory(c.need, c.released, c.room);
        EXPECT_EQ(v.fits, c.fits) << c.what;
        // The two amounts have a meaning only in a refusal, so the rows that fit leave them at 0
        // unchecked.
        if (!c.fits) {
            EXPECT_EQ(v.needed, c.needed) << c.what;
            EXPECT_EQ(v.room, c.left) << c.what;
        }
    }
}

TEST(MemoryCheck, AmountsForMessages) {
    EXPECT_EQ(memory_text(23'600'000'000), "23.6 GB");
    EXPECT_EQ(memory_text(21'949'999'999), "21.9 GB");
    EXPECT_EQ(memory_text(1'000'000'000), "1.0 GB");
    // Megabytes are cut, not rounded: rounding would print 1000 MB here.
    EXPECT_EQ(memory_text(999'999'999), "999 MB");
    EXPECT_EQ(memory_text(0), "0 MB");
}

TEST(MemoryCheck, ProcFigures) {
    const std::string meminfo = "MemTotal:       24678056 kB\nMemFree:         1000000 kB\n"
                                "MemAvailable:   21779488 kB\nBuffers:          123 kB\n";
    EXPECT_EQ(meminfo_available(meminfo), std::uint64_t(21779488) * 1024);
    // The label has to match up to its colon, so a longer name that starts the same way does not
    // count.
    EXPECT_EQ(meminfo_available("MemTotal: 5 kB\nMemAvailableX: 7 kB\n"), std::nullopt);
    EXPECT_EQ(status_vm_size("Name:\tvaltrean\nVmPeak:\t  999 kB\nVmSize:\t  524288 kB\n"), std::uint64_t(512) * MiB);
    EXPECT_EQ(status_vm_size("Name:\tvaltrean\n"), std::nullopt);
}

// A hierarchy of control groups in a temporary directory, mounted there as
// far as mountinfo says.
class CgroupTree : public ::testing::Test {
protected:
    // Creates the parent directories and replaces an existing file, which lets a test change a
    // limit halfway. The stream is a temporary, so the text is on disk before the next statement
    // reads it.
    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Builds one mountinfo line. The mount point is the fifth field; the file system type, source
    // and options follow the lone dash, and for version 1 those options name the controller.
    std::string mount_line(const std::string& mountPoint, const std::string& type, const std::string& options) {
        return "40 36 0:36 / " + (dir.path() / mountPoint).string() + " rw,relatime - " + type + " " + type + " "
             + options + "\n";
    }

    TestSupport::TempDir dir;
};

TEST_F(CgroupTree, V2LimitOfAParentBinds) {
    write("unified/memory.stat", "");  // the root has no limit file
    write("unified/engines/memory.max", std::to_string(1024 * MiB) + "\n");
    write("unified/engines/memory.current", std::to_string(512 * MiB) + "\n");
    write("unified/engines/memory.stat", "anon 1\ninactive_file " + std::to_string(256 * MiB) + "\nactive_file 9\n");
    // The word max means no limit at this level, so the parent's limit decides: 1024 - (512 - 256)
    // = 768 MiB.
    write("unified/engines/one/memory.max", "max\n");
    write("unified/engines/one/memory.current", std::to_string(100 * MiB) + "\n");
    const std::string mounts = "22 1 0:21 / / rw - ext4 /dev/sda rw\n" + mount_line("unified", "cgroup2", "rw");
    // Used beyond the reclaimable file pages: 512 - 256 MiB.
    EXPECT_EQ(cgroup_room("0::/engines/one\n", mounts), 768 * MiB);

    // Now the group's own room is 300 - 100 = 200 MiB, below the parent's 768, and the smaller one
    // wins. It has no memory.stat, so nothing is taken off its usage.
    write("unified/engines/one/memory.max", std::to_string(300 * MiB) + "\n");
    EXPECT_EQ(cgroup_room("0::/engines/one\n", mounts), 200 * MiB);
    // Used beyond the limit leaves nothing.
    write("unified/engines/one/memory.current", std::to_string(400 * MiB) + "\n");
    // 400 MiB used of 300 would wrap around in unsigned arithmetic, so the result has to stop at
    // 0.
    EXPECT_EQ(cgroup_room("0::/engines/one\n", mounts), 0u);
}

TEST_F(CgroupTree, V1MemoryControllerOfAHybridSystem) {
    write("memory/process_api/job/memory.limit_in_bytes", "9223372036854771712\n");  // no limit
    write("memory/process_api/job/memory.usage_in_bytes", "666198016\n");
    write("memory/process_api/memory.limit_in_bytes", "9223372036854771712\n");
    // The memory controller has to be picked by its mount options here and by its name in the
    // cgroup list below; the cpu and unified entries lead to trees without limits.
    const std::string mounts = mount_line("cpu", "cgroup", "rw,cpu") + mount_line("memory", "cgroup", "rw,memory")
                             + mount_line("unified", "cgroup2", "rw");
    const std::string cgroups = "5:devices:/\n4:memory:/process_api/job\n1:cpu:/\n0::/\n";
    // The huge figure must count as no limit, not as a very large room.
    EXPECT_EQ(cgroup_room(cgroups, mounts), std::nullopt);

    write("memory/process_api/job/memory.limit_in_bytes", std::to_string(4096 * MiB) + "\n");
    // Version 1 counts the reclaimable pages of the group and its children under the total_ name.
    // The room is 4096 - (1120 - 96) = 3072 MiB.
    write("memory/process_api/job/memory.stat", "cache 5\ntotal_inactive_file " + std::to_string(96 * MiB) + "\n");
    write("memory/process_api/job/memory.usage_in_bytes", std::to_string(1120 * MiB) + "\n");
    EXPECT_EQ(cgroup_room(cgroups, mounts), 3072 * MiB);
}

TEST_F(CgroupTree, AContainerSeesItsOwnGroupAtTheMountPoint) {
    // Without a cgroup namespace the process sees its host path, which the
    // container's mount does not show: the mount point itself is its group.
    write("unified/memory.max", std::to_string(2048 * MiB) + "\n");
    write("unified/memory.current", std::to_string(48 * MiB) + "\n");
    const std::string mounts = mount_line("unified", "cgroup2", "rw");
    // The path does not exist below the mount, so the files at the mount point are used: 2048 - 48
    // = 2000 MiB.
    EXPECT_EQ(cgroup_room("0::/system.slice/docker-1234.scope\n", mounts), 2000 * MiB);
    EXPECT_EQ(cgroup_room("0::/\n", mounts), 2000 * MiB);
    EXPECT_EQ(cgroup_room("0::/\n", "22 1 0:21 / / rw - ext4 /dev/sda rw\n"), std::nullopt);
}

TEST(MemoryCost, TheNodeTablesEstimateCoversTheirBlocks) {
    for (std::size_t threads : {1, 3, 4}) {
        // The tables are really allocated, so the entry counts are those in use and not a second
        // estimate.
        const NodeSharedHistories tables(threads);
        const std::uint64_t entries = tables.correction_count() * sizeof(NodeSharedHistories::CorrectionEntry)
                                    + tables.pawn_count() * sizeof(NodeSharedHistories::PawnEntry)
                                    + sizeof(NodeSharedHistories::FollowUpTable);
        const MemoryAmount cost = NodeSharedHistories::memory_for(threads);
        // Each of the three blocks adds its count word and at most a huge page of rounding.
        EXPECT_GE(cost.resident, entries + 3 * 8) << threads;
        // An estimate that is too low would let the memory check pass before an allocation that
        // fails; one that is too high would refuse tables that fit.
        EXPECT_LE(cost.resident, entries + 3 * 2 * MiB) << threads;
    }
    // The cost grows in steps: three threads take as much as four, and the fifth moves to a larger
    // size.
    EXPECT_EQ(NodeSharedHistories::memory_for(3), NodeSharedHistories::memory_for(4));
    EXPECT_LT(NodeSharedHistories::memory_for(4).resident, NodeSharedHistories::memory_for(5).resident);
}

}  // namespace
