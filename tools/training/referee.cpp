/*
 * Runs the bookkeeping of one engine game: what to send, how long to wait, and what each reply
 * means for the clock, the board and the result. The caller sends position_command and go_command,
 * feeds the engine's info lines to info_score or read_report, and hands the reply to judge, which
 * either ends the game or plays the move. Once result is set, later calls to judge and abandon
 * change nothing. The free functions also write the move comments in the form the PGN import
 * reads, and parse shared command-line flags.
 */
#include "referee.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "board/notation.h"
#include "pgn.h"

namespace Brennvik::Training {

namespace {

// The score of an "info" line's first principal variation, with the line's depth.
struct InfoScore {
    bool mate = false;
    long long value = 0;  // centipawns, or moves to mate (negative: being mated)
    int depth = 0;
};

// Returns as soon as the score is read, so depth and multipv count when they stand before it. For
// "info depth 12 score cp 35 nodes 900" that gives depth 12 and value 35.
std::optional<InfoScore> first_pv_score(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != "info") return std::nullopt;
    InfoScore s;
    while (in >> word) {
        if (word == "string") return std::nullopt;  // free text to the end of the line
        if (word == "depth") {
            if (!(in >> s.depth)) return std::nullopt;
        } else if (word == "multipv") {
            int k = 1;
            // Lines about the second or a later variation are skipped, as their score is not that
            // of the move the engine prefers.
            if (in >> k && k != 1) return std::nullopt;
        } else if (word == "score") {
            std::string kind;
            if (!(in >> kind >> s.value) || (kind != "cp" && kind != "mate")) return std::nullopt;
            s.mate = kind == "mate";
            return s;
        }
    }
    return std::nullopt;
}

}  // namespace

// Called line by line with its own last result, so a line without a usable score keeps the earlier
// one.
std::optional<int> info_score(const std::string& line, std::optional<int> previous) {
    const std::optional<InfoScore> s = first_pv_score(line);
    if (!s) return previous;
    // "mate 0" means the side to move is already mated, so zero falls on the losing side.
    if (s->mate) return s->value > 0 ? AdjudicationRules::MateCp : -AdjudicationRules::MateCp;
    // Kept one short of MateCp, so that a huge centipawn score cannot pass for a mate.
    return int(std::clamp<long long>(s->value, -AdjudicationRules::MateCp + 1, AdjudicationRules::MateCp - 1));
}

void read_report(const std::string& line, SearchReport& report) {
    // Each scored line overwrites the report, so the last one before the move stands.
    const std::optional<InfoScore> s = first_pv_score(line);
    if (!s) return;
    char text[32];
    if (s->mate)
        std::snprintf(text, sizeof text, "%cM%lld", s->value > 0 ? '+' : '-',
                      std::clamp<long long>(s->value < 0 ? -s->value : s->value, 0, 1000));
    else
        std::snprintf(text, sizeof text, "%+.2f", double(std::clamp<long long>(s->value, -1000000, 1000000)) / 100);
    report.score = text;
    report.depth = s->depth;
}

std::string move_comment(const SearchReport& report, std::int64_t elapsedMs) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3fs", double(std::max<std::int64_t>(elapsedMs, 0)) / 1000);
    // Without a score there is no slash in the comment, so comment_score finds nothing in it. With
    // one the comment reads like "+0.35/12 0.091s".
    if (report.score.empty()) return time;
    return report.score + "/" + std::to_string(report.depth) + " " + time;
}

Referee::Referee(const std::string& fen, const RefereeRules& r)
    : rules(r), startFen(fen), states(1), adjudicator(r.adjudication) {
    pos.set(fen, rules.chess960, &states.back());
    // Compares the exact text; in Chess960 even the usual setup is sent as a FEN.
    standardStart = !rules.chess960 && fen == StartFEN;
    firstMoveNumber = (pos.game_ply() - (pos.side_to_move() == Black)) / 2 + 1;
    blackStarts = pos.side_to_move() == Black;
    clock[White] = clock[Black] = rules.baseMs;
    // A start position that is already decided ends the game here, and judge then ignores replies.
    result = rules_end(pos);
    if (result) terminationText = "normal";
}

std::string Referee::position_command() const {
    // The whole move list is sent each time, so the engine can see repetitions. Each entry in
    // moves brings its own leading space, as in "position startpos moves e2e4 e7e5".
    return (standardStart ? std::string("position startpos") : "position fen " + startFen) +
           (moves.empty() ? std::string() : " moves" + moves);
}

std::string Referee::go_command() const {
    if (!rules.clock) return "go nodes " + std::to_string(rules.nodes);
    return "go wtime " + std::to_string(clock[White]) + " btime " + std::to_string(clock[Black]) + " winc " +
           std::to_string(rules.incMs) + " binc " + std::to_string(rules.incMs);
}

std::int64_t Referee::time_allowed_ms() const {
    // Uses the same margin as judge, so the wait does not end before the time judge still accepts.
    return rules.clock ? clock[pos.side_to_move()] + rules.timeMarginMs : rules.moveTimeoutMs;
}

