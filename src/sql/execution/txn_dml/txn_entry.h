#pragma once
// What DELETE and UPDATE share inside an explicit transaction: the tables they refuse, the pin another
// transaction holds, the lock scope they stage under, the segments they read and the all-or-nothing
// recording of the deletions COMMIT applies. The statement's session is marked "open with writes" by the
// engine's dispatch after either statement succeeds, 0 rows included. Any request worker, one statement
// per call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::txn_dml {

namespace fs = std::filesystem;

struct DeferredMemtableDelete;  // update_view.h

// The rows of one segment a transactional statement removes, as they are recorded for COMMIT.
struct SegmentDeleteEntry {
    fs::path path;
    // The segment's persisted delete bitmap as its reader reports it.
    std::vector<std::uint8_t> bitmap;
    // Segment row numbers, ascending, neither deleted nor deferred by the transaction before.
    std::vector<std::uint64_t> rows;
    std::uint64_t row_count = 0;  // the segment's rows
};

// `Sql` "DML on table '{}.{}' inside an explicit transaction is not supported ({}); commit or roll back
// first", with "PRIMARY KEY", "UNIQUE index", "secondary index", "HOT table" or "TTL table", the first that
// applies in that order. Takes no lock.
void check_txn_dml_supported(const DmlPlan& plan);

// `ResourceBusy` "table '{}.{}' is being modified by another open transaction; retry after it commits or
// rolls back" when a transaction other than `txn` holds deferred deletions on the table.
void refuse_if_pinned_by_other(const engine::EngineServices& engine, std::uint64_t txn,
                               std::string_view database, std::string_view table);

// Runs `step` under the plan's lock scope: the one partition its WHERE pins (`partitions_to_lock`), else
// the table's mutation lock with every partition lock; flushes that claimed memtables of the table first
// land, for both statements. The wait's error (timeout, table removed) or the step's result.
std::uint64_t with_txn_dml_lock_scope(engine::EngineServices& engine, const DmlPlan& plan,
                                      std::string_view database, std::string_view table,
                                      const std::function<std::uint64_t()>& step);

// Whether change events are wanted: the hub is enabled and has a subscription.
bool change_events_wanted(const engine::EngineServices& engine, std::string_view database,
                          std::string_view table);

// `<data directory>/<database>/<table>`.
fs::path txn_table_dir(const engine::EngineServices& engine, std::string_view database,
                       std::string_view table);

// The table's active segments sealed (only the target partition's with one): an active writer takes no delete
// bitmap, and rows it still buffers are in no file a reader sees. Needs the statement's mutation locks.
void seal_active_segments(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const std::optional<std::string>& target);

// The sealed segments the statement may touch, once the plan's active segments are sealed (and any listed
// file still active on its own): none when the table directory does not exist (ENOENT), the listing
// otherwise, kept to the plan's partition and pruned by its ranges. Any other error reading the directory
// (EACCES, EIO) fails the statement: skipping the segments would leave their rows undeleted and report
// success. Needs the statement's lock scope.
std::vector<fs::path> txn_candidate_segments(engine::EngineServices& engine, const DmlPlan& plan,
                                             const fs::path& table_dir);

// 48 bytes per row of both lists, saturating.
std::uint64_t estimate_deferred_charge(const std::vector<DeferredMemtableDelete>& memtable_deletes,
                                       std::span<const SegmentDeleteEntry> segment_deletes);

// Records both lists in the transaction's mutation buffer, segments first, all or nothing: on an error
// everything this call added is withdrawn and the error passes on. `partitions` is the statement's lock
// scope (none: the whole table).
void record_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                             std::string_view table,
                             const std::optional<std::vector<std::string>>& partitions,
                             std::span<const SegmentDeleteEntry> segment_deletes,
                             const std::vector<DeferredMemtableDelete>& memtable_deletes);

// Takes back what a successful `record_deferred_deletes` with the same lists added. Never fails.
void withdraw_deferred_deletes(engine::EngineServices& engine, std::uint64_t txn, std::string_view database,
                               std::string_view table, std::span<const SegmentDeleteEntry> segment_deletes,
                               const std::vector<DeferredMemtableDelete>& memtable_deletes);

}  // namespace korvel::sql::execution::txn_dml
