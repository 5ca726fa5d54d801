#include "pgn.h"

#include "board/movegen.h"

namespace Brennvik::Training {

std::string san(Position& pos, Move m) {
    std::string s;
    const Square from = m.from_sq(), to = m.to_sq();
    const PieceType pt = type_of(pos.moved_piece(m));

    if (m.type_of() == CastlingMove) {
        s = to > from ? "O-O" : "O-O-O";
    } else if (pt == Pawn) {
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
    if (pos.checkers()) s += MoveList(pos).empty() ? '#' : '+';
    pos.unmake_move(m);
    return s;
}

std::string pgn_text(const PgnGame& game) {
    std::string text;
    for (const auto& [name, value] : game.tags) {
        std::string escaped;
        for (char c : value) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        text += "[" + name + " \"" + escaped + "\"]\n";
    }
    text += '\n';

    std::string line;
    const auto add = [&](const std::string& token) {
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
        if (black) ++number;
        black = !black;
    }
    if (!game.comment.empty()) {
        std::string comment;
        for (char c : game.comment) comment += c == '}' ? ')' : c;
        add("{" + comment + "}");
    }
    add(game.result);
    text += line + "\n\n";
    return text;
}

}  // namespace Brennvik::Training
