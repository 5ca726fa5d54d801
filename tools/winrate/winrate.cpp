/*
 * Turns recorded games into scored positions, fits the eight win-rate coefficients to their
 * results and measures how well a model matches them. The two readers replay games move by move
 * and append to the caller's lists without clearing them, so several sources can be read in turn
 * before one fit. The fit takes damped Newton steps on the summed loss, with the coefficients
 * packed in one flat vector. The mean loss is computed by that same objective, while the buckets
 * and the plot go through the model's displayed score and chances. No changing state is kept
 * between calls.
 */
#include "winrate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "board/movegen.h"
#include "board/position.h"
#include "board/types.h"
#include "datafolder.h"
#include "eval/score.h"
#include "gamefile.h"
#include "pgn.h"
#include "search/search.h"

namespace Brennvik::WinRate {

namespace {

constexpr int Parameters = 8;
using Vector = std::array<double, Parameters>;

// Material outside 17..78 counts as the nearer end, which keeps the cubics from being evaluated
// beyond that range. Material 10 gives 17/58, about 0.293, and 58 gives exactly 1, where a cubic
// is simply the sum of its coefficients.
double m_of(int material) { return std::clamp(material, 17, 78) / 58.0; }

double cubic(const std::array<double, 4>& c, double m) { return ((c[0] * m + c[1]) * m + c[2]) * m + c[3]; }

// Slots 0 to 3 hold a and slots 4 to 7 hold b, highest power first. The gradient in objective uses
// the same layout, so the three must change together.
Model from_vector(const Vector& x) {
    Model model;
    for (int i = 0; i < 4; ++i) model.a[std::size_t(i)] = x[std::size_t(i)], model.b[std::size_t(i)] = x[std::size_t(i + 4)];
    return model;
}

Vector to_vector(const Model& model) {
    Vector x{};
    for (int i = 0; i < 4; ++i) x[std::size_t(i)] = model.a[std::size_t(i)], x[std::size_t(i + 4)] = model.b[std::size_t(i)];
    return x;
}

double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// The draw chance 1 - W - L without the cancellation of 1 - W - L when W or L
// is close to 1 (a draw at a large score would read as impossible).
double draw_chance(double zw, double zl, double W, double L) {
    // 1 - W equals sigmoid(-zw), which keeps its digits when W rounds to 1. At zw = 40, 1 - W is 0
    // in doubles but sigmoid(-40) is about 4e-18. With a and b positive, zl lies below -zw, so L
    // is smaller than this term and the difference stays positive in exact arithmetic.
    if (W > 0.5) return sigmoid(-zw) - L;
    if (L > 0.5) return sigmoid(-zl) - W;
    return 1 - W - L;
}

// Negative log-likelihood (sum) and its gradient; infinite when the model is
// unusable at some sample (a or b not positive).
double objective(const std::vector<Sample>& samples, const Vector& x, Vector* gradient) {
    // On the infinite return the gradient is left unwritten, so a caller must check the value
    // before using it.
    const Model model = from_vector(x);
    double total = 0;
    Vector g{};
    for (const Sample& s : samples) {
        const double m = m_of(s.material);
        const double A = cubic(model.a, m), B = cubic(model.b, m);
        // Written as a negated comparison so that a NaN is rejected as well as zero and negative
        // values.
        if (!(A > 0) || !(B > 0)) return std::numeric_limits<double>::infinity();
        const double zw = (s.value - A) / B, zl = (-s.value - A) / B;
        const double W = sigmoid(zw), L = sigmoid(zl);
        // The floor of 1e-300 keeps the logarithm finite: one hopeless sample costs about 691
        // instead of making the whole sum infinite.
        const double D = std::max(draw_chance(zw, zl, W, L), 1e-300);
        const double P = s.result == 2 ? std::max(W, 1e-300) : s.result == 0 ? std::max(L, 1e-300) : D;
        total -= std::log(P);
        if (!gradient) continue;
        // Chain rule: the slope of the sigmoid is W(1 - W), while zw changes by -1/B per unit of A
        // and by -zw/B per unit of B. The loss side has the same form with zl.
        const double dWdA = -W * (1 - W) / B, dWdB = -W * (1 - W) * zw / B;
        const double dLdA = -L * (1 - L) / B, dLdB = -L * (1 - L) * zl / B;
        double dPdA, dPdB;
        // The draw chance is 1 - W - L, so its derivatives are the negated sums of the other two.
        if (s.result == 2) dPdA = dWdA, dPdB = dWdB;
        else if (s.result == 0) dPdA = dLdA, dPdB = dLdB;
        else dPdA = -dWdA - dLdA, dPdB = -dWdB - dLdB;
        const double dA = -dPdA / P, dB = -dPdB / P;
        // A and B are linear in their coefficients, so each coefficient's share of the gradient is
        // the derivative by A or B times its power of m, in the order cubic reads them.
        const double powers[4] = {m * m * m, m * m, m, 1};
        for (int k = 0; k < 4; ++k) {
            g[std::size_t(k)] += dA * powers[k];
            g[std::size_t(k + 4)] += dB * powers[k];
        }
    }
    if (gradient) *gradient = g;
    return total;
}

// Solves h x = g by Gaussian elimination with partial pivoting; false when singular.
bool solve(std::array<Vector, Parameters> h, Vector g, Vector& x) {
    // The matrix and right-hand side are taken by value, so elimination works on copies and fit
    // can retry with the same Hessian and gradient.
    for (int c = 0; c < Parameters; ++c) {
        int pivot = c;
        for (int r = c + 1; r < Parameters; ++r)
            if (std::abs(h[std::size_t(r)][std::size_t(c)]) > std::abs(h[std::size_t(pivot)][std::size_t(c)])) pivot = r;
        // The pivot is the largest entry left in this column, so a vanishing one means that no row
        // can eliminate it. fit answers a false return by raising the damping.
        if (std::abs(h[std::size_t(pivot)][std::size_t(c)]) < 1e-300) return false;
        std::swap(h[std::size_t(c)], h[std::size_t(pivot)]);
        std::swap(g[std::size_t(c)], g[std::size_t(pivot)]);
        for (int r = c + 1; r < Parameters; ++r) {
            const double f = h[std::size_t(r)][std::size_t(c)] / h[std::size_t(c)][std::size_t(c)];
            for (int k = c; k < Parameters; ++k) h[std::size_t(r)][std::size_t(k)] -= f * h[std::size_t(c)][std::size_t(k)];
            g[std::size_t(r)] -= f * g[std::size_t(c)];
        }
    }
    // Back substitution runs from the last row upwards because each row needs the x values of the
    // later columns.
    for (int r = Parameters - 1; r >= 0; --r) {
        double v = g[std::size_t(r)];
        for (int k = r + 1; k < Parameters; ++k) v -= h[std::size_t(r)][std::size_t(k)] * x[std::size_t(k)];
        x[std::size_t(r)] = v / h[std::size_t(r)][std::size_t(r)];
    }
    return true;
}

void add_position(const Position& pos, Value v, Color side, Training::Outcome outcome, std::uint32_t game,
                  std::vector<Sample>& out) {
    // Mate and tablebase scores state a known result rather than an evaluation, so they would
    // distort the curve.
    if (std::abs(v) >= TablebaseWinInMaxPly) return;
    // For a decided game, the two tests agree exactly when the side to move won. Black to move in
    // a game Black won compares false with false, which gives 2.
    const int result = outcome == Training::Outcome::Draw ? 1
                       : (outcome == Training::Outcome::WhiteWins) == (side == White) ? 2
                                                                                     : 0;
    out.push_back({v, Search::wdl_material(pos), result, game});
}

// The score of a move's comment: "[%eval x]" anywhere, else a leading number.
// A move comment's score in pawns, from the mover's side. Match runners write the
// mover's own search first ("+0.50/12 0.1s"); an annotation "[%eval 0.50]" is White's
// view, as analysis boards write it.
std::optional<double> comment_pawns(const std::string& comment, Color mover) {
    const std::size_t eval = comment.find("[%eval");
    if (eval == std::string::npos) return Training::leading_pawns(comment);
    // The 6 skips the length of "[%eval", leaving the number at the front for leading_pawns.
    const std::optional<double> white = Training::leading_pawns(comment.substr(eval + 6));
    if (!white) return std::nullopt;
    // White's view is negated for Black's moves: "[%eval 0.50]" after a Black move becomes -0.50.
    return mover == White ? *white : -*white;
}

}  // namespace

double Model::a_of(int material) const { return cubic(a, m_of(material)); }
double Model::b_of(int material) const { return cubic(b, m_of(material)); }

// The order is win, draw, loss, the reverse of Sample::result. At value = a, zw is 0 and the win
// chance is exactly one half.
std::array<double, 3> Model::wdl(double value, int material) const {
    const double A = a_of(material), B = b_of(material);
    const double zw = (value - A) / B, zl = (-value - A) / B;
    const double w = sigmoid(zw), l = sigmoid(zl);
    return {w, draw_chance(zw, zl, w, l), l};
}

// With a = 300 at this material, a value of 150 displays as 50. read_pgn applies the inverse to
// bring pawns back to internal units.
int Model::centipawns(double value, int material) const { return int(std::round(100 * value / a_of(material))); }

Model engine_model() {
    Model model;
    // Copied index by index, so the constants must be stored highest power first, as cubic
    // expects.
    for (std::size_t k = 0; k < 4; ++k) model.a[k] = WinRateA[k], model.b[k] = WinRateB[k];
    return model;
}

std::optional<std::string> read_games(const std::vector<std::string>& paths, int heldOutEvery,
                                      std::vector<Sample>& fitSamples, std::vector<Sample>& heldOut) {
    std::vector<std::string> files;
    for (const std::string& p : paths) {
        // A folder is expanded through its manifest into chunk files, with names taken relative to
        // the folder. Any other path is taken as a game file itself.
        if (std::filesystem::is_directory(p)) {
            std::vector<Training::ChunkInfo> chunks;
            if (auto err = Training::read_manifest(p, chunks)) return err;
            for (const auto& c : chunks) files.push_back((std::filesystem::path(p) / c.file).string());
        } else {
            files.push_back(p);
        }
    }
    if (files.empty()) return std::string("no game files");
    // Counts across all files, so the hold-out pattern does not depend on how the games are
    // divided among them.
    std::uint32_t game = 0;
    for (const std::string& f : files) {
        Training::GameFile file;
        if (auto err = Training::read_game_file(f, file)) return err;
        for (const Training::Game& g : file.games) {
            // With heldOutEvery = 5, games 4, 9, 14 and so on are held out; 1 holds out every game
            // and 0 none. A whole game goes to one list, so positions sharing one result never end
            // up on both sides of the split.
            std::vector<Sample>& out = heldOutEvery > 0 && game % std::uint32_t(heldOutEvery) == std::uint32_t(heldOutEvery - 1)
                                           ? heldOut
                                           : fitSamples;
            // Growing a deque at its end leaves the existing elements in place, so the state
            // addresses given to pos stay valid. A vector could move them.
            std::deque<StateInfo> states(1);
            Position pos;
            if (auto err = pos.set(g.fen, g.chess960, &states.back())) return f + ": " + err->what();
            for (const Training::GamePly& p : g.plies) {
                // The sample is taken before the move is made, because the score belongs to the
                // position the mover faced.
                add_position(pos, p.score, pos.side_to_move(), g.outcome, game, out);
                states.emplace_back();
                pos.make_move(p.move, states.back());
            }
            ++game;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_pgn(const std::string& path, const Model& reference, int heldOutEvery,
                                    std::vector<Sample>& fitSamples, std::vector<Sample>& heldOut,
                                    const std::string& player) {
    std::ifstream in(path);
    if (!in) return path + ": cannot open";
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Training::ReadGame> games;
    if (auto err = Training::read_pgn_games(text.str(), path, games)) return err;

    // Starts from zero on each call, so the hold-out pattern begins again with each PGN file and
    // game numbers repeat between files.
    std::uint32_t game = 0;
    for (const Training::ReadGame& g : games) {
        if (!g.fault.empty()) return path + ": " + g.fault;
        const std::string result = g.tag("Result");
        if (result == "*") return path + ": line " + std::to_string(g.line) + ": a game without a result";
        const Training::Outcome outcome = result == "1-0"   ? Training::Outcome::WhiteWins
                                          : result == "0-1" ? Training::Outcome::BlackWins
                                                            : Training::Outcome::Draw;
        std::vector<Sample>& out = heldOutEvery > 0 && game % std::uint32_t(heldOutEvery) == std::uint32_t(heldOutEvery - 1)
                                       ? heldOut
                                       : fitSamples;
        // An empty name accepts both sides. Otherwise the name must equal the tag exactly, and a
        // game where neither tag matches adds no samples.
        const bool readWhite = player.empty() || g.tag("White") == player;
        const bool readBlack = player.empty() || g.tag("Black") == player;
        // A comment's score is the mover's search of the position before the move.
        std::deque<StateInfo> states(1);
        Position pos;
        pos.set(g.fen, g.chess960, &states.back());
        for (const Training::PgnMove& m : g.moves) {
            // Material and mover are read before the move is made, since a capture or promotion
            // changes the material and the turn passes.
            const int material = Search::wdl_material(pos);
            const Color mover = pos.side_to_move();
            states.emplace_back();
            pos.make_move(m.move, states.back());
            // Skipping comes after make_move, so the board stays in step with the game even when a
            // move gives no sample.
            if (!(mover == White ? readWhite : readBlack)) continue;
            const std::optional<double> pawns = comment_pawns(m.comment, mover);
            if (!pawns) continue;
            // One pawn is 100 displayed centipawns, which is a(material) internal units. With a =
            // 300, a comment of 0.50 becomes 150.
            const Value v = Value(std::lround(*pawns * reference.a_of(material)));
            if (std::abs(v) >= TablebaseWinInMaxPly) continue;
            const int res = outcome == Training::Outcome::Draw ? 1
                            : (outcome == Training::Outcome::WhiteWins) == (mover == White) ? 2
                                                                                             : 0;
            out.push_back({v, material, res, game});
        }
        ++game;
    }
    return std::nullopt;
}

// The mean allows sets of different sizes to be compared: equal chances of one third would score
// ln 3, about 1.0986. An empty set gives 0 rather than a division by zero, and a model unusable at
// some sample gives infinity.
double log_loss(const Model& model, const std::vector<Sample>& samples) {
    if (samples.empty()) return 0;
    return objective(samples, to_vector(model), nullptr) / double(samples.size());
}

std::optional<std::string> fit(const std::vector<Sample>& samples, const Model& start, Model& out) {
    if (samples.empty()) return std::string("no positions to fit");
    Vector x = to_vector(start);
    Vector g;
    double f = objective(samples, x, &g);
    // Every later step is judged against f, so the start must have positive a and b at each
    // sample's material.
    if (!std::isfinite(f)) return std::string("the starting model is not usable on these positions");
    double damping = 1e-6;
    for (int iteration = 0; iteration < 500; ++iteration) {
        // The Hessian by differences of the exact gradient.
        std::array<Vector, Parameters> h{};
        for (int k = 0; k < Parameters; ++k) {
            // The step grows with the coefficient but has a floor: 1e-5 for values up to 1 in
            // size, 0.002 for a value of 200.
            const double step = 1e-5 * std::max(1.0, std::abs(x[std::size_t(k)]));
            Vector xp = x, gp;
            xp[std::size_t(k)] += step;
            // If the forward point leaves the usable region, this moves to x - step instead. The
            // signed difference in used then makes the quotient right in either direction.
            if (!std::isfinite(objective(samples, xp, &gp))) xp[std::size_t(k)] -= 2 * step;
            const double used = xp[std::size_t(k)] - x[std::size_t(k)];
            // Evaluated again because the point may have moved, and an infinite result would have
            // left gp unwritten.
            objective(samples, xp, &gp);
            for (int r = 0; r < Parameters; ++r) h[std::size_t(r)][std::size_t(k)] = (gp[std::size_t(r)] - g[std::size_t(r)]) / used;
        }
        // A true Hessian is symmetric, but differencing each column separately leaves small
        // mismatches, so each pair is averaged.
        for (int r = 0; r < Parameters; ++r)
            for (int k = r + 1; k < Parameters; ++k) {
                const double mean = (h[std::size_t(r)][std::size_t(k)] + h[std::size_t(k)][std::size_t(r)]) / 2;
                h[std::size_t(r)][std::size_t(k)] = h[std::size_t(k)][std::size_t(r)] = mean;
            }
        // Levenberg-Marquardt: damp until the step lowers the objective.
        bool improved = false;
        for (int tries = 0; tries < 40 && !improved; ++tries) {
            auto damped = h;
            // Damping is scaled to each diagonal entry, with a floor of 1 so that flat directions
            // get some too. If all samples share one material, the four powers are fixed multiples
            // of each other and the undamped matrix is singular.
            for (int k = 0; k < Parameters; ++k)
                damped[std::size_t(k)][std::size_t(k)] += damping * std::max(1.0, std::abs(h[std::size_t(k)][std::size_t(k)]));
            Vector step{};
            if (solve(damped, g, step)) {
                Vector next = x;
                for (int k = 0; k < Parameters; ++k) next[std::size_t(k)] -= step[std::size_t(k)];
                Vector gn;
                const double fn = objective(samples, next, &gn);
                // Equal values are accepted, so a step at the optimum that gains exactly nothing
                // can still reach the convergence test.
                if (std::isfinite(fn) && fn <= f) {
                    const double gain = f - fn;
                    x = next, g = gn, f = fn;
                    // Success makes the next step closer to a pure Newton step, and each failure
                    // below makes it ten times more damped and so shorter. The damping carries
                    // over between iterations.
                    damping = std::max(damping / 10, 1e-12);
                    improved = true;
                    // Converged once a nearly undamped Newton step gains nothing.
                    if (damping <= 1e-4 && gain < 1e-10 * std::max(1.0, std::abs(f))) {
                        out = from_vector(x);
                        return std::nullopt;
                    }
                    // Leaves before the increase below, which is meant for failed tries only.
                    break;
                }
            }
            damping *= 10;
        }
        // Forty increases in a row found no acceptable step, so another iteration from the same
        // point is pointless.
        if (!improved) break;
    }
    // No step improves any more: the optimum within rounding.
    out = from_vector(x);
    // The objective checks a and b only at materials that occur in the samples. This also tests
    // both ends of the clamped range and two points between, where a cubic could have dipped to
    // zero or below.
    for (int material : {17, 40, 58, 78})
        if (!(out.a_of(material) > 0) || !(out.b_of(material) > 0)) return std::string("the fit did not converge");
    return std::nullopt;
}

std::vector<Bucket> buckets(const Model& model, const std::vector<Sample>& samples, const std::vector<int>& edges) {
    std::vector<Bucket> out;
    // N edges make N - 1 buckets, and the edges must be ascending. Fewer than two edges give an
    // empty result.
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) out.push_back({edges[i], edges[i + 1], 0, {}, {}});
    for (const Sample& s : samples) {
        // The bucket depends on the model's own scale, so two models can place the same sample
        // differently.
        const int cp = model.centipawns(s.value, s.material);
        for (Bucket& b : out) {
            // The low edge belongs to the bucket and the high edge does not: with edges -25, 25,
            // 75, a score of 25 counts in 25..75. Scores outside all edges are dropped.
            if (cp < b.low || cp >= b.high) continue;
            ++b.count;
            // Maps result 2, 1, 0 to index 0, 1, 2, matching the win, draw, loss order of wdl.
            b.observed[std::size_t(2 - s.result)] += 1;
            const auto p = model.wdl(s.value, s.material);
            for (int k = 0; k < 3; ++k) b.predicted[std::size_t(k)] += p[std::size_t(k)];
            break;
        }
    }
    // Sums become shares and means. Empty buckets keep their zeros, which avoids 0/0, and callers
    // must look at count before reading them.
    for (Bucket& b : out)
        if (b.count)
            for (int k = 0; k < 3; ++k) {
                b.observed[std::size_t(k)] /= double(b.count);
                b.predicted[std::size_t(k)] /= double(b.count);
            }
    return out;
}

std::string plot_svg(const Model& fitted, const Model& reference, const std::vector<Sample>& samples,
                     const std::string& title) {
    constexpr int Width = 720, Height = 420, Left = 60, Right = 20, Top = 40, Bottom = 50;
    constexpr int Low = -400, High = 400, Step = 25;
    // Maps -400..400 cp to x = 60..700, so 0 cp lands at 380.
    const auto px = [&](double cp) { return Left + (cp - Low) / (High - Low) * (Width - Left - Right); };
    // SVG's y axis points down, hence 1 - p: chance 1 is drawn at y = 40 and chance 0 at y = 370.
    const auto py = [&](double p) { return Top + (1 - p) * (Height - Top - Bottom); };
    std::vector<int> edges;
    // Gives 33 edges and 32 buckets. Samples displayed at 400 or more, or below -400, do not
    // appear in the plot.
    for (int e = Low; e <= High; e += Step) edges.push_back(e);
    const char* colours[3] = {"#2a7", "#888", "#c33"};
    const char* names[3] = {"win", "draw", "loss"};

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Width << "\" height=\"" << Height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg << "<text x=\"" << Width / 2 << "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\">" << title << "</text>\n";
    for (int cp = Low; cp <= High; cp += 100) {
        svg << "<line x1=\"" << px(cp) << "\" y1=\"" << py(0) << "\" x2=\"" << px(cp) << "\" y2=\"" << py(1)
            << "\" stroke=\"#eee\"/>\n<text x=\"" << px(cp) << "\" y=\"" << py(0) + 16 << "\" text-anchor=\"middle\">"
            << cp << "</text>\n";
    }
    for (int k = 0; k <= 4; ++k) {
        const double p = k / 4.0;
        svg << "<line x1=\"" << px(Low) << "\" y1=\"" << py(p) << "\" x2=\"" << px(High) << "\" y2=\"" << py(p)
            << "\" stroke=\"#eee\"/>\n<text x=\"" << Left - 6 << "\" y=\"" << py(p) + 4 << "\" text-anchor=\"end\">"
            << p << "</text>\n";
    }
    svg << "<text x=\"" << Width / 2 << "\" y=\"" << Height - 10
        << "\" text-anchor=\"middle\">displayed score (cp, side to move)</text>\n";

    // Each model against the score it displays: lines for its predictions, dots
    // (fitted) and rings (reference) for what the games did.
    int legend = 0;
    for (int which = 0; which < 2; ++which) {
        const Model& model = which == 0 ? fitted : reference;
        // Bucketed anew for each model, because the horizontal axis is that model's own displayed
        // score.
        const auto bs = buckets(model, samples, edges);
        for (int k = 0; k < 3; ++k) {
            svg << "<polyline fill=\"none\" stroke=\"" << colours[k] << "\" stroke-width=\"2\""
                << (which ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
            // Points sit at bucket midpoints, such as -387.5 for -400..-375. Empty buckets are
            // left out, so the line runs straight across the gap.
            for (const Bucket& b : bs)
                if (b.count) svg << px((b.low + b.high) / 2.0) << ',' << py(b.predicted[std::size_t(k)]) << ' ';
            svg << "\"/>\n";
            // Observed shares are drawn only from 20 samples up, since a share of fewer games'
            // positions jumps too much to compare with the curve.
            for (const Bucket& b : bs)
                if (b.count >= 20)
                    svg << "<circle cx=\"" << px((b.low + b.high) / 2.0) << "\" cy=\"" << py(b.observed[std::size_t(k)])
                        << "\" r=\"3.5\" " << (which ? "fill=\"none\" stroke=\"" : "fill=\"") << colours[k] << "\"/>\n";
            // Three columns, one row per model: the fifth entry (legend = 4, which = 1) goes to x
            // = 200, y = 70.
            svg << "<text x=\"" << Left + 10 + 130 * (legend % 3) << "\" y=\"" << Top + 14 + 16 * which << "\" fill=\""
                << colours[k] << "\">" << names[k] << (which ? " (engine model)" : " (fitted)") << "</text>\n";
            ++legend;
        }
    }
    svg << "<text x=\"" << Width - Right << "\" y=\"" << Top + 48
        << "\" text-anchor=\"end\" fill=\"#555\">lines: predicted; dots: observed (rings: engine model's scale)</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace Brennvik::WinRate
