// Games between two UCI engine processes, shared by the match runner and the
// tuner: one game judged by the referee, an opening pair (the same opening with
// colours swapped), and the command-line settings both tools read the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "adjudication.h"
#include "referee.h"
#include "uci_engine.h"

namespace Brennvik::Training {

struct GameSetup {
    RefereeRules rules;
    std::int64_t startTimeoutMs = 10000;
    std::string timeControlText = "-";  // the PGN "TimeControl" tag
    std::string event = "Valtrean match";
};

struct PlayedGame {
    Outcome outcome = Outcome::Draw;
    std::string reason, termination;
    Fault fault = Fault::None;
    int faultEngine = -1;
    std::string pgn;
    bool aborted = false;  // interrupted: neither counted nor written
};

// Plays one game from fen; players[c] plays colour c and is engine number
// engineOf[c] of the pair (for fault counts). Stops early, with `aborted` set,
// once `interrupted` is raised. `round` is the PGN round.
PlayedGame play_game(UciEngine* players[2], const int engineOf[2], const std::string& fen, const GameSetup& setup,
                     std::uint64_t round, const std::atomic<bool>& interrupted);

struct PairPlay {
    int points = 0;          // half points of the first engine, 0-4
    bool complete = false;   // both games played
    std::optional<std::string> startError;  // an engine could not be started
};

// Plays fen twice, the first engine White in the first game, starting engines
// that are not running (again) before each game. onGame sees every finished
// game with the first engine's half points in it (0-2). An interruption during
// or after the first game leaves the pair incomplete.
PairPlay play_pair(UciEngine (&engines)[2], const std::string& fen, const GameSetup& setup, std::uint64_t firstRound,
                   const std::atomic<bool>& interrupted,
                   const std::function<void(const PlayedGame& game, int firstPoints)>& onGame);

// "--engine cmd=PROGRAM [arg=ARG]... [name=NAME] [option.NAME=VALUE]...": takes
// argv[i] and the settings after it (advancing i). The error names a bad setting.
std::optional<std::string> parse_engine_flag(int argc, char* argv[], int& i, EngineSpec& spec);

// "BASE[+INC]" in seconds as milliseconds; nothing when malformed or BASE is 0.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_time_control(const std::string& text);

// The time now in UTC, as strftime writes it with the format.
std::string utc_now(const char* format);

}  // namespace Brennvik::Training
