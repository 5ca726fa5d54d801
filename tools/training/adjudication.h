// How games end: the rules of chess (mate, stalemate, the fifty-move rule,
// threefold repetition, dead positions) and the score-based adjudication that
// datagen and the match runner share.
#pragma once

#include <optional>
#include <string>

#include "board/position.h"

namespace Brennvik::Training {

enum class Outcome { WhiteWins, Draw, BlackWins };

// "1-0", "1/2-1/2", "0-1".
const char* outcome_text(Outcome o);

struct GameEnd {
    Outcome outcome;
    std::string reason;  // for the PGN termination comment and progress text
};

// The end of the game by the rules in the current position, whose state list
// must reach back to the last irreversible move for repetitions to be seen.
std::optional<GameEnd> rules_end(const Position& pos);

// True when neither side can mate: bare kings, or a single minor piece.
bool insufficient_material(const Position& pos);

// Score-based adjudication. Scores are centipawns as an engine reports them
// (mates given as +-MateCp), from White's point of view, one per move played.
struct AdjudicationRules {
    static constexpr int MateCp = 100000;
    int winCp = 1000;    // a win once |score| >= winCp ...
    int winPlies = 8;    // ... on this many consecutive moves (both sides' moves count)
    int drawCp = 10;     // a draw once |score| <= drawCp ...
    int drawPlies = 12;  // ... on this many consecutive moves ...
    int drawMove = 40;   // ... at or after this full-move number
    bool enabled = true;
};

class Adjudicator {
public:
    explicit Adjudicator(const AdjudicationRules& r) : rules(r) {}

    // Adds the score of the move just played in a position with full-move number
    // fullMove; returns the outcome once the rules decide the game.
    std::optional<GameEnd> add(int whiteCp, int fullMove);
    void reset() { winRun = lossRun = drawRun = 0; }

private:
    AdjudicationRules rules;
    int winRun = 0, lossRun = 0, drawRun = 0;
};

}  // namespace Brennvik::Training
