// The feed guard: its snapshot of the resident store's coverage, put back or given up when the write ends.

#include "sql/execution/services/hot_feed_guard.h"

#include "base/log.h"
#include "sql/execution/services/services.h"
#include "storage/hot_store/manager.h"

namespace korvel::sql::execution::engine::bulk {

namespace hs = storage::hot_store;
namespace log = common::log;

namespace {
constexpr std::string_view kFeedGuardTarget = "korvel::sql::execution::engine::bulk";
}  // namespace

// Leaves `write_` and `snapshot_` empty; the steps below test them first, so a guard without a
// store takes the same calls as a real one and its destructor discards nothing.
HotFeedGuard::HotFeedGuard(EngineServices& services, std::string database, std::string table)
    : services_(&services), database_(std::move(database)), table_(std::move(table)) {}

HotFeedGuard::HotFeedGuard(EngineServices& services, std::string database, std::string table,
                           std::optional<hs::HotCoverage> snapshot, std::unique_ptr<hs::HotWriteGuard> write)
    : services_(&services),
      database_(std::move(database)),
      table_(std::move(table)),
      snapshot_(std::move(snapshot)),
      write_(std::move(write)) {}

HotFeedGuard::HotFeedGuard(HotFeedGuard&& other) noexcept
    : services_(other.services_),
      database_(std::move(other.database_)),
      table_(std::move(other.table_)),
      snapshot_(std::move(other.snapshot_)),
      write_(std::move(other.write_)),
      done_(other.done_) {
    // The source now counts as done, so a transfer does not make its destructor discard the store
    // the new guard still feeds.
    other.done_ = true;
}

HotFeedGuard::~HotFeedGuard() {
    if (done_ || !write_) return;
    // The feed did not finish: whatever the store holds may lack rows that reached the segments.
    try {
        services_->invalidate_hot_store(database_, table_);
    } catch (...) {
        // A destructor is noexcept, so an exception leaving it would end the process; the failure
        // is logged instead.
        log::error(kFeedGuardTarget, "discarding the resident store failed",
                   {{"db", database_}, {"table", table_}});
    }
}

void HotFeedGuard::restore() {
    // The snapshot is moved out here, so residency has to be noted with `keep_resident` before
    // this call to reach the store.
    if (snapshot_ && write_) write_->restore_coverage(std::move(*snapshot_));
    done_ = true;
}

void HotFeedGuard::bump_generation() {
    if (write_) write_->bump_generation();
}

bool HotFeedGuard::generation_unchanged() const {
    // Without a write guard there is no generation to compare, and the answer is false.
    return write_ && write_->generation_unchanged();
}

void HotFeedGuard::keep_resident(const HotResidency& residency) {
    if (!snapshot_) return;
    // Widens the saved coverage only; the store's own coverage is not touched here.
    if (residency.kind == HotResidency::Kind::WholeTable) snapshot_->all_partitions = true;
    for (const std::string& key : residency.partitions) snapshot_->partitions.insert(key);
}

}  // namespace korvel::sql::execution::engine::bulk
