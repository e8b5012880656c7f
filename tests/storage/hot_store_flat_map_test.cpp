#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/flat_key_map.h"
#include "storage/hot_store/row_index.h"

namespace korvel::storage::hot_store {
namespace {

// Few distinct hashes at the top of the table, so probes run into occupied slots and wrap past its end.
struct FlatMapTestHash {
    std::uint64_t buckets;
    std::size_t operator()(std::uint64_t k) const noexcept {
        return buckets == 0 ? k * 0x9E3779B97F4A7C15ull : 15 - k % buckets;
    }
};
using FlatMapTestMap = common::FlatKeyMap<std::uint64_t, std::uint64_t, FlatMapTestHash>;

TEST(HotStoreFlatMapTest, LookupsSurviveGrowthCollisionsAndErasure) {
    struct Case {
        const char* name;
        std::uint64_t buckets;  // 0: a spreading hash
        std::size_t reserve;
        std::uint64_t keys;
    };
    const Case cases[] = {
        {"spread, grown from empty", 0, 0, 1000},
        {"spread, reserved", 0, 1000, 1000},
        {"four hashes", 4, 0, 300},
        {"one hash", 1, 0, 100},
        {"wrapping in the smallest table", 2, 0, 7},
    };
    for (const Case& c : cases) {
        FlatMapTestMap m(c.reserve, FlatMapTestHash{c.buckets});
        for (std::uint64_t k = 0; k < c.keys; ++k) m[k * 3 + 1] += k + 1;
        for (std::uint64_t k = 0; k < c.keys; ++k) m[k * 3 + 1] += 1;
        ASSERT_EQ(m.size(), c.keys) << c.name;
        for (std::uint64_t k = 0; k < c.keys; ++k) {
            ASSERT_EQ(m.at(k * 3 + 1), k + 2) << c.name << " key " << k;
            ASSERT_FALSE(m.contains(k * 3 + 2)) << c.name << " key " << k;
        }
        // Iteration follows insertion order.
        std::uint64_t expect = 1;
        for (const auto& [key, value] : m) {
            ASSERT_EQ(key, expect) << c.name;
            expect += 3;
        }

        // A copy is independent of the original.
        FlatMapTestMap copy = m;
        copy[1] = 99;
        EXPECT_EQ(m.at(1), 2u) << c.name;

        // Dropping every even value keeps the rest findable and in order; the map takes new keys after.
        m.erase_if([](const auto& e) { return e.second % 2 == 0; });
        EXPECT_EQ(m.size(), c.keys / 2) << c.name;
        for (std::uint64_t k = 0; k < c.keys; ++k) {
            const bool kept = (k + 2) % 2 == 1;
            EXPECT_EQ(m.contains(k * 3 + 1), kept) << c.name << " key " << k;
            if (kept) {
                EXPECT_EQ(m.at(k * 3 + 1), k + 2) << c.name << " key " << k;
            }
        }
        m[0] = 5;
        EXPECT_EQ(m.at(0), 5u) << c.name;
        EXPECT_EQ(m.find(2), m.end()) << c.name;
        EXPECT_THROW(m.at(2), std::out_of_range) << c.name;

        // A moved-from map is empty and usable again.
        FlatMapTestMap taken = std::move(copy);
        EXPECT_EQ(taken.at(1), 99u) << c.name;
        EXPECT_EQ(copy.find(1), copy.end()) << c.name;  // NOLINT(bugprone-use-after-move)
        copy[1] = 7;
        EXPECT_EQ(copy.at(1), 7u) << c.name;  // NOLINT(bugprone-use-after-move)
    }
}

TEST(HotStoreFlatMapTest, PrehashedEntriesMatchHashedLookups) {
    // Counts built from another map's stored hashes must land on the same entries as plain lookups.
    FlatMapTestMap rows(0, FlatMapTestHash{0});
    FlatMapTestMap counts(0, FlatMapTestHash{0});
    for (std::uint64_t k = 0; k < 200; ++k) rows[k] = k;
    for (std::uint64_t k = 100; k < 150; ++k) counts[k] = 1;
    std::size_t i = 0;
    for (const auto& [key, value] : rows) {
        counts.prefetch_slot(rows.hash_at(i));
        counts.prefetch_entry(rows.hash_at(i));
        counts.entry_hashed(key, rows.hash_at(i++)) += 10;
    }
    ASSERT_EQ(counts.size(), 200u);
    for (std::uint64_t k = 0; k < 200; ++k) EXPECT_EQ(counts.at(k), (k >= 100 && k < 150 ? 11u : 10u)) << k;

    // A guessed entry is taken only when it holds the key: right, wrong, past the end, and a new key.
    struct Guess {
        std::uint64_t key;
        std::size_t guess;
        std::size_t want;
    };
    const Guess guesses[] = {{7, 57, 57}, {7, 58, 57}, {120, 200, 20}, {500, 3, 200}, {500, 201, 200}};
    for (const Guess& g : guesses) {
        EXPECT_EQ(counts.index_guessed(g.key, counts.hash_of(g.key), g.guess), g.want) << g.key << " at " << g.guess;
    }
    EXPECT_EQ(counts.size(), 201u);
    EXPECT_EQ(counts.value_at(200), 0u);
}

TEST(HotStoreRowIndexTest, LinkedRowsReadAscendingNewestFirstAndFromAStart) {
    using Rows = std::vector<std::uint32_t>;
    ChunkRowIndex<std::uint64_t, FlatMapTestHash> index(0, FlatMapTestHash{0});
    // Two slices: key 1 on the even offsets, key 2 on 3 and 7, key 3 on the other odd ones.
    for (const std::uint32_t end : {4u, 10u}) {
        index.add_rows(end);
        for (std::uint32_t o = end == 4 ? 0 : 4; o < end; ++o) {
            index.link(index.entry(o % 2 == 0 ? 1 : (o == 3 || o == 7 ? 2 : 3)), o);
        }
    }
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.key_at(0), 1u) << "keys keep insertion order";
    EXPECT_EQ(index.rows_of(2), (Rows{3, 7}));
    EXPECT_EQ(index.rows_of(3), (Rows{1, 5, 9}));

    struct Case {
        std::uint32_t start;
        Rows ascending;
        Rows newest_two;  // a walk stopped after two rows
    };
    const Case cases[] = {
        {0, {0, 2, 4, 6, 8}, {8, 6}},
        {5, {6, 8}, {8, 6}},
        {8, {8}, {8}},
        {9, {}, {}},
    };
    const HotRowList list = *index.find(1);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list.newest(), 8u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Rows got = {99};
        list.ascending_from(c.start, got);
        EXPECT_EQ(got, c.ascending);
        EXPECT_EQ(list.count_from(c.start), c.ascending.size());
        Rows walked;
        list.for_each_newest_first(c.start, [&](std::uint32_t o) { return walked.push_back(o), walked.size() < 2; });
        EXPECT_EQ(walked, c.newest_two);
    }

    EXPECT_FALSE(index.find(4).has_value());
    EXPECT_THROW(index.rows_of(4), std::out_of_range);
    // Offsets must ascend per key and lie in the rows made linkable.
    EXPECT_THROW(index.link(index.entry(1), 8), InternalFault);
    EXPECT_THROW(index.link(index.entry(2), 10), InternalFault);
    EXPECT_EQ(index.rows_of(1), (Rows{0, 2, 4, 6, 8})) << "a refused link changes nothing";
}

}  // namespace
}  // namespace korvel::storage::hot_store
