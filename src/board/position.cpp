/*
 * Holds a chess position as a square array, bitboards and piece counts, plus a chain of state
 * records with hash keys, check information and undo data. Setting a FEN fills the board and
 * derives the keys from scratch; making a move then updates those keys step by step, so both
 * routes must agree. The caller supplies a record per move, which must stay alive until that move
 * is unmade, because unmaking reverses the board and steps back to the previous record. Moves are
 * unmade in reverse order. The Zobrist keys must be filled before a position is set.
 */
#include "board/position.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iomanip>
#include <sstream>


namespace Brennvik {

// Serves two purposes: an entry is XORed in for a piece on its square, and entries 8 and up also
// stand for the first, second and later copy of a piece in the material key.
Key pieceSquareKeys[PieceCount][SquareCount];
Key enPassantKeys[8];
Key castlingKeys[CastlingRightCount];
Key sideKey;
Key noPawnsKey;

// An xorshift generator with a fixed seed, so the keys are the same in each run. The order of the
// draws below decides which key gets which number; reordering them changes the hashes. The seed
// must not be zero, as xorshift would then stay at zero.
void init_zobrist() {
    std::uint64_t s = 1070372;
    auto next = [&s] {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    };

    std::memset(pieceSquareKeys, 0, sizeof(pieceSquareKeys));
    for (Piece pc : {WhitePawn, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen, WhiteKing, BlackPawn, BlackKnight,
                     BlackBishop, BlackRook, BlackQueen, BlackKing})
        for (int sq = 0; sq < 64; ++sq) pieceSquareKeys[pc][sq] = next();

    // A pawn standing on its last rank for a moment before promotion changes no key.
    for (int f = 0; f < 8; ++f) {
        // make_move() XORs a promoting pawn out of its origin and into the last rank. With zero
        // there, that second XOR has no effect and just the promoted piece's key is left to add.
        pieceSquareKeys[WhitePawn][SqA8 + f] = 0;
        pieceSquareKeys[BlackPawn][SqA1 + f] = 0;
    }
    for (Key& k : enPassantKeys) k = next();
    for (Key& k : castlingKeys) k = next();
    // XORed into the key while Black is to move.
    sideKey = next();
    // Starting value of the pawn key, so a board without pawns has this key instead of zero.
    noPawnsKey = next();
}

// ---- setting up ---------------------------------------------------------------

namespace {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Character cursor over the FEN text; whitespace is significant until the counters.
struct FenReader {
    // get() does not test for the end of the text, so callers check at_end() first.
    std::string_view text;
    std::size_t pos = 0;
    bool failed = false;  // a counter could not be read; later counters read as 0 too

    bool at_end() const { return pos >= text.size(); }
    char get() { return text[pos++]; }
    void skip_space() {
        while (!at_end() && is_space(text[pos])) ++pos;
    }
    // Decimal integer after optional whitespace and sign; 0 when absent, saturated on overflow.
    long long number() {
        // Once a counter fails, the cursor stays where it was and later calls return 0, so text
        // after an unreadable halfmove clock is not taken for the move number.
        if (failed) return 0;
        skip_space();
        std::size_t p = pos;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
        if (p >= text.size() || text[p] < '0' || text[p] > '9') {
            failed = true;
            return 0;
        }
        long long v = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            // Capping at a twentieth of the maximum keeps the next v * 10 + 9 within range,
            // however many digits follow. The capped value is still far above the limits that
            // set() accepts.
            v = std::min<long long>(v * 10 + (text[p] - '0'), LLONG_MAX / 20);
            ++p;
        }
        pos = p;
        return negative ? -v : v;
    }
};

std::optional<PositionSetError> error(const std::string& message) { return PositionSetError(message); }

// Only the twelve piece letters count: the blanks and the terminator of the piece
// table are not pieces, so a NUL or space in the board field is an invalid piece.
constexpr int piece_index(char c) {
    if (c == ' ' || c == '\0') return -1;
    for (int i = 0; i < PieceCount - 1; ++i)
        if (PieceChars[i] == c) return i;
    return -1;
}

}  // namespace

// Leaves st null, so a record must be attached before an accessor that reads the state is used.
void Position::clear() {
    std::memset(board, 0, sizeof(board));
    std::memset(piecesByType, 0, sizeof(piecesByType));
    std::memset(piecesByColor, 0, sizeof(piecesByColor));
    std::memset(pieceCount, 0, sizeof(pieceCount));
    std::memset(castlingMaskBySquare, 0, sizeof(castlingMaskBySquare));
    std::memset(castlingRook, 0, sizeof(castlingRook));
    std::memset(castlingPath, 0, sizeof(castlingPath));
    std::memset(static_cast<void*>(&boardDelta), 0, sizeof(boardDelta));
    st = nullptr;
    gamePly = 0;
    sideToMove = White;
    chess960 = false;
}

