/*
 * Trains the float network of model.h by minibatch Adam and carries a run across stops in
 * checkpoint files. The train function resolves the inputs, sets validation data aside, then
 * builds a Checkpoint from an earlier checkpoint, an exported network or a seed. For each batch
 * the threads run make_sample, forward, sample_loss and backward into their own Gradients and fold
 * the shared rows; then optimise sums these, updates the parameters and leaves the gradients zero.
 * Shared rows and the shared stack are always updated before the residuals limited by them, and
 * the rounded weights are refreshed before the next forward pass. TrainingRecords numbers its
 * passes and offsets so that a resumed run with the same data reads on from the same place.
 */
#include "trainer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <filesystem>
#include <numbers>
#include <numeric>
#include <random>
#include <span>
#include <thread>

#include "datafolder.h"
#include "export.h"
#include "gamefile.h"
#include "workers.h"

namespace Brennvik::Trainer {

namespace {

// Epsilon keeps Adam's divisor above zero: an element whose gradients have all been zero has both
// moments zero and moves by 0 / (0 + 1e-8) = 0 instead of dividing zero by zero.
constexpr double Beta1 = 0.9, Beta2 = 0.999, Epsilon = 1e-8;
// Version 2 adds the factorised stacks and the run's place in its data;
// version 3, written only for models with relation rows, a fifth feature
// flag and the relation table at the end. Models without them are written as
// version 2, so their files are as before; versions 1 and 2 still load.
// Version 4, written only inside an epoch, has the five flags, the epoch's
// progress and loss after the place in the data, and the relation table when
// its flag is set.
constexpr char CheckpointMagic[8] = {'V', 'T', 'C', 'K', 'P', 'T', 0, 2};
// The magics differ in their last byte only. load_checkpoint compares all eight bytes and takes
// from the match how many feature flags follow: 3 for version 1, 4 for version 2, 5 for versions 3
// and 4.
constexpr char CheckpointMagicV1[8] = {'V', 'T', 'C', 'K', 'P', 'T', 0, 1};
constexpr char CheckpointMagicV3[8] = {'V', 'T', 'C', 'K', 'P', 'T', 0, 3};
constexpr char CheckpointMagicV4[8] = {'V', 'T', 'C', 'K', 'P', 'T', 0, 4};

// Set by request_stop, polled by train after each batch and after each epoch but the last, and
// cleared when train reports the stop.
std::atomic<bool> stopRequested = false;
// A lock-free atomic may be stored to from a signal handler; one that takes a lock may not.
static_assert(std::atomic<bool>::is_always_lock_free);

// Maps an evaluation divided by the loss scale to an expected result in [0, 1]: 0 gives 0.5. For a
// very negative x the exponential overflows to infinity and the quotient is 0, not NaN.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One optimiser step's constants, shared read-only by all threads. The moments start at zero and
// are therefore too small at first; c1 and c2 scale them up, by 10 and 1000 at step 1 and by
// nearly 1 late in a run.
struct AdamStep {
    float lr, c1, c2;  // learning rate and the bias corrections of both moments

    // Updates n parameters in place. The four arrays must not overlap, which __restrict promises
    // to the compiler so that the loop can be vectorised.
    inline void update(float* __restrict p, float* __restrict m, float* __restrict v, const float* __restrict g,
                       int n, float lo, float hi) const {
        const float b1 = float(Beta1), b2 = float(Beta2), eps = float(Epsilon);
#pragma omp simd
        for (int j = 0; j < n; ++j) {
            // With g = 0.5 at step 1, m becomes 0.05 and v 0.00025; corrected they are 0.5 and
            // 0.25, so the step is lr x 0.5 / 0.5 = lr. The first step of an element thus has the
            // size of the learning rate, whatever the size of its gradient.
            m[j] = b1 * m[j] + (1 - b1) * g[j];
            v[j] = b2 * v[j] + (1 - b2) * g[j] * g[j];
            const float step = lr * (m[j] * c1) / (std::sqrt(v[j] * c2) + eps);
            // Only the parameter is limited, not the moments: one held at its limit keeps
            // gathering momentum and leaves the limit once the averaged gradient changes sign.
            p[j] = std::clamp(p[j] - step, lo, hi);
        }
    }

