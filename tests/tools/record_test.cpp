/*
 * Covers two things: the packed form of a position with its score and result, and the reader and
 * writer that move such records to and from disk. Packing is checked by going there and back, by
 * fixed bytes and by damaging single fields. The file cases do not use chess positions at all:
 * they fill records with a running index, so that order, loss and repetition can be read off the
 * data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "record.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Training;
using TestSupport::TempDir;

namespace {

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The FEN is compared as text after unpacking and must therefore be spelled exactly as
// Position::fen writes it.
struct RoundTripCase {
    const char* name;
    const char* fen;
    bool chess960;
    Value score;
    GameResult result;
};

// Both en-passant rows include a pawn able to make the capture (d4 takes e3, e5 takes f6). The
// chess960 rows name castling rooks by file, as in "HFhf", which matters where more than one rook
// could be meant. Move number 300 in the last row does not fit in one byte.
const RoundTripCase RoundTripCases[] = {
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, 35, GameResult::Draw},
    {"black_en_passant", "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3", false, -1234,
     GameResult::Loss},
    {"white_en_passant", "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", false, 17,
     GameResult::Win},
    {"one_right_each", "r3k2r/8/8/8/8/8/8/R3K2R b Kq - 50 40", false, 0, GameResult::Draw},
    {"chess960_both_rooks_beside_king", "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true,
     -50, GameResult::Win},
    {"chess960_inner_rooks", "2r1kr2/8/8/8/8/8/8/1R2K1R1 b GBfc - 0 1", true, 400, GameResult::Loss},
    {"chess960_one_right", "1r2k1r1/pppppppp/8/8/8/8/PPPPPPPP/1R2K1R1 w Gb - 7 12", true, -3, GameResult::Draw},
    {"bare_kings", "8/8/3k4/8/8/4K3/8/8 b - - 99 300", false, 0, GameResult::Draw},
};

class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
protected:
    // Runs once before the first case of the suite, so each case can set up positions without
    // doing it again.
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

TEST_P(RecordRoundTrip, PackUnpackRestoresPositionScoreAndResult) {
    const RoundTripCase& c = GetParam();
    BoardTest::Game game(c.fen, c.chess960);
    const Record r = pack(game.pos, c.score, c.result);

    EXPECT_EQ(r.occupancy(), game.pos.pieces());
    EXPECT_EQ(r.side_to_move(), game.pos.side_to_move());
    EXPECT_EQ(r.ep_square(), game.pos.ep_square());
    EXPECT_EQ(r.score(), c.score);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(is_chess960(r), c.chess960);
    EXPECT_EQ(validate(r), std::nullopt);
    // Reads the FEN from the record alone, without a Position; the block below takes the other
    // route through unpack, and both must agree.
    EXPECT_EQ(unpack_fen(r), c.fen);

    Position pos;
    StateInfo st;
    ASSERT_EQ(unpack(r, pos, st), std::nullopt);
    EXPECT_EQ(pos.fen(), c.fen);
    EXPECT_EQ(pos.key(), game.pos.key());
    EXPECT_EQ(pos.is_chess960(), c.chess960);
    for (CastlingRights cr : {WhiteKingSide, WhiteQueenSide, BlackKingSide, BlackQueenSide}) {
        // A rook square is asked for only where the right exists, so the rights themselves are
        // compared first.
        ASSERT_EQ(pos.can_castle(cr), game.pos.can_castle(cr));
        if (pos.can_castle(cr)) EXPECT_EQ(pos.castling_rook(cr), game.pos.castling_rook(cr));
    }
    // Packing the unpacked position must give the identical record, so nothing was lost or added
    // on the way.
    EXPECT_EQ(pack(pos, c.score, c.result), r);
}

// Names each case after its row, so a failure shows "black_en_passant" and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, RecordRoundTrip, ::testing::ValuesIn(RoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Record, StartPositionBytesFollowTheDocumentedLayout) {
    BoardTest::init_tables();
    BoardTest::Game game{std::string(StartFEN)};
    const Record r = pack(game.pos, -2, GameResult::Win);

    // Occupancy: ranks 1, 2, 7 and 8.
    const std::uint8_t occupancy[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.bytes[std::size_t(i)], occupancy[i]) << i;
    // a1 castling rook (7) low, b1 knight (2) high; c1 bishop, d1 queen; e1 king, f1 bishop;
    // g1 knight, h1 castling rook; eight white pawns; eight black pawns; a8..h8.
    const std::uint8_t pieces[16] = {0x27, 0x53, 0x36, 0x72, 0x11, 0x11, 0x11, 0x11,
                                     0x99, 0x99, 0x99, 0x99, 0xAF, 0xDB, 0xBE, 0xFA};
    // Pieces follow the occupied squares in rising order, two to a byte with the earlier one in
    // the low half. The 32 pieces of the start position fill exactly bytes 8 to 23.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.bytes[std::size_t(8 + i)], pieces[i]) << i;
    EXPECT_EQ(r.bytes[24], 0);   // white to move
    EXPECT_EQ(r.bytes[25], 64);  // no en passant
    EXPECT_EQ(r.bytes[26], 0);
    // GameResult::Win is stored as 2, the highest value accepted; 3 counts as damage further down.
    EXPECT_EQ(r.bytes[27], 2);
    EXPECT_EQ(r.bytes[28], 0xFE);  // -2 as little-endian int16
    EXPECT_EQ(r.bytes[29], 0xFF);
    // The full-move number takes bytes 30 and 31, low byte first. Move 300, for instance, would be
    // 0x2C followed by 0x01.
    EXPECT_EQ(r.bytes[30], 1);
    EXPECT_EQ(r.bytes[31], 0);
}

TEST(Record, CountersAndScoresOutsideTheFieldsAreClamped) {
    BoardTest::init_tables();
    BoardTest::Game game("8/8/8/4k3/8/8/8/4K2R w K - 300 200");
    // Clamping differs from plain narrowing, which would turn 40000 into -25536 and so make a
    // winning score a losing one.
    EXPECT_EQ(pack(game.pos, 40000, GameResult::Win).score(), 32767);
    EXPECT_EQ(pack(game.pos, -40000, GameResult::Loss).score(), -32768);
    const Record r = pack(game.pos, 0, GameResult::Draw);
    // A counter of 300 stops at 255, where cutting it to a byte would give 44. The full-move
    // number 200 fits and stays as it is.
    EXPECT_EQ(r.rule50(), 255);
    EXPECT_EQ(r.full_move(), 200);
    EXPECT_EQ(unpack_fen(r), "8/8/8/4k3/8/8/8/4K2R w K - 255 200");
}

// Overwrites the code of the k-th piece and keeps its neighbour in the same byte. Even k is the
// low half, odd k the high half: k = 5 is the high half of byte 10. The code must be below 16, or
// it would spill into the other half.
void set_nibble(Record& r, int k, std::uint8_t code) {
    std::uint8_t& b = r.bytes[std::size_t(8 + k / 2)];
    b = k % 2 ? std::uint8_t((b & 0x0F) | code << 4) : std::uint8_t((b & 0xF0) | code);
}

TEST(Record, ValidateRejectsDamagedRecords) {
    BoardTest::init_tables();
    BoardTest::Game game("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1");
    const Record good = pack(game.pos, 10, GameResult::Draw);
    // The undamaged record must pass first; otherwise the rejections below would prove nothing.
    ASSERT_EQ(validate(good), std::nullopt);
    // As nibbles count from 0, the number of pieces is also the index of the first unused one.
    // Here there are 22 pieces, so nibble 22, in byte 19, must stay empty.
    const int pieces = std::popcount(good.occupancy());

    struct Damage {
        const char* what;
        Record record;
    };
    std::vector<Damage> damages;
    // Each change is applied to its own copy of a sound record, so a rejection can only come from
    // that one fault.
    const auto damaged = [&](const char* what, const Record& base, auto change) {
        Record r = base;
        change(r);
        damages.push_back({what, r});
    };
    damaged("unassigned piece code 8", good, [](Record& r) { set_nibble(r, 0, 8); });
    damaged("code past the last piece", good, [&](Record& r) { set_nibble(r, pieces, WhitePawn); });
    damaged("side to move 2", good, [](Record& r) { r.bytes[24] = 2; });
    damaged("en-passant square 65", good, [](Record& r) { r.bytes[25] = 65; });
    // E6 is a valid square number, but White's pawns all stand on the second rank and none can
    // capture there.
    damaged("en-passant square without a capture", good, [](Record& r) { r.bytes[25] = SqE6; });
    damaged("result 3", good, [](Record& r) { r.bytes[27] = 3; });
    // Nibble 0 is the a1 rook. Turning it into a king gives White a second one beside the king on
    // e1.
    damaged("two white kings", good, [](Record& r) { set_nibble(r, 0, WhiteKing); });
    BoardTest::Game kingUp("r3k2r/pppppppp/8/8/8/4K3/PPPPPPPP/R6R w kq - 0 1");
    // The a1 rook is the first piece; marked as castling while its king is on e3.
    damaged("castling rook away from its king's rank", pack(kingUp.pos, 0, GameResult::Draw),
            [](Record& r) { set_nibble(r, 0, CastlingRookCode[White]); });

    // Both entry points must refuse: validate on its own, and unpack, which callers may use
    // without validating first.
    for (const Damage& d : damages) {
        EXPECT_NE(validate(d.record), std::nullopt) << d.what;
        Position pos;
        StateInfo st;
        EXPECT_NE(unpack(d.record, pos, st), std::nullopt) << d.what;
    }
}

// Records carrying their index, so that order and completeness can be checked.
Record indexed(std::uint32_t i) {
    Record r;
    r.store<std::uint32_t>(0, i);
    r.store<std::uint32_t>(28, ~i);
    return r;
}

std::uint32_t index_of(const Record& r) { return r.load<std::uint32_t>(0); }

// Writes count whole records followed by extraBytes of filler, which stands for a record whose
// writing was interrupted. The filler must be shorter than a record to be a partial tail.
void write_indexed(const std::filesystem::path& file, std::uint32_t count, std::size_t extraBytes) {
    std::vector<unsigned char> bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Record r = indexed(i);
        bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
    }
    bytes.insert(bytes.end(), extraBytes, 0xAB);
    TestSupport::write_bytes(file, bytes);
}

// Reads to the end of the pass and returns the indices in the order they came. Only the first n
// entries of the buffer belong to the current batch. Since a failed read also returns 0, the error
// is checked after the loop to tell it from a normal end.
std::vector<std::uint32_t> read_pass(RecordReader& reader, std::size_t batch) {
    std::vector<std::uint32_t> seen;
    std::vector<Record> buffer(batch);
    while (std::size_t n = reader.read(buffer)) {
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(buffer[i].load<std::uint32_t>(28), ~index_of(buffer[i]));
            seen.push_back(index_of(buffer[i]));
        }
    }
    EXPECT_EQ(reader.error(), std::nullopt);
    return seen;
}

std::vector<std::uint32_t> iota_from(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> v(count);
    for (std::uint32_t i = 0; i < count; ++i) v[i] = first + i;
    return v;
}

// Three full blocks and a short fourth one, so that block boundaries and an incomplete last block
// are both met.
constexpr std::uint32_t ReaderFileRecords = 3 * RecordReader::BlockRecords + 123;

TEST(RecordReader, ReadsInFileOrderAndReportsAPartialTail) {
    TempDir dir;
    write_indexed(dir / "data.bin", ReaderFileRecords, 17);
    RecordReader reader;
    ASSERT_EQ(reader.open((dir / "data.bin").string()), std::nullopt);
    EXPECT_EQ(reader.file_records(), ReaderFileRecords);
    EXPECT_EQ(reader.trailing_bytes(), 17u);
    EXPECT_EQ(reader.selected_records(), ReaderFileRecords);
    EXPECT_EQ(read_pass(reader, 1000), iota_from(0, ReaderFileRecords));
    reader.rewind();
    // The first pass has used up the reader, hence the rewind. A batch size of 7 in place of 1000
    // must not change the order.
    EXPECT_EQ(read_pass(reader, 7), iota_from(0, ReaderFileRecords));
}

TEST(RecordReader, ShuffledPassesVisitEveryRecordOnceInNewOrders) {
    TempDir dir;
    write_indexed(dir / "data.bin", ReaderFileRecords, 0);
    RecordReader::Options options;
    options.shuffle = true;
    options.seed = 42;
    RecordReader reader, twin;
    ASSERT_EQ(reader.open((dir / "data.bin").string(), options), std::nullopt);
    ASSERT_EQ(twin.open((dir / "data.bin").string(), options), std::nullopt);

    const auto first = read_pass(reader, 4096);
    reader.rewind();
    const auto second = read_pass(reader, 4096);
    // The twin reads in batches of 333, so the shuffled order depends on the seed and not on how
    // the caller asks for records.
    EXPECT_EQ(read_pass(twin, 333), first);  // same seed, same order
    EXPECT_NE(first, iota_from(0, ReaderFileRecords));
    EXPECT_NE(first, second);
    // Records of the first block should spread over the pass, not stay together.
    const auto pos0 = std::find(first.begin(), first.end(), 0u) - first.begin();
    const auto pos1 = std::find(first.begin(), first.end(), 1u) - first.begin();
    EXPECT_GT(std::abs(pos0 - pos1), 1);
    // The loop works on copies, so sorting leaves the two passes as they were. A sorted pass equal
    // to the full index list has no record missing and none twice.
    for (auto pass : {first, second}) {
        std::sort(pass.begin(), pass.end());
        EXPECT_EQ(pass, iota_from(0, ReaderFileRecords));
    }
}

TEST(RecordReader, ShardsSplitARangeWithoutOverlap) {
    TempDir dir;
    write_indexed(dir / "data.bin", ReaderFileRecords, 0);
    const std::uint32_t first = 1000, count = 2 * RecordReader::BlockRecords + 50;
    std::vector<std::uint32_t> all;
    std::uint64_t selected = 0;
    for (unsigned shard = 0; shard < 2; ++shard) {
        RecordReader::Options options;
        options.first = first;
        options.count = count;
        options.shardIndex = shard;
        options.shardCount = 2;
        // Only the second shard is shuffled: shuffling may change the order inside a shard but not
        // which records belong to it.
        options.shuffle = shard == 1;
        RecordReader reader;
        ASSERT_EQ(reader.open((dir / "data.bin").string(), options), std::nullopt);
        const auto seen = read_pass(reader, 500);
        EXPECT_EQ(seen.size(), reader.selected_records());
        // Without this, one shard taking the whole range and the other none would still pass.
        EXPECT_GT(seen.size(), 0u);
        selected += reader.selected_records();
        all.insert(all.end(), seen.begin(), seen.end());
    }
    EXPECT_EQ(selected, count);
    std::sort(all.begin(), all.end());
    // An overlap would show as a repeated index, a gap as a missing one.
    EXPECT_EQ(all, iota_from(first, count));
}

TEST(RecordReader, RejectsMissingFilesAndBadShards) {
    TempDir dir;
    RecordReader reader;
    EXPECT_NE(reader.open((dir / "missing.bin").string()), std::nullopt);
    write_indexed(dir / "data.bin", 10, 0);
    RecordReader::Options options;
    // Shard indices start at 0, so with two shards 2 is the first one out of range.
    options.shardIndex = 2;
    options.shardCount = 2;
    EXPECT_NE(reader.open((dir / "data.bin").string(), options), std::nullopt);
    std::vector<Record> buffer(4);
    // After a refused open, a read must deliver nothing, even though the file exists and holds ten
    // records.
    EXPECT_EQ(reader.read(buffer), 0u);
}

TEST(RecordWriter, AppendsAfterTruncatingAPartialRecord) {
    TempDir dir;
    const auto file = dir / "data.bin";
    write_indexed(file, 5, 20);
    {
        // The inner scope destroys the writer before the file is measured and read, so no appended
        // record is still waiting in it.
        RecordWriter writer;
        ASSERT_EQ(writer.open(file.string()), std::nullopt);
        EXPECT_EQ(writer.existing_records(), 5u);
        EXPECT_EQ(writer.truncated_bytes(), 20u);
        const Record more[] = {indexed(5), indexed(6)};
        ASSERT_TRUE(writer.append(more));
    }
    // Five old records plus two new ones. Had the 20 stray bytes stayed, the new records would
    // begin in the middle of a record and be misread.
    EXPECT_EQ(std::filesystem::file_size(file), 7 * RecordSize);
    RecordReader reader;
    ASSERT_EQ(reader.open(file.string()), std::nullopt);
    EXPECT_EQ(reader.trailing_bytes(), 0u);
    EXPECT_EQ(read_pass(reader, 3), iota_from(0, 7));
}

}  // namespace
