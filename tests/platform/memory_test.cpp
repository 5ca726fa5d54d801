#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/memory.h"

using namespace Brennvik;

namespace {

// Samples the block instead of reading every byte. A step of 509 is far below the page size, so
// each page is visited, and the last byte is checked separately because the steps may miss it. The
// size must be at least 1.
bool all_zero(const void* mem, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(mem);
    for (std::size_t i = 0; i < size; i += 509)
        if (bytes[i] != 0)
            return false;
    return bytes[size - 1] == 0;
}

TEST(LargePages, BlocksArePageAlignedZeroedAndWritable) {
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // 1 and 5000 bytes do not fill whole pages, while 3 and 17 MiB lie above the 2 MiB limit for
    // the stricter alignment.
    for (std::size_t size : {std::size_t(1), std::size_t(5000), std::size_t(3) << 20, std::size_t(17) << 20}) {
        void* mem = large_pages_alloc(size);
        ASSERT_NE(mem, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % pageSize, 0u) << size;
        if (size >= (std::size_t(2) << 20))  // big blocks sit on huge-page boundaries
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % (std::uintptr_t(2) << 20), 0u) << size;
        EXPECT_TRUE(all_zero(mem, size)) << size;
        // Writing every byte proves the whole block is usable and leaves it dirty before it is
        // released.
        std::memset(mem, 0xAB, size);
        large_pages_free(mem);
    }
    // A fresh block after a freed, dirtied one is zero again.
    void* again = large_pages_alloc(std::size_t(3) << 20);
    EXPECT_TRUE(all_zero(again, std::size_t(3) << 20));
    large_pages_free(again);
}

TEST(LargePages, ExplicitHugePagesAreOptional) {
    // Without reserved huge pages this is null; with them it is a usable block.
    if (void* mem = try_large_pages_alloc(std::size_t(2) << 20)) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % (std::uintptr_t(2) << 20), 0u);
        EXPECT_TRUE(all_zero(mem, std::size_t(2) << 20));
        large_pages_free(mem);
    }
    large_pages_free(nullptr);  // ignored
}

// The VmFlags line of the mapping that holds address ("hg": advised for huge pages).
std::string vm_flags(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        // A mapping starts with a header such as 7f00-7f80 rw-p, where the dash comes before the
        // first space. The attribute lines below it fail this test and belong to the last header
        // seen.
        if (line.find(' ') > line.find('-') && (header >> std::hex >> start >> dash >> end) && dash == '-') {
            // The end address is exclusive, so an address equal to it belongs to no part of this
            // mapping.
            inside = start <= target && target < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// Returns the bare number after the key without regard to its unit, and 0 if the key is absent.
std::size_t meminfo(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stoul(line.substr(key.size() + 1));
    return 0;
}

TEST(LargePages, FallbackWithoutReservedHugePages) {
    // With reserved pages the explicit allocation could succeed, and the expectations below would
    // not hold.
    if (meminfo("HugePages_Free") > 0)
        GTEST_SKIP() << "explicit huge pages are reserved on this machine";
    EXPECT_EQ(try_large_pages_alloc(std::size_t(2) << 20), nullptr);
    EXPECT_NE(large_page_support(), LargePageKind::Explicit);

    // Ordinary pages instead: big blocks advised for transparent huge pages,
    // small ones left alone.
    void* big = large_pages_alloc(std::size_t(4) << 20);
    void* small = large_pages_alloc(4096);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(vm_flags(big).find(" hg"), std::string::npos) << vm_flags(big);
    EXPECT_EQ(vm_flags(small).find(" hg"), std::string::npos) << vm_flags(small);

    // What backs the touched big block is what the kernel reports for it.
    std::memset(big, 1, std::size_t(4) << 20);
    // The kernel assigns pages on first write, so asking before the memset could report nothing.
    const auto huge = transparent_huge_page_bytes(big);
    ASSERT_TRUE(huge.has_value());
    EXPECT_LE(*huge, std::size_t(4) << 20);
    EXPECT_EQ(*huge % (std::size_t(2) << 20), 0u);
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(thp, mode);
    // The kernel puts the active mode in brackets, as in always [madvise] never. Under never no
    // huge page may back the block.
    if (mode.find("[never]") != std::string::npos) {
        EXPECT_EQ(*huge, 0u);
        EXPECT_EQ(large_page_support(), LargePageKind::None);
    }
    large_pages_free(big);
    large_pages_free(small);

    // Nothing is mapped at address 16. The empty result keeps an unknown address apart from a
    // block with 0 huge bytes.
    EXPECT_FALSE(transparent_huge_page_bytes(reinterpret_cast<const void*>(16)).has_value());
}

// The end of the mapping that holds address, from /proc/self/maps.
std::uintptr_t mapping_end(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> start >> dash >> end;
        if (start <= target && target < end)
            return end;
    }
    return 0;
}

TEST(LargePages, BigBlocksTakeWholeHugePagesButForAShortTail) {
    if (meminfo("HugePages_Free") > 0)
        GTEST_SKIP() << "explicit huge pages are reserved on this machine";
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t huge = std::size_t(2) << 20;
    struct Case {
        std::size_t size, mapped;
    };
    EXPECT_EQ(large_pages_cost(5000), (MemoryAmount{2 * page, 2 * page}));
    // Big blocks are aligned and surrounded by the padding given back, so no
    // other mapping joins theirs.
    const Case cases[] = {
        {3 * huge / 2, 2 * huge},
        {8 * huge + 8, 8 * huge + page},          // a count word over the boundary
        {8 * huge + 64 * 1024, 9 * huge},         // a tail worth a huge page
        {4 * huge, 4 * huge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(large_pages_cost(c.size), (MemoryAmount{c.mapped, c.mapped})) << c.size;
        auto* mem = static_cast<char*>(large_pages_alloc(c.size));
        ASSERT_NE(mem, nullptr) << c.size;
        mem[c.size - 1] = 1;
        EXPECT_EQ(mapping_end(mem + c.size - 1), reinterpret_cast<std::uintptr_t>(mem) + c.mapped) << c.size;
        large_pages_free(mem);
    }
}

TEST(LargePagesDeathTest, FailuresAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_alloc_failure(5007040), ::testing::ExitedWithCode(1),
                "^Failed to allocate 5007040 bytes\\.\n");
    // Releasing memory we never handed out (EINVAL).
    static int notOurs;
    // 0x16 is 22, the value of EINVAL on Linux.
    EXPECT_EXIT(large_pages_free(&notOurs), ::testing::ExitedWithCode(1),
                "^Failed to free large page memory\\. Error code: 0x16\n");
}

}  // namespace