    // The same with limits per element.
    inline void update(float* __restrict p, float* __restrict m, float* __restrict v, const float* __restrict g,
                       int n, const float* __restrict lo, const float* __restrict hi) const {
        const float b1 = float(Beta1), b2 = float(Beta2), eps = float(Epsilon);
#pragma omp simd
        for (int j = 0; j < n; ++j) {
            m[j] = b1 * m[j] + (1 - b1) * g[j];
            v[j] = b2 * v[j] + (1 - b2) * g[j] * g[j];
            const float step = lr * (m[j] * c1) / (std::sqrt(v[j] * c2) + eps);
            // The limits of a residual move whenever its shared rows do. A residual that was
            // inside the old limits and is outside the new ones is pulled back here, even when its
            // own step is zero.
            p[j] = std::clamp(p[j] - step, lo[j], hi[j]);
        }
    }
};

// Sums the threads' gradient rows of one table into the first thread's row,
// clearing the others.
inline float* gather_row(std::vector<Gradients>& grads, RowTable Gradients::*table, std::uint32_t r) {
    // Thread 0's row serves as the sum without a look at its flag. That relies on a rule every
    // update keeps: a gradient row whose flag is 0 holds zeros.
    float* sum = (grads[0].*table).row(r);
    for (std::size_t t = 1; t < grads.size(); ++t) {
        RowTable& other = grads[t].*table;
        // Besides saving time, skipping unused rows keeps their memory untouched, so a table costs
        // only the rows that training has reached.
        if (!other.used[r])
            continue;
        float* row = other.row(r);
#pragma omp simd
        for (int j = 0; j < Width; ++j) {
            sum[j] += row[j];
            row[j] = 0;
        }
        other.used[r] = 0;
    }
    return sum;
}

// Makes the first use of a row's page (a row is one page) a write, keeping
// its contents: read first, it would map the shared zero page, and the write
// after it would flush that mapping from the TLBs of every processor running
// a thread of the trainer, interrupting them all.
inline void prefault_row(float* row) {
    // An atomic OR with 0 is a write to the processor but changes no bit. Relaxed order is enough,
    // as only the thread that took the row's block works on it.
    __atomic_fetch_or(reinterpret_cast<std::uint32_t*>(row), 0u, __ATOMIC_RELAXED);
}

// The shared rows a residual row is added to: a factor row, and for threat
// rows with relations a relation row (nullptr when there is none).
using SharedRows = std::array<const float*, 2>;

// Adam on every row of a table that any thread touched. The threads take
// blocks of rows in turn and find the touched rows by their flags; a row's
// update reads only that row's gradients (summed in thread order) and rows
// of other tables, so the result does not depend on which thread takes which
// block. The threads' lists of touched rows are cleared.
// sharedOf(r), when given, gives the shared rows residual row r is added to;
// such rows have the L2 penalty decay/2 x residual^2 added to the loss.
void update_table(RowTable& params, RowTable Gradients::*table, std::vector<std::uint32_t> Gradients::*touched,
                  std::vector<Gradients>& grads, const AdamStep& adam, int threads,
                  const std::function<SharedRows(std::uint32_t)>& sharedOf = nullptr, float decay = 0) {
    // Blocks are handed out by a counter, so a thread that meets few touched rows simply takes
    // more blocks. The 704 factor rows, for example, make 22 blocks; a thread stops when the block
    // start it draws is past the last row.
    constexpr std::size_t Block = 32;
    const std::size_t rows = params.rows();
    std::atomic<std::size_t> next = 0;
    parallel(threads, [&](int t) {
        // Thread t clears lists t, t + threads and so on, so no list is cleared by two threads.
        // The loop below goes by the flags and does not need the lists.
        for (std::size_t k = std::size_t(t); k < grads.size(); k += std::size_t(threads))
            (grads[k].*touched).clear();
        for (std::size_t begin; (begin = next.fetch_add(Block, std::memory_order_relaxed)) < rows;) {
            const std::size_t end = std::min(rows, begin + Block);
            for (auto r = std::uint32_t(begin); r < end; ++r) {
                bool any = false;
                for (const Gradients& g : grads)
                    any = any || (g.*table).used[r];
                if (!any)
                    continue;
                // From here g is the sum over all threads, held in thread 0's table. Adding the
                // decay before this call would still work, but only the summed row may be passed
                // to Adam.
                float* g = gather_row(grads, table, r);
                prefault_row(params.m(r));
                prefault_row(params.v(r));
                if (sharedOf) {
                    // The gradient of decay/2 x p^2 is decay x p. It joins the gradient and so
                    // passes through Adam's moments, unlike the decoupled decay of update_stack,
                    // and it acts only on rows touched in this batch.
                    if (decay != 0.0f) {
                        const float* p = params.row(r);
                        for (int j = 0; j < Width; ++j)
                            g[j] += decay * p[j];
                    }
                    // A residual row keeps the shared rows + residual within the int8 range.
                    const SharedRows shared = sharedOf(r);
                    // The limits are those of the sum less the shared part. With shared rows
                    // adding up to 0.1 and the range -0.502 to 0.498, the residual may lie between
                    // -0.602 and 0.398.
                    alignas(64) float lo[Width], hi[Width];
                    for (int j = 0; j < Width; ++j) {
                        const float f = shared[0][j] + (shared[1] ? shared[1][j] : 0.0f);
                        lo[j] = FtWeightMin - f;
                        hi[j] = FtWeightMax - f;
                    }
                    adam.update(params.row(r), params.m(r), params.v(r), g, Width, lo, hi);
                } else {
                    adam.update(params.row(r), params.m(r), params.v(r), g, Width, FtWeightMin, FtWeightMax);
                }
                // put_table writes only rows with this flag, so a row changed without setting it
                // would be lost from the checkpoint.
                params.used[r] = 1;
                // gather_row has cleared the other threads' rows; clearing thread 0's row along
                // with its flag restores the state the next batch starts from.
                std::fill(g, g + Width, 0.0f);
                (grads[0].*table).used[r] = 0;
            }
        }
    });
}

// Parameter ranges of a layer stack, element by element.
void stack_limits(LayerStackParams& lo, LayerStackParams& hi) {
    // Stands for no limit on the output bias, yet is finite: subtracting the shared stack's bias
    // from it for the residual limits gives an ordinary number.
    constexpr float Big = 1e30f;
    for (auto& row : lo.fc0Weights)
        std::fill(std::begin(row), std::end(row), Fc0WeightMin);
    for (auto& row : hi.fc0Weights)
        std::fill(std::begin(row), std::end(row), Fc0WeightMax);
    // Layer sums stay exact in float (below 2^24) and far inside int32.
    std::fill(std::begin(lo.fc0Biases), std::end(lo.fc0Biases), -64.0f);
    // In integer units a bias of 64 is 64 x 16,256 = 1,040,384 for fc0 and 64 x 8,128 = 520,192
    // for fc1, both well below 2^24 = 16,777,216.
    std::fill(std::begin(hi.fc0Biases), std::end(hi.fc0Biases), 64.0f);
    for (auto& row : lo.fc1Weights)
        std::fill(std::begin(row), std::end(row), Fc1WeightMin);
    for (auto& row : hi.fc1Weights)
        std::fill(std::begin(row), std::end(row), Fc1WeightMax);
    std::fill(std::begin(lo.fc1Biases), std::end(lo.fc1Biases), -64.0f);
    std::fill(std::begin(hi.fc1Biases), std::end(hi.fc1Biases), 64.0f);
    std::fill(std::begin(lo.fc2Weights), std::end(lo.fc2Weights), Fc2WeightMin);
    std::fill(std::begin(hi.fc2Weights), std::end(hi.fc2Weights), Fc2WeightMax);
    lo.fc2Bias = -Big;
    hi.fc2Bias = Big;
}

// 1 for the weights of a layer stack, 0 for its biases.
void stack_weight_mask(LayerStackParams& mask) {
    // Everything is zeroed first, so what the fills below leave out, the three kinds of bias,
    // stays 0 and is exempt from weight decay.
    mask = LayerStackParams{};
    for (auto& row : mask.fc0Weights)
        std::fill(std::begin(row), std::end(row), 1.0f);
    for (auto& row : mask.fc1Weights)
        std::fill(std::begin(row), std::end(row), 1.0f);
    std::fill(std::begin(mask.fc2Weights), std::end(mask.fc2Weights), 1.0f);
}

// The first three stacks are fixed once constructed. The residual limits have no value until
// optimise computes them, which it does in every step of a factorised model before using them.
struct StackLimits {
    LayerStackParams lo, hi, weights;
    // Limits of factorised residual stacks: the ranges less the shared stack.
    LayerStackParams residualLo, residualHi;
    StackLimits() {
        stack_limits(lo, hi);
        stack_weight_mask(weights);
    }
};

// Views a stack as StackFloats consecutive floats, which works because the struct has float
// members only. Parameters, moments, gradients, limits and mask share the layout, so index j names
// the same parameter in all of them; a member of another type would break the loops that rely on
// it.
float* floats(LayerStackParams& s) { return reinterpret_cast<float*>(&s); }
const float* floats(const LayerStackParams& s) { return reinterpret_cast<const float*>(&s); }

// Adam on the elements [begin, end) of one stack, after the decoupled weight
// decay p -= lr x decay x p of its weights. Each element's update reads only
// that element, so a stack can be updated in parts.
void update_stack(LayerStackParams& params, LayerStackParams& m, LayerStackParams& v, const LayerStackParams& g,
                  const AdamStep& adam, const LayerStackParams& lo, const LayerStackParams& hi,
                  const LayerStackParams& weights, float weightDecay, std::size_t begin = 0,
                  std::size_t end = StackFloats) {
    // Every array is shifted by the same begin, so that threads given separate ranges of one stack
    // never write the same element.
    float* p = floats(params) + begin;
    const std::size_t n = end - begin;
    // This decay bypasses the moments. With lr 0.001 and decay 0.01, k is 0.00001 and a weight of
    // 0.5 loses 0.000005 per step; a bias has mask 0 and loses nothing.
    if (weightDecay != 0.0f) {
        const float k = adam.lr * weightDecay;
        const float* mask = floats(weights) + begin;
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j)
            p[j] -= k * mask[j] * p[j];
    }
    adam.update(p, floats(m) + begin, floats(v) + begin, floats(g) + begin, int(n), floats(lo) + begin,
                floats(hi) + begin);
}

// One optimiser step on all parameters, with the gradients of all threads summed into grads[0]. It
// must run after the threads have finished backward and fold_factor_gradients; it leaves every
// gradient and touched flag it used cleared for the next batch.
void optimise(Checkpoint& c, std::vector<Gradients>& grads, double lr, float residualDecay, float weightDecay,
              int threads) {
    // Counted before use, so the first step is 1. With 0 the corrections would divide by 1 - 1 =
    // 0. The count is saved in the checkpoint because the moments it corrects are.
    ++c.step;
    const AdamStep adam{float(lr), float(1.0 / (1.0 - std::pow(Beta1, double(c.step)))),
                        float(1.0 / (1.0 - std::pow(Beta2, double(c.step))))};
    Model& model = c.model;

    // The threads have folded the residual rows' gradients into their shared
    // rows (fold_factor_gradients). Shared rows are updated first: the
    // residual rows' limits depend on them.
    update_table(model.factor, &Gradients::factor, &Gradients::touchedFactor, grads, adam, threads);
    // Each run of 704 residual rows belongs to one king bucket and weight set and repeats the
    // order of the factor rows. Row 1,500, for example, is added to factor row 1,500 - 2 x 704 =
    // 92.
    if (model.residual.rows())
        update_table(
            model.residual, &Gradients::residual, &Gradients::touchedResidual, grads, adam, threads,
            [&model](std::uint32_t r) { return SharedRows{model.factor.row(r % FactorRows), nullptr}; },
            residualDecay);
    if (model.threat.rows()) {
        const std::vector<std::uint16_t>& map = threat_factor_map();
        const std::vector<std::uint16_t>& relationOf = threat_relation_map();
        update_table(model.threatFactor, &Gradients::threatFactor, &Gradients::touchedThreatFactor, grads, adam,
                     threads);
        // Taken from the table's size rather than from the feature flag, since the flag can be set
        // while the table is empty.
        const bool relations = model.threatRelation.rows() != 0;
        if (relations)
            update_table(model.threatRelation, &Gradients::threatRelation, &Gradients::touchedThreatRelation, grads,
                         adam, threads);
        update_table(
            model.threat, &Gradients::threat, &Gradients::touchedThreat, grads, adam, threads,
            [&](std::uint32_t r) {
                // NoRelation is tested first because it is no row number; as an index it would not
                // name a row of the relation table.
                const bool related = relations && relationOf[r] != NoRelation;
                return SharedRows{model.threatFactor.row(map[r]),
                                  related ? model.threatRelation.row(relationOf[r]) : nullptr};
            },
            residualDecay);
    }

    // Feature biases (kept within the int16 range of 255 x bias).
    for (std::size_t t = 1; t < grads.size(); ++t)
        for (int j = 0; j < Width; ++j) {
            // Biases take part in every position, so they have no touched flags: the sum always
            // covers all threads, and Adam runs on them in every step.
            grads[0].biases[std::size_t(j)] += grads[t].biases[std::size_t(j)];
            grads[t].biases[std::size_t(j)] = 0;
        }
    adam.update(model.biases.data(), c.moments.biasM.data(), c.moments.biasV.data(), grads[0].biases.data(), Width,
                -32768.0f / FtScale, 32767.0f / FtScale);
    std::fill(grads[0].biases.begin(), grads[0].biases.end(), 0.0f);

    // Built on the first call and kept. The pointer is const but the residual limits behind it are
    // rewritten in each factorised step, so two calls of optimise must not overlap, even on
    // different checkpoints.
    static const auto limits = std::make_unique<StackLimits>();
    const bool factorised = model.features.factorStacks;
    if (factorised) {
        // The shared stack first: the residuals' limits depend on it.
        // Element by element, so the threads take a part of the stack each;
        // every element sums the threads' gradients in thread order.
        bool touched = false;
        // Decided before the threads start and reset only after they have finished, so that they
        // all take the same branch while the gradients are being cleared.
        for (auto& g : grads)
            touched = touched || g.sharedStackTouched;
        parallel(threads, [&](int t) {
            // The parts meet without gap or overlap for any thread count: 10 floats on 3 threads
            // would be split as 0 to 3, 3 to 6 and 6 to 10.
            const std::size_t begin = StackFloats * std::size_t(t) / std::size_t(threads);
            const std::size_t end = StackFloats * std::size_t(t + 1) / std::size_t(threads);
            if (touched) {
                float* sum = floats(*grads[0].sharedStack);
                for (std::size_t k = 1; k < grads.size(); ++k) {
                    float* other = floats(*grads[k].sharedStack);
#pragma omp simd
                    for (std::size_t j = begin; j < end; ++j) {
                        sum[j] += other[j];
                        other[j] = 0;
                    }
                }
                update_stack(*model.sharedStack, *c.moments.sharedM, *c.moments.sharedV, *grads[0].sharedStack,
                             adam, limits->lo, limits->hi, limits->weights, weightDecay, begin, end);
                std::fill(sum + begin, sum + end, 0.0f);
            }
            const float* shared = floats(*model.sharedStack);
            const float *lo = floats(limits->lo), *hi = floats(limits->hi);
            float *residualLo = floats(limits->residualLo), *residualHi = floats(limits->residualHi);
            // Reads only the shared elements this same thread has just updated, so it need not
            // wait for the others. It runs in untouched steps too, as the static limits have to
            // match this model's shared stack.
            for (std::size_t j = begin; j < end; ++j) {
                residualLo[j] = lo[j] - shared[j];
                residualHi[j] = hi[j] - shared[j];
            }
        });
        for (auto& g : grads)
            g.sharedStackTouched = false;
    }
    const LayerStackParams& lo = factorised ? limits->residualLo : limits->lo;
    const LayerStackParams& hi = factorised ? limits->residualHi : limits->hi;
    // Whole buckets are dealt out: thread t takes t, t + threads and so on, so each bucket's
    // gradients, moments and rounding belong to one thread. This starts only after the shared
    // stack and the residual limits are finished.
    parallel(threads, [&](int t) {
        for (int b = t; b < LayerStacks; b += threads) {
            bool touched = false;
            for (auto& g : grads)
                touched = touched || g.stackTouched[std::size_t(b)];
            // A bucket without positions in the batch keeps its parameters and moments as they
            // are: neither weight decay nor left-over momentum moves it.
            if (touched) {
                LayerStackParams& sum = grads[0].stacks[std::size_t(b)];
                for (std::size_t k = 1; k < grads.size(); ++k) {
                    LayerStackParams& other = grads[k].stacks[std::size_t(b)];
                    add_stack(sum, other);
                    other = LayerStackParams{};
                    grads[k].stackTouched[std::size_t(b)] = 0;
                }
                update_stack(model.stacks[std::size_t(b)], c.moments.stackM[std::size_t(b)],
                             c.moments.stackV[std::size_t(b)], sum, adam, lo, hi, limits->weights, weightDecay);
                sum = LayerStackParams{};
                grads[0].stackTouched[std::size_t(b)] = 0;
            }
            // Every factorised stack changes with the shared one.
            if (touched || factorised)
                model.refresh_quantised(b);
        }
    });
}

// ---- checkpoint files ---------------------------------------------------------

template <typename T>
void put(std::ostream& out, const T* p, std::size_t n) {
    // Writes the memory as it is, with the machine's byte order and struct layout. Changing
    // LayerStackParams or the type of a saved field therefore changes the file format.
    out.write(reinterpret_cast<const char*>(p), std::streamsize(n * sizeof(T)));
}

// Reads n values of T, or skips their bytes when p is null. get_table uses the latter to pass over
// moments the table has no room for, so that a training checkpoint can be loaded for its
// parameters alone.
template <typename T>
bool get(std::istream& in, T* p, std::size_t n) {
    if (!p) {
        in.ignore(std::streamsize(n * sizeof(T)));
        return bool(in);
    }
    return bool(in.read(reinterpret_cast<char*>(p), std::streamsize(n * sizeof(T))));
}

// Rows that training has changed, with their moments when the table has them.
void put_table(std::ostream& out, const RowTable& table_) {
    // The table is written as its row count, the row numbers, one byte telling whether moments
    // follow, and then for each row its values and, if so, both moments. get_table reads in
    // exactly this order.
    RowTable& table = const_cast<RowTable&>(table_);  // row accessors only
    std::vector<std::uint32_t> rows;
    // A row left out here keeps the zeros of the freshly allocated table when the checkpoint is
    // loaded.
    for (std::size_t r = 0; r < table.rows(); ++r)
        if (table.used[r])
            rows.push_back(std::uint32_t(r));
    const std::uint64_t count = rows.size();
    put(out, &count, 1);
    put(out, rows.data(), rows.size());
    const std::uint8_t moments = table.has_moments();
    put(out, &moments, 1);
    for (std::uint32_t r : rows) {
        put(out, table.row(r), Width);
        if (moments) {
            put(out, table.m(r), Width);
            put(out, table.v(r), Width);
        }
    }
}

// Reads what put_table wrote into a zero-filled table. A false return can leave the table half
// filled; load_checkpoint then drops the whole checkpoint.
bool get_table(std::istream& in, RowTable& table) {
    std::uint64_t count = 0;
    // The count is checked before it sizes a vector, so a damaged file cannot ask for a huge
    // allocation. A table of a group that is switched off has no rows and accepts only a count of
    // 0.
    if (!get(in, &count, 1) || count > table.rows())
        return false;
    std::vector<std::uint32_t> rows(count);
    if (!get(in, rows.data(), rows.size()))
        return false;
    std::uint8_t moments = 0;
    if (!get(in, &moments, 1))
        return false;
    for (std::uint32_t r : rows) {
        // The row number is checked before it is used to form an address inside the table.
        if (r >= table.rows() || !get(in, table.row(r), Width))
            return false;
        table.used[r] = 1;
        if (moments && !get(in, table.has_moments() ? table.m(r) : nullptr, Width))
            return false;
        if (moments && !get(in, table.has_moments() ? table.v(r) : nullptr, Width))
            return false;
    }
    return true;
}

}  // namespace

