// valtrean_trainer: trains Valtrean's evaluation network on training records
// and exports it.
//
//   valtrean_trainer train  --data PATH... [options]  train, checkpoint every epoch
//   valtrean_trainer export --checkpoint FILE --output NET [options]
//                                                     quantise, write the network (and
//                                                     its compact form), check it
//   valtrean_trainer synth  --output FILE [--games N] [--seed N]
//                                                     records of random games scored by
//                                                     the built-in network (for trying
//                                                     the pipeline without self-play data)
// "valtrean_trainer help" lists every option.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/movegen.h"
#include "board/position.h"
#include "eval/accumulator.h"
#include "eval/evaluate.h"
#include "eval/network.h"
#include "export.h"
#include "trainer.h"

using namespace Brennvik;
using namespace Brennvik::Trainer;

namespace {

// Printed by main for help or a bad command line, and by the commands when something they require
// is missing. The defaults quoted here are plain text, while the values in force are set in the
// option structs and in the run_ functions, so a change to one has to be made in both.
const char* const Usage =
    "usage: valtrean_trainer train --data PATH... [options]\n"
    "  --data PATH...           data folders (every chunk of the manifest), game chunk files, or one record file\n"
    "  --validation FILE        held-out records (default: held out of --data)\n"
    "  --validation-positions N record file: its last N records are held out (default 20000)\n"
    "  --validation-fraction X  games: the share of games held out, chosen by game (default 0.02)\n"
    "  --skip-plies N           games: the first N plies of each game are not used (default 0)\n"
    "  --features LIST          factor, buckets, threats, pairs, stacks, relations joined by '+';\n"
    "                           all = the first four (default factor); relations: threat rows also share\n"
    "                           a row per attacker, attacked piece and square offset\n"
    "  --init FILE              start from a network file or compact form instead of random weights\n"
    "  --epochs N               (default 10)   --epoch-positions N (default: one pass)\n"
    "  --stop-after N           stop after epoch N; --resume continues with the same schedule\n"
    "  --stop-after-positions N stop inside the run once N positions are trained (all epochs)\n"
    "  --batch N                (default 16384)\n"
    "  --lr X                   Adam learning rate (default 0.001)\n"
    "  --lr-schedule exp|cosine exp: lr x --lr-decay per epoch (default 0.9); cosine: from lr to\n"
    "                           lr x --lr-min-fraction (default 0.05) at the last epoch (default exp)\n"
    "  --residual-decay X       L2 weight on residual rows, pulling them to their shared row (default 0)\n"
    "  --weight-decay X         decoupled weight decay of the layer-stack weights (default 0)\n"
    "  --lambda X               weight of the search score against the game result (default 0.75)\n"
    "  --scale X                internal units of the loss sigmoid (default 400)\n"
    "  --raw-output             compare the network output, not the engine's adjusted evaluation\n"
    "  --threads N              (default 2)    --seed N (default 1)\n"
    "  --checkpoint FILE        written after every epoch   --resume FILE  continue a checkpoint\n"
    "  --checkpoint-seconds N   also written inside an epoch every N seconds (default: only after epochs);\n"
    "                           SIGINT or SIGTERM stops after the batch, writing it (exit status 3)\n"
    "  --report-seconds N       progress line interval (default 10)\n"
    "       valtrean_trainer export --checkpoint FILE --output NET.nnue [options]\n"
    "  --compact FILE           also write the compact form (what the build expands)\n"
    "  --check-data FILE        records to check the export on   --check-positions N (default 10000)\n"
    "  --max-mean-cp X          largest mean error accepted (default 0.5)\n"
    "  --max-cp X               largest single error accepted (default 5)\n"
    "  --description TEXT       description stored in the network\n"
    "       valtrean_trainer synth --output FILE [--games N (default 1000)] [--seed N]\n";

using Args = std::map<std::string, std::string>;

// Fills args with option names, dashes included, mapped to their text. Names and values are not
// judged here: the command's Getter does that later, so an option meant for another command passes
// this stage. Returns false, with the reason on stderr, for a word that is no option or an option
// without its value.
bool parse_args(int argc, char* argv[], Args& args) {
    // Starts at 2 because argv[0] is the program and argv[1] the command.
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test.
        if (key.rfind("--", 0) != 0) {
            std::cerr << "trainer: unexpected argument '" << key << "'\n";
            return false;
        }
        // The one option without a value. It is stored as a key with empty text, and its presence
        // is what counts.
        if (key == "--raw-output") {
            args.emplace(key, std::string());
            continue;
        }
        if (key == "--data") {
            // Every argument up to the next option, one a line.
            std::string values;
            // Stops with i on the last path, so the outer loop's ++i lands on the next option. For
            // "--data a b --lr 1" the value becomes "a\nb" and parsing goes on at --lr.
            for (; i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0; ++i) {
                if (!values.empty())
                    values.push_back('\n');
                values.append(argv[i + 1]);
            }
            if (values.empty()) {
                std::cerr << "trainer: --data needs a value\n";
                return false;
            }
            // A second --data replaces the earlier list and does not extend it: "--data a --data
            // b" leaves just b.
            args.insert_or_assign(key, values);
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "trainer: " << key << " needs a value\n";
            return false;
        }
        // The next argument is taken as it stands, so a value may begin with a dash, as in "--lr
        // -1". If an option is repeated, the last value wins.
        args.insert_or_assign(key, std::string(argv[++i]));
    }
    return true;
}

