#include <gtest/gtest.h>

#include "search/margins.h"

using namespace Brennvik::Search;

namespace {

TEST(Margins, ReductionTablesStartAtZeroAndNeverFall) {
    EXPECT_EQ(lmrTable[0], 0);
    EXPECT_EQ(rootLmrTable[0], 0);
    for (std::size_t i = 1; i < 256; ++i) {
        EXPECT_GE(lmrTable[i], lmrTable[i - 1]) << i;
        EXPECT_GE(rootLmrTable[i], rootLmrTable[i - 1]) << i;
    }
}

// A later move and a deeper node are never reduced less; not improving never
// reduces less than improving; the first move has no move-count factor.
TEST(Margins, BaseReductionGrowsWithDepthAndMoveNumber) {
    for (bool pv : {false, true})
        for (bool wasPv : {false, true})
            for (bool root : {false, true})
                for (int depth = 1; depth < 64; ++depth) {
                    EXPECT_EQ(base_reduction(depth, 1, true, pv, wasPv, root), base_reduction(1, 1, true, pv, wasPv, root));
                    for (int n = 1; n < 200; ++n) {
                        const int r = base_reduction(depth, n, true, pv, wasPv, root);
                        EXPECT_GE(base_reduction(depth, n + 1, true, pv, wasPv, root), r);
                        EXPECT_GE(base_reduction(depth + 1, n, true, pv, wasPv, root), r);
                        EXPECT_GE(base_reduction(depth, n, false, pv, wasPv, root), r);
                    }
                }
}

// The history bonus and malus bases grow with depth up to a cap, and are
// positive from depth 1.
TEST(Margins, HistoryBasesGrowToACap) {
    for (auto base : {penalty_base, reward_base}) {
        EXPECT_GT(base(1), 0);
        for (int d = 1; d < 100; ++d)
            EXPECT_GE(base(d + 1), base(d)) << d;
        EXPECT_EQ(base(100), base(200)) << "the base is capped";
    }
}

// Pulled values lie between beta and the value they pull, and a fail high
// is pulled less the deeper the node.
TEST(Margins, PulledValuesStayBetweenBetaAndTheValue) {
    for (int beta : {-500, -40, 0, 40, 700})
        for (int gap : {0, 1, 7, 60, 900}) {
            const int v = beta + gap;
            EXPECT_GE(stand_pat_value(v, beta), beta);
            EXPECT_LE(stand_pat_value(v, beta), v);
            for (int depth = 1; depth < 40; ++depth) {
                EXPECT_GE(fail_high_value(v, beta, depth), beta);
                EXPECT_LE(fail_high_value(v, beta, depth), v);
                EXPECT_GE(fail_high_value(v, beta, depth + 1), fail_high_value(v, beta, depth));
            }
        }
    EXPECT_EQ(fail_high_value(40, 40, 8), 40);
    EXPECT_EQ(stand_pat_value(40, 40), 40);
}

// The null-move reduction grows with depth and with the evaluation's lead,
// odd threads reduce exactly one ply less, and a lopsided position reduces less.
TEST(Margins, NullMoveReductionGrowsWithDepthAndLead) {
    for (int depth = 1; depth < 60; ++depth)
        for (int lead = -600; lead <= 1200; lead += 25) {
            const int r = null_move_reduction(depth, lead, 0, 0, false);
            EXPECT_GE(r, 1);
            EXPECT_GE(null_move_reduction(depth + 1, lead, 0, 0, false), r);
            EXPECT_GE(null_move_reduction(depth, lead + 25, 0, 0, false), r);
            EXPECT_EQ(null_move_reduction(depth, lead, 0, 1, false), r - 1);
            EXPECT_EQ(null_move_reduction(depth, lead, 0, 2, false), r);
            EXPECT_LE(null_move_reduction(depth, lead, 0, 0, true), r);
            EXPECT_EQ(null_move_reduction(depth, lead + 300, 300, 0, false), r) << "only the lead counts";
        }
}

}  // namespace