// Writes to a temporary file beside the target and renames it at the end, so that an interrupted
// or failed write leaves the previous checkpoint in place. The order of the fields is the format:
// load_checkpoint has to read them in the same order.
bool save_checkpoint(const Checkpoint& c, const std::string& path) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        const FeatureSet& f = c.model.features;
        // epochDone alone decides whether the file is one from inside an epoch. train sets it just
        // for such a save and puts it back to 0, so saves at an epoch's end use version 2 or 3.
        const bool relations = f.relations, inEpoch = c.epochDone != 0;
        put(out, inEpoch ? CheckpointMagicV4 : relations ? CheckpointMagicV3 : CheckpointMagic, 8);
        const std::uint8_t features[5] = {f.residuals, f.threats, f.pawnPairs, f.factorStacks, f.relations};
        put(out, features, relations || inEpoch ? 5 : 4);
        const std::int32_t epochs = c.epochsDone, scheduleStart = c.scheduleStart;
        put(out, &c.step, 1);
        put(out, &epochs, 1);
        put(out, &c.positionsSeen, 1);
        put(out, &scheduleStart, 1);
        put(out, &c.dataFingerprint, 1);
        put(out, &c.dataPass, 1);
        put(out, &c.dataOffset, 1);
        if (inEpoch) {
            put(out, &c.epochDone, 1);
            put(out, &c.epochLoss, 1);
            put(out, &c.epochCount, 1);
            put(out, &c.epochSkipped, 1);
        }
        // Only trained parameters and their moments are stored. The rounded and combined stacks
        // are derived from them, and load_checkpoint computes them again.
        put(out, c.model.biases.data(), Width);
        put(out, c.moments.biasM.data(), Width);
        put(out, c.moments.biasV.data(), Width);
        put(out, c.model.stacks.data(), LayerStacks);
        put(out, c.moments.stackM.data(), LayerStacks);
        put(out, c.moments.stackV.data(), LayerStacks);
        if (f.factorStacks) {
            put(out, c.model.sharedStack.get(), 1);
            put(out, c.moments.sharedM.get(), 1);
            put(out, c.moments.sharedV.get(), 1);
        }
        put_table(out, c.model.factor);
        put_table(out, c.model.residual);
        put_table(out, c.model.threat);
        put_table(out, c.model.threatFactor);
        if (relations)
            put_table(out, c.model.threatRelation);
        // Closing flushes the last buffered bytes, so a full disk shows up in the test below and
        // not after the rename.
        out.close();
        if (!out)
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Loads a checkpoint of any of the four versions and switches on the groups in add. It returns
// null and writes the reason to *error on failure, so error must not be null.
std::unique_ptr<Checkpoint> load_checkpoint(const std::string& path, bool withMoments, std::string* error,
                                            const FeatureSet& add) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    std::uint8_t features[5] = {};
    bool version1 = false, version3 = false, version4 = false;
    // The tests stop at the first match, so at most one version flag is set and none means version
    // 2. Feature flags a version does not hold stay 0 from the array's initialiser.
    const bool known = in && get(in, magic, 8)
                    && ((version1 = std::memcmp(magic, CheckpointMagicV1, 8) == 0)
                        || (version3 = std::memcmp(magic, CheckpointMagicV3, 8) == 0)
                        || (version4 = std::memcmp(magic, CheckpointMagicV4, 8) == 0)
                        || std::memcmp(magic, CheckpointMagic, 8) == 0)
                    && get(in, features, version1 ? 3 : version3 || version4 ? 5 : 4);
    if (!known) {
        *error = "not a trainer checkpoint: " + path;
        return nullptr;
    }
    FeatureSet stored;
    stored.residuals = features[0];
    stored.threats = features[1];
    stored.pawnPairs = features[2];
    stored.factorStacks = features[3];
    stored.relations = features[4];
    // A stored group cannot be switched off, as its trained rows need their table. A group that
    // add brings in gets a table the file has no rows for, so it starts from zero. Stack
    // factorisation is left out of this union and handled at the end, since whole stacks first
    // have to be converted.
    FeatureSet f = stored;
    f.residuals = f.residuals || add.residuals;
    f.threats = f.threats || add.threats;
    f.pawnPairs = f.pawnPairs || add.pawnPairs;
    f.relations = f.relations || add.relations;
    auto c = std::make_unique<Checkpoint>(f, withMoments);
    c->model.features.factorStacks = false;  // until the shared stack is read
    c->model.combinedStacks.clear();
    std::int32_t epochs = 0, scheduleStart = 0;
    DenseMoments& mo = c->moments;
    // Each read runs only if all before it succeeded; a version 1 file goes straight from
    // positionsSeen to the biases and leaves the data fingerprint at its default.
    bool ok = get(in, &c->step, 1) && get(in, &epochs, 1) && get(in, &c->positionsSeen, 1);
    if (ok && !version1)
        ok = get(in, &scheduleStart, 1) && get(in, &c->dataFingerprint, 1) && get(in, &c->dataPass, 1)
          && get(in, &c->dataOffset, 1);
    if (ok && version4)
        ok = get(in, &c->epochDone, 1) && get(in, &c->epochLoss, 1) && get(in, &c->epochCount, 1)
          && get(in, &c->epochSkipped, 1);
    ok = ok && get(in, c->model.biases.data(), Width) && get(in, mo.biasM.data(), Width)
      && get(in, mo.biasV.data(), Width) && get(in, c->model.stacks.data(), LayerStacks)
      && get(in, mo.stackM.data(), LayerStacks) && get(in, mo.stackV.data(), LayerStacks);
    if (ok && stored.factorStacks)
        ok = get(in, c->model.sharedStack.get(), 1) && get(in, mo.sharedM.get(), 1) && get(in, mo.sharedV.get(), 1);
    ok = ok && get_table(in, c->model.factor) && get_table(in, c->model.residual) && get_table(in, c->model.threat)
      // Checkpoints written before the threat factor end here; it stays zero.
      && (in.peek() == std::ifstream::traits_type::eof() || get_table(in, c->model.threatFactor))
      && (!(version3 || (version4 && stored.relations)) || get_table(in, c->model.threatRelation))
      && in.peek() == std::ifstream::traits_type::eof();
    if (!ok) {
        *error = "truncated or malformed checkpoint: " + path;
        return nullptr;
    }
    c->epochsDone = epochs;
    c->scheduleStart = scheduleStart;
    // The flag and the size of combinedStacks are set before refresh_quantised, which then
    // rebuilds the derived stacks from the parameters just read.
    if (stored.factorStacks) {
        c->model.features.factorStacks = true;
        c->model.combinedStacks.resize(LayerStacks);
    }
    c->model.refresh_quantised();
    // Stacks factorised on resuming start as their mean plus residuals.
    if (add.factorStacks && !stored.factorStacks)
        c->model.factorise_stacks();
    return c;
}

