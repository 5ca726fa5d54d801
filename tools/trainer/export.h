// Export of a trained model: quantisation into the compact form (which the
// build and the export expand into the network file alike), and the check
// that the engine's integer evaluation of the exported network follows the
// float model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compact_network.h"
#include "model.h"
#include "record.h"

namespace Brennvik::Trainer {

// The model's parameters rounded to the integers of the network file.
Eval::NNUE::Compact::CompactNetwork quantise(const Model& model, const std::string& description);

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
