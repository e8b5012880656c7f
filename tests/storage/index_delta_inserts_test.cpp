// The flat table of a delta's inserted keys, against a plain map doing the same adds and withdrawals.

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/index/delta_inserts.h"

namespace korvel::storage::index {
namespace {

// Keys of every length from 1 to 40 bytes, several sharing their first bytes, so that probe runs cross and
// withdrawals have to move later keys of a run back.
std::vector<std::string> key_universe(std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        // The length cycles through 1 to 40. A one-byte key holds only the low byte of i, so i = 0
        // and i = 1280 give the same key; a larger universe therefore has repeats, which is
        // harmless because the model goes by key text.
        std::string k(1 + i % 40, 'k');
        // Writes i over the tail, its low byte last, as far as the key has room. For i = 300 the
        // key has 21 characters: thirteen 'k', six zero bytes, then 01 2C.
        for (std::size_t b = 0; b < 8 && b < k.size(); ++b) k[k.size() - 1 - b] = static_cast<char>((i >> (8 * b)) & 0xFF);
        keys.push_back(std::move(k));
    }
    return keys;
}

TEST(DeltaInserts, MatchesAMapThroughAddsWithdrawalsAndGrowth) {
    struct Case {
        const char* name;
        std::size_t keys;
        std::size_t steps;
        int erase_percent;
        std::size_t bulk;  // adds between withdrawals go through `add_all` in runs of up to this many; 0: one by one
    };
    const Case cases[] = {
        {"few keys, many repeats", 50, 4000, 20, 0},
        {"growth from empty, rare withdrawals", 20000, 60000, 5, 0},
        {"heavy churn", 3000, 40000, 45, 0},
        {"bulk runs with repeats inside a run", 30000, 200000, 1, 50000},
        {"small bulk runs", 500, 20000, 10, 100},
    };
    const std::vector<std::string> paths = {"", "db/t/seg-1.kseg", "db/t/seg-2.kseg", "db/t/seg-3.kseg"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> keys = key_universe(c.keys);
        std::mt19937_64 rng(20261220);
        DeltaInserts d;
        std::map<std::string, std::vector<RowLocation>> model;
        // Compares the whole table with the model. A failed ASSERT leaves only this lambda, not
        // the test.
        const auto check_all = [&] {
            ASSERT_EQ(d.size(), model.size());
            // Walks the full universe, so keys never added or already withdrawn must be reported
            // absent too.
            for (const std::string& k : keys) {
                const auto it = model.find(k);
                ASSERT_EQ(d.contains(k), it != model.end());
                ASSERT_EQ(d.locations(k), it == model.end() ? std::vector<RowLocation>{} : it->second);
            }
            std::set<std::string> seen;
            // No key may come up twice, and the equal sizes checked afterwards mean that none was
            // left out.
            d.for_each_key([&](std::string_view k, const std::vector<RowLocation>& locations) {
                EXPECT_TRUE(seen.emplace(k).second);
                EXPECT_EQ(locations, model[std::string(k)]);
            });
            EXPECT_EQ(seen.size(), model.size());
        };
        std::vector<DeltaInserts::NewLocation> run;
        const auto flush_run = [&] {
            d.add_all(run);
            run.clear();
        };
        for (std::size_t step = 0; step < c.steps; ++step) {
            const std::string& k = keys[rng() % keys.size()];
            if (static_cast<int>(rng() % 100) < c.erase_percent) {
                // The model already holds the queued adds, so they must reach the table before the
                // withdrawal; otherwise erase would miss them and return too small a count.
                flush_run();
                const auto it = model.find(k);
                // erase returns how many locations the key had, repeats included, and 0 for an
                // absent key.
                ASSERT_EQ(d.erase(k), it == model.end() ? 0u : it->second.size());
                if (it != model.end()) model.erase(it);
            } else {
                const std::string& path = paths[rng() % paths.size()];
                const std::uint64_t row = rng() % 1000;
                if (c.bulk == 0) {
                    d.add(k, d.path_number(path), row);
                } else {
                    // The path gets its number when the add is queued, so path numbers follow the
                    // order of the draws even though add_all runs later.
                    run.push_back({k, d.path_number(path), row});
                    if (run.size() == c.bulk) flush_run();
                }
                model[k].push_back({path, row});
            }
            // Comparing after every step would cost a walk over all keys each time. The queue is
            // emptied first because the table lags behind the model until then; a case of 4000
            // steps is compared only at the end.
            if (step % 5000 == 4999) {
                flush_run();
                check_all();
            }
        }
        // Adds the last, partly filled run before the final comparison.
        flush_run();
        check_all();
        // Each path was numbered once, in the order it first came.
        for (std::uint32_t n = 0; n < d.paths().size(); ++n) EXPECT_EQ(d.path_number(d.path(n)), n);
        // At most, not exactly, because a path that was never drawn has no number.
        EXPECT_LE(d.paths().size(), paths.size());
    }
}

TEST(DeltaInserts, ReserveAndClearKeepLookupsRight) {
    DeltaInserts d;
    d.reserve(1000, 14000);
    for (std::uint64_t i = 0; i < 1000; ++i) d.add(std::to_string(i), d.path_number("s.dat"), i);
    EXPECT_EQ(d.size(), 1000u);
    EXPECT_EQ(d.locations("999"), (std::vector<RowLocation>{{"s.dat", 999}}));
    EXPECT_FALSE(d.contains("1000"));
    d.clear();
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(d.contains("999"));
    d.add("999", d.path_number("s.dat"), 5);
    // Only row 5 may come back; row 999 from before the clear must not reappear with the key.
    EXPECT_EQ(d.locations("999"), (std::vector<RowLocation>{{"s.dat", 5}}));
}

}  // namespace
}  // namespace korvel::storage::index
