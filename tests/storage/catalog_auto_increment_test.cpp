/*
 * Exercises the registry that hands out one shared auto_increment counter per table. Counters are
 * registered with a column and a start value, then raised through the pointer or through the
 * registry, and both routes reach the same counter. Renames and drops change which name leads to a
 * counter, not the counter itself. The last test also raises one counter from several threads.
 */
#include "storage/catalog/auto_increment.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::storage::catalog {
namespace {

// Only DbError is turned into text; another exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const DbError& e) {
        return e.debug();
    }
}

TEST(AutoIncrement, RegisteringAgainKeepsTheCounterAndChecksItsColumn) {
    AutoIncrementRegistry r;
    EXPECT_EQ(r.get("shop", "orders"), nullptr);
    AutoIncrementCounterPtr c = r.register_counter("shop", "orders", "id", 42);
    c->observe(50);
    // The second start value, 7, is ignored: 50 was observed, so the next value stays 51.
    EXPECT_EQ(r.register_counter("shop", "orders", "id", 7), c);
    EXPECT_EQ(c->current(), 51u);
    EXPECT_EQ(error_of([&] { r.register_counter("shop", "orders", "other", 1); }),
              "Internal(\"auto_increment column mismatch: expected id, got other\")");
    // Keys are exact: another table, or the same name in another case, has no counter.
    EXPECT_EQ(r.get("shop", "Orders"), nullptr);
    EXPECT_EQ(r.get("shop:orders", ""), nullptr);
}

TEST(AutoIncrement, CountersFollowRenamesAndDrops) {
    AutoIncrementRegistry r;
    AutoIncrementCounterPtr c = r.register_counter("db", "t", "id", 10);
    EXPECT_EQ(c->allocate(), 10u);
    r.rename("db", "t", "u");
    EXPECT_EQ(r.get("db", "t"), nullptr);
    EXPECT_EQ(r.get("db", "u"), c);
    EXPECT_EQ(c->current(), 11u);
    r.rename("db", "gone", "v");  // nothing to move
    EXPECT_EQ(r.get("db", "v"), nullptr);
    AutoIncrementCounterPtr other = r.register_counter("db2", "t", "id", 1);
    r.register_counter("db", "w", "id", 1);
    // "db" removes "db:*" only, not "db2:*".
    r.remove_database("db");
    EXPECT_EQ(r.get("db", "u"), nullptr);
    EXPECT_EQ(r.get("db", "w"), nullptr);
    EXPECT_EQ(r.get("db2", "t"), other);
    r.remove("db2", "t");
    r.remove("db2", "t");
    EXPECT_EQ(r.get("db2", "t"), nullptr);
    // The pointer keeps the counter usable after its registry entry is gone.
    other->reset(1);
    EXPECT_EQ(other->current(), 1u);
}

TEST(AutoIncrement, ObservedValuesOnlyRaiseTheCounter) {
    AutoIncrementRegistry r;
    EXPECT_EQ(error_of([&] { r.observe_value("db", "t", 5); }),
              "Internal(\"no auto_increment counter for table db.t\")");
    AutoIncrementCounterPtr c = r.register_counter("db", "t", "id", 10);
    r.observe_value("db", "t", 3);
    EXPECT_EQ(c->current(), 10u);
    r.observe_value("db", "t", 10);
    EXPECT_EQ(c->current(), 11u);
    // One past the maximum would wrap to 0, so the counter stops at the maximum.
    c->observe(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(c->current(), std::numeric_limits<std::uint64_t>::max());

    AutoIncrementCounterPtr raced = r.register_counter("db", "u", "id", 1);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        // Thread t observes t, t + 4, t + 8 and so on. Together they cover 0 to 3999, and 3999
        // must win in whatever order they run. t is captured by value because the loop changes it
        // while the threads run.
        threads.emplace_back([&, t] {
            for (std::uint64_t v = t; v < 4000; v += 4) raced->observe(v);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(raced->current(), 4000u);
}

}  // namespace
}  // namespace korvel::storage::catalog
