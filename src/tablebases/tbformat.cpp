// Reading a mapped Syzygy file: the header with the piece order of each file
// and side, the compressed-data headers, the sparse block index, the block
// lengths and the value maps; decoding the value stored at a table index; and
// turning a position into that index. Every size and offset taken from a file
// is checked against the end of the mapping before it is used.
#include <algorithm>
#include <cstring>

#include "tablebases/tbtable.h"

namespace Brennvik::Tablebases {

namespace {

int BelowDiagonalIndex[64];
// Numbers the ten squares of the a1-d1-d4 triangle: 0 to 5 below the diagonal, 6 to 9 on it.
// Squares outside it keep 0.
int TriangleIndex[64];
int KingPairIndex[10][64];
// Binomial[k][n] is the number of ways to choose k of n squares, and 0 when k > n.
std::uint64_t Binomial[6][64];
int PawnSquareIndex[64];
// Indexed by the number of leading pawns and the square of the first: how many arrangements on the
// same file come before it.
int LeadingPawnIndex[6][64];
std::uint64_t LeadingPawnTableSize[6][4];

// Index of the diagonal: negative below a1-h8, zero on it, positive above.
constexpr int diagonal_offset(Square s) { return int(rank_of(s)) - int(file_of(s)); }

// Swaps rank and file: c2 is 10, giving (1 | 80) & 63 = 17, which is b3.
constexpr Square mirror_diagonal(Square s) { return Square(((s >> 3) | (s << 3)) & 63); }

std::uint16_t read16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Big-endian reads of the bit stream; bytes past `end` read as zero.
std::uint64_t read_be(const std::uint8_t* p, const std::uint8_t* end, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | (p + i < end ? p[i] : 0);
    return v;
}

// Three bytes pack two 12-bit numbers: 34 12 AB (hex) gives left 234 and right AB1. A right of FFF
// marks a leaf, whose left is the stored value.
int tree_left(const DecodingRecord& d, int sym) {
    const std::uint8_t* t = d.symbolTree + 3 * sym;
    return (t[1] & 0xF) << 8 | t[0];
}
int tree_right(const DecodingRecord& d, int sym) {
    const std::uint8_t* t = d.symbolTree + 3 * sym;
    return t[2] << 4 | t[1] >> 4;
}

// A cursor over the mapped bytes that refuses to pass the end.
struct Cursor {
    const std::uint8_t* base;  // the start of the mapping (page aligned)
    const std::uint8_t* p;
    const std::uint8_t* end;