// Records one right and what is needed to use or lose it. The masks let make_move() find lost
// rights by looking up the two squares of a move; a king with both rights collects both bits on
// its square.
void Position::grant_castling(Color c, Square kingSq, Square rookSq) {
    const CastlingRights cr = c & (kingSq < rookSq ? KingSide : QueenSide);
    st->castlingRights |= cr;
    castlingMaskBySquare[kingSq] |= cr;
    castlingMaskBySquare[rookSq] |= cr;
    castlingRook[cr] = rookSq;

    const Square kingTo = relative_square(c, cr & KingSide ? SqG1 : SqC1);
    const Square rookTo = relative_square(c, cr & KingSide ? SqF1 : SqD1);
    // The path covers the way of both pieces. The king and rook are masked out because one can
    // stand in the other's way: with king b1 and rook a1, the rook crosses b1 to reach d1, and
    // this must not count as blocked.
    castlingPath[cr] = (PathTo[rookSq][rookTo] | PathTo[kingSq][kingTo]) & ~(square_bb(kingSq) | square_bb(rookSq));
}

// True when at least one pawn of the side to move can legally capture on ep. It reads sideToMove
// and the placed pieces, so both must be set first.
bool Position::en_passant_possible(Square ep) const {
    const Color us = sideToMove, them = ~us;
    const Square capturedSq = ep - pawn_push(us);
    const Bitboard attackers = pawn_attacks_from(them, ep) & pieces(us, Pawn);
    if (!attackers || !(pieces(them, Pawn) & square_bb(capturedSq))) return false;
    // A double push needs the square passed and the square it started from to be empty now. With
    // White to move and ep e6, the pawn must be on e5, and e6 and e7 must be vacant.
    if (pieces() & (square_bb(ep) | square_bb(ep + pawn_push(us)))) return false;

    const Square ksq = king_square(us);
    for (Bitboard b = attackers; b;) {
        const Square from = pop_lsb(b);
        // Builds the occupancy after the capture, which also opens a rank from which both pawns
        // vanish. The captured pawn is still in the piece bitboards, so it is masked out of the
        // attackers below.
        const Bitboard occupied = (pieces() ^ square_bb(from) ^ square_bb(capturedSq)) | square_bb(ep);
        if (!(square_attackers(ksq, occupied) & pieces(them) & ~square_bb(capturedSq))) return true;
    }
    return false;
}

