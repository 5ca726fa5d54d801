/*
 * Turns match results into an Elo estimate with a 95% interval and tests it between two Elo
 * hypotheses. The trinomial and pentanomial forms differ only in the points per outcome and share
 * one estimator. The sequential test uses the estimate's score, variance and unit count, not its
 * Elo, and keeps no state between calls.
 */
#include "elo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Brennvik::Training {

namespace {

constexpr double Z95 = 1.959963984540054;  // the two-sided 95% quantile of the normal

EloEstimate estimate(const double* points, const std::uint64_t* counts, int kinds) {
    EloEstimate e;
    double sum = 0;
    for (int i = 0; i < kinds; ++i) {
        e.units += counts[i];
        sum += points[i] * double(counts[i]);
    }
    if (!e.units) return e;
    const double n = double(e.units);
    e.score = sum / n;
    double squares = 0;
    for (int i = 0; i < kinds; ++i) squares += double(counts[i]) * (points[i] - e.score) * (points[i] - e.score);
    e.variance = squares / n;
    // The margin is added in score space and then converted, so the Elo interval is generally
    // lopsided and becomes infinite where the score leaves 0 to 1.
    const double margin = Z95 * std::sqrt(e.variance / n);
    e.elo = elo_from_score(e.score);
    e.lower = elo_from_score(e.score - margin);
    e.upper = elo_from_score(e.score + margin);
    return e;
}

}  // namespace

double elo_from_score(double score) {
    if (score <= 0) return -std::numeric_limits<double>::infinity();
    if (score >= 1) return std::numeric_limits<double>::infinity();
    return -400.0 * std::log10(1.0 / score - 1.0) + 0.0;  // + 0.0: no "-0.0" at an even score
}

double score_from_elo(double elo) { return 1.0 / (1.0 + std::pow(10.0, -elo / 400.0)); }

EloEstimate elo_trinomial(std::uint64_t wins, std::uint64_t draws, std::uint64_t losses) {
    const double points[3] = {1.0, 0.5, 0.0};
    const std::uint64_t counts[3] = {wins, draws, losses};
    return estimate(points, counts, 3);
}

EloEstimate elo_pentanomial(const Pentanomial& pairs) {
    const double points[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
    return estimate(points, pairs.data(), 5);
}

// With alpha and beta both 0.05 the bounds are about -2.94 and +2.94.
double Sprt::lower_bound() const { return std::log(beta / (1 - alpha)); }
double Sprt::upper_bound() const { return std::log((1 - beta) / alpha); }

double Sprt::llr(const EloEstimate& e) const {
    if (e.units == 0) return 0;
    const double s0 = score_from_elo(elo0), s1 = score_from_elo(elo1);
    // Zero when the score lies midway between s0 and s1. MinVariance prevents a division by zero
    // when all units scored the same.
    return double(e.units) * (s1 - s0) * (2 * e.score - s0 - s1) / (2 * std::max(e.variance, MinVariance));
}

Sprt::Decision Sprt::decide(const EloEstimate& e) const {
    if (e.units < MinUnits) return Decision::Continue;
    const double l = llr(e);
    if (l >= upper_bound()) return Decision::AcceptH1;
    if (l <= lower_bound()) return Decision::AcceptH0;
    return Decision::Continue;
}

std::string elo_text(const EloEstimate& e) {
    char text[96];
    std::snprintf(text, sizeof text, "%+.1f [%+.1f, %+.1f]", e.elo, e.lower, e.upper);
    return text;
}

}  // namespace Brennvik::Training
