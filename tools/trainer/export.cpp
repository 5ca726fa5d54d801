/*
 * Turns a trained float model into the integer network and back, and measures how far the two
 * evaluations differ. quantise rounds full weights against shared factor rows and lists just the
 * residual rows that are not zero; the reading functions tell the two file forms apart, and
 * load_network divides the integers by their scales to fill a Model. check_export then runs the
 * engine's integer code and the float forward pass on the same positions. Both directions share
 * the scales, the trainer's threat factor map and the ascending order of listed rows.
 */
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
#include "eval/score.h"

namespace Brennvik::Trainer {

namespace Compact = Eval::NNUE::Compact;

namespace {

// Rounds before clamping, so a value beyond the range of T saturates instead of overflowing in the
// cast: for int8_t, 127.6 rounds to 128 and comes out as 127. Halves go to the even neighbour in
// the default rounding mode, 2.5 to 2.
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

// Residual rows become a list of row numbers with a parallel block of Width values for each. The
// loops over rows run upwards, so the numbers come out ascending, which load_network needs for the
// threat rows.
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
        // Residual rows repeat the factor's layout in blocks of FactorRows, so rows r and r +
        // FactorRows share a factor row and differ just in their residuals.
        const float* f = model.factor.row(r % FactorRows);
        const float* e = model.residual.row(r);
        const std::int8_t* fq = net.factor.data() + (r % FactorRows) * Width;
        for (int j = 0; j < Width; ++j) {
            // Rounding the sum keeps the error to one rounding. With a factor of 0.4 and a
            // residual of 0.4 integer steps, the sum 0.8 becomes 1; rounding each part first would
            // give 0.
            const int full = int(quantised_ft_weight(f[j] + e[j]));
            row[j] = quantised<std::int8_t>(full - fq[j]);
        }
        if (row_is_zero(row))
            continue;
        net.residual.index.push_back(std::uint32_t(r));
        net.residual.values.insert(net.residual.values.end(), row, row + Width);
    }
    // Threat and pawn-pair rows: the rounded factor rows, and for each row
    // what its full weight (factor, relation row if any and residual, rounded
    // as a whole) differs from its rounded factor (modulo 256, as the compact
    // form adds them back). Relation rows are thus summed into every row.
    if (model.threat.rows()) {
        const std::vector<std::uint16_t>& factorOf = threat_factor_map();
        const std::vector<std::uint16_t>& relationOf = threat_relation_map();
        alignas(64) static const float zeroRow[Width] = {};
        net.threatFactor.resize(model.threatFactor.rows() * Width);
        for (std::size_t r = 0; r < model.threatFactor.rows(); ++r)
            for (int j = 0; j < Width; ++j)
                net.threatFactor[r * Width + std::size_t(j)] =
                    std::int8_t(quantised_ft_weight(model.threatFactor.row(r)[j]));
        net.threatFactorOf = factorOf;
        // Rows are not skipped by their used flag: a row with no residual of its own may still
        // have a relation row, whose values reach the network just through this difference.
        for (std::size_t r = 0; r < model.threat.rows(); ++r) {
            const float* f = model.threatFactor.row(factorOf[r]);
            const float* rel = model.threatRelation.rows() && relationOf[r] != NoRelation
                                 ? model.threatRelation.row(relationOf[r])
                                 : zeroRow;
            const float* e = model.threat.row(r);
            const std::int8_t* fq = net.threatFactor.data() + std::size_t(factorOf[r]) * Width;
            // The wrap loses nothing: with a rounded factor of 100 and a full weight of -100 the
            // difference -200 is stored as 56, and 100 + 56 = 156 is -100 again modulo 256.
            for (int j = 0; j < Width; ++j)
                row[j] = std::int8_t(std::uint8_t(int(quantised_ft_weight(f[j] + rel[j] + e[j])) - fq[j]));
            if (row_is_zero(row))
                continue;
            net.threat.index.push_back(std::uint32_t(r));
            net.threat.values.insert(net.threat.values.end(), row, row + Width);
        }
    }
    for (int b = 0; b < LayerStacks; ++b) {
        QuantisedStack q;
        quantise_stack(model.stack(b), q);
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

std::optional<Compact::CompactNetwork> parse_network(const std::vector<unsigned char>& bytes, std::string* error) {
    static constexpr unsigned char CompactMagic[6] = {'V', 'T', 'C', 'N', 'E', 'T'};
    // The size test comes first so that a file of fewer than six bytes is not compared past its
    // end. Whatever lacks the magic is taken for a full network file and split with the trainer's
    // threat factor map.
    return bytes.size() >= 6 && std::equal(CompactMagic, CompactMagic + 6, bytes.begin())
             ? Compact::deserialise(bytes, error)
             : Compact::compact_of(bytes, threat_factor_map(), error);
}

std::optional<Compact::CompactNetwork> read_network(const std::string& path, std::string* error) {
    const auto bytes = Compact::read_file(path);
    if (!bytes) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    auto net = parse_network(*bytes, error);
    if (!net)
        *error = path + ": " + *error;
    return net;
}

// Threat and pawn-pair rows share one table, split at ThreatFeatures: lower row numbers are
// threats, the rest pawn pairs. Either group is reported once one of its rows has a weight that is
// not zero.
FeatureSet features_of(const Compact::CompactNetwork& net) {
    FeatureSet f;
    f.residuals = !net.residual.index.empty();
    const auto nonZero = [](const std::int8_t* row) { return !row_is_zero(row); };
    const std::size_t pairFirst = std::size_t(Eval::NNUE::ThreatFeatures);
    for (std::size_t k = 0; k < net.threat.size(); ++k)
        if (nonZero(net.threat.row(k)))
            (net.threat.index[k] < pairFirst ? f.threats : f.pawnPairs) = true;
    // A row whose weights equal its factor need not be in the residual list, so the factor rows
    // are looked at through the map as well.
    if (!net.threatFactor.empty())
        for (std::size_t r = 0; r < std::size_t(Eval::NNUE::ThreatTableRows); ++r)
            if (nonZero(net.threatFactor.data() + std::size_t(net.threatFactorOf[r]) * Width))
                (r < pairFirst ? f.threats : f.pawnPairs) = true;
    return f;
}

void load_network(const Compact::CompactNetwork& net, Model& model) {
    for (int j = 0; j < Width; ++j)
        model.biases[std::size_t(j)] = float(net.biases[j]) / FtScale;

    // Piece-square rows: the factor as it is, each residual row as what its
    // full weight differs from the factor.
    for (int r = 0; r < FactorRows; ++r) {
        float* row = model.factor.row(std::size_t(r));
        for (int j = 0; j < Width; ++j)
            row[j] = net.factor.empty() ? 0.0f : float(net.factor[std::size_t(r) * Width + std::size_t(j)]) / FtScale;
        model.factor.used[std::size_t(r)] = 1;
    }
    for (std::size_t k = 0; k < net.residual.size(); ++k) {
        const std::uint32_t r = net.residual.index[k];
        const int f0 = int(r % FactorRows) * Width;
        float* row = model.residual.row(r);
        for (int j = 0; j < Width; ++j) {
            const int factor = net.factor.empty() ? 0 : net.factor[std::size_t(f0 + j)];
            // The difference is taken from the combined weight and not from the raw residual, so
            // that factor plus residual gives the weight combine yields even where that is not
            // their plain sum.
            row[j] = float(Compact::combine(factor, net.residual.row(k)[j]) - factor) / FtScale;
        }
        model.residual.used[r] = 1;
    }

    // Threat rows: the network's full weights, split by the trainer's map
    // when the network's factor rows follow it, otherwise held whole by the
    // residual rows.
    if (model.threat.rows()) {
        // A network file has no relation rows: they are zero, and the
        // residuals hold the whole difference from the factor.
        for (std::size_t r = 0; r < model.threatRelation.rows(); ++r)
            if (model.threatRelation.used[r]) {
                std::fill_n(model.threatRelation.row(r), Width, 0.0f);
                model.threatRelation.used[r] = 0;
            }
        const std::vector<std::uint16_t>& map = threat_factor_map();
        // Factor rows are taken over only if both maps agree on every row. Otherwise the network's
        // factor just serves to work out full weights.
        const bool sameMap = !net.threatFactor.empty() && net.threatFactorOf == map;
        if (sameMap)
            for (std::size_t r = 0; r < model.threatFactor.rows(); ++r) {
                for (int j = 0; j < Width; ++j)
                    model.threatFactor.row(r)[j] = float(net.threatFactor[r * Width + std::size_t(j)]) / FtScale;
                model.threatFactor.used[r] = 1;
            }
        std::vector<std::int8_t> full(Width);
        std::size_t k = 0;
        for (std::size_t r = 0; r < model.threat.rows(); ++r) {
            // k moves through the listed rows in step with r, so the list must ascend without
            // repeats: an entry smaller than the one before it would never match, and k would stay
            // on it to the end.
            const bool listed = k < net.threat.size() && net.threat.index[k] == r;
            // With another map the network's factor rows have not been copied to the model, so an
            // unlisted row goes on and has its full weights worked out.
            if (!listed && (sameMap || net.threatFactor.empty()))
                continue;  // the factor alone, or zero
            for (int j = 0; j < Width; ++j) {
                const int factor =
                    net.threatFactor.empty() ? 0 : net.threatFactor[std::size_t(net.threatFactorOf[r]) * Width + std::size_t(j)];
                const int residual = listed ? net.threat.row(k)[j] : 0;
                full[std::size_t(j)] = net.threatFactor.empty() ? std::int8_t(residual)
                                                                : Compact::combine_threat(factor, residual);
            }
            k += listed;
            if (row_is_zero(full.data()))
                continue;
            const float* f = model.threatFactor.row(map[r]);
            float* row = model.threat.row(r);
            for (int j = 0; j < Width; ++j)
                row[j] = float(full[std::size_t(j)]) / FtScale - f[j];
            model.threat.used[r] = 1;
        }
    }

    // Layer stacks: integers over their scales.
    const bool factorise = model.features.factorStacks;
    // The stacks are written whole below, so sharing is switched off and the shared part and the
    // combined copies are emptied first; the old setting decides at the end whether
    // factorise_stacks splits them.
    model.features.factorStacks = false;
    model.combinedStacks.clear();
    *model.sharedStack = LayerStackParams{};
    for (int b = 0; b < LayerStacks; ++b) {
        const Compact::LayerStack& in = net.stacks[std::size_t(b)];
        LayerStackParams& out = model.stacks[std::size_t(b)];
        for (int o = 0; o < Fc0Outputs; ++o) {
            // Dividing in double keeps the bias exact until the result is narrowed: a float has 24
            // significant bits, so an int32_t such as 16777217 would lose its last unit if
            // converted first.
            out.fc0Biases[o] = float(double(in.fc0Biases[o]) / Fc0SumScale);
            for (int i = 0; i < Width; ++i)
                out.fc0Weights[i][o] = float(in.fc0Weights[o][i]) / Fc0WeightScale;
        }
        for (int o = 0; o < Fc1Outputs; ++o) {
            out.fc1Biases[o] = float(double(in.fc1Biases[o]) / Fc1SumScale);
            for (int i = 0; i < Fc1Inputs; ++i)
                out.fc1Weights[o][i] = float(in.fc1Weights[o][i]) / Fc1WeightScale;
        }
        for (int i = 0; i < Fc2Inputs; ++i)
            out.fc2Weights[i] = float(double(in.fc2Weights[i]) * Fc2WeightUnit);
        out.fc2Bias = float(double(in.fc2Bias) * OutputScale);
    }
    model.refresh_quantised();
    if (factorise)
        model.factorise_stacks();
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
        // The centipawn size of a unit depends on material through a: a gap of 6 units is 2 cp if
        // a is 300 and 1.5 cp if a is 400.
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
    // With no usable position the means stay 0 rather than dividing by zero; run_export reads a
    // count of zero as a failed check.
    if (check.positions) {
        check.meanCentipawns = sumCp / double(check.positions);
        check.meanInternal = sumInternal / double(check.positions);
    }
    return check;
}

}  // namespace Brennvik::Trainer
