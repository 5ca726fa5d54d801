/*
 * Turns the text of a PGN file into training games, with one internal score per move.
 * read_scored_pgn has the file split into games, looks for the first reason to drop each one, then
 * replays the moves on a board so that comment_score can convert each displayed score at the
 * material the mover had in front of them. Kept games, drop messages and engine names gather in a
 * local PgnImport and join the caller's at the very end, so an error return leaves the caller's
 * data as it was.
 */
#include "pgnimport.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include "eval/score.h"
#include "pgn.h"
#include "search/search.h"

namespace Brennvik::Training {

namespace {

// The display shows tablebase scores as centipawns of this size less the plies.
constexpr int TablebaseCp = 20000;

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Why a game that ended this way is left out; empty when it is kept.
std::string termination_fault(const std::string& termination) {
    // Comparison ignores case, while the messages below quote the tag as it was written.
    const std::string t = lower(termination);
    // A missing tag counts as a normal end.
    if (t.empty() || t == "normal" || t == "adjudication") return {};
    if (t == "time forfeit") return "lost on time";
    if (t == "abandoned" || t == "stalled connection" || t == "disconnect")
        return "ended by a disconnection (" + termination + ")";
    // Terminations not listed above are refused by default, so "rules infraction", which the
    // referee writes after an illegal move, drops the game here.
    return "ended by \"" + termination + "\"";
}

}  // namespace

std::optional<Value> comment_score(const std::string& comment, int material) {
    const std::size_t at = comment.find_first_not_of(" \t\r\n");
    const std::size_t slash = comment.find('/', at);
    // When the comment is blank, the search for the slash starts at npos and fails too, so testing
    // both after the searches is enough.
    if (at == std::string::npos || slash == std::string::npos) return std::nullopt;
    const std::string score = comment.substr(at, slash - at);
    if (score.empty()) return std::nullopt;

    // "+M3": the mover mates in 3 moves; "-M2": the mover is mated in 2.
    const std::size_t m = score.find('M');
    if (m != std::string::npos) {
        // The M must come first or right after a single sign, and something must follow it: "M3"
        // and "+M3" pass, "1M3" and "+M" do not.
        if (m > 1 || (m == 1 && score[0] != '+' && score[0] != '-') || m + 1 >= score.size()) return std::nullopt;
        const std::string digits = score.substr(m + 1);
        // At most three digits reach stoi, so it can neither throw nor overflow.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3) return std::nullopt;
        const int moves = std::stoi(digits);
        if (moves < 1 || 2 * moves > MaxPly) return std::nullopt;
        // The distance is in plies: "+M3" ends on the mover's third move, ply 5, giving MateValue
        // - 5; "-M2" ends on the opponent's second, ply 4, giving -MateValue + 4.
        return score[0] == '-' ? Value(-MateValue + 2 * moves) : Value(MateValue - 2 * moves + 1);
    }

    const auto pawns = leading_pawns(score);
    if (!pawns || score.find_first_not_of("+-0123456789.") != std::string::npos) return std::nullopt;
    // Rounding is needed because a product such as 0.29 * 100 can fall just below 29, which
    // truncation would make 28.
    const long cp = std::lround(*pawns * 100);
    if (std::abs(cp) > TablebaseCp) return std::nullopt;
    // Inside this band the number encodes a distance, so the win-rate model must not scale it:
    // "+199.95" is 19995 cp, 5 plies short of 20000, and becomes TablebaseWinValue - 5.
    if (std::abs(cp) >= TablebaseCp - MaxPly) {
        const Value plies = Value(TablebaseCp - std::abs(cp));
        return cp > 0 ? TablebaseWinValue - plies : -TablebaseWinValue + plies;
    }
    const Value v = Value(std::lround(double(cp) * win_rate_params(material).a / 100));
    // Scaling could push a large evaluation into the tablebase range, where it would read as a
    // proven win; the clamp stops it one unit short on either side.
    return std::clamp<Value>(v, -TablebaseWinInMaxPly + 1, TablebaseWinInMaxPly - 1);
}

std::optional<std::string> read_scored_pgn(const std::string& path, PgnImport& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open";
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return path + ": read error";
    std::vector<ReadGame> games;
    if (auto err = read_pgn_games(text.str(), path, games)) return err;

    PgnImport taken;
    for (std::size_t i = 0; i < games.size(); ++i) {
        const ReadGame& g = games[i];
        const std::string who = path + ": game " + std::to_string(i + 1) + " (line " + std::to_string(g.line) +
                                ", " + g.tag("White") + " - " + g.tag("Black") + "): dropped, ";
        const std::string result = g.tag("Result");
        // The first fault found is the one reported, so each later check runs just when fault is
        // still empty.
        std::string fault = g.fault;
        if (fault.empty()) fault = termination_fault(g.tag("Termination"));
        if (fault.empty() && result == "*") fault = "no result";
        if (fault.empty() && g.moves.empty()) fault = "no moves";

        Game game{g.fen, g.chess960,
                  result == "1-0"   ? Outcome::WhiteWins
                  : result == "0-1" ? Outcome::BlackWins
                                    : Outcome::Draw,
                  {}};
        if (fault.empty()) {
            // A deque keeps its elements in place as it grows at the end, so states handed to the
            // board earlier stay valid.
            std::deque<StateInfo> states(1);
            Position pos;
            pos.set(g.fen, g.chess960, &states.back());
            for (std::size_t k = 0; k < g.moves.size(); ++k) {
                // The score is read before the move is made, since both the material and the move
                // text in the message below belong to the position before it.
                const auto v = comment_score(g.moves[k].comment, Search::wdl_material(pos));
                if (!v) {
                    fault = "ply " + std::to_string(k + 1) + " (" + san(pos, g.moves[k].move) +
                            ") has no readable score in its comment";
                    break;
                }
                game.plies.push_back({g.moves[k].move, *v});
                states.emplace_back();
                pos.make_move(g.moves[k].move, states.back());
            }
        }
        if (!fault.empty()) {
            taken.dropped.push_back(who + fault);
            continue;
        }
        // Reached by kept games alone, so an engine seen just in dropped games is not listed.
        // Names are checked against both lists because those of this file are not yet in out.
        for (const char* side : {"White", "Black"}) {
            std::string name = g.tag(std::string("Engine") + side + "Name");
            if (name.empty()) name = g.tag(side);
            if (!name.empty() && std::find(out.engines.begin(), out.engines.end(), name) == out.engines.end() &&
                std::find(taken.engines.begin(), taken.engines.end(), name) == taken.engines.end())
                taken.engines.push_back(name);
        }
        taken.games.push_back(std::move(game));
    }
    out.games.insert(out.games.end(), taken.games.begin(), taken.games.end());
    out.dropped.insert(out.dropped.end(), taken.dropped.begin(), taken.dropped.end());
    out.engines.insert(out.engines.end(), taken.engines.begin(), taken.engines.end());
    return std::nullopt;
}

}  // namespace Brennvik::Training