// Squared error between the predicted and the target expected result. Say output and score are 0,
// the game was won, lambda is 0.5 and evalScaling is off: p is 0.5, the target 0.5 x 0.5 + 0.5 x 1
// = 0.75, and the loss 0.0625. dLoss may be null when only the value is wanted.
double sample_loss(const Sample& s, float output, const LossOptions& options, float* dLoss) {
    double dAdjusted = 1;
    const double e = options.evalScaling ? adjusted(output, s, &dAdjusted) : double(output);
    const double p = sigmoid(e / options.scale);
    // lambda 1 trains on the search score alone, lambda 0 on the game result alone.
    const double target = options.lambda * sigmoid(s.score / options.scale) + (1 - options.lambda) * s.result;
    // The chain rule: 2 (p - target) for the square, p (1 - p) / scale for the sigmoid, and
    // dAdjusted for the evaluation adjustments, which stays 1 without them. In the example above
    // this is -0.125 / scale, so a step against it raises the output.
    if (dLoss)
        *dLoss = float(2 * (p - target) * p * (1 - p) / options.scale * dAdjusted);
    return (p - target) * (p - target);
}

// Turns a stored record into what forward and sample_loss need. False means that the record could
// not be unpacked and that out was not written; callers skip such records and count only the
// usable ones.
bool make_sample(const Training::Record& r, const FeatureSet& features, Sample& out) {
    StateInfo st{};
    Position pos;
    if (Training::unpack(r, pos, st))
        return false;
    extract(pos, features, out);
    out.score = float(r.score());
    // The stored results 0, 1 and 2 become 0, 0.5 and 1.
    out.result = float(int(r.result())) / 2.0f;
    return true;
}

