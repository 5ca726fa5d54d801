#include <gtest/gtest.h>

#include "search/margins.h"

using namespace Brennvik::Search;

namespace {

TEST(Margins, ReductionTablesAreNonDecreasingWithTheirKnownEntries) {
    for (std::size_t i = 1; i < 256; ++i) {
        EXPECT_GE(lmrTable[i], lmrTable[i - 1]);
        EXPECT_GE(rootLmrTable[i], rootLmrTable[i - 1]);
    }
    const std::pair<int, int> lmr[] = {{0, 0}, {1, 8}, {5, 35}, {18, 56}, {41, 63}, {114, 67}, {199, 69}, {255, 69}};
    for (auto [i, v] : lmr)
        EXPECT_EQ(lmrTable[i], v) << i;
    const std::pair<int, int> root[] = {{1, 0}, {2, 17}, {28, 73}, {51, 86}, {122, 105}, {254, 121}, {255, 122}};
    for (auto [i, v] : root)
        EXPECT_EQ(rootLmrTable[i], v) << i;
}

TEST(Margins, BaseReduction) {
    // Depth 5, move 3, not improving: s = 35 x 17 = 595.
    EXPECT_EQ(base_reduction(5, 3, false, false, false, false), 1771);
    EXPECT_EQ(base_reduction(5, 3, false, true, true, false), 2188);
    EXPECT_EQ(base_reduction(5, 3, true, false, true, false), 595 + 1877);
    EXPECT_EQ(base_reduction(5, 1, false, false, false, false), 948) << "the first move has no move-count factor";
    EXPECT_EQ(base_reduction(4, 3, true, true, true, true), 30 * 17 + 1365);
}

TEST(Margins, HistoryBasesAndPulledValues) {
    EXPECT_EQ(penalty_base(1), 733);
    EXPECT_EQ(reward_base(1), 52);
    EXPECT_EQ(penalty_base(3), 2244);
    EXPECT_EQ(reward_base(3), 318);
    EXPECT_EQ(reward_base(20), 1487);
    EXPECT_EQ(fail_high_value(100, 40, 8), 93);
    EXPECT_EQ(stand_pat_value(100, 40), 65);
}

TEST(Margins, NullMoveReduction) {
    EXPECT_EQ(null_move_reduction(10, 0, 0, 0, false), 11);
    EXPECT_EQ(null_move_reduction(10, 0, 0, 1, false), 10) << "odd threads reduce one ply less";
    EXPECT_EQ(null_move_reduction(10, 600, 0, 0, false), 13);
    EXPECT_EQ(null_move_reduction(10, -200, 0, 0, false), 11) << "eval below beta adds nothing";
    EXPECT_EQ(null_move_reduction(10, 0, 0, 0, true), 6);
}

}  // namespace
