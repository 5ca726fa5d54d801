/*
 * Maps a search value to a display form and then to text. make_score sorts the value by size into
 * centipawns, tablebase or mate, and score_text prints whichever form it gets. The centipawn and
 * win/draw/loss figures both rest on win_rate_params, so they agree for a given material.
 */
#include "eval/score.h"

#include <algorithm>
#include <cmath>

namespace Brennvik {

WdlParams win_rate_params(int material) {
    const double m = std::clamp(material, 17, 78) / 58.0;
    const double a = ((WinRateA[0] * m + WinRateA[1]) * m + WinRateA[2]) * m + WinRateA[3];
    const double b = ((WinRateB[0] * m + WinRateB[1]) * m + WinRateB[2]) * m + WinRateB[3];
    return {a, b};
}

int to_centipawns(Value v, int material) {
    const WdlParams p = win_rate_params(material);
    // At material 58, m is 1 and a is about 244, so a value of 244 shows as 100.
    return int(std::round(double(100 * v) / p.a));
}

int win_chance_model(Value v, int material) {
    const WdlParams p = win_rate_params(material);
    return int(0.5 + 1000 / (1 + std::exp((p.a - double(v)) / p.b)));
}

DisplayScore make_score(Value v, int material) {
    if (std::abs(v) < TablebaseWinInMaxPly) return CentipawnScore{to_centipawns(v, material)};
    // Plies carry the sign of the result: a loss at -TablebaseWinValue + 5 gives -5, printed as
    // -19995.
    if (std::abs(v) <= TablebaseWinValue)
        return TablebaseScore{v > 0 ? TablebaseWinValue - v : -TablebaseWinValue - v, v > 0};
    return MateScore{v > 0 ? MateValue - v : -MateValue - v};
}

std::string score_text(const DisplayScore& score) {
    // Plies become moves: 3 gives mate 2, -4 gives mate -2.
    if (const auto* mate = std::get_if<MateScore>(&score))
        return "mate " + std::to_string(mate->plies > 0 ? (mate->plies + 1) / 2 : mate->plies / 2);
    if (const auto* tb = std::get_if<TablebaseScore>(&score))
        return "cp " + std::to_string(tb->win ? 20000 - tb->plies : -20000 - tb->plies);
    return "cp " + std::to_string(std::get<CentipawnScore>(score).value);
}

std::string wdl_text(Value v, int material) {
    const int w = win_chance_model(v, material);
    const int l = win_chance_model(-v, material);
    return std::to_string(w) + " " + std::to_string(1000 - w - l) + " " + std::to_string(l);
}

}  // namespace Brennvik