// Mean loss over the usable records, without touching any gradient. Each thread adds into its own
// slots, which are joined in thread order; with no usable record the result is 0 and not a
// division by zero.
double mean_loss(const Model& model, const std::vector<Training::Record>& records, const LossOptions& options,
                 int threads) {
    std::vector<double> sums(std::size_t(threads), 0.0);
    std::vector<std::uint64_t> counts(std::size_t(threads), 0);
    parallel(threads, [&](int t) {
        // One sample and one set of activations per thread, reused for all its records; they are
        // large, so they live on the heap and not on the thread's stack.
        auto sample = std::make_unique<Sample>();
        auto act = std::make_unique<Activations>();
        for (std::size_t k = std::size_t(t); k < records.size(); k += std::size_t(threads)) {
            if (!make_sample(records[k], model.features, *sample))
                continue;
            sums[std::size_t(t)] += sample_loss(*sample, forward(model, *sample, *act), options, nullptr);
            ++counts[std::size_t(t)];
        }
    });
    double sum = 0;
    std::uint64_t count = 0;
    for (int t = 0; t < threads; ++t) {
        sum += sums[std::size_t(t)];
        count += counts[std::size_t(t)];
    }
    return count ? sum / double(count) : 0.0;
}

// The rate at a point of the run given in epochs, with fractions for a place inside one.
double learning_rate(const TrainOptions& o, double progress, int start) {
    // Rounding progress down keeps the rate constant within an epoch: with lr 0.001 and decay 0.5,
    // progress 2.7 gives 0.001 x 0.25 = 0.00025. This schedule ignores start.
    if (o.lrSchedule == LrSchedule::Exponential)
        return o.lr * std::pow(o.lrDecay, std::floor(progress));
    // Cosine from lr down to lr x lrMinFraction over the epochs from start.
    const double span = std::max(1, o.epochs - start);
    // With 10 epochs from start 2, progress 6 gives x = 4 / 8 = 0.5; for lr 0.001 and a minimum
    // fraction of 0.1 the rate is then halfway between 0.001 and 0.0001, at 0.00055. The clamp
    // holds the end values outside the span.
    const double x = std::clamp((progress - start) / span, 0.0, 1.0);
    const double low = o.lr * o.lrMinFraction;
    return low + (o.lr - low) * 0.5 * (1.0 + std::cos(std::numbers::pi * x));
}

namespace {

// Folds one value into a running hash; the order of the values matters. Checkpoint fingerprints,
// the choice of held-out games and the shuffle order all come from this function, so changing it
// makes old checkpoints see their data as different and moves games between training and
// validation.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

// Reads the record in steps of eight bytes, so RecordSize has to be a multiple of 8 for the last
// load to end with the record.
std::uint64_t record_hash(std::uint64_t h, const Training::Record& r) {
    for (std::size_t i = 0; i < Training::RecordSize; i += 8)
        h = mix(h, r.load<std::uint64_t>(i));
    return h;
}

// A game's identity: a hash of its start, moves and scores, the same whatever
// chunk holds it.
std::uint64_t game_hash(const Training::Game& g) {
    // The length goes in before the characters, which marks where the text ends and the following
    // values begin.
    std::uint64_t h = mix(0x56414C54ull, g.fen.size());
    for (char ch : g.fen)
        h = mix(h, std::uint8_t(ch));
    h = mix(h, std::uint64_t(g.chess960) << 8 | std::uint64_t(g.outcome));
    // The move fills the upper 32 bits and the score the lower. The cast to 32 bits keeps a
    // negative score from spreading its sign over the move: -1 becomes 0xFFFFFFFF in the lower
    // half only.
    for (const Training::GamePly& p : g.plies)
        h = mix(h, std::uint64_t(p.move.raw()) << 32 | std::uint32_t(p.score));
    return h;
}

// The training records in passes: a record file read from disk, or records
// in memory visited in a new random order each pass. pass() and offset()
// tell where reading stands; seek() returns there.
class TrainingRecords {
public:
    std::optional<std::string> open(const std::string& path, std::uint64_t count, std::uint64_t seed) {
        Training::RecordReader::Options ro;
        ro.shuffle = true;
        ro.seed = seed;
        ro.count = count;
        size = count;
        return reader.open(path, ro);
    }
    // Takes the records over. plan comes last because it needs both the records and the seed.
    void hold(std::vector<Training::Record>&& records, std::uint64_t seed) {
        memory = std::move(records);
        size = memory.size();
        shuffleSeed = seed;
        inMemory = true;
        plan();
    }

    [[nodiscard]] std::uint64_t records() const { return size; }
    [[nodiscard]] std::uint64_t pass() const { return passes; }
    [[nodiscard]] std::uint64_t offset() const { return read_; }
    [[nodiscard]] const std::optional<std::string>& error() const { return inMemory ? noError : reader.error(); }

