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

#include "gamefile.h"
#include "model.h"
#include "record.h"

namespace Brennvik::Trainer {

struct LossOptions {
    double scale = 400;        // internal units per unit of the sigmoid's argument
    double lambda = 0.75;      // weight of the search score in the target; the game result has the rest
    bool evalScaling = true;   // compare the engine's adjusted evaluation, not the raw network output
};

enum class LrSchedule { Exponential, Cosine };

struct TrainOptions {
    // Record files, game chunk files or data folders (every chunk of the
    // folder's manifest). A single record file is read from disk in passes;
    // games are decoded into memory and shuffled across all of them.
    std::vector<std::string> data;
    std::string validation;             // a separate record file; otherwise held out of data
    std::uint64_t validationPositions = 20000;  // record file: its last records
    double validationFraction = 0.02;   // games: the share of games held out, chosen by a hash of each game
    int skipPlies = 0;                  // games: the first plies of each game are not trained on
    FeatureSet features;
    std::string init;                   // a network file or compact form to start from
    int epochs = 10;
    int stopAfter = 0;                  // stop after this epoch, as if interrupted (0: run all epochs)
    // Stop, as if interrupted, after the batch that brings the run's positions
    // (all epochs, resumed ones included) to at least this many, writing the
    // checkpoint inside the epoch (0: do not stop).
    std::uint64_t stopAfterPositions = 0;
    std::uint64_t epochPositions = 0;   // 0: one pass over the training records
    int batch = 16384;
    double lr = 1e-3;
    LrSchedule lrSchedule = LrSchedule::Exponential;
    double lrDecay = 0.9;               // per epoch, exponential schedule
    double lrMinFraction = 0.05;        // cosine schedule: the last learning rate, as a share of lr
    double residualDecay = 0;           // L2 weight of the residual rows (piece-square and threat)
    double weightDecay = 0;             // decoupled decay of the layer-stack weights (not biases)
    LossOptions loss;
    int threads = 2;
    std::uint64_t seed = 1;
    std::string checkpoint;             // written after every epoch
    int checkpointSeconds = 0;          // also inside an epoch, this often (0: only after epochs)
    std::string resume;                 // a checkpoint to continue from
    int reportSeconds = 10;
};

// The learning rate after `progress` epochs (fractional within an epoch) of a
// schedule that started at epoch `start` and ends at options.epochs.
double learning_rate(const TrainOptions& options, double progress, int start);

// Adam state for everything that is not a row table.
struct DenseMoments {
    std::vector<float> biasM = std::vector<float>(Width), biasV = std::vector<float>(Width);
    std::vector<LayerStackParams> stackM = std::vector<LayerStackParams>(LayerStacks);
    std::vector<LayerStackParams> stackV = std::vector<LayerStackParams>(LayerStacks);
    std::unique_ptr<LayerStackParams> sharedM = std::make_unique<LayerStackParams>();
    std::unique_ptr<LayerStackParams> sharedV = std::make_unique<LayerStackParams>();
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
    // Where the run stands in its data: the pass and the records read of it,
    // valid for the training data whose fingerprint is recorded (0: unknown,
    // as in checkpoints written before these were kept).
    std::uint64_t dataFingerprint = 0;
    std::uint64_t dataPass = 0;
    std::uint64_t dataOffset = 0;
    // The epoch the learning-rate schedule started at: 0, or the epoch a run
    // on other data resumed from.
    int scheduleStart = 0;
    // A checkpoint written inside epoch epochsDone + 1: the positions of that
    // epoch done, and its loss so far (all 0 after a whole epoch).
    std::uint64_t epochDone = 0;
    double epochLoss = 0;
    std::uint64_t epochCount = 0, epochSkipped = 0;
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

// The game chunks the data inputs name (a folder: the chunks of its
// manifest), or in recordFile the single record file. Mixing is refused.
std::optional<std::string> data_inputs(const std::vector<std::string>& inputs, std::vector<std::string>& chunks,
                                       std::string& recordFile);

// True when a game is held out for validation: a hash of the game (its start,
// moves and scores) below the share. The choice depends on nothing else, so a
// game stays on its side whatever chunks are read with it.
bool held_out(const Training::Game& game, double fraction);

struct GameRecords {
    std::vector<Training::Record> train, validation;
    std::uint64_t games = 0, validationGames = 0;
};

// Decodes the chunks' games into records (options.skipPlies), options.threads
// chunks at once; with holdOut, the records of the games held_out at
// options.validationFraction go to validation.
std::optional<std::string> load_games(const std::vector<std::string>& chunks, const TrainOptions& options,
                                      bool holdOut, GameRecords& out);

// Runs training; returns the process exit code: 0 when the epochs asked for
// are done (stopAfter, stopAfterPositions included), StoppedExit when
// request_stop stopped it.
int train(const TrainOptions& options);
inline constexpr int StoppedExit = 3;

// Asks a running train() to stop after its current batch, writing its
// checkpoint so that --resume goes on exactly from there. Safe to call from a
// signal handler.
void request_stop();

}  // namespace Brennvik::Trainer
