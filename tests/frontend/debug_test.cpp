/*
 * Feeds known values to the debug counters and compares the printed statistics, then checks when
 * the board display gains tablebase lines.
 */
#include <gtest/gtest.h>

#include "frontend/debug.h"
#include "tablebases/tb_fixture.h"

using namespace Brennvik;

TEST(DebugStats, PrintsOnlySlotsWithData) {
    // The counters outlive single calls, so this empty print has to come before anything is
    // recorded.
    testing::internal::CaptureStderr();
    print_debug_stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    record_hit(true, 3);
    record_hit(false, 3);
    record_hit(true, 3);
    record_hit(true, 3);
    record_mean(10, 1);
    record_mean(20, 1);
    // The mean of 2 and 4 is 3 and both lie 1 away, so dividing by the count gives a deviation of
    // 1; dividing by count - 1 would give 1.41.
    record_deviation(2, 2);
    record_deviation(4, 2);
    record_extremes(-7, 4);
    record_extremes(12, 4);
    record_extremes(5, 4);
    // The points (1,4), (2,7), (3,10), (4,13) lie on one rising line, hence a coefficient of
    // exactly 1.
    for (int i = 1; i <= 4; ++i) record_correlation(i, 3 * i + 1, 5);

    testing::internal::CaptureStderr();
    print_debug_stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Hit #3: Total 4 Hits 3 Hit Rate (%) 75\n"
              "Mean #1: Total 2 Mean 15\n"
              "Stdev #2: Total 2 Stdev 1\n"
              "Extremity #4: Total 3 Min -7 Max 12\n"
              "Correl. #5: Total 4 Coefficient 1\n");
}

namespace {

using BoardDisplay = TablebaseTest::Tables;

// The board picture comes first, unchanged; a castling right or more pieces
// than the largest table leave the tablebase lines out.
TEST_F(BoardDisplay, ShowsTablebaseResultsOnlyForPositionsTheyCover) {
    StateInfo st;
    Position pos;
    pos.set("4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", false, &st);
    EXPECT_EQ(board_display(pos).find("Tablebases"), std::string::npos);
    pos.set("4k3/8/8/8/8/8/8/R3K3 w - - 0 1", false, &st);
    EXPECT_EQ(board_display(pos).rfind(pos.display(), 0), 0u);
    EXPECT_NE(board_display(pos).find("\nTablebases WDL:    2 (1)\nTablebases DTZ:"), std::string::npos);
    // Two pawns raise the count from three pieces to five, too many for the fixture's tables.
    pos.set("4k3/8/8/8/8/8/1PP5/R3K3 w - - 0 1", false, &st);
    EXPECT_EQ(board_display(pos).find("Tablebases"), std::string::npos);
}

}  // namespace