    // Fills out from the current place and returns how many records it got. With 10 records and 8
    // already read, a request for 4 returns 2; the next one returns 0, which tells the caller to
    // rewind or, for a file, to look at error().
    std::size_t read(std::span<Training::Record> out) {
        std::size_t n = 0;
        if (inMemory) {
            n = std::size_t(std::min<std::uint64_t>(out.size(), size - read_));
            for (std::size_t k = 0; k < n; ++k)
                out[k] = memory[order[std::size_t(read_) + k]];
        } else {
            n = reader.read(out);
        }
        read_ += n;
        return n;
    }
    void rewind() {
        // Raised before plan, which derives the new order from the pass number.
        ++passes;
        read_ = 0;
        if (inMemory)
            plan();
        else
            reader.rewind();
    }
    // Back to a place a run reached: passes rewinds, then offset records read.
    void seek(std::uint64_t pass, std::uint64_t offset) {
        // Goes forwards only and replays the run's own calls, so the order of reading comes out
        // the same. For pass 2 and offset 10,000 it rewinds twice and then discards 4,096, 4,096
        // and 1,808 records. It ends early if the pass has fewer records.
        while (passes < pass)
            rewind();
        std::vector<Training::Record> skip(4096);
        while (read_ < offset && read(std::span(skip.data(), std::size_t(std::min<std::uint64_t>(
                                                                       skip.size(), offset - read_)))) > 0) {
        }
    }

    // Identifies the training records: their number and contents (a record
    // file's first records).
    std::uint64_t fingerprint(const std::string& path) const {
        // Records in memory are hashed whole, in loading order. A file is hashed over at most its
        // first 4,096 records, through a reader of its own so that the training reader keeps its
        // place.
        std::uint64_t h = mix(1, size);
        if (inMemory) {
            for (const Training::Record& r : memory)
                h = record_hash(h, r);
        } else {
            Training::RecordReader head;
            Training::RecordReader::Options ro;
            ro.count = std::min<std::uint64_t>(size, 4096);
            std::vector<Training::Record> first(std::size_t(ro.count));
            if (!head.open(path, ro))
                first.resize(head.read(first));
            for (const Training::Record& r : first)
                h = record_hash(h, r);
        }
        return h | 1;  // never 0, which stands for unknown
    }

private:
    // Starting from the identity makes the order depend on the seed and the pass number only, not
    // on the order before it; otherwise seek could not restore it. The indices have 32 bits, which
    // is why load_games refuses 2^32 records or more.
    void plan() {
        order.resize(memory.size());
        std::iota(order.begin(), order.end(), std::uint32_t(0));
        std::mt19937_64 rng(mix(shuffleSeed, passes));
        std::shuffle(order.begin(), order.end(), rng);
    }

    Training::RecordReader reader;
    std::vector<Training::Record> memory;
    std::vector<std::uint32_t> order;
    std::uint64_t size = 0, passes = 0, read_ = 0, shuffleSeed = 0;
    bool inMemory = false;
    // Stays empty: error() returns a reference and needs something to refer to when the records
    // are in memory.
    std::optional<std::string> noError;
};

// A file shorter than eight bytes fails the read and is not taken for a game file.
bool is_game_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    return in.read(magic, 8) && std::memcmp(magic, "VLTGAMES", 8) == 0;
}

}  // namespace

// Sorts the inputs into game chunks and at most one record file, expanding each folder into the
// chunks its manifest lists, in that order. The result is an error message, or empty on success.
std::optional<std::string> data_inputs(const std::vector<std::string>& inputs, std::vector<std::string>& chunks,
                                       std::string& recordFile) {
    namespace fs = std::filesystem;
    std::vector<std::string> recordFiles;
    for (const std::string& input : inputs) {
        std::error_code ec;
        // With the error_code argument a path that cannot be examined gives false instead of an
        // exception, and so ends in the message below.
        if (fs::is_directory(input, ec)) {
            std::vector<Training::ChunkInfo> manifest;
            if (auto err = Training::read_manifest(input, manifest))
                return err;
            if (manifest.empty())
                return input + " holds no chunks (no " + Training::ManifestName + " lines)";
            for (const Training::ChunkInfo& chunk : manifest)
                chunks.push_back((fs::path(input) / chunk.file).string());
        } else if (!fs::is_regular_file(input, ec)) {
            return "no such file or folder: " + input;
        } else if (is_game_file(input)) {
            chunks.push_back(input);
        } else {
            recordFiles.push_back(input);
        }
    }
    if (!recordFiles.empty() && (recordFiles.size() > 1 || !chunks.empty()))
        return "a record file (" + recordFiles.front() + ") is read alone, not with other data";
    if (!recordFiles.empty())
        recordFile = recordFiles.front();
    return std::nullopt;
}

// Compares the hash with fraction x 2^64: at 0.25, games with a hash below 2^62 are held out,
// about a quarter of them. The choice depends on the game alone, so a game stays on its side when
// a run is resumed or chunks are added, and copies of one game never land on both sides.
bool held_out(const Training::Game& game, double fraction) {
    return double(game_hash(game)) < fraction * 18446744073709551616.0;
}

std::optional<std::string> load_games(const std::vector<std::string>& chunks, const TrainOptions& o, bool holdOut,
                                      GameRecords& out) {
    Training::RecordFilter filter;
    filter.skipPlies = o.skipPlies;
    // Chunks are decoded on the threads, each into its own part; the parts
    // join in chunk order, so the records do not depend on the threads.
    std::vector<GameRecords> parts(chunks.size());
    std::vector<std::optional<std::string>> errors(chunks.size());
    std::atomic<std::size_t> next = 0;
    // No more threads than chunks, but at least one, so an empty chunk list still makes a valid
    // call.
    parallel(std::max(1, std::min(o.threads, int(chunks.size()))), [&](int) {
        for (std::size_t k; (k = next++) < chunks.size();) {
            Training::GameFile file;
            // Each chunk has its own error slot, so the threads need no lock to report one, and
            // the other chunks are still decoded.
            if ((errors[k] = Training::read_game_file(chunks[k], file)))
                continue;
            GameRecords& part = parts[k];
            for (const Training::Game& game : file.games) {
                const bool held = holdOut && held_out(game, o.validationFraction);
                // All records of a game go to the same side. Positions of one game resemble each
                // other, and splitting them would make the validation loss look better than it is.
                if (auto err = Training::game_records(game, filter, held ? part.validation : part.train)) {
                    errors[k] = chunks[k] + ": " + *err;
                    break;
                }
                ++part.games;
                part.validationGames += held;
            }
        }
    });
    // The joined vectors are sized once: grown by doubling, the last copy would
    // hold the old block, the new one and the parts not yet joined at once, far
    // above the records' own size on a large folder.
    std::size_t trainTotal = out.train.size(), validationTotal = out.validation.size();
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        // The first error in chunk order is returned, whichever thread failed first, and before
        // anything has been added to out.
        if (errors[k])
            return errors[k];
        trainTotal += parts[k].train.size();
        validationTotal += parts[k].validation.size();
    }
    out.train.reserve(trainTotal);
    out.validation.reserve(validationTotal);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        out.train.insert(out.train.end(), parts[k].train.begin(), parts[k].train.end());
        out.validation.insert(out.validation.end(), parts[k].validation.begin(), parts[k].validation.end());
        out.games += parts[k].games;
        out.validationGames += parts[k].validationGames;
        // Assigning an empty part frees its records as soon as they are copied, which keeps down
        // the memory held at once.
        parts[k] = GameRecords{};
    }
    if (out.train.size() >= (std::uint64_t(1) << 32))
        return std::string("more than 2^32 training positions");
    return std::nullopt;
}