    // Compares against the bytes left instead of moving p first, so a huge count from the file
    // cannot wrap the pointer.
    bool has(std::uint64_t n) const { return std::uint64_t(end - p) >= n; }
    bool skip(std::uint64_t n) {
        if (!has(n))
            return false;
        p += n;
        return true;
    }
    // Alignment counts from the start of the mapping: at offset 70, aligning to 64 skips 58 bytes
    // to 128.
    bool align(std::uint64_t a) {
        const std::uint64_t misalignment = std::uint64_t(p - base) % a;
        return !misalignment || skip(a - misalignment);
    }
};

// Expansion lengths of the symbol tree; a tree that refers back into itself
// or whose lengths overflow a byte is corrupt.
bool expansion_length(DecodingRecord& d, int sym, int count, std::vector<std::uint8_t>& state) {
    // state is 0 for unvisited, 1 while the symbol is being expanded and 2 when done; a child in
    // state 1 closes a cycle.
    state[sym] = 1;
    const int right = tree_right(d, sym);
    if (right == 0xFFF) {
        d.expansionLength[sym] = 0;
        state[sym] = 2;
        return true;
    }
    const int left = tree_left(d, sym);
    for (const int child : {left, right}) {
        if (child >= count || state[child] == 1)
            return false;
        if (state[child] == 0 && !expansion_length(d, child, count, state))
            return false;
    }
    // Lengths are stored as the number of values minus one: a leaf has 0, a pair of leaves 1, and
    // in general (left + 1) + (right + 1) - 1.
    const int length = d.expansionLength[left] + d.expansionLength[right] + 1;
    if (length > 255)
        return false;
    d.expansionLength[sym] = std::uint8_t(length);
    state[sym] = 2;
    return true;
}

// The compressed-data header of one file and side.
bool compute_table_sizes(DecodingRecord& d, Cursor& c) {
    if (!c.has(1))
        return false;
    d.flags = *c.p++;
    // One byte answers every index, so parse_header gives such a record no sparse index, block
    // lengths or blocks.
    if (d.flags & FlagSingleValue) {
        if (!c.has(1))
            return false;
        d.singleValue = *c.p++;
        return true;
    }

    if (!c.has(9))
        return false;
    const int blockSizeLog = c.p[0], spanLog = c.p[1], padding = c.p[2];
    d.blockCount = read32(c.p + 3);
    d.maxCodeLength = c.p[7];
    d.minCodeLength = c.p[8];
    c.p += 9;
    // Shifts of 64 or more are undefined, and parse_header later divides by blockCount.
    if (blockSizeLog >= 64 || spanLog >= 64 || d.blockCount == 0)
        return false;
    if (d.minCodeLength < 1 || d.minCodeLength > d.maxCodeLength || d.maxCodeLength >= 64)
        return false;
    d.blockSize = std::uint64_t(1) << blockSizeLog;
    d.span = std::uint64_t(1) << spanLog;
    d.sparseIndexSize = d.tableSize / d.span + (d.tableSize % d.span != 0);
    d.blockLengthSize = std::uint64_t(d.blockCount) + std::uint64_t(padding);

    const int lengths = d.maxCodeLength - d.minCodeLength + 1;
    if (!c.has(2 * std::uint64_t(lengths)))
        return false;
    d.lowestSymbol = c.p;
    c.p += 2 * lengths;

    // Canonical code bases, longest code first; each shorter base is half of
    // the next plus the symbols in between.
    d.codeBase.assign(std::size_t(lengths), 0);
    // Example with two lengths, 1 and 2, and lowest symbols {2, 0}: the longer base is 0, the
    // shorter (0 + 2 - 0) / 2 = 1. So codes 00 and 01 are symbols 0 and 1, and code 1 is symbol 2.
    for (int i = lengths - 2; i >= 0; --i) {
        const std::int64_t t = std::int64_t(d.codeBase[i + 1]) + read16(d.lowestSymbol + 2 * i)
                             - read16(d.lowestSymbol + 2 * (i + 1));
        if (t < 0)
            return false;
        d.codeBase[i] = std::uint64_t(t) / 2;
        if (d.codeBase[i] * 2 < d.codeBase[i + 1])
            return false;
    }
    // Moves each base to the top of a 64-bit word, so decode_value can compare it with the bit
    // window directly. The check above makes the shifted bases fall or stay level as codes grow
    // longer.
    for (int i = 0; i < lengths; ++i)
        d.codeBase[i] <<= 64 - (d.minCodeLength + i);

    if (!c.has(2))
        return false;
    const int symbols = read16(c.p);
    c.p += 2;
    // Tree links have 12 bits, hence at most 4096 symbols. An odd count is followed by one padding
    // byte: 5 symbols take 16.
    if (symbols > 4096 || symbols == 0 || !c.has(3 * std::uint64_t(symbols) + (symbols & 1)))
        return false;
    d.symbolTree = c.p;
    c.p += 3 * symbols + (symbols & 1);

    d.expansionLength.assign(std::size_t(symbols), 0);
    std::vector<std::uint8_t> state(std::size_t(symbols), 0);
    for (int sym = 0; sym < symbols; ++sym)
        if (state[sym] == 0 && !expansion_length(d, sym, symbols, state))
            return false;
    return true;
}

// Groups of the piece order and their factors in the index.
bool assign_piece_groups(const TableEntry& e, DecodingRecord& d, const int order[2], int file) {
    int n = 0;
    // With pawns the groups come from equal neighbours alone; otherwise the first 3 pieces, or 2
    // when no piece is unique, are joined whatever they are. The order king, king, queen, rook,
    // rook gives lengths {3, 2}.
    const int firstLength = e.hasPawns ? 0 : e.hasUniquePieces ? 3 : 2;
    d.groupLength[0] = 1;
    for (int i = 1; i < e.pieceCount; ++i) {
        if (i < firstLength || d.pieces[i] == d.pieces[i - 1])
            ++d.groupLength[n];
        else
            d.groupLength[++n] = 1;
    }
    d.groupLength[++n] = 0;
    d.groupCount = n;

    const bool bothPawns = e.hasPawns && e.pawnCount[1];
    if (bothPawns && n < 2)
        return false;
    // Binomial has rows up to 5. The leading group of a pawnless table is exempt because it is
    // sized by a constant.
    for (int g = 0; g < n; ++g)
        if (d.groupLength[g] > 5 && !(g == 0 && !e.hasPawns))
            return false;

    int next = bothPawns ? 2 : 1;
    int freeSquares = 64 - d.groupLength[0] - (bothPawns ? d.groupLength[1] : 0);
    std::uint64_t product = 1;
    bool leadingSet = false, secondSet = !bothPawns;
    // order[0] and order[1] give the turn at which the leading group and the second pawn group get
    // their factor; the others fill the remaining turns. With lengths {3, 2} and order[0] = 0 the
    // factors are 1 and 31332, and tableSize is 31332 * Binomial[2][61] = 31332 * 1830.
    for (int k = 0; next < n || k == order[0] || k == order[1]; ++k) {
        if (k == order[0]) {
            d.groupFactor[0] = product;
            // 31332 is 6*63*62 + 4*28*62 + 4*7*28 + 4*7*6, the sum of the four cases in
            // read_table_value; 462 is the count of pairs numbered in KingPairIndex.
            product *= e.hasPawns ? LeadingPawnTableSize[d.groupLength[0]][file] : e.hasUniquePieces ? 31332 : 462;
            leadingSet = true;
        } else if (k == order[1]) {
            if (!bothPawns)
                return false;
            d.groupFactor[1] = product;
            product *= Binomial[d.groupLength[1]][48 - d.groupLength[0]];
            secondSet = true;
        } else {
            if (next >= n)
                return false;
            d.groupFactor[next] = product;
            product *= Binomial[d.groupLength[next]][freeSquares];
            freeSquares -= d.groupLength[next++];
        }
    }
    d.groupFactor[n] = product;
    d.tableSize = product;
    return leadingSet && secondSet;
}

// The material of the entry's orientation (stronger side white) by piece code.
void material_of(const std::string& code, int count[PieceCount]) {
    std::fill(count, count + PieceCount, 0);
    Color side = White;
    int kings = 0;
    for (const char ch : code) {
        if (ch == 'v')
            continue;
        const auto pt = PieceType(std::string_view(PieceChars).find(ch));
        if (pt == King && kings++ == 1)
            side = Black;
        ++count[make_piece(side, pt)];
    }
}

}  // namespace

// Order matters: the king pairs read TriangleIndex, and the leading pawn tables read Binomial and
// PawnSquareIndex.
void init_index_tables() {
    int code = 0;
    for (Square s = SqA1; s <= SqH8; ++s)
        if (diagonal_offset(s) < 0)
            BelowDiagonalIndex[s] = code++;

    code = 0;
    std::vector<Square> diagonal;
    for (const Square s : {SqA1, SqB1, SqC1, SqD1, SqA2, SqB2, SqC2, SqD2, SqA3, SqB3, SqC3, SqD3, SqA4, SqB4, SqC4,
                           SqD4}) {
        if (diagonal_offset(s) < 0)
            TriangleIndex[s] = code++;
        else if (diagonal_offset(s) == 0)
            diagonal.push_back(s);
    }
    for (const Square s : diagonal)
        TriangleIndex[s] = code++;

    code = 0;
    std::vector<std::pair<int, Square>> bothOnDiagonal;
    for (int idx = 0; idx < 10; ++idx)
        for (Square s1 = SqA1; s1 <= SqD4; ++s1)
            if (TriangleIndex[s1] == idx && (idx || s1 == SqB1)) {
                // Squares outside the triangle also read 0 in TriangleIndex, so for idx 0 the
                // condition above lets only b1 through.
                for (Square s2 = SqA1; s2 <= SqH8; ++s2) {
                    const int df = std::abs(int(file_of(s1)) - int(file_of(s2)));
                    const int dr = std::abs(int(rank_of(s1)) - int(rank_of(s2)));
                    if (df <= 1 && dr <= 1)
                        continue;  // the same or a neighbouring square
                    if (!diagonal_offset(s1) && diagonal_offset(s2) > 0)
                        continue;  // first on the diagonal, second above it
                    if (!diagonal_offset(s1) && !diagonal_offset(s2))
                        bothOnDiagonal.emplace_back(idx, s2);
                    else
                        KingPairIndex[idx][s2] = code++;
                }
            }
    for (const auto& [idx, s2] : bothOnDiagonal)
        KingPairIndex[idx][s2] = code++;

    for (auto& row : Binomial)
        std::fill(std::begin(row), std::end(row), 0);
    Binomial[0][0] = 1;
    for (int n = 1; n < 64; ++n)
        for (int k = 0; k < 6 && k <= n; ++k)
            Binomial[k][n] = (k > 0 ? Binomial[k - 1][n - 1] : 0) + (k < n ? Binomial[k][n - 1] : 0);

    // Numbers run down from the edge files inward: a2 is 47, h2 46, a3 45, and e7 ends at 0.
    int available = 47;
    for (int f = FileA; f <= FileD; ++f)
        for (int r = Rank2; r <= Rank7; ++r) {
            const Square s = make_square(File(f), Rank(r));
            PawnSquareIndex[s] = available--;
            PawnSquareIndex[flip_file(s)] = available--;
        }
    for (int m = 1; m <= 5; ++m)
        for (int f = FileA; f <= FileD; ++f) {
            // The first pawn has the highest PawnSquareIndex, so the other m - 1 stand on lower
            // numbers. For two pawns, a2 has 47 partners, so a3 starts at 47, and the whole a-file
            // holds 47 + 45 + 43 + 41 + 39 + 37 = 252.
            std::uint64_t idx = 0;
            for (int r = Rank2; r <= Rank7; ++r) {
                const Square s = make_square(File(f), Rank(r));
                LeadingPawnIndex[m][s] = int(idx);
                idx += Binomial[m - 1][PawnSquareIndex[s]];
            }
            LeadingPawnTableSize[m][f] = idx;
        }
}

bool parse_header(TableEntry& e, const std::uint8_t* data, const std::uint8_t* end) {
    Cursor c{data - 4, data, end};
    if (!c.has(1))
        return false;
    const bool split = *c.p & 1, pawns = *c.p & 2;
    ++c.p;
    // Bit 0 says that the sides differ in material, bit 1 that there are pawns; both must agree
    // with what describe_material derived from the entry's code.
    if (pawns != e.hasPawns || split != (e.key != e.key2))
        return false;

    int material[PieceCount];
    material_of(e.code, material);

    const int sides = e.sides(), files = e.files();
    const bool bothPawns = e.hasPawns && e.pawnCount[1];
    for (int f = 0; f < files; ++f) {
        if (!c.has(1 + std::uint64_t(bothPawns) + std::uint64_t(e.pieceCount)))
            return false;
        // The low half of each byte belongs to side 0, the high half to side 1. Unless both
        // colours have pawns, the second byte is absent and order[1] is 15.
        const int order[2][2] = {{c.p[0] & 0xF, bothPawns ? c.p[1] & 0xF : 0xF},
                                 {c.p[0] >> 4, bothPawns ? c.p[1] >> 4 : 0xF}};
        c.p += 1 + bothPawns;
        for (int k = 0; k < e.pieceCount; ++k, ++c.p)
            for (int i = 0; i < sides; ++i)
                e.records[f][i].pieces[k] = Piece(i ? *c.p >> 4 : *c.p & 0xF);
        for (int i = 0; i < sides; ++i) {
            DecodingRecord& d = e.records[f][i];
            d.fileName = &e.name;
            // The piece order must list exactly the table's material.
            int listed[PieceCount] = {};
            for (int k = 0; k < e.pieceCount; ++k)
                ++listed[d.pieces[k]];
            if (!std::equal(listed, listed + PieceCount, material))
                return false;
            if (!assign_piece_groups(e, d, order[i], f))
                return false;
            // Pawn tables lead with all the pawns of one colour (the same
            // colour for every file and side), then, when both colours have
            // pawns, all those of the other colour.
            if (e.hasPawns) {
                // read_table_value takes the leading pawns from records[0][0] before it has chosen
                // a record, so the others must agree with it.
                const Piece lead = d.pieces[0];
                if (type_of(lead) != Pawn || lead != e.records[0][0].pieces[0] || d.groupLength[0] != material[lead])
                    return false;
                const Piece other = Piece(lead ^ 8);
                if (bothPawns && (d.pieces[d.groupLength[0]] != other || d.groupLength[1] != material[other]))
                    return false;
            }
        }
    }

    if (!c.align(2))
        return false;
    // Each kind of section is stored for all records in turn, so these loops must stay separate
    // and in this order.
    for (int f = 0; f < files; ++f)
        for (int i = 0; i < sides; ++i)
            if (!compute_table_sizes(e.records[f][i], c))
                return false;

    if (e.kind == TableKind::Dtz) {
        const std::uint8_t* mapStart = c.p;
        e.valueMap = mapStart;
        for (int f = 0; f < files; ++f) {
            DecodingRecord& d = e.records[f][0];
            if (!(d.flags & FlagMapped))
                continue;
            if (d.flags & FlagWideMap) {
                if (!c.align(2))
                    return false;
                for (int i = 0; i < 4; ++i) {
                    d.mapOffset[i] = std::uint32_t((c.p - mapStart) / 2 + 1);
                    if (!c.has(2) || !c.skip(2 * std::uint64_t(read16(c.p)) + 2))
                        return false;
                }
            } else {
                // Each of the four maps is a count followed by its values, and the offset points
                // past the count: if the first map has 5 values, its offset is 1 and the second
                // map's is 7.
                for (int i = 0; i < 4; ++i) {
                    d.mapOffset[i] = std::uint32_t(c.p - mapStart + 1);
                    if (!c.has(1) || !c.skip(std::uint64_t(*c.p) + 1))
                        return false;
                }
            }
        }
        e.valueMapEnd = c.p;
        if (!c.align(2))
            return false;
    }

    for (int f = 0; f < files; ++f)
        for (int i = 0; i < sides; ++i) {
            DecodingRecord& d = e.records[f][i];
            if (d.flags & FlagSingleValue)
                continue;
            d.sparseIndex = c.p;
            // Dividing the space left avoids an overflow in sparseIndexSize * 6.
            if (d.sparseIndexSize > std::uint64_t(end - c.p) / 6 || !c.skip(d.sparseIndexSize * 6))
                return false;
        }
    for (int f = 0; f < files; ++f)
        for (int i = 0; i < sides; ++i) {
            DecodingRecord& d = e.records[f][i];
            if (d.flags & FlagSingleValue)
                continue;
            d.blockLengths = c.p;
            if (!c.skip(d.blockLengthSize * 2))
                return false;
        }
    for (int f = 0; f < files; ++f)
        for (int i = 0; i < sides; ++i) {
            DecodingRecord& d = e.records[f][i];
            if (d.flags & FlagSingleValue)
                continue;
            // Blocks start on 64-byte boundaries of the mapping. blockCount is not zero here, as
            // compute_table_sizes refused that.
            if (!c.align(64) || d.blockSize > std::uint64_t(end - c.p) / d.blockCount)
                return false;
            d.blocks = c.p;
            c.p += d.blockCount * d.blockSize;
            d.blocksEnd = c.p;
        }
    return true;
}

int decode_value(const DecodingRecord& d, std::uint64_t idx) {
    if (d.flags & FlagSingleValue)
        return d.singleValue;

    const std::uint64_t k = idx / d.span;
    if (k >= d.sparseIndexSize)
        corrupt_table(*d.fileName);
    const std::uint8_t* sparse = d.sparseIndex + 6 * k;
    // The entry may name one of the padding entries after the last block
    // (the block-length table is padded for this); it is then walked back.
    std::uint64_t block = std::min<std::uint64_t>(read32(sparse), d.blockLengthSize - 1);
    // An entry describes the middle of its span. With a span of 64, index 100 uses entry 1 and
    // lies 36 - 32 = 4 values after the stored offset.
    std::int64_t offset = std::int64_t(read16(sparse + 4)) + std::int64_t(idx % d.span) - std::int64_t(d.span / 2);

    // The sparse entry points into the middle of its span; walk to the block
    // that holds the index.
    const auto length = [&](std::uint64_t b) { return std::int64_t(read16(d.blockLengths + 2 * b)); };
    // Lengths are stored minus one, hence the + 1: offset 70 in a block of length 63 becomes 6 in
    // the next block, and -3 becomes 61 if the previous block has that length.
    while (offset < 0 && block > 0)
        offset += length(--block) + 1;
    while (offset > length(block) && block + 1 < d.blockLengthSize)
        offset -= length(block++) + 1;
    if (block >= d.blockCount)
        corrupt_table(*d.fileName);

    const std::uint8_t* p = d.blocks + block * d.blockSize;
    std::uint64_t window = read_be(p, d.blocksEnd, 8);
    p += 8;
    int bitsLeft = 64;
    const int lengths = d.maxCodeLength - d.minCodeLength + 1;
    const int symbols = int(d.expansionLength.size());
    int sym;
    for (;;) {
        int len = 0;
        // Takes the shortest length whose base does not exceed the window; the last needs no test,
        // its base being 0.
        while (len < lengths - 1 && window < d.codeBase[len])
            ++len;
        const int bits = len + d.minCodeLength;
        sym = read16(d.lowestSymbol + 2 * len) + int((window - d.codeBase[len]) >> (64 - bits));
        if (sym >= symbols || bits > bitsLeft)
            corrupt_table(*d.fileName);
        // The symbol covers expansionLength + 1 values; if the wanted one lies beyond them, both
        // the values and the code's bits are skipped.
        if (offset < d.expansionLength[sym] + 1)
            break;
        offset -= d.expansionLength[sym] + 1;
        window = bits < 64 ? window << bits : 0;
        bitsLeft -= bits;
        // With 30 bits left, four new bytes go in shifted by 2, right behind them, making 62.
        if (bitsLeft <= 32) {
            bitsLeft += 32;
            window |= read_be(p, d.blocksEnd, 4) << (64 - bitsLeft);
            p += 4;
        }
    }

    // Pairs expand into their two halves until a stored value is reached.
    while (d.expansionLength[sym]) {
        // A symbol of 4 values whose left half has 2 sends offset 2 to the right half at offset 0.
        const int left = tree_left(d, sym);
        if (offset < d.expansionLength[left] + 1)
            sym = left;
        else {
            offset -= d.expansionLength[left] + 1;
            sym = tree_right(d, sym);
        }
    }
    return tree_left(d, sym);
}

// On success *status is left as it was, so the caller must set it beforehand. wdl matters for DTZ
// alone, where it selects the value map and the unit of the result.
int read_table_value(Position& pos, TableKind kind, ProbeStatus* status, WdlScore wdl) {
    if (popcount(pos.pieces()) == 2)
        return 0;  // king against king

    const RegistrySlot* slot = lookup(pos.material_key());
    TableEntry* entry = slot ? (kind == TableKind::Wdl ? slot->wdl : slot->dtz) : nullptr;
    if (!entry || !mapped(*entry)) {
        *status = ProbeFailed;
        return 0;
    }

    // Tables hold the stronger side as white; symmetric material is stored
    // with white to move.
    const bool flip = pos.material_key() != entry->key || (entry->key == entry->key2 && pos.side_to_move() == Black);
    // Piece codes change colour with bit 8, and ^ 56 flips the rank: a2 (8) becomes a7 (48).
    const int flipColor = flip ? 8 : 0, flipSquares = flip ? 56 : 0;
    const int stm = int(pos.side_to_move()) ^ int(flip);

    Square squares[7];
    Piece pieces[7];
    int size = 0, file = 0, leadCount = 0;
    Bitboard leadPawns = 0;

    if (entry->hasPawns) {
        const Piece lead = entry->records[0][0].pieces[0];
        leadPawns = pos.pieces(Color(color_of(lead) ^ int(flip)), Pawn);
        for (Bitboard b = leadPawns; b;) {
            squares[size] = Square(pop_lsb(b) ^ flipSquares);
            pieces[size++] = lead;
        }
        leadCount = size;
        // The pawn with the highest PawnSquareIndex leads, as LeadingPawnIndex assumes. Its file,
        // folded onto a to d, picks the record: file g gives 7 - 6 = 1.
        std::swap(squares[0], *std::max_element(squares, squares + leadCount, [](Square a, Square b) {
            return PawnSquareIndex[a] < PawnSquareIndex[b];
        }));
        file = std::min(int(file_of(squares[0])), 7 - int(file_of(squares[0])));
    }

    const DecodingRecord& d = entry->record(stm, file);
    // A DTZ record answers for one side to move. For symmetric pawnless material the flip above
    // already makes stm 0, so the stored side is not compared.
    if (kind == TableKind::Dtz && int(d.flags & FlagStoredSide) != stm
        && !(entry->key == entry->key2 && !entry->hasPawns)) {
        *status = ProbeOtherSide;
        return 0;
    }

    for (Bitboard b = pos.pieces() ^ leadPawns; b;) {
        const Square s = pop_lsb(b);
        squares[size] = Square(s ^ flipSquares);
        pieces[size++] = Piece(pos.piece_on(s) ^ flipColor);
    }
    if (size != entry->pieceCount)
        return *status = ProbeFailed, 0;

    // Follow the record's piece order.
    for (int i = leadCount; i < size - 1; ++i)
        for (int j = i + 1; j < size; ++j)
            if (d.pieces[i] == pieces[j]) {
                std::swap(pieces[i], pieces[j]);
                std::swap(squares[i], squares[j]);
                break;
            }

    if (file_of(squares[0]) > FileD)
        for (int i = 0; i < size; ++i)
            squares[i] = flip_file(squares[i]);

    std::uint64_t idx;
    if (entry->hasPawns) {
        idx = std::uint64_t(LeadingPawnIndex[leadCount][squares[0]]);
        std::stable_sort(squares + 1, squares + leadCount,
                         [](Square a, Square b) { return PawnSquareIndex[a] < PawnSquareIndex[b]; });
        for (int i = 1; i < leadCount; ++i)
            idx += Binomial[i][PawnSquareIndex[squares[i]]];
    } else {
        // Pawnless positions may also be flipped by rank and mirrored at the diagonal, bringing
        // the first piece into the a1-d1-d4 triangle.
        if (rank_of(squares[0]) > Rank4)
            for (int i = 0; i < size; ++i)
                squares[i] = flip_rank(squares[i]);
        // The first leading piece off the diagonal decides; pieces before it lie on the diagonal,
        // where the mirror changes nothing.
        for (int i = 0; i < d.groupLength[0]; ++i) {
            if (!diagonal_offset(squares[i]))
                continue;
            if (diagonal_offset(squares[i]) > 0)
                for (int j = i; j < size; ++j)
                    squares[j] = mirror_diagonal(squares[j]);
            break;
        }

        if (entry->hasUniquePieces) {
            const int s0 = squares[0], s1 = squares[1], s2 = squares[2];
            // Leaves out squares taken by earlier pieces, so the second piece has 63 choices and
            // the third 62. With b1, a1, c1 the adjusted numbers are 0 and 0, so idx is 0. The
            // cases below depend on how many leading pieces stand on the diagonal.
            const int adjust1 = s1 > s0;
            const int adjust2 = (s2 > s0) + (s2 > s1);
            if (diagonal_offset(squares[0]))
                idx = std::uint64_t((TriangleIndex[s0] * 63 + (s1 - adjust1)) * 62 + s2 - adjust2);
            else if (diagonal_offset(squares[1]))
                idx = std::uint64_t((6 * 63 + rank_of(squares[0]) * 28 + BelowDiagonalIndex[s1]) * 62 + s2 - adjust2);
            else if (diagonal_offset(squares[2]))
                idx = std::uint64_t(6 * 63 * 62 + 4 * 28 * 62 + rank_of(squares[0]) * 7 * 28
                                    + (rank_of(squares[1]) - adjust1) * 28 + BelowDiagonalIndex[s2]);
            else
                idx = std::uint64_t(6 * 63 * 62 + 4 * 28 * 62 + 4 * 7 * 28 + rank_of(squares[0]) * 7 * 6
                                    + (rank_of(squares[1]) - adjust1) * 6 + (rank_of(squares[2]) - adjust2));
        } else
            idx = std::uint64_t(KingPairIndex[TriangleIndex[squares[0]]][squares[1]]);
    }

    idx *= d.groupFactor[0];
    Square* groupSquares = squares + d.groupLength[0];
    bool secondPawnGroup = entry->hasPawns && entry->pawnCount[1];
    for (int next = 1; d.groupLength[next]; ++next) {
        // Sorting makes identical pieces give one index whichever order they were found in.
        std::stable_sort(groupSquares, groupSquares + d.groupLength[next]);
        std::uint64_t n = 0;
        for (int i = 0; i < d.groupLength[next]; ++i) {
            // Squares already taken by earlier groups are left out of the count.
            const auto adjust = std::count_if(squares, groupSquares, [&](Square s) { return groupSquares[i] > s; });
            // With a1, b1 and c1 taken, a pair on d1 and f1 counts as 0 and 2: Binomial[1][0] +
            // Binomial[2][2] = 1. A second pawn group also drops the 8 squares of rank 1, matching
            // the 48 in assign_piece_groups.
            n += Binomial[i + 1][groupSquares[i] - adjust - 8 * secondPawnGroup];
        }
        secondPawnGroup = false;
        idx += n * d.groupFactor[next];
        groupSquares += d.groupLength[next];
    }

    int value = decode_value(d, idx);
    if (kind == TableKind::Wdl)
        return value - 2;

    if (d.flags & FlagMapped) {
        // The record has four maps: wdl 2 reads map 0, -2 map 1, 1 map 2 and -1 map 3. The decoded
        // value is then a position in that map.
        static constexpr int WdlMap[] = {1, 3, 0, 2, 0};
        const std::uint64_t at = std::uint64_t(d.mapOffset[WdlMap[wdl + 2]]) + std::uint64_t(value);
        if (d.flags & FlagWideMap) {
            if (2 * at + 2 > std::uint64_t(entry->valueMapEnd - entry->valueMap))
                corrupt_table(entry->name);
            value = read16(entry->valueMap + 2 * at);
        } else {
            if (at + 1 > std::uint64_t(entry->valueMapEnd - entry->valueMap))
                corrupt_table(entry->name);
            value = entry->valueMap[at];
        }
    }
    // Values count moves unless the table says plies.
    if ((wdl == WdlWin && !(d.flags & FlagWinPlies)) || (wdl == WdlLoss && !(d.flags & FlagLossPlies))
        || wdl == WdlCursedWin || wdl == WdlBlessedLoss)
        value *= 2;
    // Stored values start at 0 for a distance of 1: a value of 4 counted in moves becomes 8, then
    // 9.
    return value + 1;
}

}  // namespace Brennvik::Tablebases