// Parses the fields in order because later ones depend on earlier ones: castling needs the kings
// and rooks placed, and en passant needs the side to move. An error returns at once and leaves the
// position partly filled, so it must not be used after a rejection.
std::optional<PositionSetError> Position::set(std::string_view fen, bool isChess960, StateInfo* si) {
    clear();
    std::memset(static_cast<void*>(si), 0, sizeof(StateInfo));
    st = si;

    FenReader in{fen};
    int rank = Rank8, file = FileA, total = 0;

    // Board.
    while (true) {
        if (in.at_end()) return error("Invalid FEN. Unexpected end of stream.");
        const char c = in.get();
        if (is_space(c)) break;
        if (c == '/') {
            // A rank must be filled exactly before its slash: "4P3" moves the file from 0 to 4, 5
            // and 8.
            if (file < 8) return error("Invalid FEN. Trying to end rank when not at the end of it.");
            if (--rank < Rank1) return error("Invalid FEN. Invalid rank reached.");
            file = FileA;
        } else if (c >= '0' && c <= '9') {
            if (c == '0' || c == '9') return error("Invalid FEN. Invalid number of squares to skip.");
            file += c - '0';
            if (file > 8) return error("Invalid FEN. Invalid file reached.");
        } else {
            if (file >= 8) return error("Invalid FEN. Invalid file reached.");
            const int pc = piece_index(c);
            if (pc < 0) return error(std::string("Invalid FEN. Invalid piece: ") + c);
            if (++total > 32) return error("Invalid FEN. More than 32 pieces on the board.");
            place_piece(Piece(pc), make_square(File(file), Rank(rank)));
            ++file;
        }
    }

    if (rank != Rank1 || file != 8) return error("Invalid FEN. Board state encoding ended but cursor not at end.");
    if (pieces(Pawn) & (Rank1BB | Rank8BB)) return error("Unsupported position. Pawns on the first or eighth rank.");
    // king_square() takes the lowest bit of the king bitboard, so it needs exactly one king per
    // side.
    if (count(WhiteKing) != 1 || count(BlackKing) != 1)
        return error("Unsupported position. Incorrect number of kings.");
    for (Color c : {White, Black}) {
        const char* name = c == White ? "WHITE" : "BLACK";
        const int pawns = count(c, Pawn);
        if (pawns > 8) return error(std::string("Unsupported position. ") + name + " has more than 8 pawns.");
        // Pieces beyond the starting set must come from promotions, one missing pawn for each.
        // Three queens give an excess of 2, so 6 pawns are accepted and 7 are rejected.
        const int extra = std::max(0, count(c, Knight) - 2) + std::max(0, count(c, Bishop) - 2) +
                          std::max(0, count(c, Rook) - 2) + std::max(0, count(c, Queen) - 1);
        if (8 - pawns < extra) return error(std::string("Unsupported position. Too many pieces for ") + name + ".");
    }

    // Side to move.
    if (in.at_end()) return error("Invalid FEN. Unexpected end of stream.");
    const char side = in.get();
    if (side == 'w') sideToMove = White;
    else if (side == 'b') sideToMove = Black;
    else return error(std::string("Invalid FEN. Invalid side to move: ") + side);
    if (in.at_end() || !is_space(in.get())) return error("Invalid FEN. Expected whitespace after side to move.");

    // Castling rights.
    for (int counted = 0; !in.at_end();) {
        const char c = in.get();
        if (is_space(c)) break;
        if (c == '-' && counted == 0) {
            // A list of letters ends by consuming its separator; the dash has to consume the
            // whitespace itself so that the cursor reaches the en passant field either way.
            in.skip_space();
            break;
        }
        // Letters whose right is ignored below count towards the limit too.
        if (++counted > 4) return error("Invalid FEN. Maximum of 4 castling rights can be specified.");

        // Anything but a lower-case letter is taken as White here; characters that name no right
        // fall through to the error below.
        const Color color = (c >= 'a' && c <= 'z') ? Black : White;
        const char upper = char(color == Black ? c - 'a' + 'A' : c);
        const Piece rook = make_piece(color, Rook);
        const Square ksq = king_square(color);
        Square rsq = NoSquare;

        if (upper == 'K' || upper == 'Q') {
            const Square corner = relative_square(color, upper == 'K' ? SqH1 : SqA1);
            const int step = upper == 'K' ? -1 : 1;
            bool kingFound = false;
            // Scans from the corner towards the king and keeps the first rook met, which is the
            // outermost one. With king e1 and rooks f1 and h1, 'K' selects h1. If the king comes
            // before a rook, or is not on this rank, the right is dropped without an error.
            for (int i = 0; i < 7; ++i) {
                const Square s = Square(corner + i * step);
                if (s == ksq) {
                    kingFound = true;
                    break;
                }
                if (rsq == NoSquare && board[s] == rook) rsq = s;
            }
            if (!kingFound || rsq == NoSquare) continue;
        } else if (upper >= 'A' && upper <= 'H') {
            // A file letter names the rook directly, and grant_castling() works out the side from
            // where it stands relative to the king. A Chess960 king starts between its rooks, so
            // one on the a or h file cannot have rights.
            if (relative_rank(color, ksq) != Rank1 || file_of(ksq) == FileA || file_of(ksq) == FileH) continue;
            const Square s = relative_square(color, make_square(File(upper - 'A'), Rank1));
            if (board[s] != rook) continue;
            rsq = s;
        } else {
            return error(std::string("Invalid FEN. Expected castling rights. Got: ") + upper);
        }
        grant_castling(color, ksq, rsq);
    }

    // En passant.
    st->enPassantSquare = NoSquare;
    if (!in.at_end()) {
        const char col = in.get();
        if (col != '-') {
            if (in.at_end()) return error("Invalid FEN. Unexpected end of stream.");
            const char row = in.get();
            if (col < 'a' || col > 'h' || row != (sideToMove == White ? '6' : '3'))
                return error("Invalid FEN. Invalid en-passant square.");
            const Square ep = make_square(File(col - 'a'), Rank(row - '1'));
            // A well-formed square on which no legal capture exists is dropped, so the position
            // hashes like the same one written with a dash.
            if (en_passant_possible(ep)) st->enPassantSquare = ep;
        }
    } else {
        return error("Invalid FEN. Unexpected end of stream.");
    }

    // Counters.
    const long long rule50 = in.number();
    // Missing counters read as 0, so a FEN with just the first four fields is accepted.
    const long long fullMove = in.number();
    if (rule50 < 0 || rule50 > 32767) return error("Unsupported position. Rule50 counter out of range.");
    if (fullMove < 0 || fullMove > 100000) return error("Unsupported position. Game ply out of range.");
    st->rule50 = int(rule50);
    // Move 10 with Black to move gives 2 * 9 + 1 = 19 plies. Move number 0 is treated like 1, as
    // the maximum cuts off the negative result.
    gamePly = std::max(2 * (int(fullMove) - 1), 0) + (sideToMove == Black);

    chess960 = isChess960;
    compute_state();

    // The side to move could take the king, meaning the previous move left it in check.
    if (square_attackers(king_square(~sideToMove)) & pieces(sideToMove))
        return error("Unsupported position. King can be captured.");
    return std::nullopt;
}

