/*
 * Converts between moves on a board and PGN text, in both directions. san is the one place that
 * spells a move: read_pgn_games does not parse notation but spells the legal moves of the current
 * position with it and looks for the token among them. Reading walks one cursor through the text,
 * tags first and then movetext, and replays a game on its own Position as it goes. Trouble inside
 * a game is kept as that game's fault and reading goes on, while text whose game boundaries are
 * lost ends the whole read with an error.
 */
#include "pgn.h"

#include <algorithm>
#include <cctype>
#include <deque>

#include "board/movegen.h"

namespace Brennvik::Training {

std::string san(Position& pos, Move m) {
    std::string s;
    const Square from = m.from_sq(), to = m.to_sq();
    const PieceType pt = type_of(pos.moved_piece(m));

    if (m.type_of() == CastlingMove) {
        s = to > from ? "O-O" : "O-O-O";
    } else if (pt == Pawn) {
        // A pawn capture names the file it comes from ("exd5"), which already tells two capturing
        // pawns apart, so pawns need no search for clashes.
        if (pos.capture(m)) s += char('a' + file_of(from)), s += 'x';
        s += square_text(to);
        if (m.type_of() == PromotionMove) s += '=', s += PieceChars[m.promotion_type()];
    } else {
        s += PieceChars[pt];
        // Disambiguate between pieces of the same kind that reach the same square:
        // by file if that suffices, else by rank, else both.
        bool clash = false, sameFile = false, sameRank = false;
        for (const Move other : MoveList(pos)) {
            if (other == m || other.to_sq() != to || other.from_sq() == from) continue;
            if (type_of(pos.moved_piece(other)) != pt || other.type_of() == CastlingMove) continue;
            clash = true;
            // Both flags gather over all rivals. Queens on e4, h4 and h1 can all go to e1: for the
            // h4 queen one rival shares the rank and another the file, which gives "Qh4e1". For
            // knights on b1 and f3 going to d2 the file is enough, and the first is "Nbd2".
            sameFile |= file_of(other.from_sq()) == file_of(from);
            sameRank |= rank_of(other.from_sq()) == rank_of(from);
        }
        if (clash) {
            if (!sameFile) s += char('a' + file_of(from));
            else if (!sameRank) s += char('1' + rank_of(from));
            else s += square_text(from);
        }
        if (pos.capture(m)) s += 'x';
        s += square_text(to);
    }

    StateInfo st;
    pos.make_move(m, st);
    // The opponent is to move now, so checkers() concerns his king and an empty move list means
    // mate. Without a check an empty list is stalemate and gets no sign.
    if (pos.checkers()) s += MoveList(pos).empty() ? '#' : '+';
    pos.unmake_move(m);
    return s;
}

std::string pgn_text(const PgnGame& game) {
    std::string text;
    for (const auto& [name, value] : game.tags) {
        std::string escaped;
        for (char c : value) {
            // parse_tag takes this backslash off again, so a quote inside a value survives writing
            // and reading.
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        text += "[" + name + " \"" + escaped + "\"]\n";
    }
    text += '\n';

    std::string line;
    const auto braced = [](const std::string& inside) {
        std::string comment = "{";
        // A comment ends at its first closing brace and there is no escape for one, so a brace
        // left inside would turn the rest into movetext.
        for (char c : inside) comment += c == '}' ? ')' : c;
        return comment + "}";
    };
    const auto add = [&](const std::string& token) {
        // The 1 counts the joining space: after 70 characters a token of 9 still fits, making 80,
        // and one of 10 starts a new line.
        if (!line.empty() && line.size() + 1 + token.size() > 80) {
            text += line + '\n';
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += token;
    };
    int number = game.firstMoveNumber;
    bool black = game.blackStarts;
    for (std::size_t i = 0; i < game.moves.size(); ++i) {
        // A move number stays on the line of its move.
        if (!black) add(std::to_string(number) + ". " + game.moves[i]);
        else if (i == 0) add(std::to_string(number) + "... " + game.moves[i]);
        else add(game.moves[i]);
        if (i < game.comments.size() && !game.comments[i].empty()) add(braced(game.comments[i]));
        // The number goes up after Black's move. From move 12 with Black to play, the text runs
        // "12... Nf6 13. d4 d5".
        if (black) ++number;
        black = !black;
    }
    if (!game.comment.empty()) add(braced(game.comment));
    add(game.result);
    text += line + "\n\n";
    return text;
}

std::string ReadGame::tag(const std::string& name) const {
    // With a repeated name the first tag wins. An empty value and a missing tag look the same to
    // the caller.
    for (const auto& [n, v] : tags)
        if (n == name) return v;
    return {};
}

namespace {

// A tag line '[Name "value"]': its name and value (escapes undone).
bool parse_tag(const std::string& line, std::string& name, std::string& value) {
    const std::size_t open = line.find_first_not_of(" \t");
    if (open == std::string::npos || line[open] != '[') return false;
    const std::size_t space = line.find(' ', open);
    // The value runs from the first quote to the last one on the line, so escaped quotes inside
    // stay part of it: "A \"B\" C" is read as A "B" C.
    const std::size_t q1 = line.find('"', open), q2 = line.rfind('"');
    if (space == std::string::npos || q1 == std::string::npos || q2 <= q1 || line.find(']', q2) == std::string::npos)
        return false;
    name = line.substr(open + 1, space - open - 1);
    value.clear();
    for (std::size_t i = q1 + 1; i < q2; ++i) {
        if (line[i] == '\\' && i + 1 < q2) ++i;
        value += line[i];
    }
    return true;
}

bool is_result(const std::string& token) {
    return token == "1-0" || token == "0-1" || token == "1/2-1/2" || token == "*";
}

}  // namespace

std::optional<std::string> read_pgn_games(const std::string& all, const std::string& name,
                                          std::vector<ReadGame>& out) {
    out.clear();
    std::size_t at = 0;
    int line = 1;
    const auto error = [&](const std::string& what) { return name + ": line " + std::to_string(line) + ": " + what; };
    if (all.find('\0') != std::string::npos) return name + ": not a PGN text file";

    while (at < all.size()) {
        // Tags, up to the first line that is neither a tag nor blank.
        ReadGame game;
        while (at < all.size()) {
            const std::size_t end = all.find('\n', at);
            const std::string l = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string tagName, value;
            if (parse_tag(l, tagName, value)) {
                if (game.tags.empty()) game.line = line;
                game.tags.emplace_back(tagName, value);
            } else if (l.find_first_not_of(" \t\r") != std::string::npos) {
                // Leaves before the cursor moves, so the loop over the movetext starts at the
                // beginning of this line.
                break;
            }
            at = end == std::string::npos ? all.size() : end + 1;
            ++line;
        }
        if (at >= all.size()) {
            if (!game.tags.empty()) return error("a game without moves");
            break;
        }
        if (game.tags.empty()) game.line = line;
        const auto fail = [&](const std::string& what) {
            if (game.fault.empty()) game.fault = "line " + std::to_string(line) + ": " + what;
        };

        const std::string fenTag = game.tag("FEN"), variant = game.tag("Variant");
        game.fen = fenTag.empty() ? std::string(StartFEN) : fenTag;
        std::string lower = variant;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        game.chess960 = lower == "chess960" || lower == "fischerandom";
        const std::string result = game.tag("Result");
        if (!is_result(result)) fail("a game without a result tag");

        // The Position is given pointers to these states, and a deque keeps its elements in place
        // when it grows at the end; a vector could move them.
        std::deque<StateInfo> states(1);
        Position pos;
        if (auto err = pos.set(game.fen, game.chess960, &states.back())) fail(std::string("bad FEN: ") + err->what());

        // Movetext up to the result token: SAN moves, each maybe followed by a
        // comment. Once the game is at fault its moves are only skipped.
        bool finished = false;
        while (at < all.size() && !finished) {
            const char c = all[at];
            if (c == '\n') {
                ++line;
                ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
            } else if (c == '{') {
                const std::size_t close = all.find('}', at);
                if (close == std::string::npos) return error("unclosed comment");
                const std::string comment = all.substr(at + 1, close - at - 1);
                // Newlines inside a comment are jumped over together with it and have to be
                // counted here, or the line numbers in later messages would be too low.
                line += int(std::count(comment.begin(), comment.end(), '\n'));
                at = close + 1;
                if (!game.moves.empty() && game.moves.back().comment.empty())
                    game.moves.back().comment = comment;
                else
                    game.notes.push_back(comment);
            } else if (c == '[' && (at == 0 || all[at - 1] == '\n')) {
                return error("a game without its result");
            } else {
                std::size_t end = at;
                while (end < all.size() && !std::isspace(static_cast<unsigned char>(all[end])) && all[end] != '{')
                    ++end;
                std::string token = all.substr(at, end - at);
                at = end;
                if (is_result(token)) {
                    if (token != result) fail("the moves end with " + token + ", the result tag says " + result);
                    finished = true;
                    continue;
                }
                if (token[0] == '(' || token[0] == ';') fail("variations and line comments are not read");
                const std::size_t dot = token.find_last_of('.');
                // "12.e4" leaves "e4", while "12." and "12..." leave nothing and are skipped
                // below, as are "$" glyphs. Tokens of a game at fault are skipped too, since the
                // position no longer follows the text.
                if (dot != std::string::npos) token = token.substr(dot + 1);
                if (token.empty() || token[0] == '$' || !game.fault.empty()) continue;
                while (!token.empty() && (token.back() == '!' || token.back() == '?')) token.pop_back();
                Move found = NoMove;
                for (const Move m : MoveList(pos)) {
                    const std::string s = san(pos, m);
                    // A token that lacks its check or mate sign still matches. Other departures
                    // from san's spelling do not, such as "0-0" or "Ngf3" where "Nf3" is enough.
                    if (s == token || (s.size() > 1 && (s.back() == '+' || s.back() == '#') &&
                                       s.substr(0, s.size() - 1) == token))
                        found = m;
                }
                if (!found) {
                    fail("not a legal move here: " + token);
                    continue;
                }
                game.moves.push_back({found, {}});
                states.emplace_back();
                pos.make_move(found, states.back());
            }
        }
        if (!finished) return error("a game without its result");
        // Games with a fault are stored too, so a game's place in out is its place in the text.
        out.push_back(std::move(game));
    }
    if (out.empty()) return name + ": no games";
    return std::nullopt;
}

std::optional<double> leading_pawns(const std::string& text) {
    std::size_t at = text.find_first_not_of(" \t\n");
    if (at == std::string::npos) return std::nullopt;
    std::size_t end = at;
    if (text[end] == '+' || text[end] == '-') ++end;
    const std::size_t digits = end;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    // The character after the optional sign must be a digit, so "+0.35/12" gives 0.35 while "M3",
    // "-M2" and ".5" give nothing.
    if (end == digits || !std::isdigit(static_cast<unsigned char>(text[digits]))) return std::nullopt;
    try {
        return std::stod(text.substr(at, end - at));
    } catch (const std::exception&) {
        // stod throws when a long run of digits is beyond the range of a double.
        return std::nullopt;
    }
}

}  // namespace Brennvik::Training
