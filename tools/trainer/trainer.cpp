#include "trainer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <thread>

namespace Brennvik::Trainer {

namespace {

constexpr double Beta1 = 0.9, Beta2 = 0.999, Epsilon = 1e-8;
constexpr char CheckpointMagic[8] = {'V', 'T', 'C', 'K', 'P', 'T', 0, 1};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Runs job(t) for t = 0..threads-1 on that many threads (the caller's among them).
void parallel(int threads, const std::function<void(int)>& job) {
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
        workers.emplace_back(job, t);
    job(0);
    for (auto& w : workers)
        w.join();
}

struct AdamStep {
    float lr, c1, c2;  // learning rate and the bias corrections of both moments

    inline void update(float* __restrict p, float* __restrict m, float* __restrict v, const float* __restrict g,
                       int n, float lo, float hi) const {
        const float b1 = float(Beta1), b2 = float(Beta2), eps = float(Epsilon);
#pragma omp simd
        for (int j = 0; j < n; ++j) {
            m[j] = b1 * m[j] + (1 - b1) * g[j];
            v[j] = b2 * v[j] + (1 - b2) * g[j] * g[j];
            const float step = lr * (m[j] * c1) / (std::sqrt(v[j] * c2) + eps);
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
            p[j] = std::clamp(p[j] - step, lo[j], hi[j]);
        }
    }
};

inline void add_rows(float* __restrict sum, const float* __restrict row) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        sum[j] += row[j];
}

// Sums the threads' gradient rows of one table into the first thread's row,
// clearing the others.
inline float* gather_row(std::vector<Gradients>& grads, RowTable Gradients::*table, std::uint32_t r) {
    float* sum = (grads[0].*table).row(r);
    for (std::size_t t = 1; t < grads.size(); ++t) {
        RowTable& other = grads[t].*table;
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

// The rows any thread touched, each once; the flags of the first thread mark
// them all afterwards.
std::vector<std::uint32_t> touched_rows(std::vector<Gradients>& grads, RowTable Gradients::*table,
                                        std::vector<std::uint32_t> Gradients::*lists) {
    std::vector<std::uint32_t> rows = std::move(grads[0].*lists);
    (grads[0].*lists).clear();
    RowTable& first = grads[0].*table;
    for (std::size_t t = 1; t < grads.size(); ++t) {
        for (std::uint32_t r : grads[t].*lists)
            if (!first.used[r]) {
                first.used[r] = 1;
                rows.push_back(r);
            }
        (grads[t].*lists).clear();
    }
    return rows;
}

// factorOf(r), when given, is the factor row residual row r is added to; such
// rows have the L2 penalty decay/2 x residual^2 added to the loss.
void update_rows(RowTable& params, std::vector<Gradients>& grads, RowTable Gradients::*table,
                 const std::vector<std::uint32_t>& rows, const AdamStep& adam, int threads,
                 const std::function<const float*(std::uint32_t)>& factorOf, float decay = 0) {
    parallel(threads, [&](int t) {
        for (std::size_t k = std::size_t(t); k < rows.size(); k += std::size_t(threads)) {
            const std::uint32_t r = rows[k];
            float* g = gather_row(grads, table, r);
            if (factorOf) {
                if (decay != 0.0f) {
                    const float* p = params.row(r);
                    for (int j = 0; j < Width; ++j)
                        g[j] += decay * p[j];
                }
                // A residual row keeps factor + residual within the int8 range.
                const float* f = factorOf(r);
                alignas(64) float lo[Width], hi[Width];
                for (int j = 0; j < Width; ++j) {
                    lo[j] = FtWeightMin - f[j];
                    hi[j] = FtWeightMax - f[j];
                }
                adam.update(params.row(r), params.m(r), params.v(r), g, Width, lo, hi);
            } else {
                adam.update(params.row(r), params.m(r), params.v(r), g, Width, FtWeightMin, FtWeightMax);
            }
            params.used[r] = 1;
            std::fill(g, g + Width, 0.0f);
            (grads[0].*table).used[r] = 0;
        }
    });
}

// Residual rows with their factor rows (factorRow(r) of residual row r). The
// residual rows' gradients, summed over the threads, add up to the factor
// rows' gradients. Factor rows are updated first: the residual rows' limits
// depend on them.
template <typename FactorRow>
void update_factorised(RowTable& residual, RowTable& factor, RowTable Gradients::*residualGrad,
                       std::vector<std::uint32_t> Gradients::*residualTouched, FactorRow factorRow,
                       std::vector<Gradients>& grads, const AdamStep& adam, int threads, float decay) {
    RowTable Gradients::*factorGrad = residualGrad == &Gradients::residual ? &Gradients::factor
                                                                           : &Gradients::threatFactor;
    std::vector<std::uint32_t> Gradients::*factorTouched =
        residualGrad == &Gradients::residual ? &Gradients::touchedFactor : &Gradients::touchedThreatFactor;
    const auto rows = touched_rows(grads, residualGrad, residualTouched);
    parallel(threads, [&](int t) {
        for (std::size_t k = std::size_t(t); k < rows.size(); k += std::size_t(threads))
            gather_row(grads, residualGrad, rows[k]);
    });
    RowTable& sum = grads[0].*factorGrad;
    std::vector<std::uint32_t>& factorRows = grads[0].*factorTouched;
    for (std::uint32_t r : rows) {
        const std::uint32_t f = factorRow(r);
        if (!sum.used[f]) {
            sum.used[f] = 1;
            factorRows.push_back(f);
        }
    }
    parallel(threads, [&](int t) {
        for (std::uint32_t r : rows)
            if (int(factorRow(r) % std::uint32_t(threads)) == t)
                add_rows(sum.row(factorRow(r)), (grads[0].*residualGrad).row(r));
    });
    const auto touchedFactors = touched_rows(grads, factorGrad, factorTouched);
    update_rows(factor, grads, factorGrad, touchedFactors, adam, threads, nullptr);
    update_rows(
        residual, grads, residualGrad, rows, adam, threads,
        [&factor, &factorRow](std::uint32_t r) -> const float* { return factor.row(factorRow(r)); }, decay);
}

// Parameter ranges of a layer stack, element by element.
void stack_limits(LayerStackParams& lo, LayerStackParams& hi) {
    constexpr float Big = 1e30f;
    for (auto& row : lo.fc0Weights)
        std::fill(std::begin(row), std::end(row), Fc0WeightMin);
    for (auto& row : hi.fc0Weights)
        std::fill(std::begin(row), std::end(row), Fc0WeightMax);
    // Layer sums stay exact in float (below 2^24) and far inside int32.
    std::fill(std::begin(lo.fc0Biases), std::end(lo.fc0Biases), -64.0f);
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

void optimise(Checkpoint& c, std::vector<Gradients>& grads, double lr, float residualDecay, int threads) {
    ++c.step;
    const AdamStep adam{float(lr), float(1.0 / (1.0 - std::pow(Beta1, double(c.step)))),
                        float(1.0 / (1.0 - std::pow(Beta2, double(c.step))))};
    Model& model = c.model;

    if (model.residual.rows())
        update_factorised(model.residual, model.factor, &Gradients::residual, &Gradients::touchedResidual,
                          [](std::uint32_t r) { return r % FactorRows; }, grads, adam, threads, residualDecay);
    else
        update_rows(model.factor, grads, &Gradients::factor,
                    touched_rows(grads, &Gradients::factor, &Gradients::touchedFactor), adam, threads, nullptr);
    if (model.threat.rows()) {
        const std::vector<std::uint16_t>& map = threat_factor_map();
        update_factorised(model.threat, model.threatFactor, &Gradients::threat, &Gradients::touchedThreat,
                          [&map](std::uint32_t r) { return std::uint32_t(map[r]); }, grads, adam, threads,
                          residualDecay);
    }

    // Feature biases (kept within the int16 range of 255 x bias).
    for (std::size_t t = 1; t < grads.size(); ++t)
        for (int j = 0; j < Width; ++j) {
            grads[0].biases[std::size_t(j)] += grads[t].biases[std::size_t(j)];
            grads[t].biases[std::size_t(j)] = 0;
        }
    adam.update(model.biases.data(), c.moments.biasM.data(), c.moments.biasV.data(), grads[0].biases.data(), Width,
                -32768.0f / FtScale, 32767.0f / FtScale);
    std::fill(grads[0].biases.begin(), grads[0].biases.end(), 0.0f);

    static LayerStackParams lo, hi;
    static const bool limitsReady = (stack_limits(lo, hi), true);
    (void)limitsReady;
    parallel(threads, [&](int t) {
        for (int b = t; b < LayerStacks; b += threads) {
            bool touched = false;
            for (auto& g : grads)
                touched = touched || g.stackTouched[std::size_t(b)];
            if (!touched)
                continue;
            float* sum = reinterpret_cast<float*>(&grads[0].stacks[std::size_t(b)]);
            for (std::size_t k = 1; k < grads.size(); ++k) {
                float* other = reinterpret_cast<float*>(&grads[k].stacks[std::size_t(b)]);
                for (std::size_t j = 0; j < StackFloats; ++j) {
                    sum[j] += other[j];
                    other[j] = 0;
                }
                grads[k].stackTouched[std::size_t(b)] = 0;
            }
            float* p = reinterpret_cast<float*>(&model.stacks[std::size_t(b)]);
            float* m = reinterpret_cast<float*>(&c.moments.stackM[std::size_t(b)]);
            float* v = reinterpret_cast<float*>(&c.moments.stackV[std::size_t(b)]);
            const float* l = reinterpret_cast<const float*>(&lo);
            const float* h = reinterpret_cast<const float*>(&hi);
            adam.update(p, m, v, sum, int(StackFloats), l, h);
            model.refresh_quantised(b);
            std::fill(sum, sum + StackFloats, 0.0f);
            grads[0].stackTouched[std::size_t(b)] = 0;
        }
    });
}

// ---- checkpoint files ---------------------------------------------------------

template <typename T>
void put(std::ostream& out, const T* p, std::size_t n) {
    out.write(reinterpret_cast<const char*>(p), std::streamsize(n * sizeof(T)));
}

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
    RowTable& table = const_cast<RowTable&>(table_);  // row accessors only
    std::vector<std::uint32_t> rows;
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

bool get_table(std::istream& in, RowTable& table) {
    std::uint64_t count = 0;
    if (!get(in, &count, 1) || count > table.rows())
        return false;
    std::vector<std::uint32_t> rows(count);
    if (!get(in, rows.data(), rows.size()))
        return false;
    std::uint8_t moments = 0;
    if (!get(in, &moments, 1))
        return false;
    for (std::uint32_t r : rows) {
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

bool save_checkpoint(const Checkpoint& c, const std::string& path) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        put(out, CheckpointMagic, 8);
        const std::uint8_t features[3] = {c.model.features.residuals, c.model.features.threats,
                                          c.model.features.pawnPairs};
        put(out, features, 3);
        const std::int32_t epochs = c.epochsDone;
        put(out, &c.step, 1);
        put(out, &epochs, 1);
        put(out, &c.positionsSeen, 1);
        put(out, c.model.biases.data(), Width);
        put(out, c.moments.biasM.data(), Width);
        put(out, c.moments.biasV.data(), Width);
        put(out, c.model.stacks.data(), LayerStacks);
        put(out, c.moments.stackM.data(), LayerStacks);
        put(out, c.moments.stackV.data(), LayerStacks);
        put_table(out, c.model.factor);
        put_table(out, c.model.residual);
        put_table(out, c.model.threat);
        put_table(out, c.model.threatFactor);
        out.close();
        if (!out)
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::unique_ptr<Checkpoint> load_checkpoint(const std::string& path, bool withMoments, std::string* error,
                                            const FeatureSet& add) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    std::uint8_t features[3];
    if (!in || !get(in, magic, 8) || std::memcmp(magic, CheckpointMagic, 8) != 0 || !get(in, features, 3)) {
        *error = "not a trainer checkpoint: " + path;
        return nullptr;
    }
    FeatureSet f;
    f.residuals = features[0];
    f.threats = features[1];
    f.pawnPairs = features[2];
    f.residuals = f.residuals || add.residuals;
    f.threats = f.threats || add.threats;
    f.pawnPairs = f.pawnPairs || add.pawnPairs;
    auto c = std::make_unique<Checkpoint>(f, withMoments);
    std::int32_t epochs = 0;
    DenseMoments& mo = c->moments;
    const bool ok = get(in, &c->step, 1) && get(in, &epochs, 1) && get(in, &c->positionsSeen, 1)
                 && get(in, c->model.biases.data(), Width) && get(in, mo.biasM.data(), Width)
                 && get(in, mo.biasV.data(), Width) && get(in, c->model.stacks.data(), LayerStacks)
                 && get(in, mo.stackM.data(), LayerStacks) && get(in, mo.stackV.data(), LayerStacks)
                 && get_table(in, c->model.factor) && get_table(in, c->model.residual)
                 && get_table(in, c->model.threat)
                 // Checkpoints written before the threat factor end here; it stays zero.
                 && (in.peek() == std::ifstream::traits_type::eof() || get_table(in, c->model.threatFactor))
                 && in.peek() == std::ifstream::traits_type::eof();
    if (!ok) {
        *error = "truncated or malformed checkpoint: " + path;
        return nullptr;
    }
    c->epochsDone = epochs;
    c->model.refresh_quantised();
    return c;
}

double sample_loss(const Sample& s, float output, const LossOptions& options, float* dLoss) {
    double dAdjusted = 1;
    const double e = options.evalScaling ? adjusted(output, s, &dAdjusted) : double(output);
    const double p = sigmoid(e / options.scale);
    const double target = options.lambda * sigmoid(s.score / options.scale) + (1 - options.lambda) * s.result;
    if (dLoss)
        *dLoss = float(2 * (p - target) * p * (1 - p) / options.scale * dAdjusted);
    return (p - target) * (p - target);
}

bool make_sample(const Training::Record& r, const FeatureSet& features, Sample& out) {
    StateInfo st{};
    Position pos;
    if (Training::unpack(r, pos, st))
        return false;
    extract(pos, features, out);
    out.score = float(r.score());
    out.result = float(int(r.result())) / 2.0f;
    return true;
}

double mean_loss(const Model& model, const std::vector<Training::Record>& records, const LossOptions& options,
                 int threads) {
    std::vector<double> sums(std::size_t(threads), 0.0);
    std::vector<std::uint64_t> counts(std::size_t(threads), 0);
    parallel(threads, [&](int t) {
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

int train(const TrainOptions& o) {
    using Clock = std::chrono::steady_clock;
    const int threads = std::max(1, o.threads);

    // Data: the validation records are the tail of the file unless a
    // separate file is given.
    Training::RecordReader probe;
    if (auto err = probe.open(o.data)) {
        std::cerr << "trainer: " << *err << "\n";
        return 1;
    }
    const std::uint64_t total = probe.file_records();
    std::uint64_t trainCount = total;
    std::vector<Training::Record> validation;
    {
        Training::RecordReader reader;
        Training::RecordReader::Options vo;
        std::optional<std::string> err;
        if (!o.validation.empty()) {
            vo.count = o.validationPositions;
            err = reader.open(o.validation, vo);
        } else {
            if (o.validationPositions >= total) {
                std::cerr << "trainer: " << o.data << " holds " << total << " records, not more than the "
                          << o.validationPositions << " held out for validation\n";
                return 1;
            }
            trainCount = total - o.validationPositions;
            vo.first = trainCount;
            err = reader.open(o.data, vo);
        }
        if (err) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
        validation.resize(reader.selected_records());
        validation.resize(reader.read(validation));
    }

    Training::RecordReader reader;
    Training::RecordReader::Options ro;
    ro.shuffle = true;
    ro.seed = o.seed;
    ro.count = trainCount;
    if (auto err = reader.open(o.data, ro)) {
        std::cerr << "trainer: " << *err << "\n";
        return 1;
    }
    if (trainCount == 0) {
        std::cerr << "trainer: no training records in " << o.data << "\n";
        return 1;
    }

    std::unique_ptr<Checkpoint> c;
    if (!o.resume.empty()) {
        std::string error;
        c = load_checkpoint(o.resume, true, &error, o.features);
        if (!c) {
            std::cerr << "trainer: " << error << "\n";
            return 1;
        }
        // Later passes over the data take up where the checkpoint left them.
        for (int e = 0; e < c->epochsDone; ++e)
            reader.rewind();
        std::cout << "resuming " << o.resume << " after epoch " << c->epochsDone << " (" << c->positionsSeen
                  << " positions, features " << c->model.features.text() << ")\n";
    } else {
        c = std::make_unique<Checkpoint>(o.features);
        c->model.initialise(o.seed);
    }
    Model& model = c->model;
    const std::uint64_t epochPositions = o.epochPositions ? o.epochPositions : trainCount;

    std::cout << "training " << trainCount << " records of " << o.data << ", validation " << validation.size()
              << " records; features " << model.features.text() << "; batch " << o.batch << ", " << threads
              << " threads" << std::endl;

    std::vector<Gradients> grads;
    for (int t = 0; t < threads; ++t)
        grads.emplace_back(model);
    std::vector<Training::Record> batch(std::size_t(o.batch));
    std::vector<double> lossSums(static_cast<std::size_t>(threads));
    std::vector<std::uint64_t> used(static_cast<std::size_t>(threads));

    if (c->epochsDone == 0)
        std::cout << "epoch 0 validation loss " << std::setprecision(6) << mean_loss(model, validation, o.loss, threads)
                  << std::endl;

    for (int epoch = c->epochsDone; epoch < o.epochs; ++epoch) {
        const double lr = o.lr * std::pow(o.lrDecay, epoch);
        const auto epochStart = Clock::now();
        auto reportStart = epochStart;
        double reportLoss = 0, epochLoss = 0;
        std::uint64_t reportCount = 0, epochCount = 0, skipped = 0;

        for (std::uint64_t done = 0; done < epochPositions;) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(batch.size(), epochPositions - done));
            std::size_t got = reader.read(std::span(batch.data(), want));
            if (got == 0) {
                if (reader.error()) {
                    std::cerr << "trainer: " << *reader.error() << "\n";
                    return 1;
                }
                reader.rewind();
                got = reader.read(std::span(batch.data(), want));
                if (got == 0)
                    break;
            }
            done += got;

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
                    sum += sample_loss(*sample, forward(model, *sample, *act), o.loss, &dLoss);
                    backward(model, *sample, *act, dLoss * invBatch, grads[std::size_t(t)]);
                    ++n;
                }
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
            optimise(*c, grads, lr, float(o.residualDecay), threads);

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
        }

        const double seconds = std::chrono::duration<double>(Clock::now() - epochStart).count();
        const double validationLoss = mean_loss(model, validation, o.loss, threads);
        c->epochsDone = epoch + 1;
        std::cout << "epoch " << epoch + 1 << " done: train loss " << std::setprecision(6)
                  << epochLoss / double(std::max<std::uint64_t>(epochCount, 1)) << ", validation loss "
                  << validationLoss << ", lr " << lr << ", " << std::fixed << std::setprecision(0)
                  << double(epochCount) / seconds << " positions/s" << std::defaultfloat;
        if (skipped)
            std::cout << ", " << skipped << " unusable records skipped";
        std::cout << std::endl;
        if (!o.checkpoint.empty() && !save_checkpoint(*c, o.checkpoint)) {
            std::cerr << "trainer: cannot write checkpoint " << o.checkpoint << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace Brennvik::Trainer
