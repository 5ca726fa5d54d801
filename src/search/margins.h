// The search's reduction tables and the arithmetic of its bounds and
// margins that is worth checking on its own.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "board/types.h"
#include "search/params.h"

namespace Brennvik::Search {

// Late-move reduction factors by depth and by move number (1/1024 plies
// once multiplied).
constexpr std::array<int, 256> make_lmr_table() {
    std::array<int, 256> t{};
    const int steps[][2] = {{0, 0},   {1, 8},   {2, 17},  {3, 24},  {4, 30},  {5, 35},  {6, 38},
                            {7, 41},  {8, 44},  {9, 46},  {10, 48}, {11, 50}, {12, 51}, {13, 52},
                            {14, 53}, {15, 54}, {16, 55}, {17, 56}, {19, 57}, {20, 58}, {22, 59},
                            {25, 60}, {28, 61}, {31, 62}, {36, 63}, {42, 64}, {50, 65}, {62, 66},
                            {81, 67}, {115, 68}, {199, 69}};
    for (const auto& [from, value] : steps)
        for (int i = from; i < 256; ++i)
            t[i] = value;
    return t;
}

// At the root the move-number factor grows further.
constexpr std::array<int, 256> make_root_lmr_table() {
    std::array<int, 256> t{};
    const int steps[][2] = {
        {0, 0},     {2, 17},    {3, 26},    {4, 32},    {5, 37},    {6, 41},    {7, 44},    {8, 47},
        {9, 49},    {10, 51},   {11, 53},   {12, 55},   {13, 57},   {14, 59},   {15, 60},   {16, 61},
        {17, 63},   {18, 64},   {19, 65},   {20, 66},   {21, 67},   {22, 68},   {23, 69},   {24, 70},
        {25, 71},   {26, 72},   {27, 73},   {29, 74},   {30, 75},   {31, 76},   {33, 77},   {34, 78},
        {36, 79},   {38, 80},   {39, 81},   {41, 82},   {43, 83},   {45, 84},   {47, 85},   {49, 86},
        {52, 87},   {54, 88},   {57, 89},   {59, 90},   {62, 91},   {65, 92},   {68, 93},   {71, 94},
        {74, 95},   {78, 96},   {82, 97},   {85, 98},   {89, 99},   {94, 100},  {98, 101},  {103, 102},
        {107, 103}, {112, 104}, {118, 105}, {123, 106}, {129, 107}, {135, 108}, {141, 109}, {148, 110},
        {155, 111}, {162, 112}, {169, 113}, {177, 114}, {185, 115}, {194, 116}, {203, 117}, {213, 118},
        {223, 119}, {233, 120}, {244, 121}, {255, 122}};
    for (const auto& [from, value] : steps)
        for (int i = from; i < 256; ++i)
            t[i] = value;
    return t;
}

inline constexpr std::array<int, 256> lmrTable = make_lmr_table();
inline constexpr std::array<int, 256> rootLmrTable = make_root_lmr_table();

// Late-move reduction before the per-move adjustments, in 1/1024 plies. The
// move-count factor is read one entry behind the move number: the table
// pointer starts at entry 0 for the first move.
inline int base_reduction(Depth depth, int moveNumber, bool improving, bool pvNode, bool wasPv, bool root) {
    const int s =
        lmrTable[depth] * (root ? rootLmrTable[moveNumber - 1] : lmrTable[moveNumber - 1]) * Param::LmrScale / 1024;
    return s + (!improving) * s * Param::LmrNotImproving / 512
         + (pvNode ? (wasPv ? Param::LmrBasePvWasPv : Param::LmrBasePv) : (wasPv ? Param::LmrBaseWasPv : Param::LmrBase));
}

// Bases of the history malus and bonus after a node found a best move.
inline int penalty_base(Depth depth) {
    return std::min(Param::PenaltyDepth * depth - Param::PenaltyOffset, Param::PenaltyMax);
}
inline int reward_base(Depth depth) {
    return std::min(Param::RewardDepth * depth - Param::RewardOffset, Param::RewardMax);
}

// A fail-high result is pulled toward beta, less so at high depth.
inline Value fail_high_value(Value v, Value beta, Depth depth) { return (v * depth + beta) / (depth + 1); }

// The quiescence search's stand pat above beta.
inline Value stand_pat_value(Value best, Value beta) {
    return (Param::QsStandPatBlend * best + (1024 - Param::QsStandPatBlend) * beta) / 1024;
}

// Null-move reduction; odd threads reduce one ply less.
inline int null_move_reduction(Depth depth, Value eval, Value beta, std::size_t threadIndex, bool lopsided) {
    int r = int(Param::NullReductionLog / 100.0 * std::log(double(depth)))
          + (eval - beta > -Param::NullReductionEval ? (eval - beta) / Param::NullReductionEval : 0)
          + Param::NullReductionBase - int(threadIndex & 1);
    if (lopsided)
        r -= r / 2;
    return r;
}

}  // namespace Brennvik::Search
