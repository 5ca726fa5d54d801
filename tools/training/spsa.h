// SPSA (simultaneous perturbation stochastic approximation) over engine
// parameters, in the form OpenBench's SPSA tests use, with a checkpoint that
// restores a run exactly.
//
// Each parameter has a start value, a range [min, max] and two end values: the
// perturbation c_end (its "step") and the learning rate r_end. For a run of N
// iterations, with A = aRatio * N:
//   c = c_end * N^gamma,   a_end = r_end * c_end^2,   a = a_end * (A + N)^alpha
// and at iteration k (0 first):
//   c_k = c / (k + 1)^gamma,   a_k = a / (A + k + 1)^alpha,   r_k = a_k / c_k^2,
// so that the last iteration perturbs by c_end with learning rate r_end. An
// iteration draws a sign d = +-1 per parameter, plays game pairs between an
// engine set to theta + c_k d and one set to theta - c_k d (values clamped to
// the range and rounded when sent), and moves every parameter by
//   r_k * c_k * (wins - losses of the first engine) * d,
// clamped to the range. Theta stays real between iterations.
#pragma once

#include <cmath>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "elo.h"
#include "frontend/openings.h"

namespace Brennvik::Training {

struct SpsaParameter {
    std::string name;
    double start = 0, min = 0, max = 0;
    double cEnd = 1;      // the perturbation of the last iteration
    double rEnd = 0.002;  // the learning rate of the last iteration
};

// Lines "<name>, int, <value>, <min>, <max>, <c_end>, <r_end>" (what the tuning
// build's "spsa" command prints); blank lines and lines starting with '#' are
// skipped. Names are unique, may hold spaces but no commas; min <= value <= max,
// c_end and r_end above zero. The error names the first bad line.
std::optional<std::string> read_spsa_parameters(std::istream& in, std::vector<SpsaParameter>& params);

// A parameter as such a line; numbers written so that they read back exactly.
std::string spsa_line(const SpsaParameter& p);

// The values a finished tuning run gives back, in either form OpenBench shows
// them: "<name>, <value>" pairs (its SPSA outputs), or whole parameter lines
// whose numbers may have decimals ("<name>, int, 378.6448, 171.0, 684.0, ...",
// its inputs as the server rewrites them). Only the names and values are read
// (into name and start); blank lines and lines starting with '#' are skipped.
// The error names the first bad line.
std::optional<std::string> read_tuned_values(std::istream& in, std::vector<SpsaParameter>& values);

// One default as set_param_defaults leaves it.
struct DefaultChange {
    std::string name;
    long long from = 0, to = 0;
    double tuned = 0;      // the value given, before rounding
    long long min = 0, max = 0;  // the declared range
    [[nodiscard]] bool changed() const { return from != to; }
    [[nodiscard]] bool clamped() const { return std::llround(tuned) < min || std::llround(tuned) > max; }
    // "Margin 342 -> 379 (tuned 378.6448)", "Spaced 20 kept (tuned 25, outside [1, 20])".
    [[nodiscard]] std::string text() const;
};

// Writes values into the defaults of a header of declarations
//   VALTREAN_PARAM(<Name>, <default>, <min>, <max>, <step>);
// each value rounded to the nearest whole number and brought inside the
// declared range. Every parameter must be declared there once; otherwise the
// header is left as it was and the error names the parameter. Each default
// that changes, or whose value had to be brought inside its range, adds an
// entry to changes.
std::optional<std::string> set_param_defaults(std::string& header, const std::vector<SpsaParameter>& values,
                                              std::vector<DefaultChange>& changes);

struct SpsaSettings {
    std::uint64_t iterations = 100;
    std::uint64_t pairs = 8;  // game pairs an iteration
    std::uint64_t seed = 0;
    double aRatio = 0.1, alpha = 0.602, gamma = 0.101;
};

class Spsa {
public:
    Spsa(std::vector<SpsaParameter> params, const SpsaSettings& settings);

    [[nodiscard]] const std::vector<SpsaParameter>& parameters() const { return table; }
    [[nodiscard]] const SpsaSettings& settings() const { return run; }
    [[nodiscard]] std::uint64_t iteration() const { return done; }  // iterations completed
    [[nodiscard]] bool finished() const { return done >= run.iterations; }
    [[nodiscard]] const std::vector<double>& theta() const { return values; }

    // The run's constants: A, and per parameter a and c.
    [[nodiscard]] double stability() const;
    [[nodiscard]] double a(std::size_t i) const;
    [[nodiscard]] double c(std::size_t i) const;

    // What the next iteration plays: a function of the seed and the iteration
    // number alone, so that a resumed run plays what the unbroken one would.
    struct Step {
        std::uint64_t iteration = 0;
        std::uint64_t seed = 0;  // for the iteration's openings and other draws
        std::vector<int> delta;  // +-1
        std::vector<double> c, r;
        std::vector<std::int64_t> plus, minus;  // the values the two engines get
    };
    [[nodiscard]] Step next_step() const;
    // Applies the next iteration's outcome: wins minus losses of the engine set
    // to plus, over the iteration's games.
    void apply(const Step& step, std::int64_t result);

    // The whole state as text: settings, table, the iteration count and theta
    // as hexadecimal floating point, with the caller's own lines (the run's
    // other settings) kept verbatim.
    [[nodiscard]] std::string checkpoint(const std::vector<std::string>& runLines) const;
    // Reads such a text back; the error says what is wrong.
    static std::optional<std::string> from_checkpoint(const std::string& text, std::optional<Spsa>& spsa,
                                                      std::vector<std::string>& runLines);

private:
    std::vector<SpsaParameter> table;
    SpsaSettings run;
    std::uint64_t done = 0;
    std::vector<double> values;
};

// Writes path through a temporary file in the same folder and a rename, so that
// a stop at any moment leaves either the old or the new content.
std::optional<std::string> write_file_atomically(const std::string& path, const std::string& text);

// A noisy quadratic in place of games, for testing the tuner: an engine set to
// x has the strength -eloScale * sum(((x_i - optimum_i) / (max_i - min_i))^2)
// in Elo, and each game between the two engines is drawn (win, draw or loss)
// with the expected score of their Elo difference, a fifth of the games or
// fewer drawn.
struct SyntheticObjective {
    std::vector<double> optimum;
    double eloScale = 1000;
};
// The step's pairs played out, counted from the first engine's view.
Pentanomial synthetic_pairs(const SyntheticObjective& objective, const Spsa& spsa, const Spsa::Step& step);

// The sum of (wins - losses) of the first engine over the pairs.
std::int64_t pair_result(const Pentanomial& pairs);

}  // namespace Brennvik::Training