// Turns the code into a FEN with the weak side on the seventh rank and the strong side on the
// second. "KRPvKR" with White strong splits into "KRP" and "KR" and becomes "8/kr6/8/8/8/8/KRP5/8
// w - - 0 10". The 'v' is optional, since the second K also marks the split. White is to move
// whichever colour is strong. Without a second K the weak side is empty, and set() rejects the
// missing king.
std::optional<PositionSetError> Position::set(std::string_view code, Color c, StateInfo* si) {
    const std::size_t firstK = code.find('K');
    const std::size_t secondK = firstK == std::string_view::npos ? firstK : code.find('K', firstK + 1);
    std::string weak(secondK == std::string_view::npos ? std::string_view() : code.substr(secondK));
    std::string strong(code.substr(0, std::min(code.find('v'), secondK)));

    std::string& lowered = c == White ? weak : strong;
    for (char& ch : lowered) ch = char(std::tolower(static_cast<unsigned char>(ch)));

    const std::string fenText = "8/" + weak + char('0' + 8 - int(weak.size())) + "/8/8/8/8/" + strong +
                                char('0' + 8 - int(strong.size())) + "/8 w - - 0 10";
    return set(fenText, false, si);
}

// Expects the pieces, side to move, castling rights and en passant square to be in place already.
void Position::compute_state() {
    st->key = 0;
    st->materialKey = 0;
    st->pawnKey = noPawnsKey;
    st->minorPieceKey = 0;
    st->nonPawnKey[White] = st->nonPawnKey[Black] = 0;
    st->nonPawnMaterial[White] = st->nonPawnMaterial[Black] = 0;
    st->checkers = square_attackers(king_square(sideToMove)) & pieces(~sideToMove);

    refresh_check_info();
    st->enemyAttacks[AllPieces] = 0;

    for (Bitboard b = pieces(); b;) {
        const Square s = pop_lsb(b);
        const Piece pc = board[s];
        const Key k = pieceSquareKeys[pc][s];
        st->key ^= k;
        if (type_of(pc) == Pawn) st->pawnKey ^= k;
        else {
            // Kings are part of the non-pawn key but add nothing to the non-pawn material.
            st->nonPawnKey[color_of(pc)] ^= k;
            if (type_of(pc) != King) st->nonPawnMaterial[color_of(pc)] += PieceValues[pc];
            if (type_of(pc) == Knight || type_of(pc) == Bishop) st->minorPieceKey ^= k;
        }
    }
    if (st->enPassantSquare != NoSquare) st->key ^= enPassantKeys[file_of(st->enPassantSquare)];
    if (sideToMove == Black) st->key ^= sideKey;
    st->key ^= castlingKeys[st->castlingRights];

    // Uses one entry per copy instead of per square, so the material key depends on the counts
    // alone. Two white knights contribute their entries 8 and 9.
    for (Piece pc : {WhitePawn, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen, WhiteKing, BlackPawn, BlackKnight,
                     BlackBishop, BlackRook, BlackQueen, BlackKing})
        for (int n = 0; n < pieceCount[pc]; ++n) st->materialKey ^= pieceSquareKeys[pc][8 + n];
}

// Const, yet it writes to the current state record. Both the board and sideToMove must already be
// those of the new position.
void Position::refresh_check_info() const {
    for (Color c : {White, Black}) {
        const Square ksq = king_square(c);
        st->kingBlockers[c] = 0;
        st->pinners[~c] = 0;
        const Bitboard snipers = ((EmptyBoardAttacks[Rook][ksq] & pieces(Queen, Rook)) |
                                  (EmptyBoardAttacks[Bishop][ksq] & pieces(Queen, Bishop))) &
                                 pieces(~c);
        // Enemy sliders aimed at the king are removed so that they do not count as blockers of
        // each other: with rooks on e7 and e8 and one piece on e4 before a king on e1, both rooks
        // see a single blocker.
        const Bitboard occupied = pieces() ^ snipers;
        for (Bitboard b = snipers; b;) {
            const Square sniper = pop_lsb(b);
            const Bitboard between = PathTo[ksq][sniper] & occupied;
            if (between && !more_than_one(between)) {
                // A lone piece of either colour is a blocker, but the slider is a pinner just when
                // that piece belongs to the king's side. An enemy piece there can give a
                // discovered check instead.
                st->kingBlockers[c] |= between;
                if (between & pieces(c)) st->pinners[~c] |= square_bb(sniper);
            }
        }
    }

    // From here on, the squares from which a piece of the side to move would check the enemy king.
    // They are found by attacking outwards from the king, and a pawn uses the opposite colour's
    // pattern for that reason.
    const Square ek = king_square(~sideToMove);
    const SliderAttacks sa = slider_attacks(ek, pieces());
    st->checkingSquares[Pawn] = pawn_attacks_from(~sideToMove, ek);
    st->checkingSquares[Knight] = EmptyBoardAttacks[Knight][ek];
    st->checkingSquares[Bishop] = sa.bishop;
    st->checkingSquares[Rook] = sa.rook;
    st->checkingSquares[Queen] = sa.bishop | sa.rook;
    st->checkingSquares[King] = 0;
}

