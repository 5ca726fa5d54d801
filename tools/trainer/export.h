// Export of a trained model: quantisation into the compact form (which the
// build and the export expand into the network file alike), and the check
// that the engine's integer evaluation of the exported network follows the
// float model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compact_network.h"
#include "model.h"
#include "record.h"

namespace Brennvik::Trainer {

// The model's parameters rounded to the integers of the network file.
Eval::NNUE::Compact::CompactNetwork quantise(const Model& model, const std::string& description);

// A network to start training from: a network file or a compact form, read
// into the compact form (a network file is split as compact_of splits it,
// with the trainer's threat factor map). nullopt with a reason in *error.
std::optional<Eval::NNUE::Compact::CompactNetwork> read_network(const std::string& path, std::string* error);
// The same for the file's bytes.
std::optional<Eval::NNUE::Compact::CompactNetwork> parse_network(const std::vector<unsigned char>& bytes,
                                                                 std::string* error);

// The feature groups a model needs to evaluate as the network does.
FeatureSet features_of(const Eval::NNUE::Compact::CompactNetwork& net);

// Sets the model's parameters to the network's integers divided by their
// scales, so that its forward pass evaluates exactly as the network, and its
// export gives back the network. The model needs the groups features_of names;
// a network without a threat factor (or with another map) has its threat
// rows put whole into the residual rows, the factor rows at zero. Factorised
// stacks become the stacks' mean plus residuals.
void load_network(const Eval::NNUE::Compact::CompactNetwork& net, Model& model);

struct ExportCheck {
    std::uint64_t positions = 0;
    double meanCentipawns = 0;     // mean |engine - float model|, in centipawns
    double largestCentipawns = 0;  // largest such difference
    double meanInternal = 0;       // the same in internal units
    double largestInternal = 0;
    std::string worstFen;
};

// Evaluates the network file (its bytes) with the engine's integer code and
// the model in floating point on the records (network output, before the
// evaluation's adjustments), and measures the differences. Records that are
// not usable positions are skipped.
ExportCheck check_export(const Model& model, const std::vector<unsigned char>& networkFile,
                         const std::vector<Training::Record>& records);

}  // namespace Brennvik::Trainer