// Moves options out of args into typed variables. Each call erases the key it handled, so what is
// left when finish runs is what no call asked for. It holds a reference, so the caller's map is
// the one that shrinks. Errors are gathered in ok and do not stop the reading, which lets one run
// report several bad values.
struct Getter {
    Args& args;
    bool ok = true;

    // The type of out picks the conversion: text is copied, floating point goes through stod,
    // anything else through stoll. A missing key leaves out untouched, so the value it had before
    // the call is the default.
    template <typename T>
    void operator()(const char* key, T& out) {
        const auto it = args.find(key);
        if (it == args.end())
            return;
        try {
            std::size_t used = 0;
            if constexpr (std::is_same_v<T, std::string>)
                out = it->second, used = it->second.size();
            else if constexpr (std::is_floating_point_v<T>)
                out = T(std::stod(it->second, &used));
            else
                out = T(std::stoll(it->second, &used));
            // The whole text must have been consumed. "16k" for an integer stops after 2 of 3
            // characters and is refused, and so is "1e6", where stoll reads just the 1. The throw
            // joins the path of stod and stoll's own exceptions for text that is no number or is
            // out of range.
            if (used != it->second.size())
                throw std::invalid_argument(key);
        } catch (const std::exception&) {
            std::cerr << "trainer: bad value '" << it->second << "' for " << key << "\n";
            ok = false;
        }
        // Erased after a bad value too, so finish does not report the same option again as
        // unknown.
        args.erase(it);
    }

    // Call it after the last read: an option not yet asked for would be reported as unknown. The
    // result also covers the bad values met earlier.
    bool finish() {
        for (const auto& [key, value] : args) {
            std::cerr << "trainer: unknown option " << key << "\n";
            ok = false;
        }
        return ok;
    }
};