// Sets the result in the opponent's favour together with the fault and the PGN termination; for
// "abandoned", "time forfeit" and "rules infraction" the import later drops the game.
void Referee::lose(Color side, Fault fault, const std::string& why, const std::string& termination) {
    result = GameEnd{side == White ? Outcome::BlackWins : Outcome::WhiteWins, why};
    faultKind = fault;
    faultSide = side;
    terminationText = termination;
}

void Referee::abandon(Color side) {
    if (result) return;
    lose(side, Fault::Disconnect, std::string(side == White ? "White" : "Black") + "'s engine does not answer",
         "abandoned");
}

void Referee::judge(const EngineReply& reply) {
    if (result) return;
    // Read before the move is made, because making it passes the turn to the other side.
    const Color side = pos.side_to_move();
    const std::string sideName = side == White ? "White" : "Black";
    if (!reply.bestmove) {
        if (reply.exited) lose(side, Fault::Disconnect, sideName + "'s engine exited", "abandoned");
        else lose(side, Fault::TimeLoss, sideName + " loses on time", "time forfeit");
        return;
    }
    // Checked before the move is parsed, so a late move loses whatever it is. With 1000 ms left
    // and a margin of 50, a reply after 1040 ms is accepted and one after 1060 ms is not.
    if (rules.clock && reply.elapsedMs > clock[side] + rules.timeMarginMs) {
        lose(side, Fault::TimeLoss, sideName + " loses on time", "time forfeit");
        return;
    }
    const Move m = parse_move(pos, *reply.bestmove);
    if (!m) {
        lose(side, Fault::IllegalMove, sideName + " makes an illegal move: " + *reply.bestmove, "rules infraction");
        return;
    }
    // The increment is added after the move: 1000 ms left, 400 used and 100 added leave 700.
    if (rules.clock) clock[side] += rules.incMs - reply.elapsedMs;

    // The move text and the move number below must come from the position before the move.
    sanMoves.push_back(san(pos, m));
    moves += ' ';
    moves += format_move(m, rules.chess960);
    const int fullMove = (pos.game_ply() - (side == Black)) / 2 + 1;
    states.emplace_back();
    pos.make_move(m, states.back());

    // The rules of the game go first, so a checkmate is recorded as a normal end even if the
    // scores would have led to adjudication on the same move.
    if ((result = rules_end(pos))) {
        terminationText = "normal";
        return;
    }
    // The engine scores from its own side and the adjudicator is fed White's view, hence the sign
    // change for Black. A reply without a score is not passed on.
    if (reply.score && (result = adjudicator.add(side == White ? *reply.score : -*reply.score, fullMove)))
        terminationText = "adjudication";
}

std::optional<std::uint64_t> whole_number(const std::string& text) {
    // stoull would accept a sign and wrap "-1" to a huge number, so just digits pass. Eighteen of
    // them fit 64 bits, so it cannot overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        return std::nullopt;
    return std::stoull(text);
}

// Leaves i alone for a flag it does not know, so the caller can try its own; for one with a value
// it moves i onto that value.
FlagResult parse_common_flag(int argc, char* argv[], int& i, CommonFlags& flags, std::string& error) {
    const std::string arg = argv[i];
    if (arg == "--no-adjudication") {
        flags.adjudication.enabled = false;
        return FlagResult::Taken;
    }
    struct Numeric {
        const char* name;
        std::uint64_t low, high;
    };
    // Apart from the seed, the upper limits fit an int, which the casts at the end depend on.
    static constexpr Numeric numerics[] = {
        {"--win-cp", 1, 100000}, {"--win-plies", 1, 10000}, {"--draw-cp", 0, 100000}, {"--draw-plies", 1, 10000},
        {"--draw-move", 0, 100000}, {"--random-plies", 0, 200}, {"--seed", 0, ~std::uint64_t(0)},
    };
    const auto it = std::find_if(std::begin(numerics), std::end(numerics), [&](const Numeric& n) { return arg == n.name; });
    if (it == std::end(numerics)) return FlagResult::NotMine;
    if (i + 1 >= argc) {
        error = "missing value for " + arg;
        return FlagResult::Bad;
    }
    const std::string value = argv[++i];
    const auto n = whole_number(value);
    if (!n || *n < it->low || *n > it->high) {
        error = "invalid value for " + arg + ": " + value + " (a whole number from " + std::to_string(it->low) +
                (it->high == ~std::uint64_t(0) ? std::string(" on") : " to " + std::to_string(it->high)) + ")";
        return FlagResult::Bad;
    }
    // The last branch takes whatever is left, which is the seed; a new table entry needs its own
    // branch before it.
    if (arg == "--win-cp") flags.adjudication.winCp = int(*n);
    else if (arg == "--win-plies") flags.adjudication.winPlies = int(*n);
    else if (arg == "--draw-cp") flags.adjudication.drawCp = int(*n);
    else if (arg == "--draw-plies") flags.adjudication.drawPlies = int(*n);
    else if (arg == "--draw-move") flags.adjudication.drawMove = int(*n);
    else if (arg == "--random-plies") flags.randomPlies = int(*n);
    else flags.seed = *n, flags.seedGiven = true;
    return FlagResult::Taken;
}

}  // namespace Brennvik::Training
