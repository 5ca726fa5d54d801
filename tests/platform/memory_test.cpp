#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

using namespace Brennvik;

namespace {

bool all_zero(const void* mem, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(mem);
    for (std::size_t i = 0; i < size; i += 509)
        if (bytes[i] != 0)
            return false;
    return bytes[size - 1] == 0;
}

TEST(LargePages, BlocksArePageAlignedZeroedAndWritable) {
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    for (std::size_t size : {std::size_t(1), std::size_t(5000), std::size_t(3) << 20, std::size_t(17) << 20}) {
        void* mem = large_pages_alloc(size);
        ASSERT_NE(mem, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % pageSize, 0u) << size;
        if (size >= (std::size_t(2) << 20))  // big blocks sit on huge-page boundaries
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % (std::uintptr_t(2) << 20), 0u) << size;
        EXPECT_TRUE(all_zero(mem, size)) << size;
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

TEST(LargePagesDeathTest, FailuresAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_alloc_failure(5007040), ::testing::ExitedWithCode(1),
                "^Failed to allocate 5007040 bytes\\.\n");
    // Releasing memory we never handed out (EINVAL).
    static int notOurs;
    EXPECT_EXIT(large_pages_free(&notOurs), ::testing::ExitedWithCode(1),
                "^Failed to free large page memory\\. Error code: 0x16\n");
}

}  // namespace