// Runs training from the options to the last epoch or a stop. Returns 0 when it finishes or
// reaches a limit given in the options, 1 after an error, and StoppedExit when request_stop ended
// it.
int train(const TrainOptions& o) {
    using Clock = std::chrono::steady_clock;
    const int threads = std::max(1, o.threads);
    const std::string dataName = o.data.size() == 1 ? o.data.front() : std::to_string(o.data.size()) + " inputs";

    std::vector<std::string> chunks;
    std::string recordFile;
    if (auto err = data_inputs(o.data, chunks, recordFile)) {
        std::cerr << "trainer: " << *err << "\n";
        return 1;
    }
    if (!o.resume.empty() && !o.init.empty()) {
        std::cerr << "trainer: --init starts a run, --resume continues one: give one of them\n";
        return 1;
    }
    const ProcessorPinning pinning(threads);
    if (pinning.active())
        std::cout << "the " << threads << " threads run one on each processor" << std::endl;

    // Validation: a separate record file, or held out of the data (the
    // tail of a record file, whole games of game data).
    TrainingRecords records;
    std::vector<Training::Record> validation;
    if (!o.validation.empty()) {
        Training::RecordReader reader;
        Training::RecordReader::Options vo;
        vo.count = o.validationPositions;
        if (auto err = reader.open(o.validation, vo)) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
        validation.resize(reader.selected_records());
        // Cut down to what was really read, so that no blank records enter the validation loss.
        validation.resize(reader.read(validation));
    }
    if (!recordFile.empty()) {
        Training::RecordReader probe;
        if (auto err = probe.open(recordFile)) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
        const std::uint64_t total = probe.file_records();
        std::uint64_t trainCount = total;
        if (o.validation.empty()) {
            // At least one record has to remain for training; the test also keeps the subtraction
            // below from wrapping around.
            if (o.validationPositions >= total) {
                std::cerr << "trainer: " << recordFile << " holds " << total << " records, not more than the "
                          << o.validationPositions << " held out for validation\n";
                return 1;
            }
            // Of 1,000,000 records with 100,000 for validation, the first 900,000 are trained on
            // and validation starts at record 900,000, so the two never overlap.
            trainCount = total - o.validationPositions;
            Training::RecordReader reader;
            Training::RecordReader::Options vo;
            vo.first = trainCount;
            if (auto err = reader.open(recordFile, vo)) {
                std::cerr << "trainer: " << *err << "\n";
                return 1;
            }
            validation.resize(reader.selected_records());
            validation.resize(reader.read(validation));
        }
        if (auto err = records.open(recordFile, trainCount, o.seed)) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
    } else {
        const auto start = Clock::now();
        GameRecords games;
        // Games are held out only when no separate validation file is given; otherwise all of them
        // are trained on.
        if (auto err = load_games(chunks, o, o.validation.empty(), games)) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
        std::cout << "decoded " << games.games << " games of " << chunks.size() << " chunks in " << std::fixed
                  << std::setprecision(1) << std::chrono::duration<double>(Clock::now() - start).count()
                  << std::defaultfloat << " s: " << games.train.size() << " training positions";
        if (o.validation.empty())
            std::cout << ", " << games.validation.size() << " validation positions of " << games.validationGames
                      << " games held out";
        std::cout << std::endl;
        if (o.validation.empty()) {
            if (games.validation.empty()) {
                std::cerr << "trainer: no game held out for validation (--validation-fraction "
                          << o.validationFraction << " of " << games.games << " games)\n";
                return 1;
            }
            validation = std::move(games.validation);
        }
        records.hold(std::move(games.train), o.seed);
    }
    const std::uint64_t trainCount = records.records();
    if (trainCount == 0) {
        std::cerr << "trainer: no training records in " << dataName << "\n";
        return 1;
    }
    const std::uint64_t fingerprint = records.fingerprint(recordFile);

    std::unique_ptr<Checkpoint> c;
    if (!o.resume.empty()) {
        std::string error;
        c = load_checkpoint(o.resume, true, &error, o.features);
        if (!c) {
            std::cerr << "trainer: " << error << "\n";
            return 1;
        }
        std::cout << "resuming " << o.resume << " after epoch " << c->epochsDone;
        if (c->epochDone)
            std::cout << " and " << c->epochDone << " positions of epoch " << c->epochsDone + 1;
        std::cout << " (" << c->positionsSeen << " positions, features " << c->model.features.text() << ")\n";
        if (c->dataFingerprint == fingerprint) {
            // The same data: reading goes on exactly where the run stopped.
            records.seek(c->dataPass, c->dataOffset);
        } else {
            // Other data (or a checkpoint that did not record its place):
            // pass epochsDone, and the learning-rate schedule starts here.
            records.seek(std::uint64_t(c->epochsDone), 0);
            c->scheduleStart = c->epochsDone;
            // Inside an epoch the place is lost with the data: that epoch starts over.
            c->epochDone = c->epochCount = c->epochSkipped = 0;
            c->epochLoss = 0;
            if (c->dataFingerprint != 0)
                std::cout << "the data differ from the checkpoint's: reading starts at pass " << c->epochsDone
                          << ", the learning-rate schedule at epoch " << c->epochsDone << "\n";
        }
    } else if (!o.init.empty()) {
        std::string error;
        const auto net = read_network(o.init, &error);
        if (!net) {
            std::cerr << "trainer: " << error << "\n";
            return 1;
        }
        // The groups the network uses are added to those asked for, so that its weights find a
        // table in the model.
        const FeatureSet needed = features_of(*net);
        FeatureSet f = o.features;
        f.residuals = f.residuals || needed.residuals;
        f.threats = f.threats || needed.threats;
        f.pawnPairs = f.pawnPairs || needed.pawnPairs;
        c = std::make_unique<Checkpoint>(f);
        load_network(*net, c->model);
        std::cout << "starting from " << o.init << " (\"" << net->description << "\"; features " << f.text()
                  << ")\n";
    } else {
        c = std::make_unique<Checkpoint>(o.features);
        c->model.initialise(o.seed);
    }
    Model& model = c->model;
    // An epoch is a number of positions, not a pass over the data: it can end inside a pass or run
    // through several.
    const std::uint64_t epochPositions = o.epochPositions ? o.epochPositions : trainCount;

    std::cout << "training " << trainCount << " records of " << dataName << ", validation " << validation.size()
              << " records; features " << model.features.text() << "; batch " << o.batch << ", " << threads
              << " threads" << std::endl;

    std::vector<Gradients> grads;
    for (int t = 0; t < threads; ++t)
        grads.emplace_back(model);
    // The threat rows rounded once per step for the forward passes, the
    // threads taking blocks of rows in turn.
    std::unique_ptr<RoundedThreatRows> rounded;
    // Has to run after every change of the threat parameters and before the next forward pass,
    // which takes these rows as they are.
    const auto roundThreatRows = [&] {
        if (!rounded)
            return;
        std::atomic<std::size_t> next = 0;
        parallel(threads, [&](int) {
            constexpr std::size_t Block = 256;
            for (std::size_t begin; (begin = next.fetch_add(Block, std::memory_order_relaxed)) < rounded->rows();)
                rounded->refresh(model, begin, std::min(rounded->rows(), begin + Block));
        });
    };
    // Without rounding the pointer stays null and forward works from the float rows.
    if (model.threat.rows() && model.rounding)
        rounded = std::make_unique<RoundedThreatRows>(model);
    roundThreatRows();
    std::vector<Training::Record> batch(std::size_t(o.batch));
    std::vector<double> lossSums(static_cast<std::size_t>(threads));
    std::vector<std::uint64_t> used(static_cast<std::size_t>(threads));

    if (c->epochsDone == 0 && c->epochDone == 0)
        std::cout << "epoch " << c->epochsDone << " validation loss " << std::setprecision(6)
                  << mean_loss(model, validation, o.loss, threads) << std::endl;

    // Stopping inside the run: asked for (stopAfterPositions) or requested.
    const auto stopping = [&] {
        // positionsSeen is saved in the checkpoint, so stopAfterPositions limits the total over
        // all resumed runs, not this run's share.
        return stopRequested.load(std::memory_order_relaxed)
            || (o.stopAfterPositions && c->positionsSeen >= o.stopAfterPositions);
    };
    const auto stopped = [&](int epoch, std::uint64_t done) {
        std::cout << "stopped in epoch " << epoch + 1 << " after " << done << "/" << epochPositions << " positions";
        if (!o.checkpoint.empty())
            std::cout << "; --resume " << o.checkpoint << " goes on from here";
        std::cout << std::endl;
        // exchange reads and clears the request in one step, so a later call of train in the same
        // process does not stop at once.
        return stopRequested.exchange(false) ? StoppedExit : 0;
    };
    auto lastSave = Clock::now();

    // Both epochs and stopAfter are epoch numbers counted from the start of training: a run
    // resumed after epoch 6 with epochs 10 trains four more.
    for (int epoch = c->epochsDone; epoch < o.epochs && (o.stopAfter <= 0 || epoch < o.stopAfter); ++epoch) {
        double lr = learning_rate(o, epoch, c->scheduleStart);
        const auto epochStart = Clock::now();
        auto reportStart = epochStart;
        // A checkpoint written inside this epoch carries its progress and loss so far.
        double reportLoss = 0, epochLoss = c->epochLoss;
        std::uint64_t reportCount = 0, epochCount = c->epochCount, skipped = c->epochSkipped;
        // Lets the speed printed at the epoch's end leave out the positions trained before a
        // resume.
        const std::uint64_t countBefore = epochCount;
        std::uint64_t done = c->epochDone;
        // The progress now lives in the local variables. Left in the checkpoint, a non-zero
        // epochDone would make the save at the epoch's end look like one from inside it.
        c->epochDone = c->epochCount = c->epochSkipped = 0;
        c->epochLoss = 0;

        while (done < epochPositions) {
            if (o.lrSchedule == LrSchedule::Cosine)
                lr = learning_rate(o, epoch + double(done) / double(epochPositions), c->scheduleStart);
            // The last batch is cut so that the epoch ends exactly: 100,000 positions in batches
            // of 16,384 make six full batches and one of 1,696.
            const std::size_t want = std::size_t(std::min<std::uint64_t>(batch.size(), epochPositions - done));
            std::size_t got = records.read(std::span(batch.data(), want));
            // Nothing read means the end of a pass or an error. After a rewind the read is tried
            // once more; if that gives nothing either, the epoch ends here instead of looping for
            // ever.
            if (got == 0) {
                if (records.error()) {
                    std::cerr << "trainer: " << *records.error() << "\n";
                    return 1;
                }
                records.rewind();
                got = records.read(std::span(batch.data(), want));
                if (got == 0)
                    break;
            }
            done += got;

            // Makes the summed gradient a mean over the records read, so a short batch has the
            // same weight as a full one. Skipped records count in the divisor.
            const float invBatch = 1.0f / float(got);
            parallel(threads, [&](int t) {
                auto sample = std::make_unique<Sample>();
                auto act = std::make_unique<Activations>();
                double sum = 0;
                std::uint64_t n = 0;
                const std::size_t begin = got * std::size_t(t) / std::size_t(threads);
                const std::size_t end = got * std::size_t(t + 1) / std::size_t(threads);
                for (std::size_t k = begin; k < end; ++k) {
                    if (!make_sample(batch[k], model.features, *sample))
                        continue;
                    float dLoss = 0;
                    sum += sample_loss(*sample, forward(model, *sample, *act, rounded.get()), o.loss, &dLoss);
                    // Each thread writes to its own Gradients, so the samples need no locks.
                    backward(model, *sample, *act, dLoss * invBatch, grads[std::size_t(t)]);
                    ++n;
                }
                // Once per batch, after the thread's last backward: that fills only the residual
                // rows and bucket stacks of factorised tables, and optimise expects the shared
                // ones to be filled too.
                fold_factor_gradients(model, grads[std::size_t(t)]);
                lossSums[std::size_t(t)] = sum;
                used[std::size_t(t)] = n;
            });
            std::uint64_t n = 0;
            for (int t = 0; t < threads; ++t) {
                reportLoss += lossSums[std::size_t(t)];
                epochLoss += lossSums[std::size_t(t)];
                n += used[std::size_t(t)];
            }
            reportCount += n;
            epochCount += n;
            skipped += got - n;
            c->positionsSeen += got;
            optimise(*c, grads, lr, float(o.residualDecay), float(o.weightDecay), threads);
            // optimise has changed the threat rows, and the next batch reads their rounded copies.
            roundThreatRows();

            const double since = std::chrono::duration<double>(Clock::now() - reportStart).count();
            if (since >= o.reportSeconds) {
                std::cout << "epoch " << epoch + 1 << " " << done << "/" << epochPositions << " positions, "
                          << std::fixed << std::setprecision(0) << double(reportCount) / since << " positions/s, loss "
                          << std::setprecision(6) << reportLoss / double(std::max<std::uint64_t>(reportCount, 1))
                          << std::defaultfloat << std::endl;
                reportStart = Clock::now();
                reportLoss = 0;
                reportCount = 0;
            }

            const bool stop = stopping();
            const bool due = o.checkpointSeconds > 0
                          && std::chrono::duration<double>(Clock::now() - lastSave).count() >= o.checkpointSeconds;
            // When the epoch is complete, the save after validation does this instead. A stop ends
            // the run even without a checkpoint path; it is then just not saved.
            if (done < epochPositions && (stop || due)) {
                if (!o.checkpoint.empty()) {
                    c->epochDone = done;
                    c->epochLoss = epochLoss;
                    c->epochCount = epochCount;
                    c->epochSkipped = skipped;
                    c->dataFingerprint = fingerprint;
                    c->dataPass = records.pass();
                    c->dataOffset = records.offset();
                    const bool saved = save_checkpoint(*c, o.checkpoint);
                    // Cleared whether or not the save succeeded, for the same reason as at the
                    // start of the epoch; the local counters carry on.
                    c->epochDone = c->epochCount = c->epochSkipped = 0;
                    c->epochLoss = 0;
                    if (!saved) {
                        std::cerr << "trainer: cannot write checkpoint " << o.checkpoint << "\n";
                        return 1;
                    }
                    lastSave = Clock::now();
                }
                if (stop)
                    return stopped(epoch, done);
            }
        }

        const double seconds = std::chrono::duration<double>(Clock::now() - epochStart).count();
        const double validationLoss = mean_loss(model, validation, o.loss, threads);
        c->epochsDone = epoch + 1;
        // The place in the data is saved at the end of an epoch as well, since the epoch may have
        // ended in the middle of a pass.
        c->dataFingerprint = fingerprint;
        c->dataPass = records.pass();
        c->dataOffset = records.offset();
        std::cout << "epoch " << epoch + 1 << " done: train loss " << std::setprecision(6)
                  << epochLoss / double(std::max<std::uint64_t>(epochCount, 1)) << ", validation loss "
                  << validationLoss << ", lr " << lr << ", " << std::fixed << std::setprecision(0)
                  << double(epochCount - countBefore) / seconds << " positions/s" << std::defaultfloat;
        if (skipped)
            std::cout << ", " << skipped << " unusable records skipped";
        std::cout << std::endl;
        if (!o.checkpoint.empty() && !save_checkpoint(*c, o.checkpoint)) {
            std::cerr << "trainer: cannot write checkpoint " << o.checkpoint << "\n";
            return 1;
        }
        lastSave = Clock::now();
        // Catches a stop that came during the epoch's last batch or the validation, now that the
        // epoch is saved. After the last epoch there is nothing left to stop.
        if (epoch + 1 < o.epochs && (o.stopAfter <= 0 || epoch + 1 < o.stopAfter) && stopping())
            return stopped(epoch + 1, 0);
    }
    return 0;
}

// Only raises the flag; train finishes the current batch and saves before it returns. Relaxed
// order is enough because no other data is passed along with the flag.
void request_stop() { stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace Brennvik::Trainer
