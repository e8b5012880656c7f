#pragma once
// `HotFeedGuard`: what a direct write of a HOT table holds while its rows go to segments and then into the
// table's resident store. While it lives the store's coverage is empty and its generation has moved on,
// so a rebuild that began earlier cannot install stale data and no reader trusts the store for the rows
// in flight. It ends finished, restored (coverage back) or discarded (dropped unfinished: the resident
// store is thrown away). Owned by one request on one thread; move-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sql/execution/services/hot_residency.h"
#include "storage/hot_store/store.h"

namespace korvel::storage::hot_store {
class HotWriteGuard;
}  // namespace korvel::storage::hot_store

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::engine::bulk {

class HotFeedGuard {
  public:
    // A guard for a table without a usable hot key: it holds no snapshot and does nothing.
    HotFeedGuard(EngineServices& services, std::string database, std::string table);
    // A HOT table's guard: `snapshot` is the coverage taken before `write` cleared it (none without a
    // resident store, which then has nothing to put back).
    HotFeedGuard(EngineServices& services, std::string database, std::string table,
                 std::optional<storage::hot_store::HotCoverage> snapshot,
                 std::unique_ptr<storage::hot_store::HotWriteGuard> write);
    HotFeedGuard(HotFeedGuard&& other) noexcept;
    HotFeedGuard& operator=(HotFeedGuard&&) = delete;
    HotFeedGuard(const HotFeedGuard&) = delete;
    HotFeedGuard& operator=(const HotFeedGuard&) = delete;
    // Discards when neither finished nor restored.
    ~HotFeedGuard();

    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    // Whether the guard holds a snapshot: the table's resident store is fed.
    bool has_snapshot() const { return write_ != nullptr; }
    bool done() const { return done_; }

    // Puts the snapshot back into the resident store while nothing else moved the generation since the
    // guard's last step; marks the guard done either way.
    void restore();
    // Done without putting the coverage back: the store keeps its rows but is trusted for no partition.
    void finish_uncovered() { done_ = true; }
    // The feed's ticket: the generation moves on and the guard takes it.
    void bump_generation();
    // Whether nothing else invalidated the resident data since the guard's last step.
    bool generation_unchanged() const;
    // Residency the feed marked in the store: kept in the snapshot too, so a restore does not take it back.
    void keep_resident(const HotResidency& residency);

  private:
    EngineServices* services_;
    std::string database_;
    std::string table_;
    std::optional<storage::hot_store::HotCoverage> snapshot_;
    std::unique_ptr<storage::hot_store::HotWriteGuard> write_;
    bool done_ = false;
};

}  // namespace korvel::sql::execution::engine::bulk
