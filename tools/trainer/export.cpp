#include "export.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "eval/features.h"
#include "eval/inference.h"
#include "eval/network.h"
#include "frontend/score.h"

namespace Brennvik::Trainer {

namespace Compact = Eval::NNUE::Compact;

namespace {

template <typename T>
T quantised(double x) {
    const double r = std::nearbyint(x);
    return T(std::clamp(r, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max())));
}

// Material as the win/draw/loss model counts it, for centipawn conversion.
int model_material(const Position& pos) {
    return popcount(pos.pieces(Pawn)) + 3 * popcount(pos.pieces(Knight)) + 3 * popcount(pos.pieces(Bishop))
         + 5 * popcount(pos.pieces(Rook)) + 9 * popcount(pos.pieces(Queen));
}

bool row_is_zero(const std::int8_t* row) {
    return std::all_of(row, row + Width, [](std::int8_t v) { return v == 0; });
}

}  // namespace

Compact::CompactNetwork quantise(const Model& model, const std::string& description) {
    Compact::CompactNetwork net;
    net.description = description;
    for (int j = 0; j < Width; ++j)
        net.biases[j] = std::int16_t(quantised_ft_bias(model.biases[std::size_t(j)]));

    net.factor.resize(std::size_t(FactorRows) * Width);
    for (int r = 0; r < FactorRows; ++r)
        for (int j = 0; j < Width; ++j)
            net.factor[std::size_t(r) * Width + j] = std::int8_t(quantised_ft_weight(model.factor.row(r)[j]));

    // A residual row holds what its full weight, rounded as a whole, differs
    // from the rounded factor.
    std::int8_t row[Width];
    for (std::size_t r = 0; r < model.residual.rows(); ++r) {
        if (!model.residual.used[r])
            continue;
        const float* f = model.factor.row(r % FactorRows);
        const float* e = model.residual.row(r);
        const std::int8_t* fq = net.factor.data() + (r % FactorRows) * Width;
        for (int j = 0; j < Width; ++j) {
            const int full = int(quantised_ft_weight(f[j] + e[j]));
            row[j] = quantised<std::int8_t>(full - fq[j]);
        }
        if (row_is_zero(row))
            continue;
        net.residual.index.push_back(std::uint32_t(r));
        net.residual.values.insert(net.residual.values.end(), row, row + Width);
    }
    // Threat and pawn-pair rows: the rounded factor rows, and for each row
    // what its full weight, rounded as a whole, differs from its rounded
    // factor (modulo 256, as the compact form adds them back).
    if (model.threat.rows()) {
        const std::vector<std::uint16_t>& factorOf = threat_factor_map();
        net.threatFactor.resize(model.threatFactor.rows() * Width);
        for (std::size_t r = 0; r < model.threatFactor.rows(); ++r)
            for (int j = 0; j < Width; ++j)
                net.threatFactor[r * Width + std::size_t(j)] =
                    std::int8_t(quantised_ft_weight(model.threatFactor.row(r)[j]));
        net.threatFactorOf = factorOf;
        for (std::size_t r = 0; r < model.threat.rows(); ++r) {
            const float* f = model.threatFactor.row(factorOf[r]);
            const float* e = model.threat.row(r);
            const std::int8_t* fq = net.threatFactor.data() + std::size_t(factorOf[r]) * Width;
            for (int j = 0; j < Width; ++j)
                row[j] = std::int8_t(std::uint8_t(int(quantised_ft_weight(f[j] + e[j])) - fq[j]));
            if (row_is_zero(row))
                continue;
            net.threat.index.push_back(std::uint32_t(r));
            net.threat.values.insert(net.threat.values.end(), row, row + Width);
        }
    }
    for (int b = 0; b < LayerStacks; ++b) {
        QuantisedStack q;
        quantise_stack(model.stacks[std::size_t(b)], q);
        Compact::LayerStack& out = net.stacks[std::size_t(b)];
        for (int o = 0; o < Fc0Outputs; ++o) {
            out.fc0Biases[o] = std::int32_t(q.fc0Biases[o]);
            for (int i = 0; i < Width; ++i)
                out.fc0Weights[o][i] = std::int8_t(q.fc0Weights[i][o]);
        }
        for (int o = 0; o < Fc1Outputs; ++o) {
            out.fc1Biases[o] = std::int32_t(q.fc1Biases[o]);
            for (int i = 0; i < Fc1Inputs; ++i)
                out.fc1Weights[o][i] = std::int8_t(q.fc1Weights[o][i]);
        }
        out.fc2Bias = std::int32_t(q.fc2Bias);
        for (int i = 0; i < Fc2Inputs; ++i)
            out.fc2Weights[i] = std::int8_t(q.fc2Weights[i]);
    }
    return net;
}

ExportCheck check_export(const Model& model, const std::vector<unsigned char>& networkFile,
                         const std::vector<Training::Record>& records) {
    Eval::NNUE::NetworkPtr network = Eval::NNUE::make_network();
    Eval::NNUE::MemoryBuffer buffer(reinterpret_cast<const char*>(networkFile.data()), networkFile.size());
    std::istream stream(&buffer);
    if (!Eval::NNUE::read_network_data(stream, *network))
        throw std::runtime_error("the exported network does not read back");

    ExportCheck check;
    auto sample = std::make_unique<Sample>();
    auto act = std::make_unique<Activations>();
    double sumCp = 0, sumInternal = 0;
    for (const Training::Record& r : records) {
        StateInfo st{};
        Position pos;
        if (Training::unpack(r, pos, st))
            continue;
        extract(pos, model.features, *sample);
        const float floatValue = forward(model, *sample, *act);

        alignas(64) std::int16_t acc[2][Width];
        const Color us = pos.side_to_move();
        Eval::NNUE::scratch_accumulator(pos, us, *network, acc[0]);
        Eval::NNUE::scratch_accumulator(pos, ~us, *network, acc[1]);
        Eval::NNUE::TransformedInput in;
        Eval::NNUE::transform(acc[0], acc[1], in);
        const int engineValue = Eval::NNUE::propagate(in, network->stacks[Eval::NNUE::output_bucket(pos)]);

        const double internal = std::abs(double(engineValue) - floatValue);
        const double cp = 100.0 * internal / win_rate_params(model_material(pos)).a;
        sumInternal += internal;
        sumCp += cp;
        if (cp > check.largestCentipawns) {
            check.largestCentipawns = cp;
            check.worstFen = pos.fen();
        }
        check.largestInternal = std::max(check.largestInternal, internal);
        ++check.positions;
    }
    if (check.positions) {
        check.meanCentipawns = sumCp / double(check.positions);
        check.meanInternal = sumInternal / double(check.positions);
    }
    return check;
}

}  // namespace Brennvik::Trainer