// Looks outwards from s with the pattern of each piece type and keeps the matching pieces found
// there. `occupied` affects the sliders' lines alone; a piece removed from it is still reported
// unless the caller masks it out.
Bitboard Position::square_attackers(Square s, Bitboard occupied) const {
    const SliderAttacks sa = slider_attacks(s, occupied);
    return (pawn_attacks_from(Black, s) & pieces(White, Pawn)) | (pawn_attacks_from(White, s) & pieces(Black, Pawn)) |
           (EmptyBoardAttacks[Knight][s] & pieces(Knight)) | (EmptyBoardAttacks[King][s] & pieces(King)) |
           (sa.bishop & pieces(Bishop, Queen)) | (sa.rook & pieces(Rook, Queen));
}

// With a counter of 13 the raw key is returned, 14 to 21 share one altered key and 22 starts the
// next. Repetition tests in make_move() compare the raw key, because this one can differ for the
// same board.
Key Position::key() const {
    // Past 14 plies without progress the key drifts every 8 plies, so that stored
    // results from far from the 50-move limit are not reused close to it.
    return st->rule50 < 14 ? st->key
                           : st->key ^ (Key((st->rule50 - 14) / 8) * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL);
}

// ---- board changes --------------------------------------------------------------

void Position::place_piece(Piece pc, Square s, BoardDelta* delta) {
    // The square must be empty: a piece already there would keep its bits and its count.
    const Bitboard b = square_bb(s);
    board[s] = pc;
    piecesByType[AllPieces] |= b;
    piecesByType[type_of(pc)] |= b;
    piecesByColor[color_of(pc)] |= b;
    ++pieceCount[pc];
    // These slots belong to no piece and hold the total per colour, which count_all() reads.
    ++pieceCount[color_of(pc) * 8];
    if (delta) record_threats(pc, true, s, *delta, ~Bitboard(0));
}

void Position::lift_piece(Square s, BoardDelta* delta) {
    const Piece pc = board[s];
    // Recorded before the removal, whereas place_piece() records after placing, so the piece is on
    // the board both times.
    if (delta) record_threats(pc, false, s, *delta, ~Bitboard(0));
    const Bitboard b = square_bb(s);
    board[s] = NoPiece;
    piecesByType[AllPieces] ^= b;
    piecesByType[type_of(pc)] ^= b;
    piecesByColor[color_of(pc)] ^= b;
    --pieceCount[pc];
    --pieceCount[color_of(pc) * 8];
}

// Needs a piece on `from` and an empty `to`, since the XOR would otherwise corrupt the bitboards.
// It records no threats; make_move() does that around the call.
void Position::move_piece(Square from, Square to) {
    const Piece pc = board[from];
    const Bitboard b = square_bb(from) | square_bb(to);
    board[from] = NoPiece;
    board[to] = pc;
    piecesByType[AllPieces] ^= b;
    piecesByType[type_of(pc)] ^= b;
    piecesByColor[color_of(pc)] ^= b;
}

// ---- making moves ---------------------------------------------------------------

void Position::make_move(Move m, StateInfo& newSt) {
    // The longer overload appends to the list without resetting it, so a caller who passes a delta
    // must clear the count first.
    boardDelta.threatCount = 0;
    make_move(m, newSt, move_gives_check(m), boardDelta);
}

