#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "pool_fixture.h"
#include "search/tt.h"

using namespace Brennvik;

namespace {

// A 1 MiB table has 2^15 buckets, so the bucket is the key's top 15 bits and
// the check its low 21 bits.
constexpr std::uint64_t Buckets1MiB = 32768;

Key key_in_bucket(std::uint64_t bucket, std::uint64_t check) { return bucket << 49 | check; }

const Move SomeMove(SqE2, SqE4);
const Move OtherMove(SqD2, SqD4);

class TTTest : public ::testing::Test {
protected:
    void SetUp() override { tt.resize(1, env.pool); }

    // Probe and store in one go, as the search does.
    void store(Key key, Value value, Bound bound, Depth depth, Move move = NoMove, bool isPv = false,
               Value eval = 11) {
        auto [found, data, slot] = tt.probe(key);
        slot.store(key, value, isPv, bound, depth, move, eval, tt.generation());
    }

    Testing::PoolFixture env{1};
    TranspositionTable& tt = env.tt;
};

TEST_F(TTTest, FreshTableMissesEverywhere) {
    EXPECT_EQ(tt.bucket_count(), Buckets1MiB);
    for (Key key : {Key(1), Key(0x123456789ABCDEFull), ~Key(0)}) {
        auto [found, data, slot] = tt.probe(key);
        EXPECT_FALSE(found);
        EXPECT_EQ(slot.index, 0);
        EXPECT_EQ(data.move, NoMove);
        EXPECT_EQ(data.value, NoValue);
        EXPECT_EQ(data.eval, NoValue);
        EXPECT_EQ(data.depth, -3);
        EXPECT_EQ(data.bound, BoundNone);
        EXPECT_FALSE(data.isPv);
    }
    EXPECT_EQ(tt.hashfull(0), 0);
    EXPECT_EQ(tt.hashfull(999), 0);

    // A key whose check bits are 0 matches the empty slot 0 of its bucket: not
    // found, and that slot is the one to store into.
    auto [found, data, slot] = tt.probe(Key(0x5ull << 50));
    EXPECT_FALSE(found);
    EXPECT_EQ(slot.index, 0);
    EXPECT_EQ(data.depth, -3);
}

TEST_F(TTTest, StoredRecordComesBackWhole) {
    const Key key = 0xDEADBEEFCAFEF00Dull;
    store(key, -1234, BoundLower, 17, SomeMove, true, -77);
    auto [found, data, slot] = tt.probe(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(data.move, SomeMove);
    EXPECT_EQ(data.value, -1234);
    EXPECT_EQ(data.eval, -77);
    EXPECT_EQ(data.depth, 17);
    EXPECT_EQ(data.bound, BoundLower);
    EXPECT_TRUE(data.isPv);

    // The bucket comes from the high bits and the check from the low 21; a
    // key that shares both is taken for the same position.
    EXPECT_TRUE(std::get<0>(tt.probe(key ^ (Key(1) << 30))));
    EXPECT_FALSE(std::get<0>(tt.probe(key ^ (Key(1) << 63))));
    EXPECT_FALSE(std::get<0>(tt.probe(key ^ Key(1))));
    EXPECT_FALSE(std::get<0>(tt.probe(key ^ (Key(1) << 20))));
}

TEST_F(TTTest, StaticEvalRecordCountsAsFound) {
    const Key key = key_in_bucket(5, 99);
    store(key, NoValue, BoundNone, -2, NoMove, false, 250);
    auto [found, data, slot] = tt.probe(key);
    EXPECT_TRUE(found);
    EXPECT_EQ(data.depth, -2);
    EXPECT_EQ(data.eval, 250);
    EXPECT_EQ(data.bound, BoundNone);
}

// Each slot's check must be found in its own lane, even when the other lanes
// hold checks that differ in one bit (where a borrow could fake a match) or
// use the lane's top bit.
TEST_F(TTTest, ProbeFindsTheMatchingLane) {
    const std::vector<std::vector<std::uint64_t>> bucketContents = {
        {0x1FFFFF, 0x0FFFFF, 0x1FFFFE},
        {0x000001, 0x000000, 0x000002},
        {0x100000, 0x100001, 0x000000},
        {0x0ABCDE, 0x0ABCDF, 0x0ABCDC},
    };
    std::uint64_t bucket = 100;
    for (const auto& checks : bucketContents) {
        for (std::size_t i = 0; i < 3; ++i)
            store(key_in_bucket(bucket, checks[i]), Value(100 + i), BoundExact, 4 + int(i));
        for (std::size_t i = 0; i < 3; ++i) {
            auto [found, data, slot] = tt.probe(key_in_bucket(bucket, checks[i]));
            ASSERT_TRUE(found) << "bucket " << bucket << " slot " << i;
            EXPECT_EQ(slot.index, int(i));
            EXPECT_EQ(data.value, Value(100 + i));
            EXPECT_EQ(data.depth, 4 + int(i));
        }
        ++bucket;
    }
}

TEST_F(TTTest, ReplacementPrefersShallowThenOld) {
    const std::uint64_t b = 7;
    store(key_in_bucket(b, 1), 0, BoundUpper, 10);  // slot 0, depth byte 13
    store(key_in_bucket(b, 2), 0, BoundUpper, 3);   // slot 1, depth byte 6
    store(key_in_bucket(b, 3), 0, BoundUpper, 6);   // slot 2, depth byte 9

    auto [found, data, victim] = tt.probe(key_in_bucket(b, 4));
    EXPECT_FALSE(found);
    EXPECT_EQ(victim.index, 1);

    // One search later every worth drops by 8; a fresh record in slot 1 now
    // outweighs the aged ones and the shallowest old record (slot 2) goes.
    tt.begin_search();
    store(key_in_bucket(b, 2), 0, BoundUpper, 3);
    auto [found2, data2, victim2] = tt.probe(key_in_bucket(b, 4));
    EXPECT_EQ(victim2.index, 2);

    // Equal worths keep the lower index.
    auto [found3, data3, victim3] = tt.probe(key_in_bucket(b + 1, 4));
    EXPECT_EQ(victim3.index, 0);
}

TEST_F(TTTest, StoreRules) {
    const Key key = key_in_bucket(9, 0x1234);
    auto probe = [&] { return std::get<1>(tt.probe(key)); };

    // The same depth in the same search replaces the record.
    store(key, 50, BoundUpper, 10, SomeMove);
    store(key, 60, BoundUpper, 10);
    EXPECT_EQ(probe().value, 60);
    EXPECT_EQ(probe().move, SomeMove);  // a store without a move keeps the old one

    // A record deeper by more than 3 refuses a shallower non-exact store, but
    // takes its move.
    store(key, 70, BoundLower, 6, OtherMove);
    EXPECT_EQ(probe().value, 60);
    EXPECT_EQ(probe().depth, 10);
    EXPECT_EQ(probe().bound, BoundUpper);
    EXPECT_EQ(probe().move, OtherMove);

    // Deeper by exactly 3 is still replaced; a PV store gets 2 more plies.
    store(key, 80, BoundLower, 7);
    EXPECT_EQ(probe().value, 80);
    store(key, 81, BoundLower, 2, NoMove, true);
    EXPECT_EQ(probe().value, 81);
    EXPECT_TRUE(probe().isPv);

    // An exact bound always wins, however shallow.
    store(key, 20, BoundLower, 30);
    store(key, 90, BoundExact, 1);
    EXPECT_EQ(probe().value, 90);
    EXPECT_EQ(probe().depth, 1);

    // A record from an earlier search is replaced too.
    store(key, 21, BoundLower, 30);
    tt.begin_search();
    store(key, 91, BoundUpper, 1);
    EXPECT_EQ(probe().value, 91);
}

TEST_F(TTTest, DifferentPositionInSlotIsOverwrittenWithItsMove) {
    const Key a = key_in_bucket(11, 1), b = key_in_bucket(11, 2);
    store(a, 5, BoundLower, 40, SomeMove);
    auto [found, data, slot] = tt.probe(a);
    // Writing position b through a's slot replaces everything, including the
    // move, even when b brings none.
    slot.store(b, 6, false, BoundUpper, 1, NoMove, 0, tt.generation());
    auto [foundB, dataB, slotB] = tt.probe(b);
    EXPECT_TRUE(foundB);
    EXPECT_EQ(dataB.move, NoMove);
    EXPECT_EQ(dataB.value, 6);
    EXPECT_FALSE(std::get<0>(tt.probe(a)));
}

TEST_F(TTTest, RefusedDecisiveRecordsAge) {
    const Key mate = key_in_bucket(12, 1), plain = key_in_bucket(12, 2), exact = key_in_bucket(12, 3);
    store(mate, 31990, BoundLower, 20);
    store(plain, 300, BoundLower, 20);
    store(exact, -31990, BoundLower, 20);
    store(exact, -31990, BoundExact, 20);
    for (int i = 0; i < 3; ++i) {
        store(mate, 0, BoundUpper, 1);
        store(plain, 0, BoundUpper, 1);
        store(exact, 0, BoundUpper, 1);
    }
    EXPECT_EQ(std::get<1>(tt.probe(mate)).depth, 17);
    EXPECT_EQ(std::get<1>(tt.probe(mate)).value, 31990);
    EXPECT_EQ(std::get<1>(tt.probe(plain)).depth, 20);
    EXPECT_EQ(std::get<1>(tt.probe(exact)).depth, 20);

    // Aging stops once the record is shallow enough to be replaced.
    for (int i = 0; i < 40; ++i)
        store(mate, 0, BoundUpper, 1, NoMove, false);
    EXPECT_EQ(std::get<1>(tt.probe(mate)).value, 0);
    EXPECT_EQ(std::get<1>(tt.probe(mate)).depth, 1);
}

TEST_F(TTTest, HashfullCountsRecentSlotsOfTheFirstThousandBuckets) {
    // With 2^15 buckets, bucket b is reached by keys whose top 15 bits are b.
    for (std::uint64_t b = 0; b < 500; ++b)
        for (std::uint64_t c = 1; c <= 3; ++c)
            store(key_in_bucket(b, c), 0, BoundLower, 5);
    store(key_in_bucket(2000, 1), 0, BoundLower, 5);  // outside the sample
    EXPECT_EQ(tt.hashfull(0), 500);

    tt.begin_search();
    tt.begin_search();
    for (std::uint64_t b = 500; b < 700; ++b)
        store(key_in_bucket(b, 1), 0, BoundLower, 5);
    EXPECT_EQ(tt.hashfull(0), 200 / 3);
    EXPECT_EQ(tt.hashfull(1), 200 / 3);
    EXPECT_EQ(tt.hashfull(2), (1500 + 200) / 3);
    EXPECT_EQ(tt.hashfull(999), (1500 + 200) / 3);

    for (std::uint64_t b = 0; b < 1000; ++b)
        for (std::uint64_t c = 1; c <= 3; ++c)
            store(key_in_bucket(b, c), 0, BoundExact, 5);
    EXPECT_EQ(tt.hashfull(0), 1000);
    EXPECT_EQ(tt.hashfull(999), 1000);
}

TEST_F(TTTest, GenerationWrapsAfterThirtyTwoSearches) {
    EXPECT_EQ(tt.generation(), 0);
    for (int i = 0; i < 31; ++i)
        tt.begin_search();
    EXPECT_EQ(tt.generation(), 31);
    tt.begin_search();
    EXPECT_EQ(tt.generation(), 0);
}

TEST(TTClear, ChunksCoverTheTableOnce) {
    struct Case {
        std::uint64_t buckets;
        std::size_t threads;
    };
    for (const Case c : {Case{10, 3}, Case{2, 5}, Case{7, 1}, Case{0, 2}, Case{32768, 6}}) {
        std::uint64_t next = 0;
        for (std::size_t k = 0; k < c.threads; ++k) {
            const auto [first, count] = TranspositionTable::clear_chunk(c.buckets, k, c.threads);
            EXPECT_EQ(first, next) << c.buckets << " buckets, chunk " << k;
            next = first + count;
        }
        EXPECT_EQ(next, c.buckets);
    }
    // More threads than buckets: the stride is 0 and the last thread clears all.
    EXPECT_EQ(TranspositionTable::clear_chunk(2, 4, 5), std::make_pair(std::uint64_t(0), std::uint64_t(2)));
    EXPECT_EQ(TranspositionTable::clear_chunk(2, 3, 5), std::make_pair(std::uint64_t(0), std::uint64_t(0)));
}

TEST(TTClear, ParallelClearEmptiesEveryBucket) {
    for (std::size_t threads : {1, 3}) {
        Testing::PoolFixture env(threads);
        env.tt.resize(1, env.pool);
        for (std::uint64_t b = 0; b < Buckets1MiB; ++b) {
            const Key key = key_in_bucket(b, b % 5 + 1);
            auto [found, data, slot] = env.tt.probe(key);
            slot.store(key, 1, false, BoundExact, 3, SomeMove, 0, env.tt.generation());
        }
        env.tt.begin_search();
        env.tt.clear(env.pool);
        EXPECT_EQ(env.tt.generation(), 0);
        std::size_t survivors = 0;
        for (std::uint64_t b = 0; b < Buckets1MiB; ++b)
            survivors += std::get<0>(env.tt.probe(key_in_bucket(b, b % 5 + 1)));
        EXPECT_EQ(survivors, 0u) << threads << " threads";
    }
}

TEST(TTResize, SizesInMebibytesAndStartsEmpty) {
    Testing::PoolFixture env(2);
    env.tt.resize(1, env.pool);
    const Key key = 0x0123456789ABCDEFull;
    auto [found, data, slot] = env.tt.probe(key);
    slot.store(key, 1, false, BoundExact, 3, SomeMove, 0, env.tt.generation());
    env.tt.begin_search();

    env.tt.resize(3, env.pool);
    EXPECT_EQ(env.tt.bucket_count(), 3 * Buckets1MiB);
    EXPECT_EQ(env.tt.generation(), 0);
    EXPECT_FALSE(std::get<0>(env.tt.probe(key)));
    EXPECT_EQ(env.tt.hashfull(999), 0);
}

TEST(TTResizeDeathTest, FailedAllocationIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 128 TiB exceeds any user address space, whatever the overcommit policy.
    EXPECT_EXIT(
        {
            Testing::PoolFixture env(2);
            env.tt.resize(std::size_t(1) << 27, env.pool);
        },
        ::testing::ExitedWithCode(1), "^Failed to allocate 134217728MB for transposition table\\.\n");
}

// (value, ply, r50) and the expected result.
struct ScoreCase {
    Value v;
    int ply;
    int r50;
    Value expected;
};

TEST(TTScores, ToStorageShiftsDecisiveScoresByPly) {
    const ScoreCase cases[] = {
        {31507, 5, 0, 31512},  {31506, 5, 0, 31506},   {-31507, 5, 0, -31512}, {-31506, 5, 0, -31506},
        {31990, 3, 0, 31993},  {-31998, 2, 0, -32000}, {0, 9, 0, 0},           {-700, 9, 0, -700},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score_to_storage(c.v, c.ply), c.expected) << c.v << " at ply " << c.ply;
}

TEST(TTScores, FromStorageUndoesThePlyUnlessTheFiftyMoveRuleInterferes) {
    const ScoreCase cases[] = {
        {NoValue, 4, 0, NoValue},
        {31506, 4, 0, 31506},
        {-31506, 4, 0, -31506},
        {123, 4, 99, 123},
        // Mates: reachable before the fifty-move rule, or cut back.
        {31995, 3, 0, 31992},
        {31995, 3, 95, 31992},
        {31995, 3, 96, 31506},
        {-31995, 3, 95, -31992},
        {-31995, 3, 96, -31506},
        {31754, 0, 0, 31506},
        // Tablebase scores, measured from the tablebase value.
        {31750, 2, 0, 31748},
        {31750, 2, 97, 31748},
        {31750, 2, 98, 31506},
        {31753, 2, 100, 31751},
        {31507, 1, 0, 31506},
        {-31750, 2, 97, -31748},
        {-31750, 2, 98, -31506},
        {-31653, 5, 0, -31648},
        {-31652, 5, 0, -31506},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score_from_storage(c.v, c.ply, c.r50), c.expected)
            << c.v << " at ply " << c.ply << " with r50 " << c.r50;

    // Round trip at every ply for scores that stay realisable.
    for (int ply = 0; ply < 40; ++ply)
        for (Value v : {31990 - ply, -31990 + ply, 31740 - ply, -31740 + ply, 500})
            EXPECT_EQ(score_from_storage(score_to_storage(v, ply), ply, 0), v);
}

}  // namespace
