#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numbers>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "compact_network.h"
#include "datafolder.h"
#include "eval/evaluate.h"
#include "gamefile.h"
#include "eval/accumulator.h"
#include "eval/features.h"
#include "eval/inference.h"
#include "eval/network.h"
#include "export.h"
#include "model.h"
#include "record.h"
#include "support/temp_dir.h"
#include "trainer.h"

using namespace Brennvik;
using namespace Brennvik::Trainer;
namespace Compact = Brennvik::Eval::NNUE::Compact;

namespace {

// Captures standard output for its lifetime. A failing ASSERT returns from the
// test with the capture still open, and the next capture would then abort
// the whole test binary; the destructor closes it.
class CapturedStdout {
public:
    // The test framework holds one capture of standard output at a time, so two of these objects
    // must not be alive together. Code that captures repeatedly closes the first one in an inner
    // scope.
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout() {
        // After text() the capture has already ended, and ending it again would find none to read.
        if (open)
            testing::internal::GetCapturedStdout();
    }
    // A copy would end the same global capture a second time when it is destroyed.
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    // Ends the capture and returns what was printed since construction, so it can be called once
    // per object. The flag is cleared first, which leaves the destructor nothing to do.
    std::string text() {
        open = false;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool open = true;
};

// Makes two feature lists comparable by content and not by order. Duplicates stay in, so a feature
// listed twice on one side alone still shows as a difference.
std::vector<std::uint32_t> sorted(const std::uint32_t* begin, const std::uint32_t* end) {
    std::vector<std::uint32_t> v(begin, end);
    std::sort(v.begin(), v.end());
    return v;
}

// Positions along random games from the start position, captures preferred
// half of the time so that material comes off; each with a material score.
std::vector<Training::Record> random_game_records(int games, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Training::Record> records;
    for (int g = 0; g < games; ++g) {
        BoardTest::Game game("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
        // Bounds the records of a game at 120. No repetition or fifty-move rule is applied here,
        // so random play could otherwise wander on for very long.
        for (int ply = 0; ply < 120; ++ply) {
            const MoveList moves(game.pos);
            if (moves.empty())
                break;
            // A position in check gives no record, but the game still goes on from it.
            if (!game.pos.checkers()) {
                const Color us = game.pos.side_to_move();
                // Own material less the opponent's, so score and result are both seen from the
                // side to move, as the record stores them.
                const int material = PawnValue * (game.pos.count(us, Pawn) - game.pos.count(~us, Pawn))
                                   + game.pos.non_pawn_material(us) - game.pos.non_pawn_material(~us);
                // The result is derived from the material as well, so score and result agree and a
                // short training run has something to learn. A lead of exactly 300 is still a
                // draw.
                const auto result = material > 300 ? Training::GameResult::Win
                                  : material < -300 ? Training::GameResult::Loss
                                                    : Training::GameResult::Draw;
                records.push_back(Training::pack(game.pos, Value(material / 2), result));
            }
            std::vector<Move> captures;
            for (Move m : moves)
                if (game.pos.capture(m))
                    captures.push_back(m);
            // The coin is tossed only when a capture exists, and its other half picks among all
            // moves, captures included. The number of draws from rng thus depends on the position:
            // a change to this line or to the order of generated moves changes the rest of this
            // game and the games after it.
            game.play(!captures.empty() && rng() % 2 ? captures[rng() % captures.size()]
                                                     : moves[rng() % moves.size()]);
        }
    }
    return records;
}

// ---- features -----------------------------------------------------------------

struct FeatureCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* fen;
    const char* moves;  // played before the comparison
};

// Several cases play moves that take a king over the middle of the board, castle or trade queens,
// and compare the final position alone. The record knows nothing of the way there, so the features
// found must not depend on it.
const FeatureCase FeatureCases[] = {
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", ""},
    {"kiwipete_black_to_move", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1", ""},
    {"white_king_crosses_to_d", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", "e1d1"},
    {"black_king_crosses_to_d", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1", "e8d8"},
    {"both_kings_cross_back", "4k3/pp3ppp/8/3n4/8/2B5/PPP2PPP/3K4 w - - 0 1", "d1e1 e8d8"},
    {"queenside_castling", "r3k2r/pppq1ppp/2n5/8/8/2N5/PPPQ1PPP/R3K2R w KQkq - 0 1", "e1c1 e8c8"},
    {"without_queens", "r1b1k2r/pp3ppp/2n1pn2/2bp4/8/2NBPN2/PPP2PPP/R1B2RK1 w kq - 0 9", ""},
    {"one_queen_only", "4k3/8/8/8/8/8/3Q4/4K3 b - - 0 1", ""},
    {"queens_traded_by_capture", "3qk3/8/8/8/8/8/8/3QK3 w - - 0 1", "d1d8 e8d8"},
    {"minor_pieces_only", "2b1k3/1p3n2/8/3p4/3P4/2N5/1P3B2/4K3 w - - 0 1", ""},
    {"pawn_pairs_and_en_passant", "4k3/8/8/2pPp3/8/8/8/4K3 w - e6 0 1", ""},
};

class TrainerFeatures : public ::testing::TestWithParam<FeatureCase> {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// The trainer reads a position from its record and must find exactly the
// engine's features for it, for the side to move and the other side.
TEST_P(TrainerFeatures, ActiveFeaturesFromARecordEqualTheEngines) {
    const FeatureCase& c = GetParam();
    BoardTest::Game game(c.fen);
    std::istringstream moves(c.moves);
    for (std::string text; moves >> text;) {
        // Parsed one at a time, because a move's text has a meaning only in the position the
        // earlier moves have led to. An empty list of moves leaves the loop at once.
        const Move m = parse_move(game.pos, text);
        ASSERT_NE(m, NoMove) << text;
        game.play(m);
    }
    const Position& pos = game.pos;
    // The score 123 and the win are arbitrary but have to come back from the sample unchanged, the
    // win as a result of 1.0.
    const Training::Record record = Training::pack(pos, 123, Training::GameResult::Win);

    FeatureSet all;
    ASSERT_TRUE(FeatureSet::parse("all", all));
    Sample sample;
    ASSERT_TRUE(make_sample(record, all, sample));
    EXPECT_EQ(sample.bucket, Eval::NNUE::output_bucket(pos));
    EXPECT_EQ(sample.score, 123.0f);
    EXPECT_EQ(sample.result, 1.0f);

    for (int k = 0; k < 2; ++k) {
        // side[0] of a sample belongs to the side to move and side[1] to its opponent, whatever
        // their colours.
        const Color perspective = k == 0 ? pos.side_to_move() : ~pos.side_to_move();
        SCOPED_TRACE(perspective == White ? "white's view" : "black's view");
        Eval::NNUE::ActiveFeatures engine;
        // Rebuilds the engine's lists from the board alone, so no incremental update takes part in
        // this comparison.
        Eval::NNUE::refresh_features(pos, perspective, engine);
        const PerspectiveFeatures& f = sample.side[k];
        EXPECT_EQ(sorted(f.pieceSquare, f.pieceSquare + f.pieceSquareCount),
                  sorted(engine.pieceSquare.begin(), engine.pieceSquare.end()));
        EXPECT_EQ(sorted(f.threat, f.threat + f.threatCount), sorted(engine.threats.begin(), engine.threats.end()));
    }

    // Feature groups left out of the model are left out of the lists.
    Sample partial;
    FeatureSet threatsOnly;
    ASSERT_TRUE(FeatureSet::parse("factor+threats", threatsOnly));
    ASSERT_TRUE(make_sample(record, threatsOnly, partial));
    for (int k = 0; k < 2; ++k) {
        std::vector<std::uint32_t> expected;
        // Threat rows and pawn-pair rows share one list, and rows below NoThreatFeature are the
        // threats. With pawn pairs left out of the model, the partial list must be the full one
        // without the rows from there on.
        for (std::uint32_t i = 0; i < sample.side[k].threatCount; ++i)
            if (sample.side[k].threat[i] < Eval::NNUE::NoThreatFeature)
                expected.push_back(sample.side[k].threat[i]);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted(partial.side[k].threat, partial.side[k].threat + partial.side[k].threatCount), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, TrainerFeatures, ::testing::ValuesIn(FeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrainerFeatureSet, ParsesTheGroupListsAndRejectsOthers) {
    FeatureSet f;
    // The groups may be named in part: residuals are switched on by the name buckets, and threats
    // stay off because they are not named.
    ASSERT_TRUE(FeatureSet::parse("factor+buckets+pairs", f));
    EXPECT_TRUE(f.residuals);
    EXPECT_FALSE(f.threats);
    EXPECT_TRUE(f.pawnPairs);
    EXPECT_EQ(f.text(), "factor+buckets+pairs");
    EXPECT_FALSE(f.relations);
    // Relation rows are asked for by name only, never by "all".
    ASSERT_TRUE(FeatureSet::parse("all", f));
    EXPECT_FALSE(f.relations);
    // Parsing into the same object starts afresh: the pawn pairs that "all" had set are gone from
    // the text below. The text lists factor although it was not asked for.
    ASSERT_TRUE(FeatureSet::parse("threats+relations", f));
    EXPECT_TRUE(f.threats && f.relations);
    EXPECT_EQ(f.text(), "factor+threats+relations");
    // An unknown name is refused, and so is a trailing plus, which leaves an empty last name.
    EXPECT_FALSE(FeatureSet::parse("factor+queens", f));
    EXPECT_FALSE(FeatureSet::parse("threats+", f));
}

// Each threat row's factor row is the block of the attacker and target
// pieces (relative to the perspective) that the engine finds on the board
// for it, and each pawn-pair row's is that of the two pawns' colours. Each
// threat row's relation row stands for its block and the offset of the two
// squares through the perspective's orientation: one relation row for each
// such pair, and none for pawn pairs.
TEST(TrainerThreatFactor, EveryActiveFeatureMapsToTheBlockOfItsPieces) {
    BoardTest::init_tables();
    const std::vector<Eval::NNUE::ThreatBlock> blocks = Eval::NNUE::threat_blocks();
    // The blocks must tile the threat rows without gap or overlap: each starts where the one
    // before it ended, and the last ends at ThreatFeatures. A block's place in this list is also
    // the number of its factor row.
    std::uint32_t next = 0;
    for (const Eval::NNUE::ThreatBlock& b : blocks) {
        EXPECT_EQ(b.first, next);
        EXPECT_GT(b.rows, 0u);
        next = b.first + b.rows;
    }
    EXPECT_EQ(next, std::uint32_t(Eval::NNUE::ThreatFeatures));
    // The factor rows of the blocks come first. Those of the pawn pairs follow and are numbered
    // further down by how many of the two pawns are the opponent's: 0, 1 or 2.
    EXPECT_EQ(threat_factor_rows(), int(blocks.size()) + PawnPairFactorRows);
    const std::vector<std::uint16_t>& map = threat_factor_map();
    ASSERT_EQ(map.size(), std::size_t(Eval::NNUE::ThreatTableRows));
    const std::vector<std::uint16_t>& relationOf = threat_relation_map();
    ASSERT_EQ(relationOf.size(), std::size_t(Eval::NNUE::ThreatTableRows));
    std::map<std::uint16_t, std::array<int, 3>> relationKey;  // relation row -> (block, file, rank offset)
    // The reverse of the map above. Together they prove a one-to-one match: the first catches a
    // relation row that serves two different keys, the second a key spread over two relation rows.
    std::map<std::array<int, 3>, std::uint16_t> relationRow;

    int threatsChecked = 0, pairsChecked = 0;
    for (const Training::Record& r : random_game_records(3, 21)) {
        StateInfo st{};
        Position pos;
        // A set return value is an error here, hence the check for false. The position works on
        // st, which has to live as long as it does.
        ASSERT_FALSE(Training::unpack(r, pos, st));
        for (Color perspective : {White, Black}) {
            const Square king = pos.king_square(perspective);
            const Eval::NNUE::Perspective view(perspective, king);
            // What the board says each attack and pawn pair should map to.
            std::vector<int> expected(std::size_t(Eval::NNUE::ThreatTableRows), -1);
            // Runs parallel to expected and is filled for attacks only. In expected, -1 marks a
            // row that the walk over the board has not produced.
            std::vector<std::array<int, 3>> expectedKey(std::size_t(Eval::NNUE::ThreatTableRows));
            const Bitboard occupied = pos.pieces();
            // Kings are left out both as attackers and as targets.
            for (Bitboard from = occupied & ~pos.pieces(King); from;) {
                const Square a = pop_lsb(from);
                const Piece attacker = pos.piece_on(a);
                // A pawn's attacks depend on its colour, a sliding piece's on what stands in its
                // way, so the two need different lookups.
                const Bitboard attacked = type_of(attacker) == Pawn
                                            ? pawn_attacks_from(color_of(attacker), a)
                                            : attacks_bb(type_of(attacker), a, occupied);
                // Targets of both colours are taken, so a piece defended by its own side counts
                // like one that is attacked.
                for (Bitboard to = attacked & occupied & ~pos.pieces(King); to;) {
                    const Square v = pop_lsb(to);
                    const std::uint32_t row = Eval::NNUE::threat_index(view, attacker, a, pos.piece_on(v), v);
                    // A row at or above this bound means that the pair of pieces carries no threat
                    // feature in this view, so there is nothing to expect for it.
                    if (row >= Eval::NNUE::NoThreatFeature)
                        continue;
                    // Recolours a piece relative to the perspective: own pieces become White's,
                    // the opponent's Black's. Seen by Black, a black knight attacking a white rook
                    // is looked up as WhiteKnight on BlackRook, the form in which the blocks are
                    // listed.
                    const auto own = [perspective](Piece pc) {
                        return Piece(color_of(pc) == perspective ? make_piece(White, type_of(pc))
                                                                 : make_piece(Black, type_of(pc)));
                    };
                    const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) {
                        return b.attacker == own(attacker) && b.target == own(pos.piece_on(v));
                    });
                    ASSERT_NE(block, blocks.end());
                    expected[row] = int(block - blocks.begin());
                    // The offset is taken after both squares are turned to the perspective. Taken
                    // from the raw squares, the same relation would get different signs in
                    // differently oriented views.
                    const Square oa = Square(a ^ view.orient), ov = Square(v ^ view.orient);
                    expectedKey[row] = {expected[row], file_of(ov) - file_of(oa), rank_of(ov) - rank_of(oa)};
                }
            }
            for (Bitboard b1 = pos.pieces(Pawn); b1;) {
                const Square s1 = pop_lsb(b1);
                // The mask removes s1 and all lower squares, so each pair of pawns comes up once,
                // with s1 the lower one. For square number 8 it is (256 << 1) - 1 = 511, which
                // covers squares 0 to 8.
                for (Bitboard b2 = pos.pieces(Pawn) & ~((square_bb(s1) << 1) - 1); b2;) {
                    const Square s2 = pop_lsb(b2);
                    const Color c1 = color_of(pos.piece_on(s1)), c2 = color_of(pos.piece_on(s2));
                    // 0 for two own pawns, 1 for one of each side, 2 for two of the opponent's.
                    // This is added to the number of blocks to give the factor row.
                    const int theirs = (c1 != perspective) + (c2 != perspective);
                    expected[std::size_t(Eval::NNUE::pawn_pair_index(perspective, king, s1, c1, s2, c2))] =
                        int(blocks.size()) + theirs;
                }
            }
            Eval::NNUE::ActiveFeatures engine;
            Eval::NNUE::refresh_features(pos, perspective, engine);
            for (std::uint32_t row : engine.threats) {
                // A value of -1 would mean that the engine reports a feature the walk over the
                // board does not know. The test stops here, since the rows compared below would
                // mean nothing.
                ASSERT_GE(expected[row], 0) << pos.fen() << " row " << row;
                EXPECT_EQ(map[row], expected[row]) << pos.fen() << " row " << row;
                (row < Eval::NNUE::NoThreatFeature ? threatsChecked : pairsChecked)++;
                if (row >= Eval::NNUE::NoThreatFeature) {
                    EXPECT_EQ(relationOf[row], NoRelation) << "pawn pair " << row;
                    continue;
                }
                ASSERT_LT(int(relationOf[row]), threat_relation_rows()) << pos.fen() << " row " << row;
                // try_emplace stores the key at the first sighting of a relation row and leaves an
                // existing entry as it is. Later sightings are therefore compared with the first
                // one.
                const auto [k, newKey] = relationKey.try_emplace(relationOf[row], expectedKey[row]);
                EXPECT_EQ(k->second, expectedKey[row]) << pos.fen() << " row " << row;
                const auto [r, newRow] = relationRow.try_emplace(expectedKey[row], relationOf[row]);
                EXPECT_EQ(r->second, relationOf[row]) << pos.fen() << " row " << row;
            }
        }
    }
    // Floors on the work done: the checks in the loops prove nothing if the games yield few
    // threats or pawn pairs.
    EXPECT_GT(threatsChecked, 2000);
    EXPECT_GT(pairsChecked, 2000);
    EXPECT_GT(relationKey.size(), 300u);

    // An own knight attacking an opponent's rook two files towards the
    // a-file and one rank up can do so from 6 x 7 squares, and an own pawn
    // capturing an opponent's knight towards the h-file from 7 files of ranks
    // 2 to 7: one relation row each.
    std::vector<int> rowsOfRelation(static_cast<std::size_t>(threat_relation_rows()));
    // Counts how many threat rows share each relation row, over the whole table and not just the
    // rows met in the games.
    for (int r = 0; r < Eval::NNUE::ThreatFeatures; ++r)
        if (relationOf[std::size_t(r)] != NoRelation)
            ++rowsOfRelation[relationOf[std::size_t(r)]];
    const Eval::NNUE::Perspective whiteView(White, SqE1);
    const std::uint16_t knightOnRook =
        relationOf[Eval::NNUE::threat_index(whiteView, WhiteKnight, SqD4, BlackRook, SqB5)];
    // Start files c to h times start ranks 1 to 7 make 6 x 7 = 42 squares from which the step
    // stays on the board.
    EXPECT_EQ(rowsOfRelation[knightOnRook], 42);
    // From h7 to f8 is the same step as from d4 to b5, two files towards the a-file and one rank
    // up, so both attacks must share a relation row.
    EXPECT_EQ(relationOf[Eval::NNUE::threat_index(whiteView, WhiteKnight, SqH7, BlackRook, SqF8)], knightOnRook);
    const std::uint16_t pawnOnKnight =
        relationOf[Eval::NNUE::threat_index(whiteView, WhitePawn, SqA2, BlackKnight, SqB3)];
    // Start files a to g times start ranks 2 to 7 make 7 x 6 = 42.
    EXPECT_EQ(rowsOfRelation[pawnOnKnight], 42);
    // The same capture towards the a-file has the opposite file offset and must have a relation
    // row of its own.
    EXPECT_NE(relationOf[Eval::NNUE::threat_index(whiteView, WhitePawn, SqB2, BlackKnight, SqA3)], pawnOnKnight);
}

// ---- export and compact form ----------------------------------------------------

// A random model using every feature group, exported once for the suite
// (a full network is 136 MB).
class TrainerExport : public ::testing::Test {
protected:
    // Runs the whole chain once: model, quantised compact form, expanded network file, and the
    // engine's network read from those bytes. Whether the engine accepted them is kept in loaded,
    // and the tests of this suite assert it before anything else.
    static void SetUpTestSuite() {
        BoardTest::init_tables();
        FeatureSet all;
        FeatureSet::parse("all", all);
        model = std::make_unique<Model>(all, false);
        randomise(*model, 7);
        records = random_game_records(6, 11);
        // The description goes into the exported bytes. Tests that compare another export with
        // this file have to pass the same text.
        compact = std::make_unique<Compact::CompactNetwork>(quantise(*model, "test network"));
        file = std::make_unique<std::vector<unsigned char>>(Compact::expand(*compact));
        network = Eval::NNUE::make_network();
        Eval::NNUE::MemoryBuffer buffer(reinterpret_cast<const char*>(file->data()), file->size());
        std::istream stream(&buffer);
        loaded = Eval::NNUE::read_network_data(stream, *network).has_value();
    }
    // Static members would otherwise keep these large objects alive until the program ends, while
    // other suites build models of their own.
    static void TearDownTestSuite() {
        model.reset();
        compact.reset();
        file.reset();
        network.reset();
    }

    // Rows large enough that accumulators spread over the clamp's range, some
    // residual and threat rows, threat factor rows, and layer stacks that use
    // their whole range.
    static void randomise(Model& m, std::uint64_t seed) {
        m.initialise(seed);
        std::mt19937_64 rng(seed);
        auto uniform = [&rng](float bound) { return std::uniform_real_distribution<float>(-bound, bound)(rng); };
        for (std::size_t r = 0; r < m.factor.rows(); ++r)
            for (int j = 0; j < Width; ++j)
                m.factor.row(r)[j] = uniform(0.12f);
        // Every residual row of king buckets on e1/f1/g1 and every threat and
        // pawn-pair row, so that misplaced rows change the evaluation.
        for (int ws = 0; ws < WeightSets; ++ws)
            for (int kb = 28; kb < 32; ++kb)
                for (int f = 0; f < FactorRows; ++f) {
                    // Residual rows are ordered by weight set, then king bucket, then factor row.
                    // Four buckets are filled in each weight set, and the count of residual rows
                    // in the compact form is checked against that.
                    const std::size_t r = std::size_t(ws) * PieceSquareFeatures + std::size_t(kb) * FactorRows + f;
                    for (int j = 0; j < Width; ++j)
                        m.residual.row(r)[j] = uniform(0.05f);
                    // Marks the row as one that carries values. The row counts expected of the
                    // compact form equal the number of rows marked in this method.
                    m.residual.used[r] = 1;
                }
        for (std::size_t r = 0; r < m.threat.rows(); ++r) {
            // A third of the threat rows (memory) and every pawn-pair row.
            if (r < std::size_t(Eval::NNUE::ThreatFeatures) && r % 3 != 0)
                continue;
            for (int j = 0; j < Width; ++j)
                m.threat.row(r)[j] = uniform(0.04f);
            // Rows skipped above stay unmarked and are missing from the compact form. Their factor
            // rows still apply to them, so the engine has to get those weights from the factor
            // alone.
            m.threat.used[r] = 1;
        }
        // Threat factor rows, and for the pawn pairs of own pawns a few
        // elements whose factor and full weight lie far apart: their rounded
        // difference leaves the int8 range.
        for (std::size_t r = 0; r < m.threatFactor.rows(); ++r) {
            for (int j = 0; j < Width; ++j)
                m.threatFactor.row(r)[j] = uniform(0.04f);
            m.threatFactor.used[r] = 1;
        }
        const std::vector<std::uint16_t>& factorOf = threat_factor_map();
        // The first pawn-pair row directly follows the last threat row. Its factor row is the one
        // whose pairs get the extreme values below.
        const std::uint16_t ownPairs = factorOf[std::size_t(Eval::NNUE::ThreatFeatures)];
        // Every 64th element gets a factor of 0.4 and rows near -0.8, which add up to about -0.4.
        // The part to be stored beside the factor is then the large -0.8, which does not fit in
        // the int8 range after scaling. The compact-form test counts such elements and needs at
        // least one.
        for (int j = 0; j < Width; j += 64) {
            m.threatFactor.row(ownPairs)[j] = 0.4f;
            for (std::size_t r = std::size_t(Eval::NNUE::ThreatFeatures); r < m.threat.rows(); ++r)
                if (factorOf[r] == ownPairs)
                    m.threat.row(r)[j] = -0.8f + uniform(0.02f);
        }
        for (Trainer::LayerStackParams& s : m.stacks) {
            for (auto& row : s.fc0Weights)
                for (float& w : row)
                    w = uniform(0.2f);
            for (float& b : s.fc0Biases)
                b = uniform(0.5f);
            for (auto& row : s.fc1Weights)
                for (float& w : row)
                    w = uniform(1.0f);
            for (float& b : s.fc1Biases)
                b = uniform(0.5f);
            // The output layer's weights work on a much larger scale than those of the layers
            // before it, hence 300 against 0.2 and 1.
            for (float& w : s.fc2Weights)
                w = uniform(300.0f);
            s.fc2Bias = uniform(50.0f);
        }
        // The forward pass reads rounded copies of the layer stacks. After the parameters are
        // written directly, those copies are stale until this call.
        m.refresh_quantised();
    }

    // Shared by the tests of this suite in whatever order they run, so a test that changes the
    // model has to restore it, rounded copies included.
    static inline std::unique_ptr<Model> model;
    static inline std::vector<Training::Record> records;
    static inline std::unique_ptr<Compact::CompactNetwork> compact;
    static inline std::unique_ptr<std::vector<unsigned char>> file;
    static inline Eval::NNUE::NetworkPtr network;
    static inline bool loaded = false;
};

// The engine evaluates the exported network incrementally along games
// (accumulator updates, refreshes, king-move updates) and must get the float
// model's value: the forward pass rounds as the engine does, so the stated
// tolerance is zero.
void expect_engine_follows_model(const Eval::NNUE::Network& network, const Model& model) {
    auto trail = std::make_unique<Eval::NNUE::AccumulatorTrail>();
    // Kept over all four games, while the trail is reset at the start of each. Entries left by an
    // earlier game must therefore still lead to the right values.
    auto cache = std::make_unique<Eval::NNUE::RefreshCache>();
    std::mt19937_64 rng(5);
    Sample sample;
    auto act = std::make_unique<Activations>();
    int compared = 0, distinct = 0, previous = 0;
    for (int g = 0; g < 4; ++g) {
        BoardTest::Game game("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
        trail->reset();
        for (int ply = 0; ply < 90; ++ply) {
            const MoveList moves(game.pos);
            if (moves.empty())
                break;
            // Positions in check are not evaluated, yet their moves are pushed on the trail all
            // the same. The next evaluation then has to bring the accumulators forward over more
            // than one move.
            if (!game.pos.checkers()) {
                const int engine = Eval::NNUE::evaluate_network(network, game.pos, *trail, *cache);
                extract(game.pos, model.features, sample);
                ASSERT_EQ(engine, int(forward(model, sample, *act))) << game.pos.fen();
                ++compared;
                // Counts how often the value differs from the one before it, which tells a live
                // evaluation from a constant one.
                distinct += engine != previous;
                previous = engine;
            }
            const Move m = moves[rng() % moves.size()];
            // push comes before the move: it takes the position as it stands and hands out the
            // delta that make_move then fills in. The next evaluation reads the trail to update
            // its accumulators.
            BoardDelta& delta = trail->push(game.pos);
            // The state is allocated on its own, so its address stays valid when the vector grows.
            // The position refers to it for the rest of the game.
            game.states.push_back(std::make_unique<StateInfo>());
            game.pos.make_move(m, *game.states.back(), game.pos.move_gives_check(m), delta);
        }
    }
    EXPECT_GT(compared, 200);
    EXPECT_GT(distinct, compared / 2);  // a model that says the same everywhere would prove little
}

TEST_F(TrainerExport, EngineEvaluationOfTheExportEqualsTheFloatModel) {
    ASSERT_TRUE(loaded);
    expect_engine_follows_model(*network, *model);
}

// Relation rows are summed into every threat row of the export: the engine's
// evaluation of the network equals the float model's with them, and the
// network differs from the same model's without them.
TEST_F(TrainerExport, RelationRowsAreSummedIntoTheExport) {
    ASSERT_TRUE(loaded);
    FeatureSet f;
    ASSERT_TRUE(FeatureSet::parse("all+relations", f));
    Model m(f, false);
    // The same seed as the suite's model, and randomise does not touch relation rows. Up to the
    // loop below, the two models differ only in having such rows at all.
    randomise(m, 7);
    ASSERT_EQ(m.threatRelation.rows(), std::size_t(threat_relation_rows()));
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<float> uniform(-0.04f, 0.04f);
    for (std::size_t r = 0; r < m.threatRelation.rows(); ++r) {
        for (int j = 0; j < Width; ++j)
            m.threatRelation.row(r)[j] = uniform(rng);
        m.threatRelation.used[r] = 1;
    }
    const std::vector<unsigned char> bytes = Compact::expand(quantise(m, "test network"));
    EXPECT_FALSE(bytes == *file);  // *file: the same model (seed 7) without the relation rows
    auto net = Eval::NNUE::make_network();
    Eval::NNUE::MemoryBuffer buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::istream stream(&buffer);
    ASSERT_TRUE(Eval::NNUE::read_network_data(stream, *net).has_value());
    expect_engine_follows_model(*net, m);
    const ExportCheck check = check_export(m, bytes, records);
    EXPECT_GT(check.positions, 300u);
    EXPECT_EQ(check.largestInternal, 0.0);
    // The counterpart of the zero above: the suite's model lacks the relation rows, so the same
    // bytes must show a gap. A check that found no gap anywhere would fail here.
    EXPECT_GT(check_export(*model, bytes, records).largestInternal, 0.0);
}

TEST_F(TrainerExport, ExportCheckFindsNoGapAndFindsAChangedModel) {
    ASSERT_TRUE(loaded);
    const ExportCheck same = check_export(*model, *file, records);
    EXPECT_GT(same.positions, 300u);
    EXPECT_EQ(same.largestInternal, 0.0);

    // The same file against a model whose parameters moved since the export.
    Trainer::LayerStackParams& stack = model->stacks[std::size_t(Eval::NNUE::LayerStacks - 1)];
    // The model belongs to the whole suite, so the value is kept and put back afterwards.
    const float saved = stack.fc2Bias;
    stack.fc2Bias += 100.0f;
    // Without this the forward pass would go on using the old rounded bias, and the check would
    // find no change.
    model->refresh_quantised();
    const ExportCheck changed = check_export(*model, *file, records);
    // Restored before the expectation is tested, so that even a failure leaves the other tests an
    // unchanged model.
    stack.fc2Bias = saved;
    model->refresh_quantised();
    EXPECT_GT(changed.largestCentipawns, 10.0);
}

// The compact form survives its file form and expands, in the library and
// through the build's expander, to exactly the exported network.
TEST_F(TrainerExport, CompactFormExpandsToTheExportedBytes) {
    ASSERT_TRUE(loaded);
    // Three weight sets times the four king buckets that randomise fills, with FactorRows rows in
    // each.
    EXPECT_EQ(compact->residual.size(), std::size_t(3 * 4 * FactorRows));
    // Threat rows 0, 3, 6 and so on are filled, a third rounded up: ten rows would give 0, 3, 6
    // and 9, which is (10 + 2) / 3 = 4. The pawn-pair rows are all filled and come on top.
    EXPECT_EQ(compact->threat.size(),
              std::size_t((Eval::NNUE::ThreatFeatures + 2) / 3 + Eval::NNUE::PawnPairFeatures));
    EXPECT_EQ(compact->threatFactor.size(), std::size_t(threat_factor_rows()) * Width);
    // Some stored differences wrap round (factor + residual outside int8).
    int wrapped = 0;
    for (std::size_t k = 0; k < compact->threat.size(); ++k) {
        // index gives the table row of the k-th stored row, and threatFactorOf the factor row that
        // belongs to it. The two int8 values are added as int, so a sum beyond 127 stays visible
        // and shows a difference that was stored wrapped round.
        const std::int8_t* factor =
            compact->threatFactor.data() + std::size_t(compact->threatFactorOf[compact->threat.index[k]]) * Width;
        for (int j = 0; j < Width; ++j)
            wrapped += std::abs(factor[j] + compact->threat.row(k)[j]) > 127;
    }
    EXPECT_GT(wrapped, 0);
    // Stored apart, the factorised threat rows keep the compact form small.
    EXPECT_LT(Compact::serialise(*compact).size(), std::size_t(40) << 20);

    const std::vector<unsigned char> bytes = Compact::serialise(*compact, 1);
    std::string error;
    const auto back = Compact::deserialise(bytes, &error);
    ASSERT_TRUE(back) << error;
    // The rows that wrapped round must come out right too, since the expanded bytes are compared
    // as a whole.
    EXPECT_TRUE(Compact::expand(*back) == *file);

    TestSupport::TempDir dir;
    ASSERT_TRUE(Compact::write_file((dir / "net.vcn").string(), bytes));
    // The expander runs as a program of its own and takes its input and output as files, a path
    // that the library call above does not cover.
    const std::string command = std::string(VALTREAN_NETEXPAND) + " " + (dir / "net.vcn").string() + " "
                              + (dir / "net.nnue").string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto expanded = Compact::read_file((dir / "net.nnue").string());
    ASSERT_TRUE(expanded);
    EXPECT_TRUE(*expanded == *file);
}

TEST(TrainerCompact, MalformedFilesAreRejected) {
    Compact::CompactNetwork net;
    net.description = "small";
    net.factor.assign(std::size_t(FactorRows) * Width, 1);
    // Row numbers are stored in ascending order, with Width values for each of them, so two rows
    // need 2 * Width values.
    net.residual.index = {5, 9};
    net.residual.values.assign(2 * Width, -3);
    const std::vector<unsigned char> good = Compact::serialise(net);
    std::string error;
    ASSERT_TRUE(Compact::deserialise(good, &error)) << error;

    std::vector<unsigned char> badMagic = good;
    badMagic[0] = 'X';
    std::vector<unsigned char> truncated(good.begin(), good.end() - 10);
    std::vector<unsigned char> corrupt = good;
    // The middle of the file lies in the compressed payload, behind the header. Flipping bits
    // there breaks the compressed stream or its checksum.
    corrupt[good.size() / 2] ^= 0x55;
    for (const auto* bytes : {&badMagic, &truncated, &corrupt}) {
        // Emptied for each file, so that a message left by the one before cannot pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(Compact::deserialise(*bytes, &error));
        EXPECT_FALSE(error.empty());
    }

    // Residual rows out of order are refused rather than expanded.
    Compact::CompactNetwork unordered = net;
    // The writer accepts the wrong order, and the resulting file is intact in every other respect.
    // The message checked below shows that the order was the reason for the refusal.
    unordered.residual.index = {9, 5};
    EXPECT_FALSE(Compact::deserialise(Compact::serialise(unordered), &error));
    EXPECT_EQ(error, "bad row index");
}

// Files of the first version (without the threat factor section) still read.
TEST(TrainerCompact, VersionOneFilesStillRead) {
    Compact::CompactNetwork net;
    net.description = "version one";
    net.factor.assign(std::size_t(FactorRows) * Width, 2);
    net.residual.index = {7};
    net.residual.values.assign(Width, -1);
    net.threat.index = {3, 60000};
    net.threat.values.assign(2 * Width, 5);
    net.stacks[3].fc2Bias = 77;
    // The version 2 payload less its (empty) threat factor count.
    const std::vector<unsigned char> current = Compact::serialise(net);
    // Takes the low four bytes of the little-endian uncompressed size, enough for a payload below
    // 4 GiB.
    std::vector<unsigned char> payload(std::size_t(current[8]) | std::size_t(current[9]) << 8
                                       | std::size_t(current[10]) << 16 | std::size_t(current[11]) << 24);
    uLongf payloadSize = uLongf(payload.size());
    ASSERT_EQ(uncompress(payload.data(), &payloadSize, current.data() + 24, uLong(current.size() - 24)), Z_OK);
    // Where the threat factor count starts: 4 bytes and the text's 11, then 2 * Width bytes, 4
    // bytes and the factor values, then 4 bytes, one row number of 4 bytes and Width values for
    // the single residual row. A change to the layout before this point has to be followed here.
    const std::size_t at = 4 + net.description.size() + 2 * Width + 4 + net.factor.size() + 4 + 4 + Width;
    // Tests the offset before anything is cut: an empty count is four zero bytes. If the layout
    // has moved, the test should stop here and not go on with a damaged payload.
    ASSERT_EQ(std::vector<unsigned char>(payload.begin() + long(at), payload.begin() + long(at) + 4),
              std::vector<unsigned char>(4, 0));
    payload.erase(payload.begin() + long(at), payload.begin() + long(at) + 4);
    // Room for the header and the largest size the compressed data can reach. compress takes the
    // available room in compressedSize and puts the real size there, to which the buffer is then
    // cut.
    std::vector<unsigned char> v1(24 + compressBound(uLong(payload.size())));
    uLongf compressedSize = uLongf(v1.size() - 24);
    ASSERT_EQ(compress(v1.data() + 24, &compressedSize, payload.data(), uLong(payload.size())), Z_OK);
    v1.resize(24 + compressedSize);
    // The last byte is the format version.
    const unsigned char magic[8] = {'V', 'T', 'C', 'N', 'E', 'T', 0, 1};
    std::copy(magic, magic + 8, v1.begin());
    // Both sizes are written with the lowest byte first: 0x0102 becomes 02 01 followed by six
    // zeros.
    for (int i = 0; i < 8; ++i) {
        v1[std::size_t(8 + i)] = (unsigned char)(std::uint64_t(payload.size()) >> (8 * i));
        v1[std::size_t(16 + i)] = (unsigned char)(std::uint64_t(compressedSize) >> (8 * i));
    }

    std::string error;
    const auto back = Compact::deserialise(v1, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(back->threatFactor.empty());
    // Both networks expand to the same full network, since an absent threat factor and an empty
    // one add nothing to the rows.
    EXPECT_TRUE(Compact::expand(*back) == Compact::expand(net));
    // A version the reader does not know is refused.
    v1[7] = 3;
    // The same bytes were read a moment ago, so the changed version byte alone causes the refusal.
    EXPECT_FALSE(Compact::deserialise(v1, &error));
}

// ---- training -------------------------------------------------------------------

class TrainerTraining : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }

    // Small settings that the tests of this suite start from, returned by value so that a test can
    // change single fields. The checkpoint path is left to the caller.
    TrainOptions options(const std::string& data) const {
        TrainOptions o;
        o.data = {data};
        o.validationPositions = 300;
        o.epochs = 2;
        o.batch = 256;
        o.lr = 3e-3;
        o.threads = 1;
        o.reportSeconds = 1000;
        FeatureSet::parse("all", o.features);
        return o;
    }
};

// Training lowers the held-out loss, and a run resumed from its first
// epoch's checkpoint ends with exactly the parameters of an uninterrupted run.
TEST_F(TrainerTraining, LearnsAndResumesExactly) {
    TestSupport::TempDir dir;
    const std::string data = (dir / "data.bin").string();
    {
        // The block ends the writer's life before train reads the file.
        Training::RecordWriter writer;
        // open returns an error, so a set value is bad, while append returns success. The two
        // checks therefore read in opposite ways.
        ASSERT_FALSE(writer.open(data));
        ASSERT_TRUE(writer.append(random_game_records(30, 3)));
    }

    TrainOptions straight = options(data);
    straight.checkpoint = (dir / "straight.ckpt").string();
    // One capture spans all three runs. The straight run prints first, which the search for its
    // losses further down relies on.
    CapturedStdout capture;
    ASSERT_EQ(train(straight), 0);

    TrainOptions first = options(data);
    // This run is told of one epoch in all and not stopped early. The equality below therefore
    // also needs a learning rate that does not depend on the number of epochs planned; the resume
    // tests with a cosine schedule use stopAfter instead.
    first.epochs = 1;
    first.checkpoint = (dir / "resumed.ckpt").string();
    ASSERT_EQ(train(first), 0);
    TrainOptions second = options(data);
    // Reads and writes the same file, so the first epoch's state has to be loaded before it is
    // replaced. Afterwards the file holds the end of the second epoch.
    second.resume = first.checkpoint;
    second.checkpoint = first.checkpoint;
    ASSERT_EQ(train(second), 0);
    const std::string output = capture.text();

    const auto a = Compact::read_file(straight.checkpoint);
    const auto b = Compact::read_file(first.checkpoint);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);

    // Validation loss before training and after each epoch of the straight run.
    std::vector<double> losses;
    // Collects the first three values: before training and after each of the straight run's two
    // epochs. The later runs print the same words, so the loop has to stop at three. The searched
    // text is 16 characters long, and the number begins right after it.
    for (std::size_t at = output.find("validation loss "); at != std::string::npos && losses.size() < 3;
         at = output.find("validation loss ", at + 1))
        losses.push_back(std::stod(output.substr(at + 16)));
    ASSERT_EQ(losses.size(), 3u) << output;
    // The loss must fall by more than 30 per cent, which is well beyond noise between epochs.
    EXPECT_LT(losses[2], losses[0] * 0.7) << output;

    std::string error;
    const auto c = load_checkpoint(straight.checkpoint, false, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->epochsDone, 2);
    EXPECT_TRUE(c->model.features.residuals);
    // A file of training records is no checkpoint and has to be refused.
    EXPECT_FALSE(load_checkpoint(data, false, &error));

    // Resuming with more feature groups keeps what was trained and adds the
    // new groups at zero, so the model's evaluation is unchanged.
    FeatureSet more;
    // Residuals are not named here, yet the loaded model must still have them: the groups asked
    // for are added to those in the checkpoint and do not replace them.
    ASSERT_TRUE(FeatureSet::parse("threats+pairs+relations", more));
    const auto grown = load_checkpoint(straight.checkpoint, true, &error, more);
    ASSERT_TRUE(grown) << error;
    EXPECT_TRUE(grown->model.features.residuals && grown->model.features.threats && grown->model.features.pawnPairs);
    EXPECT_TRUE(grown->model.features.relations);
    EXPECT_EQ(grown->model.threatRelation.rows(), std::size_t(threat_relation_rows()));
    const auto records = random_game_records(2, 9);
    Sample before, after;
    auto act = std::make_unique<Activations>();
    int compared = 0;
    for (const Training::Record& r : records) {
        // A record that either feature set does not accept is passed over; the count at the end
        // makes sure that enough remain.
        if (!make_sample(r, c->model.features, before) || !make_sample(r, grown->model.features, after))
            continue;
        const float v = forward(c->model, before, *act);
        // act is used for both models, so v is taken before the second pass overwrites it.
        // Equality is exact, because rows of zeros must not change even the rounding.
        EXPECT_EQ(forward(grown->model, after, *act), v);
        ++compared;
    }
    EXPECT_GT(compared, 50);
}

// --residual-decay pulls the residual rows (piece-square and threat) towards
// their shared rows: after the same training they are smaller.
TEST_F(TrainerTraining, ResidualDecayShrinksTheResidualRows) {
    TestSupport::TempDir dir;
    const std::string data = (dir / "data.bin").string();
    {
        Training::RecordWriter writer;
        ASSERT_FALSE(writer.open(data));
        ASSERT_TRUE(writer.append(random_game_records(10, 5)));
    }
    // Trains one epoch with the given decay and returns the summed sizes of the residual rows:
    // piece-square rows in element 0, threat rows in element 1. Both calls write the same
    // checkpoint path, and each loads its own result before the next call.
    auto residualSizes = [&](double decay) {
        TrainOptions o = options(data);
        o.epochs = 1;
        o.residualDecay = decay;
        o.checkpoint = (dir / "decay.ckpt").string();
        {
            // The inner block closes the capture before the next call opens another.
            CapturedStdout capture;
            // An ASSERT returns without a value and cannot be used in a function that returns one.
            // That is why failures are only recorded here and a missing checkpoint is handled by
            // hand below.
            EXPECT_EQ(train(o), 0);
        }
        std::string error;
        const auto c = load_checkpoint(o.checkpoint, false, &error);
        EXPECT_TRUE(c) << error;
        std::array<double, 2> sum{};
        if (!c)
            return sum;
        // Comparing the pointer with the address of the threat table gives 0 or 1, the element to
        // add to.
        for (const RowTable* table : {&c->model.residual, &c->model.threat})
            for (std::size_t r = 0; r < table->rows(); ++r)
                if (table->used[r])
                    for (int j = 0; j < Width; ++j)
                        sum[table == &c->model.threat] += std::abs(table->row(r)[j]);
        return sum;
    };
    // Data and settings are the same in both calls, so a difference in size comes from the decay
    // alone.
    const auto plain = residualSizes(0);
    const auto decayed = residualSizes(50);
    // Without these two lines, rows that had never been trained would make the comparison with the
    // decayed run meaningless.
    EXPECT_GT(plain[0], 0);
    EXPECT_GT(plain[1], 0);
    EXPECT_LT(decayed[0], 0.8 * plain[0]);
    EXPECT_LT(decayed[1], 0.8 * plain[1]);
}

// The threat factor is saved and loaded with the rest; a checkpoint written
// before the threat factor existed (the same file without its table at the
// end) loads with the factor at zero and evaluates as before.
TEST_F(TrainerTraining, ThreatFactorIsCheckpointedAndOldCheckpointsLoad) {
    FeatureSet features;
    ASSERT_TRUE(FeatureSet::parse("threats+pairs", features));
    Checkpoint c(features, false);
    c.model.initialise(4);
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<float> uniform(-0.05f, 0.05f);
    // Every seventh row is enough for the rows to matter in most samples while the checkpoint
    // stays small.
    for (std::size_t r = 0; r < c.model.threat.rows(); r += 7) {
        for (int j = 0; j < Width; ++j)
            c.model.threat.row(r)[j] = uniform(rng);
        c.model.threat.used[r] = 1;
    }
    TestSupport::TempDir dir;
    const std::string oldPath = (dir / "old.ckpt").string(), newPath = (dir / "new.ckpt").string();
    // Has to be saved while no factor row is marked as used. The threat factor table at the end of
    // the file then takes just the nine bytes that the next step cuts off to make an old
    // checkpoint.
    ASSERT_TRUE(save_checkpoint(c, oldPath));
    // No factor row used: its table is an empty row count and a moments flag.
    std::filesystem::resize_file(oldPath, std::filesystem::file_size(oldPath) - 9);
    // From here on c has a full threat factor. It stands for the new checkpoint, while its earlier
    // state survives only in the old file.
    for (std::size_t r = 0; r < c.model.threatFactor.rows(); ++r) {
        for (int j = 0; j < Width; ++j)
            c.model.threatFactor.row(r)[j] = uniform(rng);
        c.model.threatFactor.used[r] = 1;
    }
    ASSERT_TRUE(save_checkpoint(c, newPath));

    std::string error;
    const auto old = load_checkpoint(oldPath, false, &error);
    ASSERT_TRUE(old) << error;
    const auto back = load_checkpoint(newPath, false, &error);
    ASSERT_TRUE(back) << error;
    // Rebuilds what the old file should hold: the same seed gives the same starting parameters,
    // the threat rows are copied over, and the factor keeps its initial zeros.
    Checkpoint withoutFactor(features, false);
    withoutFactor.model.initialise(4);
    for (std::size_t r = 0; r < c.model.threat.rows(); ++r)
        std::copy(c.model.threat.row(r), c.model.threat.row(r) + Width, withoutFactor.model.threat.row(r));

    Sample sample;
    auto act = std::make_unique<Activations>();
    int compared = 0, changed = 0;
    for (const Training::Record& r : random_game_records(2, 13)) {
        if (!make_sample(r, features, sample))
            continue;
        const float v = forward(c.model, sample, *act);
        // The new checkpoint is compared with the model it was saved from, the old one with the
        // rebuilt model that has no factor.
        EXPECT_EQ(forward(back->model, sample, *act), v);
        const float before = forward(withoutFactor.model, sample, *act);
        EXPECT_EQ(forward(old->model, sample, *act), before);
        changed += before != v;
        ++compared;
    }
    EXPECT_GT(compared, 50);
    // The factor has to change the output in more than half of the samples. If it did not, a
    // loader that lost it could pass the comparisons above.
    EXPECT_GT(changed, compared / 2);
}

}  // namespace

namespace {

const std::string GameFixture = std::string(VALTREAN_TEST_DATA) + "/games";

// ---- the evaluation adjustments -----------------------------------------------

// The trainer's adjustment of the network output follows the engine's in real
// numbers: over many positions and values they differ by no more than the
// engine's truncating divisions, and the derivative is the adjustment's slope.
TEST(TrainerAdjustment, FollowsTheEnginesAdjustment) {
    BoardTest::init_tables();
    int compared = 0, damped = 0, scaled = 0;
    for (const Training::Record& r : random_game_records(8, 17)) {
        StateInfo st{};
        Position pos;
        ASSERT_FALSE(Training::unpack(r, pos, st));
        // Fifty-move counters the random games rarely reach.
        StateInfo st2{};
        // Needs a StateInfo of its own, because pos and late are both in use below and each
        // position refers to the one it was set up with.
        Position late;
        std::string fen = pos.fen();
        // The last two fields of the text are the fifty-move counter and the move number.
        // lastSpace stands before the second and counter before the first, so the search for
        // counter needs lastSpace to be known.
        const std::size_t lastSpace = fen.rfind(' '), counter = fen.rfind(' ', lastSpace - 1);
        // compared grows by 20 with each record, ten values for each of two positions, so the
        // counters run through 0, 20, 40, 60, 80, 10, 30, 50 and 70 and then start again.
        fen = fen.substr(0, counter + 1) + std::to_string(compared % 90) + fen.substr(lastSpace);
        ASSERT_FALSE(late.set(fen, false, &st2)) << fen;
        for (const Position* p : {&pos, &late}) {
            Sample s;
            // No feature groups are asked for, since the adjustment is given the network's value
            // directly and no rows are summed.
            ASSERT_TRUE(make_sample(Training::pack(*p, 0, Training::GameResult::Draw), FeatureSet{}, s));
            for (int v : {-3000, -700, -90, -1, 0, 3, 45, 260, 1100, 4000}) {
                double slope = 0;
                const double trainer = adjusted(v, s, &slope);
                const int engine = Eval::adjust_network_score(Value(v), *p, 0);
                // Four truncating divisions, each within 1 (the blend's factors scaled by v / 65536).
                ASSERT_NEAR(trainer, engine, 4.0) << p->fen() << " value " << v;
                // A central difference over a hundredth either way. It can match the slope this
                // closely because the trainer's version works in real numbers; with the engine's
                // truncation the function would go in steps.
                const double h = 0.01;
                EXPECT_NEAR(slope, (adjusted(v + h, s, nullptr) - adjusted(v - h, s, nullptr)) / (2 * h), 1e-6);
                ++compared;
                // Counts cases where a high fifty-move counter took more than a tenth off the
                // value. The next counter does the same for values raised by more than a tenth, so
                // that both effects are known to have been exercised.
                damped += p->rule50() > 20 && std::abs(engine) < std::abs(v) * 0.9;
                scaled += std::abs(engine) > std::abs(v) * 1.1;
            }
        }
    }
    EXPECT_GT(compared, 5000);
    EXPECT_GT(damped, 100);
    EXPECT_GT(scaled, 100);
}

// ---- gradients ------------------------------------------------------------------

// One parameter to check: its value in the model and its gradient.
struct Parameter {
    // Points into the suite's shared model. A probe writes through it and has to put the old value
    // back.
    float* value;
    const float* gradient;
    bool stack;  // a layer-stack parameter: the stacks are rounded again after a change
};

// One kind of parameter to test. pick draws a parameter that the sample can reach and returns it
// with its gradient; step is the distance of the probes and has to suit the parameter's scale,
// which is why the output weights use 0.5 and the others 2e-3.
struct GradientGroup {
    const char* name;
    float step;
    Parameter (*pick)(Model&, Gradients&, const Sample&, const Activations&, std::mt19937_64&);
};

// Also reports the side it drew from, because a residual row can be found only with that side's
// weight set.
std::uint32_t pick_feature(const Sample& s, std::mt19937_64& rng, int& side) {
    side = int(rng() % 2);
    return s.side[side].pieceSquare[rng() % s.side[side].pieceSquareCount];
}

std::uint32_t pick_threat(const Sample& s, std::mt19937_64& rng) {
    // Side 0 is taken if it has threats and either the coin falls that way or side 1 has none;
    // otherwise side 1. At least one side must have an entry, or the next line would divide by
    // zero.
    const int side = s.side[0].threatCount && (rng() % 2 || !s.side[1].threatCount) ? 0 : 1;
    return s.side[side].threat[rng() % s.side[side].threatCount];
}

// The relation row of a threat row of the sample (pawn pairs have none);
// row 0 when the sample has only pawn pairs, whose gradient is then zero.
std::uint16_t pick_relation(const Sample& s, std::mt19937_64& rng) {
    std::vector<std::uint32_t> attacks;
    for (const PerspectiveFeatures& side : s.side)
        for (std::uint32_t i = 0; i < side.threatCount; ++i)
            if (side.threat[i] < Eval::NNUE::NoThreatFeature)
                attacks.push_back(side.threat[i]);
    // Both sides' attacks go into one list, so each has the same chance of being drawn.
    return attacks.empty() ? 0 : threat_relation_map()[attacks[rng() % attacks.size()]];
}

// layer is a pointer to one of the array members. Applying it to the model's stack and to the
// gradient's stack picks the same element in both.
template <typename Layer>
Parameter stack_parameter(Model& m, Gradients& g, int bucket, bool shared, Layer layer, std::size_t index) {
    Trainer::LayerStackParams& p = shared ? *m.sharedStack : m.stacks[std::size_t(bucket)];
    Trainer::LayerStackParams& d = shared ? *g.sharedStack : g.stacks[std::size_t(bucket)];
    return {&(p.*layer)[index], &(d.*layer)[index], true};
}

// fc0 inputs that are not zero (a zero input passes no gradient to its weights).
std::size_t pick_fc0_weight(const Activations& a, std::mt19937_64& rng) {
    // The weights are stored input by input, so the weight from input i to output o lies at i *
    // Fc0Outputs + o. The list of non-zero inputs comes from the forward pass of the same sample
    // and must not be empty.
    return std::size_t(a.nonZero[rng() % std::size_t(a.nonZeroCount)]) * Fc0Outputs + rng() % Fc0Outputs;
}

template <bool Shared>
Parameter fc0_weight(Model& m, Gradients& g, const Sample& s, const Activations& a, std::mt19937_64& rng) {
    const std::size_t k = pick_fc0_weight(a, rng);
    Trainer::LayerStackParams& p = Shared ? *m.sharedStack : m.stacks[std::size_t(s.bucket)];
    Trainer::LayerStackParams& d = Shared ? *g.sharedStack : g.stacks[std::size_t(s.bucket)];
    // k counts from the first weight through the whole two-dimensional array, not within one row.
    return {&p.fc0Weights[0][0] + k, &d.fc0Weights[0][0] + k, true};
}

template <bool Shared>
Parameter fc1_weight(Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
    // Any weight may be drawn. If its input is zero, the gradient and the measured difference are
    // both zero, and the pair still agrees.
    const std::size_t k = rng() % (Fc1Outputs * Fc1Inputs);
    Trainer::LayerStackParams& p = Shared ? *m.sharedStack : m.stacks[std::size_t(s.bucket)];
    Trainer::LayerStackParams& d = Shared ? *g.sharedStack : g.stacks[std::size_t(s.bucket)];
    return {&p.fc1Weights[0][0] + k, &d.fc1Weights[0][0] + k, true};
}

template <bool Shared>
Parameter layer_bias(Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
    // The last layer has a single bias and no array to index, so it is put together by hand and
    // does not go through stack_parameter.
    const int layer = int(rng() % 3);
    return layer == 0 ? stack_parameter(m, g, s.bucket, Shared, &Trainer::LayerStackParams::fc0Biases, rng() % Fc0Outputs)
         : layer == 1 ? stack_parameter(m, g, s.bucket, Shared, &Trainer::LayerStackParams::fc1Biases, rng() % Fc1Outputs)
                      : Parameter{Shared ? &m.sharedStack->fc2Bias : &m.stacks[std::size_t(s.bucket)].fc2Bias,
                                  Shared ? &g.sharedStack->fc2Bias : &g.stacks[std::size_t(s.bucket)].fc2Bias, true};
}

template <bool Shared>
Parameter fc2_weight(Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
    return stack_parameter(m, g, s.bucket, Shared, &Trainer::LayerStackParams::fc2Weights, rng() % Fc2Inputs);
}

// The name also seeds the random choices of the test, so renaming a group changes which parameters
// are drawn. For the layers, true selects the shared stack and false the stack of the sample's
// bucket.
const GradientGroup GradientGroups[] = {
    {"feature_biases", 2e-3f,
     [](Model& m, Gradients& g, const Sample&, const Activations&, std::mt19937_64& rng) {
         // The biases enter every accumulator, so any of them will do whatever the sample.
         const std::size_t j = rng() % Width;
         return Parameter{&m.biases[j], &g.biases[j], false};
     }},
    {"piece_square_factor_rows", 2e-3f,
     [](Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
         int side = 0;
         // A king bucket spans FactorRows rows, so the remainder is the row shared by all buckets:
         // feature 3 * FactorRows + 17 belongs to shared row 17.
         const std::uint32_t r = pick_feature(s, rng, side) % FactorRows;
         const std::size_t j = rng() % Width;
         return Parameter{m.factor.row(r) + j, g.factor.row(r) + j, false};
     }},
    {"piece_square_residual_rows", 2e-3f,
     [](Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
         int side = 0;
         const std::uint32_t feature = pick_feature(s, rng, side);
         // Each weight set has a full block of PieceSquareFeatures rows. The two sides of a sample
         // may use different sets, so the set must come from the side the feature was drawn from.
         const std::size_t r = std::size_t(s.side[side].weightSet) * PieceSquareFeatures + feature;
         const std::size_t j = rng() % Width;
         return Parameter{m.residual.row(r) + j, g.residual.row(r) + j, false};
     }},
    {"threat_factor_rows", 2e-3f,
     [](Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
         // Goes through the same map as the forward pass, so several threat rows lead to one
         // factor row, whose gradient is the sum over them.
         const std::uint16_t r = threat_factor_map()[pick_threat(s, rng)];
         const std::size_t j = rng() % Width;
         return Parameter{m.threatFactor.row(r) + j, g.threatFactor.row(r) + j, false};
     }},
    {"threat_relation_rows", 2e-3f,
     [](Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
         const std::uint16_t r = pick_relation(s, rng);
         const std::size_t j = rng() % Width;
         return Parameter{m.threatRelation.row(r) + j, g.threatRelation.row(r) + j, false};
     }},
    {"threat_and_pawn_pair_rows", 2e-3f,
     [](Model& m, Gradients& g, const Sample& s, const Activations&, std::mt19937_64& rng) {
         const std::uint32_t r = pick_threat(s, rng);
         const std::size_t j = rng() % Width;
         return Parameter{m.threat.row(r) + j, g.threat.row(r) + j, false};
     }},
    {"shared_fc0_weights", 2e-3f, fc0_weight<true>},
    {"bucket_fc0_weights", 2e-3f, fc0_weight<false>},
    {"shared_fc1_weights", 2e-3f, fc1_weight<true>},
    {"bucket_fc1_weights", 2e-3f, fc1_weight<false>},
    {"shared_fc2_weights", 0.5f, fc2_weight<true>},
    {"bucket_fc2_weights", 0.5f, fc2_weight<false>},
    {"shared_biases", 2e-3f, layer_bias<true>},
    {"bucket_biases", 2e-3f, layer_bias<false>},
};

// Without a printer of its own, the framework would show the parameter as raw bytes in its
// messages.
void PrintTo(const GradientGroup& g, std::ostream* os) { *os << g.name; }

class TrainerGradients : public ::testing::TestWithParam<GradientGroup> {
protected:
    static void SetUpTestSuite() {
        BoardTest::init_tables();
        FeatureSet f;
        FeatureSet::parse("all+stacks+relations", f);
        model = std::make_unique<Model>(f, false);
        model->initialise(31);
        // Every group away from zero, and bucket residual stacks that differ
        // from the shared one, so that a gradient sent to the wrong group shows.
        std::mt19937_64 rng(32);
        auto uniform = [&rng](float bound) { return std::uniform_real_distribution<float>(-bound, bound)(rng); };
        // Values are given only to the rows these samples use. A row that occurs in several
        // samples is drawn again each time and keeps the last values.
        for (const Training::Record& r : random_game_records(2, 33)) {
            Sample s;
            if (!make_sample(r, f, s))
                continue;
            for (const PerspectiveFeatures& side : s.side) {
                for (std::uint32_t i = 0; i < side.pieceSquareCount; ++i) {
                    float* row = model->residual.row(std::size_t(side.weightSet) * PieceSquareFeatures
                                                     + side.pieceSquare[i]);
                    for (int j = 0; j < Width; ++j)
                        row[j] = uniform(0.02f);
                }
                for (std::uint32_t i = 0; i < side.threatCount; ++i) {
                    const std::uint32_t t = side.threat[i];
                    const std::uint16_t relation = threat_relation_map()[t];
                    // A pawn pair has no relation row and puts a null pointer in the list, which
                    // the condition of the inner loop passes over.
                    for (float* row : {model->threat.row(t), model->threatFactor.row(threat_factor_map()[t]),
                                       relation == NoRelation ? nullptr : model->threatRelation.row(relation)})
                        for (int j = 0; row && j < Width; ++j)
                            row[j] = uniform(0.01f);
                }
            }
            samples.push_back(s);
        }
        // Layers whose sums stay mostly inside the activations' ranges.
        const auto randomStack = [&uniform](Trainer::LayerStackParams& s, float k) {
            for (auto& row : s.fc0Weights)
                for (float& w : row)
                    w = uniform(0.05f * k);
            for (float& b : s.fc0Biases)
                b = uniform(0.1f * k);
            for (auto& row : s.fc1Weights)
                for (float& w : row)
                    w = uniform(0.3f * k);
            for (float& b : s.fc1Biases)
                b = uniform(0.1f * k);
            for (float& w : s.fc2Weights)
                w = uniform(60.0f * k);
            s.fc2Bias = uniform(10.0f * k);
        };
        // The shared stack is drawn at full scale and the buckets' own parts at half, so the two
        // stay clearly different while their combined weights remain moderate.
        randomStack(*model->sharedStack, 1.0f);
        for (Trainer::LayerStackParams& s : model->stacks)
            randomStack(s, 0.5f);
        // With rounding, the output would move in steps, and probes this close together would
        // measure either nothing or a jump. The refresh comes after the flag and the new weights,
        // so that the copies used by the forward pass follow both.
        model->rounding = false;
        model->refresh_quantised();
    }
    static void TearDownTestSuite() { model.reset(); }

    static inline std::unique_ptr<Model> model;
    static inline std::vector<Sample> samples;
};

// The backward pass against finite differences of the forward pass without
// its roundings, for every parameter group: the gradient of the network
// output with respect to parameters the sample uses. The shared rows' and
// stack's gradients are those fold_factor_gradients forms. A kink of the
// clamps between the probes makes the two one-sided slopes disagree; such
// parameters are left out.
TEST_P(TrainerGradients, BackwardMatchesFiniteDifferences) {
    const GradientGroup& group = GetParam();
    Model& m = *model;
    // Seeded from the name, so a group draws the same parameters whether it runs alone or with the
    // others.
    std::mt19937_64 rng(std::hash<std::string>{}(group.name));
    auto act = std::make_unique<Activations>();
    auto probe = std::make_unique<Activations>();
    int checked = 0, kinks = 0, nonZero = 0;
    // Neighbouring positions of a game are much alike; taking every seventh covers more of the
    // games for the same work.
    for (std::size_t k = 0; k < samples.size(); k += 7) {
        const Sample& s = samples[k];
        // Made anew for each sample, so that no gradient of an earlier sample is mixed in.
        Gradients g(m);
        forward(m, s, *act);
        // Needs the activations that forward has just left in act. The factor 1.0 makes the result
        // the gradient of the output itself, without a loss. Folding has to come last, since it
        // forms the shared gradients from those of the single rows and stacks.
        backward(m, s, *act, 1.0f, g);
        fold_factor_gradients(m, g);
        for (int n = 0; n < 4; ++n) {
            const Parameter p = group.pick(m, g, s, *act, rng);
            const float saved = *p.value;
            // Evaluates the model with the parameter moved by delta from its saved value, so the
            // probes do not build on each other. The result goes to probe, because act must go on
            // describing the unchanged model for the next pick.
            const auto output = [&](float delta) {
                *p.value = saved + delta;
                if (p.stack)
                    m.refresh_quantised();
                return double(forward(m, s, *probe));
            };
            const double h = group.step;
            // The value at zero is measured again to get one slope on each side. It is the same
            // kind of evaluation as its neighbours and has the same float error.
            const double up = output(float(h)), mid = output(0), down = output(float(-h));
            *p.value = saved;
            // Puts the rounded copies back in step with the restored value before the next
            // parameter is drawn.
            if (p.stack)
                m.refresh_quantised();
            const double right = (up - mid) / h, left = (mid - down) / h;
            // A fixed part for float noise and a part that grows with the gradient: for a gradient
            // of 2.0 the bound is 0.02 + 0.06 = 0.08.
            const double tolerance = 2e-2 + 3e-2 * std::abs(*p.gradient);
            if (std::abs(right - left) > tolerance) {
                ++kinks;
                continue;
            }
            EXPECT_NEAR(*p.gradient, (up - down) / (2 * h), tolerance) << "sample " << k;
            ++checked;
            nonZero += std::abs(*p.gradient) > 0.05;
        }
    }
    // Kinks may take less than a third as many parameters as are checked. Otherwise a wrong
    // gradient could hide behind being left out.
    EXPECT_GT(checked, 3 * kinks);
    // Zero agrees with zero too easily, so more than a third of the checked gradients must be
    // clearly different from it.
    EXPECT_GT(nonZero, checked / 3);
}

INSTANTIATE_TEST_SUITE_P(Groups, TrainerGradients, ::testing::ValuesIn(GradientGroups),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- learning-rate schedule -------------------------------------------------------

TEST(TrainerSchedule, CosineFallsFromTheRateToItsFractionOverTheRun) {
    TrainOptions o;
    o.lr = 2e-3;
    o.epochs = 12;
    o.lrSchedule = LrSchedule::Cosine;
    o.lrMinFraction = 0.1;
    struct Case {
        double progress;
        int start;
        double expected;
    };
    // The rate falls from 2e-3 to a tenth of it, 2e-4. Halfway, at epoch 6 of 12, it is the mean
    // of the two, 1.1e-3, and past the end it stays at 2e-4. Started at epoch 8, the whole fall
    // happens in the four epochs left, so halfway is epoch 10.
    const Case cases[] = {
        {0, 0, 2e-3},          {6, 0, 1.1e-3},   {12, 0, 2e-4}, {15, 0, 2e-4},
        {8, 8, 2e-3},          {10, 8, 1.1e-3},  {12, 8, 2e-4},  // a schedule restarted at epoch 8
        {3, 0, 2e-4 + 1.8e-3 * (1 + std::cos(std::numbers::pi / 4)) / 2},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(learning_rate(o, c.progress, c.start), c.expected, 1e-12) << c.progress << " from " << c.start;
    // Larger than any rate of the schedule, so the first comparison holds. From then on each
    // quarter of an epoch must bring a strictly lower rate.
    double previous = 1;
    for (double e = 0; e <= 12; e += 0.25) {
        EXPECT_LT(learning_rate(o, e, 0), previous);
        previous = learning_rate(o, e, 0);
    }
    // The exponential schedule is per whole epoch, as before.
    o.lrSchedule = LrSchedule::Exponential;
    // At progress 2.7 two whole epochs are done, so the rate is 2e-3 * 0.5 * 0.5 = 5e-4.
    o.lrDecay = 0.5;
    EXPECT_DOUBLE_EQ(learning_rate(o, 2.7, 0), 5e-4);
}

// ---- game data ---------------------------------------------------------------------

// Game data are read from a folder's chunks; the held-out positions are those
// of whole games, and the choice of a game depends on the game alone.
TEST(TrainerGames, ValidationHoldsOutWholeGames) {
    BoardTest::init_tables();
    std::vector<std::string> chunks;
    std::string recordFile;
    // Sorts the inputs into two kinds: a folder fills chunks with its game files, a single record
    // file goes to recordFile. A set return value is an error.
    ASSERT_FALSE(data_inputs({GameFixture}, chunks, recordFile));
    ASSERT_EQ(chunks, std::vector<std::string>{GameFixture + "/000001.games"});
    EXPECT_TRUE(recordFile.empty());

    TrainOptions o;
    // High enough that the few games of the fixture fall on both sides; the strict bounds below
    // fail if either side is left without a game.
    o.validationFraction = 0.4;
    GameRecords split;
    ASSERT_FALSE(load_games(chunks, o, true, split));
    std::vector<Training::ChunkInfo> manifest;
    ASSERT_FALSE(Training::read_manifest(GameFixture, manifest));
    EXPECT_EQ(split.games, manifest[0].games);
    // Every position of the manifest must end up on one of the two sides, none dropped and none
    // counted twice.
    EXPECT_EQ(split.train.size() + split.validation.size(), manifest[0].positions);
    EXPECT_GT(split.validationGames, 0u);
    EXPECT_LT(split.validationGames, split.games);

    Training::GameFile file;
    ASSERT_FALSE(Training::read_game_file(chunks[0], file));
    std::size_t held = 0;
    for (const Training::Game& game : file.games) {
        std::vector<Training::Record> records;
        ASSERT_FALSE(Training::game_records(game, {}, records));
        // Asks for the decision again from the game alone, outside the loader, and expects the
        // loader to have put the game on the same side.
        const bool out = held_out(game, o.validationFraction);
        held += out;
        const auto& mine = out ? split.validation : split.train;
        const auto& other = out ? split.train : split.validation;
        for (const Training::Record& r : records) {
            EXPECT_NE(std::find(mine.begin(), mine.end(), r), mine.end());
            // Looks at the content of the records, so this holds only as long as no record of the
            // fixture occurs both in a training game and in a held-out one.
            EXPECT_EQ(std::find(other.begin(), other.end(), r), other.end()) << Training::unpack_fen(r);
        }
    }
    EXPECT_EQ(held, split.validationGames);

    // Without a hold-out (a separate validation file) every game trains.
    GameRecords all;
    ASSERT_FALSE(load_games(chunks, o, false, all));
    EXPECT_EQ(all.train.size(), manifest[0].positions);

    // A record file is read alone.
    TestSupport::TempDir dir;
    const std::string records = (dir / "r.bin").string();
    {
        Training::RecordWriter writer;
        ASSERT_FALSE(writer.open(records));
        ASSERT_TRUE(writer.append(split.train));
    }
    // The list still holds the folder's file from the first call.
    chunks.clear();
    ASSERT_FALSE(data_inputs({records}, chunks, recordFile));
    EXPECT_EQ(recordFile, records);
    // A record file together with a folder is an error, and so is a path that does not exist.
    EXPECT_TRUE(data_inputs({records, GameFixture}, chunks, recordFile));
    EXPECT_TRUE(data_inputs({(dir / "missing").string()}, chunks, recordFile));
}

// Chunks are decoded on several threads, each into its own part, and the
// parts join in chunk order: the fixture's games split into four chunks give
// the records of the whole fixture, in its order, on one thread or four.
TEST(TrainerGames, DecodedRecordsDoNotDependOnTheThreads) {
    BoardTest::init_tables();
    Training::GameFile file;
    ASSERT_FALSE(Training::read_game_file(GameFixture + "/000001.games", file));
    ASSERT_GE(file.games.size(), 8u);
    TestSupport::TempDir dir;
    std::vector<std::string> parts;
    for (std::size_t part = 0; part < 4; ++part) {
        std::string body;
        Training::encode_description(file.description, body);
        for (std::size_t g = file.games.size() * part / 4; g < file.games.size() * (part + 1) / 4; ++g)
            Training::encode_game(file.games[g], body);
        parts.push_back((dir / ("part" + std::to_string(part) + ".games")).string());
        std::ofstream(parts.back(), std::ios::binary) << Training::make_game_file(body, Training::Compression::None);
    }

    TrainOptions o;
    o.validationFraction = 0.3;
    o.threads = 1;
    GameRecords whole;
    ASSERT_FALSE(load_games({GameFixture + "/000001.games"}, o, true, whole));
    ASSERT_GT(whole.validation.size(), 0u);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        o.threads = threads;
        GameRecords split;
        ASSERT_FALSE(load_games(parts, o, true, split));
        EXPECT_EQ(split.games, whole.games);
        EXPECT_EQ(split.validationGames, whole.validationGames);
        EXPECT_TRUE(split.train == whole.train);
        EXPECT_TRUE(split.validation == whole.validation);
    }
}

}  // namespace

namespace {

// ---- starting from a network ------------------------------------------------------

// A network file and its compact form both start a model that evaluates as
// the network and exports back to it byte for byte, with the layer stacks
// whole or factorised.
TEST_F(TrainerExport, InitialisedModelExportsTheSameNetwork) {
    ASSERT_TRUE(loaded);
    const std::vector<unsigned char> compactBytes = Compact::serialise(*compact, 1);
    struct Case {
        const char* name;
        const std::vector<unsigned char>* bytes;
        bool factorStacks;
    };
    // Both entries describe the suite's network, so both have to lead back to the same bytes. The
    // second one also splits its layer stacks into a shared part and a part for each bucket.
    const Case cases[] = {{"network file", file.get(), false}, {"compact form, factorised stacks", &compactBytes, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto net = parse_network(*c.bytes, &error);
        ASSERT_TRUE(net) << error;
        // The groups are read off the network's contents. Whether stacks are factorised leaves no
        // trace in a network, so that choice is set by hand before the model is built.
        FeatureSet f = features_of(*net);
        EXPECT_TRUE(f.residuals && f.threats && f.pawnPairs);
        f.factorStacks = c.factorStacks;
        Model m(f, false);
        load_network(*net, m);
        EXPECT_EQ(m.features.factorStacks, c.factorStacks);
        const ExportCheck check = check_export(m, *file, records);
        EXPECT_GT(check.positions, 300u);
        EXPECT_EQ(check.largestInternal, 0.0);
        // Quantising must undo the loading exactly, so the split into shared and single rows may
        // not shift any weight by a rounding step.
        EXPECT_TRUE(Compact::expand(quantise(m, "test network")) == *file);
    }
    // A cut network file is refused.
    std::string error;
    // One missing byte at the end has to be enough for a refusal.
    std::vector<unsigned char> cut(file->begin(), file->end() - 1);
    EXPECT_FALSE(Compact::compact_of(cut, threat_factor_map(), &error));
}

// ---- resuming -----------------------------------------------------------------------

// How the first part of a run ends: after its first epoch, once it has
// trained some positions (inside an epoch), or by request_stop (as on a
// signal) before its first batch, which is then its only one.
enum class Interruption { AfterEpoch, AtPositions, Requested };

struct ResumeCase {
    const char* name;
    bool games;
    std::uint64_t epochPositions;
    const char* features;
    LrSchedule schedule;
    double weightDecay;
    Interruption interruption = Interruption::AfterEpoch;
    std::uint64_t stopAt = 0;       // AtPositions: the positions after which it stops
    std::uint64_t epochDone = 0;    // where in its epoch the checkpoint stands (0: after an epoch)
};

// Batches of 64 positions: an epoch of 700 ends with one of 60 and one of 150
// with one of 22, so every stop inside an epoch lies after a short batch.
const ResumeCase ResumeCases[] = {
    {"record_file_part_passes", false, 700, "factor+threats", LrSchedule::Exponential, 0},
    {"games_part_passes_factorised_stacks", true, 150, "factor+pairs+stacks", LrSchedule::Cosine, 0.5},
    {"games_part_passes_relations", true, 150, "factor+threats+pairs+relations", LrSchedule::Cosine, 0},
    {"record_file_inside_an_epoch", false, 700, "factor+threats", LrSchedule::Exponential, 0,
     Interruption::AtPositions, 1000, 320},
    {"games_inside_an_epoch_relations", true, 150, "factor+threats+pairs+relations", LrSchedule::Cosine, 0,
     Interruption::AtPositions, 200, 64},
    {"games_stop_requested_stacks", true, 150, "factor+pairs+stacks", LrSchedule::Cosine, 0.5,
     Interruption::Requested, 0, 64},
};

// The lines that close the epochs, less their speed.
std::string epoch_lines(const std::string& output) {
    static const std::regex line(R"(epoch \d+ done: [^\n]*)"), speed(R"(, \d+ positions/s)");
    std::string lines;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        lines += std::regex_replace(it->str(), speed, "") + "\n";
    return lines;
}

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class TrainerResume : public ::testing::TestWithParam<ResumeCase> {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// An epoch of --epoch-positions ends within a pass over the data: a run
// resumed from such an epoch's checkpoint, or from one written inside an
// epoch, reads on from the same place and ends with exactly the parameters
// and the epoch losses of an uninterrupted run.
TEST_P(TrainerResume, ResumedRunEqualsUninterruptedRun) {
    const ResumeCase& c = GetParam();
    TestSupport::TempDir dir;
    TrainOptions o;
    if (c.games) {
        o.data = {GameFixture};
        o.validationFraction = 0.4;
    } else {
        o.data = {(dir / "data.bin").string()};
        o.validationPositions = 300;
        Training::RecordWriter writer;
        ASSERT_FALSE(writer.open(o.data[0]));
        ASSERT_TRUE(writer.append(random_game_records(30, 3)));
    }
    ASSERT_TRUE(FeatureSet::parse(c.features, o.features));
    o.epochs = 3;
    o.epochPositions = c.epochPositions;
    o.batch = 64;
    o.lr = 3e-3;
    o.lrSchedule = c.schedule;
    o.weightDecay = c.weightDecay;
    o.threads = 2;
    o.reportSeconds = 1000;

    CapturedStdout captureStraight;
    TrainOptions straight = o;
    straight.checkpoint = (dir / "straight.ckpt").string();
    ASSERT_EQ(train(straight), 0);
    const std::string straightOutput = captureStraight.text();

    CapturedStdout captureResumed;
    TrainOptions first = o;
    first.checkpoint = (dir / "resumed.ckpt").string();
    if (c.interruption == Interruption::AfterEpoch) {
        first.stopAfter = 1;  // the schedule stays that of three epochs
        ASSERT_EQ(train(first), 0);
    } else if (c.interruption == Interruption::AtPositions) {
        first.stopAfterPositions = c.stopAt;
        ASSERT_EQ(train(first), 0);
    } else {
        request_stop();
        ASSERT_EQ(train(first), StoppedExit);
    }
    std::string error;
    const auto part = load_checkpoint(first.checkpoint, false, &error);
    ASSERT_TRUE(part) << error;
    EXPECT_EQ(part->epochDone, c.epochDone);
    TrainOptions second = o;
    second.resume = second.checkpoint = first.checkpoint;
    ASSERT_EQ(train(second), 0);
    const std::string output = captureResumed.text();

    const auto a = Compact::read_file(straight.checkpoint);
    const auto b = Compact::read_file(first.checkpoint);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b) << output;
    EXPECT_EQ(epoch_lines(output), epoch_lines(straightOutput));
    const auto done = load_checkpoint(straight.checkpoint, false, &error);
    ASSERT_TRUE(done) << error;
    EXPECT_EQ(done->epochsDone, 3);
    EXPECT_EQ(done->model.features.factorStacks, o.features.factorStacks);
    EXPECT_EQ(done->model.features.relations, o.features.relations);
    if (o.features.relations) {
        const RowTable& relation = done->model.threatRelation;
        EXPECT_GT(std::count(relation.used.begin(), relation.used.end(), 1), 10);
    }
    EXPECT_EQ(done->positionsSeen, 3 * c.epochPositions);
    EXPECT_NE(done->dataFingerprint, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainerResume, ::testing::ValuesIn(ResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- training on several threads ------------------------------------------------------

struct RepeatCase {
    const char* name;
    int threads, batch;
};

const RepeatCase RepeatCases[] = {
    {"four_threads", 4, 96},
    {"more_threads_than_positions", 5, 3},  // some threads get no position of a batch
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class TrainerThreads : public ::testing::TestWithParam<RepeatCase> {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// A batch is split between the threads in a fixed way and every gradient is
// summed in thread order, so the same run on the same threads writes the
// same checkpoint byte for byte, with every factorised table and both decays
// in play. A race between the threads in the sums of their gradients or in
// the updates shows as a difference between the runs.
TEST_P(TrainerThreads, SameRunWritesTheSameCheckpoint) {
    const RepeatCase& c = GetParam();
    TestSupport::TempDir dir;
    TrainOptions o;
    o.data = {GameFixture};
    o.validationFraction = 0.3;
    ASSERT_TRUE(FeatureSet::parse("factor+buckets+threats+pairs+stacks+relations", o.features));
    o.epochs = 2;
    o.epochPositions = std::uint64_t(c.batch) * 4 + 1;
    o.batch = c.batch;
    o.lr = 3e-3;
    o.residualDecay = 0.01;
    o.weightDecay = 0.1;
    o.threads = c.threads;
    o.reportSeconds = 1000;

    CapturedStdout capture;
    std::vector<std::vector<unsigned char>> checkpoints;
    for (int run = 0; run < 3; ++run) {
        TrainOptions r = o;
        r.checkpoint = (dir / ("run" + std::to_string(run) + ".ckpt")).string();
        ASSERT_EQ(train(r), 0);
        const auto bytes = Compact::read_file(r.checkpoint);
        ASSERT_TRUE(bytes);
        checkpoints.push_back(*bytes);
    }
    const std::string output = capture.text();
    EXPECT_TRUE(checkpoints[1] == checkpoints[0]) << output;
    EXPECT_TRUE(checkpoints[2] == checkpoints[0]) << output;

    std::string error;
    const auto done = load_checkpoint((dir / "run0.ckpt").string(), false, &error);
    ASSERT_TRUE(done) << error;
    const Model& m = done->model;
    for (const RowTable* table : {&m.residual, &m.threat, &m.threatFactor, &m.threatRelation})
        EXPECT_GT(std::count(table->used.begin(), table->used.end(), 1), 0);
    float shared = 0;
    for (float w : m.sharedStack->fc0Biases)
        shared += std::abs(w);
    EXPECT_GT(shared, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainerThreads, ::testing::ValuesIn(RepeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --weight-decay shrinks the layer-stack weights, and leaves the feature rows alone.
TEST(TrainerWeightDecay, ShrinksTheStackWeights) {
    BoardTest::init_tables();
    TestSupport::TempDir dir;
    const std::string data = (dir / "data.bin").string();
    {
        Training::RecordWriter writer;
        ASSERT_FALSE(writer.open(data));
        ASSERT_TRUE(writer.append(random_game_records(10, 5)));
    }
    // Trains one epoch with the given decay, loads the checkpoint and sums absolute values. Both
    // calls share data and settings, so the decay is the sole difference. Failures are recorded
    // without leaving, because the function returns a value.
    auto sizes = [&](double decay) {
        TrainOptions o;
        o.data = {data};
        o.validationPositions = 100;
        o.epochs = 1;
        o.batch = 64;
        o.lr = 3e-3;
        o.threads = 1;
        o.reportSeconds = 1000;
        o.weightDecay = decay;
        o.checkpoint = (dir / "decay.ckpt").string();
        {
            CapturedStdout capture;
            EXPECT_EQ(train(o), 0);
        }
        std::string error;
        const auto c = load_checkpoint(o.checkpoint, false, &error);
        std::array<double, 2> sum{};  // stack weights, feature rows
        EXPECT_TRUE(c) << error;
        if (!c)
            return sum;
        for (const Trainer::LayerStackParams& s : c->model.stacks) {
            for (const auto& row : s.fc0Weights)
                for (float w : row)
                    sum[0] += std::abs(w);
            // Output weights are on a much larger scale; divided down, they do not drown the first
            // layer's weights in the sum.
            for (float w : s.fc2Weights)
                sum[0] += std::abs(w) / Fc2WeightUnit / 128;
        }
        for (std::size_t r = 0; r < c->model.factor.rows(); ++r)
            for (int j = 0; j < Width; ++j)
                sum[1] += std::abs(c->model.factor.row(r)[j]);
        return sum;
    };
    const auto plain = sizes(0), decayed = sizes(20);
    EXPECT_LT(decayed[0], 0.8 * plain[0]);
    // The feature rows are not decayed themselves, but their gradients pass through the smaller
    // stack weights, so they may drift a little. Five per cent is allowed for that.
    EXPECT_NEAR(decayed[1], plain[1], 0.05 * plain[1]);
}

// Checkpoints of the first format (no factorised stacks, no place in the
// data) still load, with the same parameters.
TEST(TrainerCheckpoint, FirstFormatStillLoads) {
    FeatureSet f;
    ASSERT_TRUE(FeatureSet::parse("threats", f));
    Checkpoint c(f, false);
    c.model.initialise(6);
    // Distinct values, so that a count read from the wrong place in the file would show.
    c.step = 77;
    c.epochsDone = 4;
    c.positionsSeen = 1234;
    TestSupport::TempDir dir;
    const std::string path = (dir / "new.ckpt").string();
    ASSERT_TRUE(save_checkpoint(c, path));
    auto bytes = Compact::read_file(path);
    ASSERT_TRUE(bytes);
    // Version 1: three feature bytes, and nothing between the progress counts
    // and the parameters.
    (*bytes)[7] = 1;
    // Four feature bytes follow the eight of the header, at 8 to 11. The first format has three,
    // so the one at 11 goes.
    bytes->erase(bytes->begin() + 11);
    // Counted after the erasure above, so the two steps cannot change places: 8 of header, 3 of
    // features and 8 + 4 + 8 of progress counts make 31. The 28 bytes from there are what the
    // newer format puts before the parameters.
    bytes->erase(bytes->begin() + 8 + 3 + 8 + 4 + 8, bytes->begin() + 8 + 3 + 8 + 4 + 8 + 28);
    ASSERT_TRUE(Compact::write_file(path, *bytes));
    std::string error;
    const auto old = load_checkpoint(path, false, &error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->step, 77u);
    EXPECT_EQ(old->epochsDone, 4);
    EXPECT_EQ(old->positionsSeen, 1234u);
    // The first format has no place in the data to restore, and zero stands for that. A checkpoint
    // written by a training run has a value other than zero.
    EXPECT_EQ(old->dataFingerprint, 0u);
    // The layer stacks are compared bit for bit; one element of a factor row then shows that the
    // tables are read from the right offset too.
    EXPECT_EQ(std::memcmp(old->model.stacks.data(), c.model.stacks.data(), LayerStacks * sizeof(Trainer::LayerStackParams)), 0);
    EXPECT_EQ(old->model.factor.row(100)[5], c.model.factor.row(100)[5]);
}

}  // namespace
