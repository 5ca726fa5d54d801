/*
 * Decides when a game is over in two separate ways: from the position alone, and from runs of
 * scores kept between calls. Because of those runs, add must see the scores in playing order, and
 * reset must come between games that share an Adjudicator.
 */
#include "adjudication.h"

#include <cstdlib>

#include "board/movegen.h"

namespace Brennvik::Training {

const char* outcome_text(Outcome o) {
    switch (o) {
    case Outcome::WhiteWins: return "1-0";
    case Outcome::BlackWins: return "0-1";
    case Outcome::Draw: break;
    }
    return "1/2-1/2";
}

bool insufficient_material(const Position& pos) {
    // Minor pieces are counted over both sides together, so a bishop each already makes two and
    // the game goes on.
    if (pos.pieces(Pawn) || pos.pieces(Rook) || pos.pieces(Queen)) return false;
    return popcount(pos.pieces(Knight) | pos.pieces(Bishop)) <= 1;
}

std::optional<GameEnd> rules_end(const Position& pos) {
    if (MoveList(pos).empty()) {
        if (pos.checkers())
            return GameEnd{pos.side_to_move() == White ? Outcome::BlackWins : Outcome::WhiteWins,
                           pos.side_to_move() == White ? "Black mates" : "White mates"};
        return GameEnd{Outcome::Draw, "Draw by stalemate"};
    }
    // The counter runs in plies, so 100 is fifty moves by each side. Mate on the hundredth ply
    // still wins, because it is tested above.
    if (pos.rule50() >= 100) return GameEnd{Outcome::Draw, "Draw by fifty moves rule"};
    // A negative distance marks a position whose earlier occurrence was itself a repetition.
    if (pos.state()->repetition < 0) return GameEnd{Outcome::Draw, "Draw by 3-fold repetition"};
    if (insufficient_material(pos)) return GameEnd{Outcome::Draw, "Draw by insufficient mating material"};
    return std::nullopt;
}

std::optional<GameEnd> Adjudicator::add(int whiteCp, int fullMove) {
    if (!rules.enabled) return std::nullopt;
    // One score short of the limit clears the run: with the defaults, seven scores of 1200 and
    // then 900 put winRun back to 0.
    winRun = whiteCp >= rules.winCp ? winRun + 1 : 0;
    lossRun = whiteCp <= -rules.winCp ? lossRun + 1 : 0;
    drawRun = std::abs(whiteCp) <= rules.drawCp ? drawRun + 1 : 0;
    if (winRun >= rules.winPlies) return GameEnd{Outcome::WhiteWins, "White wins by adjudication"};
    if (lossRun >= rules.winPlies) return GameEnd{Outcome::BlackWins, "Black wins by adjudication"};
    if (fullMove >= rules.drawMove && drawRun >= rules.drawPlies) return GameEnd{Outcome::Draw, "Draw by adjudication"};
    return std::nullopt;
}

}  // namespace Brennvik::Training
