// The ledger that folds the row-count changes of concurrent writers: each writer's change is in before
// it returns, whoever folded it, no change is applied twice, and a writer that folds itself gets its
// fold's error.

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sql/execution/services/row_count_ledger.h"

namespace korvel::sql::execution::engine {
namespace {

struct Applied {
    std::mutex mu;
    std::map<std::string, std::int64_t> counts;
    int folds = 0;

    RowCountLedger::Fold fold() {
        return [this](std::vector<RowCountLedger::Change>& changes) {
            std::lock_guard lock(mu);
            ++folds;
            for (const RowCountLedger::Change& c : changes) counts[c.database + "." + c.table] += c.delta;
        };
    }
    std::int64_t count(const std::string& key) {
        std::lock_guard lock(mu);
        return counts[key];
    }
};

TEST(RowCountLedger, EachWritersChangesAreFoldedBeforeItReturnsAndOnlyOnce) {
    // Writers on their own table and on one shared table, some of them folding every fourth change
    // themselves (as a saving writer does).
    constexpr int kThreads = 12;
    constexpr int kRounds = 400;
    RowCountLedger ledger;
    Applied applied;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "t" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                const bool folds_itself = t % 3 == 0 && i % 4 == 0;
                ledger.record("db", own, 2, folds_itself, applied.fold());
                ledger.record("db", "shared", 1, false, applied.fold());
                if (applied.count("db." + own) != 2 * i && failures[t].empty()) {
                    failures[t] = own + " after round " + std::to_string(i) + ": " +
                                  std::to_string(applied.count("db." + own));
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(applied.count("db.t" + std::to_string(t)), 2 * kRounds);
    EXPECT_EQ(applied.count("db.shared"), kThreads * kRounds);
}

TEST(RowCountLedger, AFoldThatThrowsReachesItsOwnCallerAndKeepsWhatItTook) {
    RowCountLedger ledger;
    Applied applied;
    ledger.record("db", "t", 5, false, applied.fold());
    std::int64_t seen = 0;
    const RowCountLedger::Fold failing = [&](std::vector<RowCountLedger::Change>& changes) {
        for (const RowCountLedger::Change& c : changes) seen += c.delta;
        throw std::runtime_error("save failed");
    };
    EXPECT_THROW(ledger.record("db", "t", 7, true, failing), std::runtime_error);
    EXPECT_EQ(seen, 7);
    // The next fold neither applies the 7 again nor waits for it.
    ledger.record("db", "t", 1, false, applied.fold());
    EXPECT_EQ(applied.count("db.t"), 6);
    // A caller that folds itself folds even when nothing of another's waits.
    const int before = applied.folds;
    ledger.record("db", "u", 0, true, applied.fold());
    EXPECT_EQ(applied.folds, before + 1);
}

}  // namespace
}  // namespace korvel::sql::execution::engine
