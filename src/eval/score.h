// How a search value is shown: centipawns normalised by the win/draw/loss model,
// mate distances and tablebase scores. The model is the evaluation's: the
// search, the reports, the trainer and the win-rate tool all read it here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "board/types.h"

namespace Brennvik {

struct MateScore {
    int plies;  // positive when the side to move mates
};
struct TablebaseScore {
    int plies;
    bool win;
};
struct CentipawnScore {
    int value;
};

using DisplayScore = std::variant<MateScore, TablebaseScore, CentipawnScore>;

// Material on the board as the model counts it: P=1, N=B=3, R=5, Q=9, both colours.
struct WdlMaterial {
    int material;
};

// The model's parameters a and b, cubic polynomials of m = material / 58 with
// the material clamped to 17..78, highest power first. a is the score at which
// the side to move wins half its games (shown as 100 cp); b is the spread.
// Fitted by valtrean_winrate to self-play games in data/ (chunks 15-21: 13,889
// games of generation 6 at 2,500 soft nodes a move), so that the centipawns and
// win/draw/loss chances shown mean what they say. On the held-out fifth of
// those games the log-loss fell from 0.58425 with the constants fitted to
// generation 4's games to 0.58296.
inline constexpr double WinRateA[4] = {-376.57501836, 1160.24570019, -1357.68437297, 818.02376453};
inline constexpr double WinRateB[4] = {-56.63629288, 4.19469135, 226.13275516, 113.25568373};

// The model's parameters a and b for a material count.
struct WdlParams {
    double a;
    double b;
};
WdlParams win_rate_params(int material);

int to_centipawns(Value v, int material);
// Win probability in per mille.
int win_chance_model(Value v, int material);
DisplayScore make_score(Value v, int material);
std::string score_text(const DisplayScore& score);
// "W D L" in per mille.
std::string wdl_text(Value v, int material);

}  // namespace Brennvik