void Position::make_move(Move m, StateInfo& newSt, bool givesCheck, BoardDelta& delta,
                         [[maybe_unused]] const Search::Searcher* context) {
    const Color us = sideToMove, them = ~us;
    const Square from = m.from_sq(), to = m.to_sq();
    const MoveType mt = m.type_of();
    const Piece pc = board[from];

    // Copies the fields before `key`; the ones from there on are set anew below. newSt must not be
    // the current record, as it links back to it.
    std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, key));
    newSt.previous = st;
    // Taken from the old record, because the en passant test below needs the blockers as they were
    // before the pawn moved.
    const Bitboard oldTheirBlockers = st->kingBlockers[them];
    Key k = st->key ^ sideKey;
    ++gamePly;
    st = &newSt;
    ++st->rule50;
    ++st->pliesSinceNull;

    delta.pawnsBefore[White] = pieces(White, Pawn);
    delta.pawnsBefore[Black] = pieces(Black, Pawn);
    delta.piece = pc;
    delta.from = from;
    delta.to = to;
    delta.removeSquare = NoSquare;
    delta.addSquare = NoSquare;
    delta.removedPiece = NoPiece;
    delta.addedPiece = NoPiece;

    Piece captured = NoPiece;
    Square dest = to;

    if (mt == CastlingMove) {
        const bool kingSide = from < to;
        const Piece rook = make_piece(us, Rook);
        const Square rookTo = relative_square(us, kingSide ? SqF1 : SqD1);
        // The move names the rook's square as its target, so the king's real destination is worked
        // out separately.
        dest = relative_square(us, kingSide ? SqG1 : SqC1);
        delta.to = dest;
        delta.removeSquare = to;
        delta.addSquare = rookTo;
        delta.removedPiece = delta.addedPiece = rook;

        // Both pieces are lifted before either is placed, because their squares can overlap: in
        // Chess960 a king on f1 and a rook on g1 simply swap.
        lift_piece(from, &delta);
        lift_piece(to, &delta);
        place_piece(pc, dest, &delta);
        place_piece(rook, rookTo, &delta);

        const Key rookKeys = pieceSquareKeys[rook][to] ^ pieceSquareKeys[rook][rookTo];
        k ^= rookKeys;
        st->nonPawnKey[us] ^= rookKeys;
    } else {
        captured = mt == EnPassantMove ? make_piece(them, Pawn) : board[to];
        if (captured) {
            const Square capSq = mt == EnPassantMove ? to - pawn_push(us) : to;
            // The count is read before the piece leaves the board. Capturing one of two knights
            // therefore removes entry 8 + 2 - 1 = 9, the last one that was added.
            const int n = pieceCount[captured];
            const Key capKey = pieceSquareKeys[captured][capSq];
            // This pawn does not stand on the target square, so it is lifted here; other captures
            // are applied further down.
            if (mt == EnPassantMove) lift_piece(capSq, &delta);

            if (type_of(captured) == Pawn) st->pawnKey ^= capKey;
            else {
                st->nonPawnMaterial[them] -= PieceValues[captured];
                st->nonPawnKey[them] ^= capKey;
                if (type_of(captured) == Knight || type_of(captured) == Bishop) st->minorPieceKey ^= capKey;
            }
            st->materialKey ^= pieceSquareKeys[captured][8 + n - 1];
            k ^= capKey;
            st->rule50 = 0;
            delta.removeSquare = capSq;
            delta.removedPiece = captured;
        }
    }

    k ^= pieceSquareKeys[pc][from] ^ pieceSquareKeys[pc][dest];

    if (st->enPassantSquare != NoSquare) {
        k ^= enPassantKeys[file_of(st->enPassantSquare)];
        st->enPassantSquare = NoSquare;
    }

    // The target square matters as well as the origin: a rook captured on its castling square
    // loses the right too.
    if (st->castlingRights && (castlingMaskBySquare[from] | castlingMaskBySquare[to])) {
        const int rights = st->castlingRights & ~(castlingMaskBySquare[from] | castlingMaskBySquare[to]);
        k ^= castlingKeys[st->castlingRights] ^ castlingKeys[rights];
        st->castlingRights = rights;
    }

    Piece promoted = NoPiece;
    if (type_of(pc) == Pawn) {
        // Detects a double push: counting from a1 as 0, e2 to e4 is 12 ^ 28 = 16, while e2 to e3
        // is 12 ^ 20 = 24.
        if ((int(from) ^ int(to)) == 16) {
            // Keep the square only when a capture on it can be legal, so that
            // transpositions with and without a useless square hash alike.
            const Square passed = to - pawn_push(us);
            const Square theirKing = king_square(them);
            const Bitboard attackers = pawn_attacks_from(us, passed) & pieces(them, Pawn);
            // If the pushed pawn was shielding their king on a line other than the king's file,
            // the push itself gives a check that capturing it en passant cannot answer. A
            // capturing pawn that shields its king must stay on the line through the king and the
            // passed square.
            if (attackers && (!(oldTheirBlockers & square_bb(from)) || file_of(from) == file_of(theirKing)) &&
                (attackers & (~oldTheirBlockers | LineThrough[passed][theirKing]))) {
                st->enPassantSquare = passed;
                k ^= enPassantKeys[file_of(passed)];
            }
        } else if (mt == PromotionMove) {
            promoted = make_piece(us, m.promotion_type());
            delta.addSquare = to;
            delta.to = NoSquare;
            delta.addedPiece = promoted;
            const Key promoKey = pieceSquareKeys[promoted][to];
            // The counts are still those from before the move. With three pawns and one queen,
            // this removes pawn entry 10 and adds queen entry 9.
            st->materialKey ^=
                pieceSquareKeys[pc][8 + pieceCount[pc] - 1] ^ pieceSquareKeys[promoted][8 + pieceCount[promoted]];
            st->nonPawnKey[us] ^= promoKey;
            if (type_of(promoted) == Knight || type_of(promoted) == Bishop) st->minorPieceKey ^= promoKey;
            st->nonPawnMaterial[us] += PieceValues[promoted];
            k ^= promoKey;
        }
        // For a promotion the key on the last rank is zero, so this just takes the pawn out.
        st->pawnKey ^= pieceSquareKeys[pc][from] ^ pieceSquareKeys[pc][to];
        st->rule50 = 0;
    } else {
        const Key moveKeys = pieceSquareKeys[pc][from] ^ pieceSquareKeys[pc][dest];
        st->nonPawnKey[us] ^= moveKeys;
        if (type_of(pc) == Knight || type_of(pc) == Bishop) st->minorPieceKey ^= moveKeys;
    }

    st->key = k;

    // The board is changed after the keys, which relied on the old counts. En passant goes through
    // the last branch, as its victim is already gone and the target is empty.
    if (mt != CastlingMove) {
        if (captured && mt != EnPassantMove)
            capture_on(from, to, promoted ? promoted : pc, delta);
        else if (promoted) {
            lift_piece(from, &delta);
            place_piece(promoted, to, &delta);
        } else {
            const Bitboard mask = square_bb(from) | square_bb(to);
            record_threats(pc, false, from, delta, mask);
            move_piece(from, to);
            record_threats(pc, true, to, delta, mask);
        }
    }

    st->capturedPiece = captured;
    // A false flag skips the attack lookup, so passing false for a checking move would leave the
    // checkers empty.
    st->checkers = givesCheck ? square_attackers(king_square(them)) & pieces(us) : 0;
    // Must come before refresh_check_info(), which takes the side not to move as the king to be
    // checked.
    sideToMove = them;

    refresh_check_info();
    // The record may be storage reused from a sibling move, so this entry must not keep what an
    // earlier position left there.
    st->enemyAttacks[AllPieces] = 0;

    st->repetition = 0;
    // No earlier position can recur across a capture, a pawn move or a null move. set() starts
    // pliesSinceNull at 0, so a large counter in the FEN cannot lead the walk past the first
    // record.
    const int end = std::min(st->rule50, st->pliesSinceNull);
    if (end >= 4) {
        const StateInfo* earlier = st->previous->previous;
        // A position with the same side to move needs at least four plies to return. The distance
        // is stored as positive for the first repeat and negative when the earlier occurrence was
        // itself a repeat.
        for (int i = 4; i <= end; i += 2) {
            earlier = earlier->previous->previous;
            if (earlier->key == st->key) {
                st->repetition = earlier->repetition ? -i : i;
                break;
            }
        }
    }

    delta.pawnsAfter[White] = pieces(White, Pawn);
    delta.pawnsAfter[Black] = pieces(Black, Pawn);
}

