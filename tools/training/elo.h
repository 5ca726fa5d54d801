// Match statistics: the Elo difference with its 95% interval, and the
// sequential probability ratio test.
//
// Results are counted from the first engine's view, by game (trinomial: wins,
// draws, losses) and by opening pair (pentanomial: the pair's points 0, 0.5,
// 1, 1.5 or 2, from the two games of one opening with colours swapped). Pairs
// take out most of the opening's bias, so the pentanomial variance is the
// honest one for paired games; the trinomial one is shown beside it.
//
// For both, a unit (game or pair) scores x in [0, 1] (pair points / 2). With n
// units, mean score s and per-unit variance v = sum (x - s)^2 / n, the Elo
// difference is the logistic one, elo(s) = -400 log10(1/s - 1), and the 95%
// interval is [elo(s - 1.96 sqrt(v/n)), elo(s + 1.96 sqrt(v/n))].
//
// The SPRT is the generalised SPRT with the normal approximation: for the
// hypotheses H0: elo = elo0 and H1: elo = elo1 (logistic Elo, scores s0 and s1),
// LLR = n (s1 - s0) (2s - s0 - s1) / (2v). The test accepts H1 when LLR reaches
// log((1 - beta) / alpha) and H0 when it falls to log(beta / (1 - alpha)).
// Two guards for small samples, where the normal approximation is weakest: the
// variance is taken as at least MinVariance (so a run of identical results still
// moves the LLR, without one lucky pair deciding), and no decision is made
// before MinUnits units.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Brennvik::Training {

struct EloEstimate {
    double score = 0.5;  // mean score fraction
    double elo = 0;      // +-infinity at scores 1 and 0
    double lower = 0, upper = 0;  // 95% interval
    double variance = 0;  // per unit
    std::uint64_t units = 0;
};

double elo_from_score(double score);
double score_from_elo(double elo);

EloEstimate elo_trinomial(std::uint64_t wins, std::uint64_t draws, std::uint64_t losses);

// pairs[k]: pairs in which the first engine scored k half points (0..4).
using Pentanomial = std::array<std::uint64_t, 5>;
EloEstimate elo_pentanomial(const Pentanomial& pairs);

struct Sprt {
    static constexpr double MinVariance = 1e-3;
    static constexpr std::uint64_t MinUnits = 10;

    double elo0 = 0, elo1 = 5, alpha = 0.05, beta = 0.05;

    [[nodiscard]] double lower_bound() const;  // log(beta / (1 - alpha))
    [[nodiscard]] double upper_bound() const;  // log((1 - beta) / alpha)
    [[nodiscard]] double llr(const EloEstimate& e) const;

    enum class Decision { Continue, AcceptH0, AcceptH1 };
    [[nodiscard]] Decision decide(const EloEstimate& e) const;
};

// "+12.3 [-8.0, +32.5]": the estimate and its 95% interval ("+inf"/"-inf" at the ends).
std::string elo_text(const EloEstimate& e);

}  // namespace Brennvik::Training
