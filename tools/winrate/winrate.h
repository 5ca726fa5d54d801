// Fitting the win-rate model to games: the model turns a search score (internal
// units, side to move's view) and the material on the board into win, draw and
// loss chances,
//   win  = 1 / (1 + exp((a - v) / b)),  loss = 1 / (1 + exp((a + v) / b)),
// with a and b cubic polynomials of m = clamp(material, 17, 78) / 58. The
// displayed centipawns are 100 v / a: at every material, 100 cp is the score
// at which the side to move wins half its games.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brennvik::WinRate {

struct Sample {
    int value = 0;     // search score, internal units, side to move's view
    int material = 0;  // the model's material count (pawns 1, minors 3, rooks 5, queens 9)
    int result = 1;    // for the side to move: 0 loss, 1 draw, 2 win
    std::uint32_t game = 0;
};

// Coefficients of a(m) and b(m), highest power first:
// a(m) = ((a[0] m + a[1]) m + a[2]) m + a[3].
struct Model {
    std::array<double, 4> a{};
    std::array<double, 4> b{};

    [[nodiscard]] double a_of(int material) const;
    [[nodiscard]] double b_of(int material) const;
    // Win, draw and loss chances of a score at a material count.
    [[nodiscard]] std::array<double, 3> wdl(double value, int material) const;
    [[nodiscard]] int centipawns(double value, int material) const;
};

// The model the engine displays with today.
Model engine_model();

// The samples of every game in the data folders or game files named: each ply
// with a score that is neither a mate nor a tablebase score. Every k-th game
// (by its order) goes to `heldOut` instead when heldOutEvery > 0.
std::optional<std::string> read_games(const std::vector<std::string>& paths, int heldOutEvery,
                                      std::vector<Sample>& fit, std::vector<Sample>& heldOut);

// The same from a PGN file whose moves carry scores in their comments, as
// "{+0.35/12 ...}" or "{[%eval 0.35]}" (pawns, White's view; "#3" or "M3"
// for mates, which are skipped), converted to internal units with `reference`
// (the model whose centipawns the scores are). With `player` set, only the moves
// of the engine of that name (its "White" or "Black" tag) are read: a gauntlet's
// opponent shows scores of its own scale.
std::optional<std::string> read_pgn(const std::string& path, const Model& reference, int heldOutEvery,
                                    std::vector<Sample>& fit, std::vector<Sample>& heldOut,
                                    const std::string& player = {});

// Mean negative log-likelihood of the samples' results under the model.
double log_loss(const Model& model, const std::vector<Sample>& samples);

// Maximum-likelihood fit, starting from `start`. Returns an error when there is
// nothing to fit or the fit does not converge to a usable model.
std::optional<std::string> fit(const std::vector<Sample>& samples, const Model& start, Model& out);

struct Bucket {
    int low = 0, high = 0;  // displayed centipawns [low, high)
    std::uint64_t count = 0;
    std::array<double, 3> observed{};   // win, draw, loss shares
    std::array<double, 3> predicted{};  // mean model chances
};
// Samples bucketed by the score the model displays.
std::vector<Bucket> buckets(const Model& model, const std::vector<Sample>& samples, const std::vector<int>& edges);

// An SVG plot of observed and predicted win, draw and loss frequencies against
// the displayed score, for a fitted and a reference model.
std::string plot_svg(const Model& fitted, const Model& reference, const std::vector<Sample>& samples,
                     const std::string& title);

}  // namespace Brennvik::WinRate
