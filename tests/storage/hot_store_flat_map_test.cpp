#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "storage/hot_store/flat_key_map.h"

namespace korvel::storage::hot_store {
namespace {

// Few distinct hashes at the top of the table, so probes run into occupied slots and wrap past its end.
struct FlatMapTestHash {
    std::uint64_t buckets;
    std::size_t operator()(std::uint64_t k) const noexcept {
        return buckets == 0 ? k * 0x9E3779B97F4A7C15ull : 15 - k % buckets;
    }
};
using FlatMapTestMap = FlatKeyMap<std::uint64_t, std::uint64_t, FlatMapTestHash>;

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
}

}  // namespace
}  // namespace korvel::storage::hot_store
