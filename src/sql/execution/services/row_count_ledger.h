#pragma once
// `RowCountLedger`: the row-count changes of finished writes, gathered so that one thread at a time folds
// every change waiting into the catalogs under a single write lock. Writers woken together by one group
// commit would otherwise take that lock one after another, each copying a table record that running
// statements still share. A writer returns only once its change is in the catalogs, by its own fold or by
// another's, so a count read after a statement's answer includes its rows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sql::execution::engine {

class RowCountLedger {
  public:
    struct Change {
        std::string database;
        std::string table;
        std::int64_t delta = 0;
    };
    // Given the changes taken, under whatever lock it takes itself; may throw after applying them.
    using Fold = std::function<void(std::vector<Change>&)>;

    // Notes `delta` for the table and returns once it is folded. With `own`, this thread folds (after any
    // fold running now), so that `fold` can do more under the same lock, such as a catalog save, and its
    // error reaches this caller; a fold that throws has still taken its changes.
    void record(std::string_view database, std::string_view table, std::int64_t delta, bool own, const Fold& fold);

  private:
    std::uint64_t add(std::string_view database, std::string_view table, std::int64_t delta);

    std::mutex mu_;
    std::vector<Change> pending_;  // guarded by `mu_`, one entry per table
    std::uint64_t added_ = 0;      // guarded by `mu_`: the tickets handed out
    std::atomic<std::uint64_t> folded_{0};  // every ticket up to this one is in the catalogs
    std::atomic<std::uint32_t> folding_{0};  // 1 while a thread folds
};

}  // namespace korvel::sql::execution::engine
