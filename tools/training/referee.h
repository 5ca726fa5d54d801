// The referee of a game between two engines: it keeps the board and the
// clocks, writes the commands each engine is sent, and judges each answer
// (illegal moves, time losses, engines that exit, the rules, adjudication).
// The match runner does the talking; the judging is here, where it can be
// tested with scripted answers.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "adjudication.h"
#include "board/position.h"

namespace Brennvik::Training {

enum class Fault { None, IllegalMove, TimeLoss, Disconnect };

struct RefereeRules {
    bool clock = false;            // a clock per side; otherwise a node count per move
    std::uint64_t nodes = 0;
    std::int64_t baseMs = 0, incMs = 0;
    std::int64_t timeMarginMs = 0;      // overstep of the clock tolerated
    std::int64_t moveTimeoutMs = 30000; // with a node count, a slower move loses
    bool chess960 = false;
    AdjudicationRules adjudication;
};

// What an engine answered to one "go".
struct EngineReply {
    std::optional<std::string> bestmove;  // the move text of its "bestmove" line
    std::int64_t elapsedMs = 0;
    std::optional<int> score;  // its last score (centipawns, own view; mates +-MateCp)
    bool exited = false;       // its process has ended
};

// The last score an engine gave in its "info" lines, in centipawns (mates as
// +-MateCp), from its own side's view; `previous` when the line has none.
std::optional<int> info_score(const std::string& line, std::optional<int> previous);

// What an engine's "info" lines said of its search, for the move's PGN comment:
// the last score ("+0.35", "-M3": mate in 3 against it) with its depth, from the
// first principal variation; lines without a score leave it as it was.
struct SearchReport {
    std::string score;  // empty until a line gives one
    int depth = 0;
};
void read_report(const std::string& line, SearchReport& report);
// The comment a match runner writes after a move: "+0.35/12 0.105s", the mover's
// own score and depth and the move's time, or the time alone without a score.
std::string move_comment(const SearchReport& report, std::int64_t elapsedMs);

class Referee {
public:
    Referee(const std::string& fen, const RefereeRules& rules);
    Referee(const Referee&) = delete;
    Referee& operator=(const Referee&) = delete;

    // The game's end, once decided; with the fault and the side that caused it.
    [[nodiscard]] const std::optional<GameEnd>& end() const { return result; }
    [[nodiscard]] Fault fault() const { return faultKind; }
    [[nodiscard]] Color fault_side() const { return faultSide; }
    // PGN termination: "normal", "adjudication", "rules infraction", "time forfeit", "abandoned".
    [[nodiscard]] const std::string& termination() const { return terminationText; }

    [[nodiscard]] Color side_to_move() const { return pos.side_to_move(); }
    [[nodiscard]] std::string position_command() const;
    [[nodiscard]] std::string go_command() const;
    // How long the side to move may take for its answer.
    [[nodiscard]] std::int64_t time_allowed_ms() const;
    [[nodiscard]] std::int64_t clock_ms(Color c) const { return clock[c]; }

    // Judges the side to move's answer: plays its move or ends the game.
    void judge(const EngineReply& reply);
    // The side's engine did not come up for the game.
    void abandon(Color side);

    [[nodiscard]] const std::vector<std::string>& san_moves() const { return sanMoves; }
    [[nodiscard]] bool standard_start() const { return standardStart; }
    [[nodiscard]] int first_move_number() const { return firstMoveNumber; }
    [[nodiscard]] bool black_starts() const { return blackStarts; }

private:
    void lose(Color side, Fault fault, const std::string& why, const std::string& termination);

    RefereeRules rules;
    std::string startFen;
    std::deque<StateInfo> states;
    Position pos;
    bool standardStart = false;
    int firstMoveNumber = 1;
    bool blackStarts = false;
    std::int64_t clock[ColorCount] = {};
    std::string moves;  // UCI text of the moves played, each preceded by a space
    std::vector<std::string> sanMoves;
    Adjudicator adjudicator;
    std::optional<GameEnd> result;
    Fault faultKind = Fault::None;
    Color faultSide = White;
    std::string terminationText;
};

// Command-line flags that datagen and the match runner share.
struct CommonFlags {
    AdjudicationRules adjudication;
    int randomPlies = 8;
    std::uint64_t seed = 0;
    bool seedGiven = false;
};

// A whole number of at most 18 digits, nothing else.
std::optional<std::uint64_t> whole_number(const std::string& text);

enum class FlagResult { NotMine, Taken, Bad };

// Takes argv[i] (and its value, advancing i) when it is one of the common
// flags: --win-cp (at least 1), --win-plies (at least 1), --draw-cp,
// --draw-plies (at least 1), --draw-move, --no-adjudication, --random-plies
// (at most 200) and --seed. Bad: a missing or invalid value, with `error` set.
FlagResult parse_common_flag(int argc, char* argv[], int& i, CommonFlags& flags, std::string& error);

}  // namespace Brennvik::Training
