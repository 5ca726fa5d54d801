/*
 * Turns games played elsewhere, with a score in the comment of each move, into the Game form that
 * chunks store. read_scored_pgn splits a file with read_pgn_games, looks for a reason to drop a
 * game, and replays the others so that comment_score can convert a displayed score with the
 * material of its position. names_in gathers the networks and engines mentioned by the games that
 * are kept. The results of a file collect in a local PgnImport and reach the caller's only at the
 * end, so a file that fails leaves the caller's untouched.
 */
#include "pgnimport.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include "eval/score.h"
#include "board/movegen.h"
#include "pgn.h"
#include "search/search.h"

namespace Brennvik::Training {

namespace {

// The display shows tablebase scores as centipawns of this size less the plies.
constexpr int TablebaseCp = 20000;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Why a game that ended this way is left out; empty when it is kept.
std::string termination_fault(const std::string& termination) {
    const std::string t = lower(termination);
    // A game without the tag passes here; if its result is decisive, read_scored_pgn asks
    // unproven_result about it later.
    if (t.empty() || t == "normal" || t == "adjudication") return {};
    if (t == "time forfeit") return "lost on time";
    if (t == "abandoned" || t == "stalled connection" || t == "disconnect")
        return "ended by a disconnection (" + termination + ")";
    return "ended by \"" + termination + "\"";
}

}  // namespace

std::optional<Value> comment_score(const std::string& comment, int material) {
    const std::size_t at = comment.find_first_not_of(" \t\r\n");
    const std::size_t slash = comment.find('/', at);
    if (at == std::string::npos || slash == std::string::npos) return std::nullopt;
    const std::string score = comment.substr(at, slash - at);
    if (score.empty()) return std::nullopt;

    // "+M3": the mover mates in 3 moves; "-M2": the mover is mated in 2.
    const std::size_t m = score.find('M');
    if (m != std::string::npos) {
        // The M may stand first or after one sign and needs something behind it, so "M3" counts
        // like "+M3" while "0M3" and "+M" are refused.
        if (m > 1 || (m == 1 && score[0] != '+' && score[0] != '-') || m + 1 >= score.size()) return std::nullopt;
        const std::string digits = score.substr(m + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3) return std::nullopt;
        const int moves = std::stoi(digits);
        if (moves < 1 || 2 * moves > MaxPly) return std::nullopt;
        // Moves become plies. "+M3" is 5 plies away, MateValue - 5, because the mover also makes
        // the last move; "-M2" is 4 plies away, -MateValue + 4.
        return score[0] == '-' ? Value(-MateValue + 2 * moves) : Value(MateValue - 2 * moves + 1);
    }

    const auto pawns = leading_pawns(score);
    // leading_pawns ignores what follows the number, so the second test is what refuses text such
    // as "0.35x".
    if (!pawns || score.find_first_not_of("+-0123456789.") != std::string::npos) return std::nullopt;
    const long cp = std::lround(*pawns * 100);
    if (std::abs(cp) > TablebaseCp) return std::nullopt;
    // Within MaxPly of 20000 the number carries a distance: "+199.95" is 19995 cp, so 5 plies and
    // TablebaseWinValue - 5. A negative score mirrors this.
    if (std::abs(cp) >= TablebaseCp - MaxPly) {
        const Value plies = Value(TablebaseCp - std::abs(cp));
        return cp > 0 ? TablebaseWinValue - plies : -TablebaseWinValue + plies;
    }
    // The factor depends on the material, so the same displayed number can stand for different
    // internal values. If a were 350 here, 20 cp would become 70.
    const Value v = Value(std::lround(double(cp) * win_rate_params(material).a / 100));
    // Keeps an ordinary score out of the tablebase and mate ranges, where it would be taken for a
    // proven result.
    return std::clamp<Value>(v, -TablebaseWinInMaxPly + 1, TablebaseWinInMaxPly - 1);
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The length of the run of characters from `at` that pass `test`.
template <typename Test>
std::size_t run_of(const std::string& text, std::size_t at, Test test) {
    // A start at or past the end gives 0, so callers can pass an offset without first checking
    // that the text reaches that far.
    std::size_t end = at;
    while (end < text.size() && test(text[end])) ++end;
    return end - at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void names_in(const std::string& text, std::vector<std::string>& networks, std::vector<std::string>& engines) {
    const auto add = [](std::vector<std::string>& list, std::string name) {
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
    };
    const auto starts_word = [&](std::size_t at) { return at == 0 || !is_word(text[at - 1]); };
    // "nn-" and exactly 12 hex digits.
    for (std::size_t at = text.find("nn-"); at != std::string::npos; at = text.find("nn-", at + 1))
        if (starts_word(at) && run_of(text, at + 3, is_hex) == 12)
            add(networks, text.substr(at, 15) + ".nnue");
    // "Valtrean <major>", then " dev-<8 digits>-<hex>" when it follows.
    for (std::size_t at = text.find("Valtrean "); at != std::string::npos; at = text.find("Valtrean ", at + 1)) {
        const std::size_t major = run_of(text, at + 9, is_digit);
        if (!starts_word(at) || major == 0) continue;
        std::size_t end = at + 9 + major;
        // Counted from end, " dev-" takes 5 characters, the digits 8 and the dash 1, so the hex
        // part starts at end + 14. When a piece is missing, only "Valtrean <major>" is taken.
        if (text.compare(end, 5, " dev-") == 0 && run_of(text, end + 5, is_digit) == 8 && end + 13 < text.size() &&
            text[end + 13] == '-' && run_of(text, end + 14, is_hex) > 0)
            end += 14 + run_of(text, end + 14, is_hex);
        add(engines, text.substr(at, end - at));
    }
    // A full commit hash: 40 hex digits standing alone.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = run_of(text, at, is_hex);
        // Without this step a character that is not a hex digit would hold the scan in place
        // forever.
        if (length == 0) {
            ++at;
            continue;
        }
        // A dash in front is refused as well, so digits joined to a prefix do not count as a
        // commit. The scan then jumps over the whole run, so 41 digits never yield a match of 40.
        const bool alone = (at == 0 || (!is_word(text[at - 1]) && text[at - 1] != '-')) &&
                           (at + length == text.size() || !is_word(text[at + length]));
        if (length == 40 && alone) add(engines, "commit " + text.substr(at, 40));
        at += length;
    }
}

namespace {

// The displayed centipawns of a move comment's score; a mate as +-1,000,000.
std::optional<long> displayed_cp(const std::string& comment) {
    const std::size_t at = comment.find_first_not_of(" \t\r\n");
    if (at == std::string::npos) return std::nullopt;
    // The size puts a mate far past ordinary resign thresholds, so a loser who saw himself mated
    // counts as having a lost score.
    if (comment.compare(at, 2, "+M") == 0) return 1'000'000;
    if (comment.compare(at, 2, "-M") == 0) return -1'000'000;
    const auto pawns = leading_pawns(comment);
    if (!pawns) return std::nullopt;
    return std::lround(*pawns * 100);
}

// Why a decisive game that says nothing of how it ended cannot keep its
// result; empty when the game bears the result out.
std::string unproven_result(const ReadGame& g, Position& end, Color startSide, const ImportRules& rules) {
    const Color loser = g.tag("Result") == "1-0" ? Black : White;
    if (end.side_to_move() == loser && end.checkers() && MoveList(end).empty()) return {};
    std::vector<long> scores;  // the loser's, last first
    // Walks back from the last move. k is lowered within the test, so inside the loop it is a
    // valid index and move 0 is still visited.
    for (std::size_t k = g.moves.size(); k-- > 0 && int(scores.size()) < rules.resignMoves;) {
        const Color mover = k % 2 == 0 ? startSide : Color(startSide ^ 1);
        if (mover != loser) continue;
        const auto cp = displayed_cp(g.moves[k].comment);
        if (!cp) break;
        scores.push_back(*cp);
    }
    // The count has to be reached too, so a game too short to show enough scores proves nothing.
    // With resignMoves 3 and resignCp 500, scores of -5.20, -6.10 and -7.00 pass, while a -4.90
    // among them does not.
    const bool resigned = int(scores.size()) == rules.resignMoves &&
                          std::all_of(scores.begin(), scores.end(), [&](long cp) { return cp <= -rules.resignCp; });
    if (resigned) return {};
    return g.tag("Result") + " without a Termination tag and not borne out by the game: no mate on the board, and " +
           (loser == White ? "White" : "Black") + "'s last " + std::to_string(rules.resignMoves) +
           " scores are not all at -" + std::to_string(rules.resignCp) + " cp or worse";
}

// A comment after the moves saying the game did not end on the board ("White
// loses on time", "Black disconnects"), as some match runners write it.
std::string note_fault(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        const std::string n = lower(note);
        for (const char* word : {"on time", "time forfeit", "disconnect", "stall", "illegal", "crash", "abandon"})
            if (n.find(word) != std::string::npos) return "ended by \"" + note + "\"";
    }
    return {};
}

}  // namespace

std::optional<std::string> read_scored_pgn(const std::string& path, const ImportRules& rules, PgnImport& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open";
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return path + ": read error";
    std::vector<ReadGame> games;
    if (auto err = read_pgn_games(text.str(), path, games)) return err;

    PgnImport taken;
    // Starting from the caller's names lets the duplicate tests see what earlier files gave. The
    // other lists start empty and are appended at the end.
    taken.networks = out.networks;
    taken.engines = out.engines;
    for (std::size_t i = 0; i < games.size(); ++i) {
        const ReadGame& g = games[i];
        const std::string where = path + ": game " + std::to_string(i + 1) + " (line " + std::to_string(g.line);
        const std::string who = where + ", " + g.tag("White") + " - " + g.tag("Black") + "): dropped, ";
        const std::string result = g.tag("Result");
        const std::string termination = g.tag("Termination");
        const bool hasTermination = std::any_of(g.tags.begin(), g.tags.end(),
                                                [](const auto& t) { return t.first == "Termination"; });
        std::string fault = g.fault;
        if (fault.empty()) fault = termination_fault(termination);
        if (fault.empty()) fault = note_fault(g.notes);
        if (fault.empty() && result == "*") fault = "no result";
        if (fault.empty() && g.moves.empty()) fault = "no moves";

        Game game{g.fen, g.chess960,
                  result == "1-0"   ? Outcome::WhiteWins
                  : result == "0-1" ? Outcome::BlackWins
                                    : Outcome::Draw,
                  {}};
        if (fault.empty()) {
            std::deque<StateInfo> states(1);
            Position pos;
            // The outcome of set is not looked at: read_pgn_games has already set up the same FEN,
            // and a game where that failed carries a fault and does not get here.
            pos.set(g.fen, g.chess960, &states.back());
            const Color startSide = pos.side_to_move();
            for (std::size_t k = 0; k < g.moves.size(); ++k) {
                // Converted before the move is made, since the score is the mover's and belongs to
                // the position he moved from.
                const auto v = comment_score(g.moves[k].comment, Search::wdl_material(pos));
                if (!v) {
                    fault = "ply " + std::to_string(k + 1) + " (" + san(pos, g.moves[k].move) +
                            ") has no readable score in its comment";
                    // One ply without a score drops the whole game, because a stored game holds a
                    // score for each ply.
                    break;
                }
                game.plies.push_back({g.moves[k].move, *v});
                states.emplace_back();
                pos.make_move(g.moves[k].move, states.back());
            }
            if (fault.empty() && !hasTermination && game.outcome != Outcome::Draw)
                fault = unproven_result(g, pos, startSide, rules);
        }
        if (!fault.empty()) {
            taken.dropped.push_back(who + fault);
            continue;
        }
        // Starts empty for each game, which is how a game that names no network is noticed.
        // Dropped games have left the loop by now, so they add no names.
        std::vector<std::string> named;
        for (const auto& [name, value] : g.tags) names_in(value, named, taken.engines);
        for (const PgnMove& m : g.moves) names_in(m.comment, named, taken.engines);
        for (const std::string& note : g.notes) names_in(note, named, taken.engines);
        if (named.empty()) taken.unnamed.push_back(where + ")");
        for (const std::string& n : named)
            if (std::find(taken.networks.begin(), taken.networks.end(), n) == taken.networks.end())
                taken.networks.push_back(n);
        taken.games.push_back(std::move(game));
    }
    out.games.insert(out.games.end(), taken.games.begin(), taken.games.end());
    out.dropped.insert(out.dropped.end(), taken.dropped.begin(), taken.dropped.end());
    out.unnamed.insert(out.unnamed.end(), taken.unnamed.begin(), taken.unnamed.end());
    // Replaced and not appended, because these two lists began as copies of the caller's.
    out.networks = std::move(taken.networks);
    out.engines = std::move(taken.engines);
    return std::nullopt;
}

}  // namespace Brennvik::Training
