/*
 * Runs move orderers to their end on small positions and compares what they return, then checks
 * the partial sort, the history updates, the clearing of shared tables in slices and the test for
 * tactical moves. Board turns a FEN into a position, main_orderer joins it to the history tables
 * and drain collects moves until NoMove. The tables come from tables(), built once and shared by
 * the ordering tests, so scores written by one test have to be reset before the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "board/board_fixture.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "search/history.h"
#include "search/movepick.h"
#include "search/params.h"

using namespace Brennvik;

namespace {

// Freshly reset tables, as after a new game.
struct Tables {
    Tables() : shared(1) {
        BoardTest::init_tables();
        std::fill(&moveHistory[0][0], &moveHistory[0][0] + 2 * 65536, std::int16_t(Search::Param::MoveHistoryReset));
        std::fill(&earlyPly[0][0], &earlyPly[0][0] + EarlyPlyCount * 65536, std::int16_t(Search::Param::EarlyPlyReset));
        std::fill(&captureStats[0][0][0], &captureStats[0][0][0] + 16 * 64 * 8,
                  std::int16_t(Search::Param::CaptureStatsReset));
        shared.clear_slice(0, 1);
        // The six slots point to one table inside shared whose entries all hold the reset value,
        // so follow-up history does not favour one move over another.
        followUps.fill(&shared.follow_ups()[0][0][NoPiece][SqA1]);
    }

    MoveHistory moveHistory;
    EarlyPlyHistory earlyPly;
    CaptureStats captureStats;
    NodeSharedHistories shared;
    std::array<const PieceToStats*, 6> followUps;
};

Tables& tables() {
    static auto t = std::make_unique<Tables>();
    return *t;
}

struct Board {
    // set receives the address of si, so the two are kept in one object. si is declared first and
    // is therefore destroyed after pos.
    explicit Board(const std::string& fen) { pos.set(fen, false, &si); }
    Move move(const char* text) const { return parse_move(pos, text); }
    StateInfo si;
    Position pos;
};

// The orderer gets pointers to the shared tables, not copies, so scores a test writes affect the
// orderers it makes afterwards. Depth 0 selects the quiescence order.
std::unique_ptr<MoveOrderer> main_orderer(const Position& pos, Move hashMove, Depth depth, int ply = 10) {
    Tables& t = tables();
    return std::make_unique<MoveOrderer>(pos, hashMove, depth, &t.moveHistory, &t.earlyPly, &t.captureStats,
                                         t.followUps, &t.shared, ply);
}

std::vector<Move> drain(MoveOrderer& mp) {
    std::vector<Move> out;
    for (Move m; (m = mp.next()) != NoMove;)
        out.push_back(m);
    return out;
}

// A pawn capture that wins nothing back, a queen capture that loses the
// queen for a pawn, and quiet moves.
const std::string Exchanges = "4k3/8/4p3/3p4/2P5/8/8/3QK3 w - - 0 1";

TEST(MoveOrderer, ReturnsEveryLegalMoveOnceWithTheHashMoveFirst) {
    const char* fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6 0 2",
        "4k3/2P5/8/8/8/8/8/K6r w - - 0 1",  // in check, promotion available
        "4k3/8/8/8/8/8/4r3/4K3 w - - 0 1", // in check, the checker can be taken
        Exchanges.c_str(),
    };
    for (const char* fen : fens) {
        Board s(fen);
        const MoveList legal(s.pos);
        const Move hashMove = legal[legal.size() / 2];
        const std::vector<Move> got = drain(*main_orderer(s.pos, hashMove, 5));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], hashMove) << fen;
        EXPECT_EQ(got.size(), legal.size()) << fen;
        std::set<std::uint16_t> distinct;
        for (Move m : got)
            distinct.insert(m.raw());
        // Equal counts, no duplicates and membership in the legal list together prove that exactly
        // the legal moves came out.
        EXPECT_EQ(distinct.size(), got.size()) << fen;
        for (Move m : got)
            EXPECT_TRUE(legal.contains(m)) << fen;
    }
}

TEST(MoveOrderer, IllegalHashMoveIsIgnored) {
    Board s(Exchanges);
    const Move illegal(SqD1, SqD8);  // blocked by the pawn on d5
    const std::vector<Move> got = drain(*main_orderer(s.pos, illegal, 5));
    EXPECT_EQ(std::count(got.begin(), got.end(), illegal), 0);
    EXPECT_EQ(got.size(), MoveList(s.pos).size());
}

TEST(MoveOrderer, GoodCapturesThenQuietsThenBadCaptures) {
    Board s(Exchanges);
    const std::vector<Move> got = drain(*main_orderer(s.pos, NoMove, 5));
    ASSERT_GE(got.size(), 3u);
    // c4xd5, e6xd5, Qxd5 leaves White a pawn up, so this is a good capture. Qxd5, e6xd5, c4xd5
    // gives a queen for two pawns and goes to the very end.
    EXPECT_EQ(got.front(), s.move("c4d5"));
    EXPECT_EQ(got.back(), s.move("d1d5"));
}

TEST(MoveOrderer, QuiescencePickerReturnsCapturesAndAnyLegalHashMove) {
    Board s(Exchanges);
    const Move quietHash = s.move("e1f2");
    const std::vector<Move> got = drain(*main_orderer(s.pos, quietHash, 0));
    // Both captures take the pawn on d5 and the capture tables hold only reset values, so their
    // scores tie.
    const std::vector<Move> expected = {quietHash, s.move("c4d5"), s.move("d1d5")};
    EXPECT_EQ(got, expected) << "equal capture scores keep generation order; losing captures are not held back";
}

TEST(MoveOrderer, DropQuietsBeforeTheQuietsAreGenerated) {
    Board s(Exchanges);
    auto mp = main_orderer(s.pos, NoMove, 5);
    EXPECT_EQ(mp->next(), s.move("c4d5"));
    mp->drop_quiets();
    EXPECT_EQ(mp->next(), s.move("d1d5"));
    EXPECT_EQ(mp->next(), NoMove);
}

TEST(MoveOrderer, DropQuietsDuringQuietsLeavesOnlyBadCaptures) {
    Board s(Exchanges);
    // One quiet move with a very bad history becomes a bad quiet.
    Tables& t = tables();
    const Move badQuiet = s.move("e1d2");
    // Two tables get strongly negative values for the king's move to d2, enough to take it from
    // the good quiets to the bad ones.
    t.moveHistory[White][badQuiet.raw()] = -7183;
    t.shared.pawn_history(s.pos.pawn_key())[WhiteKing][SqD2] = -8192;

    {
        const std::vector<Move> all = drain(*main_orderer(s.pos, NoMove, 5));
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all[all.size() - 2], s.move("d1d5")) << "bad captures come before bad quiets";
        EXPECT_EQ(all.back(), badQuiet);
    }

    auto mp = main_orderer(s.pos, NoMove, 5);
    EXPECT_EQ(mp->next(), s.move("c4d5"));
    const Move firstQuiet = mp->next();
    EXPECT_FALSE(s.pos.capture(firstQuiet));
    EXPECT_EQ(mp->stage_now(), MoveOrderer::Quiets);
    // One good quiet is out already. The others are skipped, and so is the bad quiet e1d2, which
    // would otherwise follow d1d5.
    mp->drop_quiets();
    EXPECT_EQ(mp->next(), s.move("d1d5"));
    EXPECT_EQ(mp->next(), NoMove);

    // Dropping after the last bad capture was returned ends the list.
    auto mp2 = main_orderer(s.pos, NoMove, 5);
    std::vector<Move> seen;
    for (Move m; (m = mp2->next()) != s.move("d1d5");)
        seen.push_back(m);
    mp2->drop_quiets();
    EXPECT_EQ(mp2->next(), NoMove);

    t.moveHistory[White][badQuiet.raw()] = std::int16_t(Search::Param::MoveHistoryReset);
    t.shared.pawn_history(s.pos.pawn_key())[WhiteKing][SqD2] = std::int16_t(Search::Param::PawnHistoryReset);
}

TEST(MoveOrderer, EvasionsPutCapturesOfTheCheckerFirst) {
    Board s("4k3/8/8/8/8/8/4r3/4K3 w - - 0 1");
    const std::vector<Move> got = drain(*main_orderer(s.pos, NoMove, 5));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], s.move("e1e2"));
}

TEST(MoveOrderer, CutoffPickerReturnsCapturesPassingTheThreshold) {
    Board s(Exchanges);
    Tables& t = tables();
    const Move quietHash = s.move("e1f2");
    {
        MoveOrderer mp(s.pos, quietHash, 0, &t.captureStats);
        EXPECT_EQ(drain(mp), std::vector<Move>{s.move("c4d5")}) << "the quiet hash move and the losing capture are left out";
    }
    {
        // The pawn exchange passed threshold 0 above, but 209 is more than it wins. At -10000
        // below, even the loss of the queen passes, and as the hash move d1d5 comes first and is
        // not repeated.
        MoveOrderer mp(s.pos, NoMove, 209, &t.captureStats);
        EXPECT_TRUE(drain(mp).empty()) << "the exchange on d5 wins one pawn, not more";
    }
    {
        MoveOrderer mp(s.pos, s.move("d1d5"), -10000, &t.captureStats);
        EXPECT_EQ(drain(mp), (std::vector<Move>{s.move("d1d5"), s.move("c4d5")}));
    }
}

TEST(MoveOrderer, PartialSortGathersGoodMovesStably) {
    std::vector<ScoredMove> list;
    const int scores[] = {5, -100, 40, 5, -300, 40, 0};
    for (int i = 0; i < 7; ++i)
        list.push_back({Move(std::uint16_t(100 + i)), scores[i]});
    // Scores of at least 0 move to the front in falling order: 40 and 40 (entries 2 and 5), 5 and
    // 5 (0 and 3), then 0 (6). Ties keep their order, and the limit itself counts as good. Entries
    // 1 and 4 end up behind them.
    partial_insertion_sort(list.data(), list.data() + list.size(), 0);
    std::vector<int> order;
    for (const auto& m : list)
        order.push_back(m.move.raw() - 100);
    EXPECT_EQ(order, (std::vector<int>{2, 5, 0, 3, 6, 1, 4}));
}

TEST(History, GravityStaysWithinItsLimit) {
    std::int16_t e = 7183;
    // At the limit the pull cancels the bonus: 7183 + 7183 - 7183 * 7183 / 7183 is 7183 again, so
    // repeated rewards leave the entry where it is.
    gravity_update<7183>(e, 7183);
    EXPECT_EQ(e, 7183);
    gravity_update<7183>(e, 100000);
    EXPECT_EQ(e, 7183);
    e = -7183;
    gravity_update<7183>(e, -7183);
    EXPECT_EQ(e, -7183);
    e = 0;
    gravity_update<7183>(e, -7183);
    EXPECT_EQ(e, -7183);
    e = 1000;
    gravity_update<1024>(e, 100);  // 1000 + 100 - 1000 * 100 / 1024
    EXPECT_EQ(e, 1003);
    e = -1000;
    // -1000 * 100 / 1024 is about -97.66 and becomes -97, giving -803. A right shift would round
    // down to -98 and give -802.
    gravity_update<1024>(e, 100);  // the product truncates toward zero
    EXPECT_EQ(e, -1000 + 100 + 97);
}

TEST(History, NodeTablesScaleWithThreadsAndClearInSlices) {
    using namespace Search;
    for (std::size_t threads : {1u, 2u, 3u, 5u}) {
        NodeSharedHistories h(threads);
        // The sizes follow the thread count rounded up to a power of two: 3 threads give 4, 5
        // threads give 8.
        const std::size_t p = threads <= 1 ? 1 : threads <= 2 ? 2 : threads <= 4 ? 4 : 8;
        EXPECT_EQ(h.correction_count(), 65536 * p);
        EXPECT_EQ(h.pawn_count(), 8192 * p);
        // Dirty the entries on both sides of every slice border, and the ends.
        std::vector<std::size_t> corr, pawn;
        // With 3 threads the correction table has 262144 entries and its first inner border is
        // 87381, so entries 87380 and 87381 are dirtied. The range check keeps b - 1 from wrapping
        // at k = 0 and from passing the end at k = threads.
        for (std::size_t k = 0; k <= threads; ++k) {
            for (std::size_t b : {k * h.correction_count() / threads, k * h.correction_count() / threads + 1})
                if (b >= 1 && b <= h.correction_count())
                    corr.push_back(b - 1);
            for (std::size_t b : {k * h.pawn_count() / threads, k * h.pawn_count() / threads + 1})
                if (b >= 1 && b <= h.pawn_count())
                    pawn.push_back(b - 1);
        }
        for (std::size_t i : corr)
            h.correction(Key(i)).value[Black][3] = h.correction(Key(i)).value[White][0] = 1234;
        for (std::size_t i : pawn)
            h.pawn_history(Key(i))[BlackKing][SqH8] = h.pawn_history(Key(i))[WhitePawn][SqA2] = 1234;
        h.follow_ups()[1][1][BlackKing][SqH8][BlackKing][SqH8] = 1234;

        // A slice clears only its own share, so all of them have to run before the checks. A gap
        // left by rounding at a border would show up as a remaining 1234.
        for (std::size_t k = 0; k < threads; ++k)
            h.clear_slice(k, threads);
        for (std::size_t i : corr) {
            EXPECT_EQ(h.correction(Key(i)).value[Black][3], Param::CorrectionReset) << threads << " " << i;
            EXPECT_EQ(h.correction(Key(i)).value[White][0], Param::CorrectionReset) << threads << " " << i;
        }
        for (std::size_t i : pawn) {
            EXPECT_EQ(h.pawn_history(Key(i))[BlackKing][SqH8], Param::PawnHistoryReset) << threads << " " << i;
            EXPECT_EQ(h.pawn_history(Key(i))[WhitePawn][SqA2], Param::PawnHistoryReset) << threads << " " << i;
        }
        EXPECT_EQ(h.follow_ups()[1][1][BlackKing][SqH8][BlackKing][SqH8], Param::FollowUpReset);
    }
}

TEST(History, TacticalMoves) {
    BoardTest::init_tables();
    Board s("r3k2r/1P6/8/3pP3/8/8/8/R3K2R w KQkq d6 0 1");
    EXPECT_TRUE(is_tactical(s.pos, s.move("e5d6")));    // en passant
    EXPECT_TRUE(is_tactical(s.pos, s.move("b7a8n")));   // capturing under-promotion
    EXPECT_TRUE(is_tactical(s.pos, s.move("b7b8q")));   // queen promotion
    EXPECT_FALSE(is_tactical(s.pos, s.move("b7b8r")));  // quiet under-promotion
    // The target square holds White's own rook, so an occupied target alone must not make a move a
    // capture.
    EXPECT_FALSE(is_tactical(s.pos, s.move("e1g1")));   // castling onto the own rook
    EXPECT_TRUE(is_tactical(s.pos, s.move("a1a8")));
    EXPECT_FALSE(is_tactical(s.pos, s.move("a1a7")));
}

}  // namespace