int run_train(Args& args) {
    TrainOptions o;
    // The feature default is taken as text from the options, so a default and a user's list go
    // through the same FeatureSet::parse below.
    std::string features = o.features.text(), data, schedule = "exp";
    Getter get{args};
    get("--data", data);
    get("--validation", o.validation);
    get("--validation-positions", o.validationPositions);
    get("--validation-fraction", o.validationFraction);
    get("--skip-plies", o.skipPlies);
    get("--features", features);
    get("--init", o.init);
    get("--epochs", o.epochs);
    get("--stop-after", o.stopAfter);
    get("--stop-after-positions", o.stopAfterPositions);
    get("--epoch-positions", o.epochPositions);
    get("--batch", o.batch);
    get("--lr", o.lr);
    get("--lr-schedule", schedule);
    get("--lr-decay", o.lrDecay);
    get("--lr-min-fraction", o.lrMinFraction);
    get("--residual-decay", o.residualDecay);
    get("--weight-decay", o.weightDecay);
    get("--lambda", o.loss.lambda);
    get("--scale", o.loss.scale);
    get("--threads", o.threads);
    get("--seed", o.seed);
    get("--checkpoint", o.checkpoint);
    get("--checkpoint-seconds", o.checkpointSeconds);
    get("--resume", o.resume);
    get("--report-seconds", o.reportSeconds);
    // erase returns the number of keys removed, 1 or 0, so this tests for the flag and consumes it
    // in one step. It has to come before finish, which would otherwise call the flag unknown.
    if (args.erase("--raw-output"))
        o.loss.evalScaling = false;
    if (!get.finish())
        return 2;
    if (!FeatureSet::parse(features, o.features)) {
        std::cerr << "trainer: bad feature list '" << features << "'\n";
        return 2;
    }
    if (schedule != "exp" && schedule != "cosine") {
        std::cerr << "trainer: bad --lr-schedule '" << schedule << "' (exp or cosine)\n";
        return 2;
    }
    o.lrSchedule = schedule == "cosine" ? LrSchedule::Cosine : LrSchedule::Exponential;
    // Undoes the joining done in parse_args. For "a\nb", end is 1 and then, as find gives npos,
    // the size 3; start becomes 2 and then 4, which ends the loop. Empty data gives no entries and
    // is caught below.
    for (std::size_t start = 0; start < data.size();) {
        const std::size_t end = std::min(data.find('\n', start), data.size());
        o.data.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    if (o.validationFraction < 0 || o.validationFraction >= 1 || o.lrMinFraction < 0 || o.weightDecay < 0) {
        std::cerr << "trainer: --validation-fraction and --lr-min-fraction lie in [0, 1), --weight-decay >= 0\n";
        return 2;
    }
    // Data is required even with --resume. A checkpointSeconds of 0 is accepted.
    if (o.data.empty() || o.batch < 1 || o.threads < 1 || o.loss.scale <= 0 || o.checkpointSeconds < 0) {
        std::cerr << Usage;
        return 2;
    }
    // A stop asked for by signal ends after the current batch with the
    // checkpoint written; a second one ends the trainer at once.
    const auto onSignal = [](int signal) {
        request_stop();
        std::signal(signal, SIG_DFL);
    };
    // Installed once the options are accepted, so until then a signal has its default effect. The
    // lambda captures nothing, which is what lets it convert to the plain function pointer
    // std::signal takes.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return train(o);
}

// Loads, quantises, checks and then writes. The check runs on the very bytes that are written
// afterwards, and it comes first so that a failed one leaves no output behind.
int run_export(Args& args) {
    std::string checkpoint, output, compact, checkData;
    std::uint64_t checkPositions = 10000;
    double maxMean = 0.5, maxSingle = 5;
    std::string description = "Valtrean trained network";
    Getter get{args};
    get("--checkpoint", checkpoint);
    get("--output", output);
    get("--compact", compact);
    get("--check-data", checkData);
    get("--check-positions", checkPositions);
    get("--max-mean-cp", maxMean);
    get("--max-cp", maxSingle);
    get("--description", description);
    if (!get.finish())
        return 2;
    if (checkpoint.empty() || output.empty()) {
        std::cerr << Usage;
        return 2;
    }

    std::string error;
    const auto c = load_checkpoint(checkpoint, false, &error);
    if (!c) {
        std::cerr << "trainer: " << error << "\n";
        return 1;
    }
    // net is the compact form and file its expansion. Both are kept: the check and --output use
    // file, --compact serialises net.
    const auto net = quantise(c->model, description);
    const std::vector<unsigned char> file = Eval::NNUE::Compact::expand(net);
    std::cout << "quantised " << checkpoint << " (features " << c->model.features.text() << ", "
              << net.residual.size() << " residual rows, " << net.threatFactor.size() / std::size_t(Width)
              << " threat factor rows, " << net.threat.size() << " threat/pawn-pair rows)\n";

    if (!checkData.empty()) {
        Training::RecordReader reader;
        Training::RecordReader::Options ro;
        ro.count = checkPositions;
        if (auto err = reader.open(checkData, ro)) {
            std::cerr << "trainer: " << *err << "\n";
            return 1;
        }
        // The buffer is sized for all selected records, then cut to the number read returned, so
        // no unfilled record reaches the check.
        std::vector<Training::Record> records(reader.selected_records());
        records.resize(reader.read(records));
        const ExportCheck check = check_export(c->model, file, records);
        std::cout << std::fixed << std::setprecision(3) << "export check on " << check.positions
                  << " positions: engine vs float model, mean " << check.meanCentipawns << " cp ("
                  << check.meanInternal << " internal units), largest " << check.largestCentipawns << " cp ("
                  << check.largestInternal << ") at " << check.worstFen << std::defaultfloat << "\n";
        // Values equal to a limit pass: with the defaults a mean of 0.5 cp is accepted and 0.501
        // is not. No usable position counts as a failure, since its zero differences would
        // otherwise look like a perfect match.
        if (check.positions == 0 || check.meanCentipawns > maxMean || check.largestCentipawns > maxSingle) {
            std::cerr << "trainer: export check failed (limits: mean " << maxMean << " cp, largest " << maxSingle
                      << " cp); nothing written\n";
            return 1;
        }
    } else {
        std::cout << "no --check-data: the export is not checked against the float model\n";
    }

    if (!Eval::NNUE::Compact::write_file(output, file)) {
        std::cerr << "trainer: cannot write " << output << "\n";
        return 1;
    }
    std::cout << "wrote " << output << " (" << file.size() << " bytes)\n";
    if (!compact.empty()) {
        // The time covers serialising alone, not the file write.
        const auto start = std::chrono::steady_clock::now();
        const std::vector<unsigned char> bytes = Eval::NNUE::Compact::serialise(net);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Empty bytes are treated as a failed serialisation and are not written. The network file
        // is already on disk at this point and stays there, though the exit status is 1.
        if (bytes.empty() || !Eval::NNUE::Compact::write_file(compact, bytes)) {
            std::cerr << "trainer: cannot write " << compact << "\n";
            return 1;
        }
        std::cout << "wrote " << compact << " (" << bytes.size() << " bytes, compressed in " << std::setprecision(3)
                  << seconds << " s)\n";
    }
    return 0;
}

int run_synth(Args& args) {
    std::string output;
    int games = 1000;
    std::uint64_t seed = 1;
    Getter get{args};
    get("--output", output);
    get("--games", games);
    get("--seed", seed);
    if (!get.finish())
        return 2;
    if (output.empty()) {
        std::cerr << Usage;
        return 2;
    }
    Training::RecordWriter writer;
    if (auto err = writer.open(output)) {
        std::cerr << "trainer: " << *err << "\n";
        return 1;
    }
    auto net = Eval::NNUE::make_network();
    if (!net->load_internal()) {
        std::cerr << "trainer: the built-in network does not read\n";
        return 1;
    }
    auto trail = std::make_unique<Eval::NNUE::AccumulatorTrail>();
    auto cache = std::make_unique<Eval::NNUE::RefreshCache>();
    // One generator runs through all games, so with the same seed a larger --games begins with the
    // same games as a smaller one.
    std::mt19937_64 rng(seed);
    std::vector<Training::Record> records;
    std::uint64_t written = 0;
    for (int g = 0; g < games; ++g) {
        // One state per ply: index 0 is the starting position and the moves use 1 to 299, so 400
        // is enough. The vector is not resized during the game, so the addresses handed to pos
        // stay valid.
        std::vector<StateInfo> states(400);
        Position pos;
        pos.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, &states[0]);
        records.clear();
        // Random moves, captures preferred half of the time so that material
        // changes hands; positions from ply 8 on, not in check, scored by the
        // built-in evaluation.
        for (int ply = 1; ply < 300; ++ply) {
            const MoveList moves(pos);
            // Ends the game when there is no move to choose, which the modulo below relies on, or
            // when the fifty-move count reaches 100 plies.
            if (moves.empty() || pos.rule50() >= 100)
                break;
            // At the top of the loop ply - 1 moves have been made, so the first position recorded,
            // at ply 9, is the one after 8 moves.
            if (ply > 8 && !pos.checkers()) {
                // The moves are made on pos without telling the trail, so it is reset before each
                // evaluation. The cache is kept from one position and game to the next.
                trail->reset();
                const Value v = Eval::evaluate(*net, pos, *trail, *cache, 0);
                // Packed before the move is made, so score and position belong together. The
                // result is Draw for every record, however the game ends.
                records.push_back(Training::pack(pos, v, Training::GameResult::Draw));
            }
            std::vector<Move> captures;
            for (Move m : moves)
                if (pos.capture(m))
                    captures.push_back(m);
            // Without captures the coin is not tossed and no random number is used. The other
            // branch picks among all moves, captures included, so with 3 captures in 30 moves a
            // capture comes about 55% of the time: 1/2 + 1/2 * 3/30.
            const bool takeCapture = !captures.empty() && rng() % 2;
            const Move m = takeCapture ? captures[rng() % captures.size()] : moves[rng() % moves.size()];
            pos.make_move(m, states[std::size_t(ply)]);
        }
        if (!writer.append(records)) {
            std::cerr << "trainer: cannot write " << output << "\n";
            return 1;
        }
        written += records.size();
    }
    std::cout << "wrote " << written << " records of " << games << " random games to " << output << "\n";
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Positions and move generation depend on these tables, so they are filled before any command
    // runs.
    init_bitboards();
    init_zobrist();
    init_cuckoo();

    const std::string command = argc > 1 ? argv[1] : "help";
    Args args;
    // The help test comes first, so words after help are not parsed. A parse failure has already
    // printed its reason on stderr and returns 2.
    if (command == "help" || command == "--help" || !parse_args(argc, argv, args)) {
        std::cout << Usage;
        return command == "help" || command == "--help" ? 0 : 2;
    }
    // Bad option values are handled inside Getter and give 2. An exception that gets this far
    // comes from the work itself and gives 1.
    try {
        if (command == "train")
            return run_train(args);
        if (command == "export")
            return run_export(args);
        if (command == "synth")
            return run_synth(args);
    } catch (const std::exception& e) {
        std::cerr << "trainer: " << e.what() << "\n";
        return 1;
    }
    std::cerr << Usage;
    return 2;
}
