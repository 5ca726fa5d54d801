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
// Fitted by valtrean_winrate to generation 12's own moves in 600 games at
// 10 s + 0.1 s (400 against generation 11, 200 against Koivisto 7.0), so that
// the centipawns and win/draw/loss chances shown mean what they say at a clock.
// On the held-out fifth of those games the log-loss fell from 0.50287 with the
// constants fitted to generation 10's games to 0.47431.
inline constexpr double WinRateA[4] = {-185.69942521, 285.14426470, -235.97729004, 423.67908154};
inline constexpr double WinRateB[4] = {-160.83275734, 287.73360021, -83.81185303, 83.38801744};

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