// Restores the board alone by reversing the move; keys, rights and check data come back with the
// previous record. The side is switched first so that `us` is the player who moved.
void Position::unmake_move(Move m) {
    sideToMove = ~sideToMove;
    const Color us = sideToMove;
    const Square from = m.from_sq(), to = m.to_sq();
    const MoveType mt = m.type_of();

    if (mt == CastlingMove) {
        const bool kingSide = from < to;
        const Square kingTo = relative_square(us, kingSide ? SqG1 : SqC1);
        const Square rookTo = relative_square(us, kingSide ? SqF1 : SqD1);
        lift_piece(kingTo);
        lift_piece(rookTo);
        place_piece(make_piece(us, King), from);
        place_piece(make_piece(us, Rook), to);
    } else {
        if (mt == PromotionMove) {
            lift_piece(to);
            place_piece(make_piece(us, Pawn), to);
        }
        move_piece(to, from);
        // Put back after the mover has left the square, and before st changes, because the
        // captured piece is stored in the record being dropped.
        if (st->capturedPiece) place_piece(st->capturedPiece, mt == EnPassantMove ? to - pawn_push(us) : to);
    }

    st = st->previous;
    --gamePly;
}

// Passes the turn. The checkers are copied and not recomputed, so the side to move must not be in
// check. The 50-move counter and the game ply stay unchanged.
void Position::make_null_move(StateInfo& newSt) {
    std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, previous) + sizeof(StateInfo*));
    newSt.previous = st;
    st = &newSt;

    if (st->enPassantSquare != NoSquare) {
        st->key ^= enPassantKeys[file_of(st->enPassantSquare)];
        st->enPassantSquare = NoSquare;
    }
    // Keeps the repetition search from looking back across the null move.
    st->pliesSinceNull = 0;
    st->key ^= sideKey;
    st->capturedPiece = NoPiece;
    sideToMove = ~sideToMove;

    refresh_check_info();
    st->enemyAttacks[AllPieces] = 0;
    st->repetition = 0;
}

