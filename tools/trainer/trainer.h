// Training: batches of records through the model on several threads, the
// loss against a blend of the search score and the game result, sparse Adam
// on the rows a batch touched, clipping to the quantisable ranges, a held-out
// validation loss each epoch, and checkpoints that resume.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "record.h"

namespace Brennvik::Trainer {

struct LossOptions {
    double scale = 400;        // internal units per unit of the sigmoid's argument
    double lambda = 0.75;      // weight of the search score in the target; the game result has the rest
    bool evalScaling = true;   // compare the engine's adjusted evaluation, not the raw network output
};

struct TrainOptions {
    std::string data;
    std::string validation;             // a separate file; otherwise the tail of data
    std::uint64_t validationPositions = 20000;
    FeatureSet features;
    int epochs = 10;
    std::uint64_t epochPositions = 0;   // 0: one pass over the training records
    int batch = 16384;
    double lr = 1e-3;
    double lrDecay = 0.9;               // per epoch
    double residualDecay = 0;           // L2 weight of the residual rows (piece-square and threat)
    LossOptions loss;
    int threads = 2;
    std::uint64_t seed = 1;
    std::string checkpoint;             // written after every epoch
    std::string resume;                 // a checkpoint to continue from
    int reportSeconds = 10;
};

// Adam state for everything that is not a row table.
struct DenseMoments {
    std::vector<float> biasM = std::vector<float>(Width), biasV = std::vector<float>(Width);
    std::vector<LayerStackParams> stackM = std::vector<LayerStackParams>(LayerStacks);
    std::vector<LayerStackParams> stackV = std::vector<LayerStackParams>(LayerStacks);
};

// A model with its optimiser state and progress.
struct Checkpoint {
    explicit Checkpoint(const FeatureSet& features, bool withMoments = true)
        : model(features, withMoments) {}
    Model model;
    DenseMoments moments;
    std::uint64_t step = 0;   // Adam steps taken
    int epochsDone = 0;
    std::uint64_t positionsSeen = 0;
};

bool save_checkpoint(const Checkpoint& c, const std::string& path);
// withMoments false loads parameters only (for export). Groups in `add` that
// the checkpoint lacks are added to the model, their rows starting at zero.
std::unique_ptr<Checkpoint> load_checkpoint(const std::string& path, bool withMoments, std::string* error,
                                            const FeatureSet& add = {});

// Loss of one sample and, when dLoss is given, its derivative with respect to
// the network output.
double sample_loss(const Sample& s, float output, const LossOptions& options, float* dLoss);

// Builds the sample of a record; false when the record is not a usable position.
bool make_sample(const Training::Record& r, const FeatureSet& features, Sample& out);

// Mean loss of the model over records, on several threads.
double mean_loss(const Model& model, const std::vector<Training::Record>& records, const LossOptions& options,
                 int threads);

// Runs training; returns the process exit code.
int train(const TrainOptions& options);

}  // namespace Brennvik::Trainer