void Position::unmake_null_move() {
    st = st->previous;
    sideToMove = ~sideToMove;
}

// ---- text forms ---------------------------------------------------------------------

std::string Position::fen() const {
    std::string s;
    for (int r = Rank8; r >= Rank1; --r) {
        for (int f = FileA; f <= FileH;) {
            int emptyRun = 0;
            while (f <= FileH && empty(make_square(File(f), Rank(r)))) ++emptyRun, ++f;
            if (emptyRun) s += char('0' + emptyRun);
            if (f <= FileH) s += PieceChars[board[make_square(File(f++), Rank(r))]];
        }
        if (r > Rank1) s += '/';
    }
    s += sideToMove == White ? " w " : " b ";

    const auto right = [&](CastlingRights cr, char standard) {
        if (!can_castle(cr)) return;
        // Chess960 output names the rook's file, such as H or h, which set() reads back without
        // having to search for the outermost rook.
        if (chess960) {
            const char letter = char('A' + file_of(castlingRook[cr]));
            s += (cr & WhiteCastling) ? letter : char(letter - 'A' + 'a');
        } else s += standard;
    };
    right(WhiteKingSide, 'K');
    right(WhiteQueenSide, 'Q');
    right(BlackKingSide, 'k');
    right(BlackQueenSide, 'q');
    if (!can_castle(AnyCastling)) s += '-';

    s += ' ';
    s += ep_square() == NoSquare ? std::string("-") : square_text(ep_square());
    s += ' ';
    // Inverts the formula in set(): ply 19 with Black to move gives (19 - 1) / 2 + 1 = 10.
    s += std::to_string(st->rule50) + " " + std::to_string((gamePly - (sideToMove == Black)) / 2 + 1);
    return s;
}

// Swaps the colours by rewriting the FEN: ranks in reverse order, letter case exchanged, the other
// side to move.
std::optional<PositionSetError> Position::flip() {
    const std::string current = fen();
    std::istringstream in(current);
    std::string boardField, side, castling, ep, rest;
    in >> boardField >> side >> castling >> ep;
    std::getline(in, rest);

    std::string ranks[8];
    std::istringstream rankStream(boardField);
    for (int i = 0; i < 8; ++i) std::getline(rankStream, ranks[i], '/');

    std::string mirrored;
    for (int i = 7; i >= 0; --i) mirrored += ranks[i] + (i > 0 ? "/" : " ");
    // Written in upper case because the loop below swaps the case of this text too, turning "B"
    // into "b".
    mirrored += (side == "w" ? "B " : "W ") + castling + " ";
    for (char& c : mirrored) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // The en passant square is added after the case swap, so its file letter stays lower case; its
    // rank changes from 3 to 6 or back.
    if (ep != "-") ep[1] = ep[1] == '3' ? '6' : '3';
    mirrored += ep + rest;

    // Reuses the current record, which set() wipes, so the link to earlier states is lost and
    // moves made before the flip can no longer be unmade.
    return set(mirrored, chess960, st);
}

std::string Position::display() const {
    static constexpr const char* Separator = "\n +---+---+---+---+---+---+---+---+\n";
    std::ostringstream os;
    os << Separator;
    for (int r = Rank8; r >= Rank1; --r) {
        for (int f = FileA; f <= FileH; ++f) os << " | " << PieceChars[board[make_square(File(f), Rank(r))]];
        os << " | " << (r + 1) << Separator;
    }
    os << "   a   b   c   d   e   f   g   h\n";
    // Prints the key with the 50-move adjustment, padded to 16 hexadecimal digits, then restores
    // the fill and the number base.
    os << "\nFen: " << fen() << "\nKey: " << std::hex << std::uppercase << std::setfill('0') << std::setw(16)
       << key() << std::setfill(' ') << std::dec << "\nCheckers: ";
    for (Bitboard b = checkers(); b;) os << square_text(pop_lsb(b)) << ' ';
    return os.str();
}

}  // namespace Brennvik
