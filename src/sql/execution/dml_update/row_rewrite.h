#pragma once
// The row work of an UPDATE before anything changes: the new versions of matched rows built from the SET
// values, memtable batches rewritten in copies that share every untouched column, and the matched rows of
// segment files turned into a new delete bitmap per segment plus row-group-sized batches of new rows.
// Every step is charged to the statement's one mutation budget. Runs on the statement's thread under the
// table's (or the fixed partition's) mutation locks; nothing here changes a memtable, file or index.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/execution/change_events/change_events.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/execution/dml_update/assignments.h"
#include "sql/execution/dml_update/staged_segment_delete.h"
#include "sql/parser/expr.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::eval {
class BoundPredicate;
}  // namespace korvel::sql::execution::eval
namespace korvel::sql::execution::txn_dml {
struct DmlPlan;
}  // namespace korvel::sql::execution::txn_dml

namespace korvel::sql::execution::dml_update {

// One statement's staging memory, charged through `charge_statement_budget`.
struct StatementBudget {
    std::uint64_t charged = 0;
    std::uint64_t limit = 0;
};
// Adds `bytes` (saturating); a total above `limit` is `ResourceBusy` "DML statement staging exceeded the
// mutation budget ({} > {} bytes); narrow the statement" and is not recorded. Reaching the limit is fine.
void charge_statement_budget(StatementBudget& budget, std::uint64_t bytes);
// A budget whose limit is the process's mutation budget.
StatementBudget statement_budget();

// Row i is `batch` row positions[i] with the assigned columns' new values. The batch holds the table's
// columns in schema order.
types::RecordBatch apply_assignments_to_batch(const types::RecordBatch& batch, const AssignmentMap& assignments,
                                              std::span<const std::uint32_t> positions);

struct MatchedMemtableBatch {
    // Matched rows of the batch, ascending.
    std::vector<std::uint32_t> positions;
    // The batch with the assigned columns showing the values at `positions`: same rows, order and schema.
    std::shared_ptr<types::RecordBatch> updated;
    std::vector<std::pair<std::uint64_t, types::ScalarValue>> assignments;
};

// None when no row matches. The predicate resolves names against the batch's own columns first and against
// `schema` when that fails; the second error is the one returned.
std::optional<MatchedMemtableBatch> match_memtable_batch(const AssignmentMap& assignments,
                                                         const eval::BoundPredicate* predicate,
                                                         std::span<const types::ColumnDef> schema,
                                                         std::shared_ptr<const types::RecordBatch> batch);

// One memtable with matched rows; `updated` is the whole batch to install, in the table's layout.
struct MemtableUpdate {
    std::vector<std::uint32_t> positions;
    storage::memtable::MemtablePtr memtable;
    std::shared_ptr<types::RecordBatch> updated;
    std::vector<std::pair<std::uint64_t, types::ScalarValue>> assignments;
    // Its rows' change-event batches, as positions in the statement's collector.
    std::size_t events_begin = 0;
    std::size_t events_end = 0;
};

// What both staging steps share for one statement. `change_events` is read once per statement.
struct UpdateStaging {
    const AssignmentMap& assignments;
    const eval::BoundPredicate* predicate = nullptr;
    StatementBudget& budget;
    dml_delete::IndexKeyTracker& tracker;
    std::uint64_t& matched_rows;
    bool change_events = false;
    change_events::ChangeEventCollector& events;
};

// Appends one entry per live memtable (committed, or pending for `txn`) with a match, in store order,
// restricted to `fixed_partition` when given. Old keys are tracked only for the indexes the SET list
// touches: a memtable row keeps its place.
void stage_memtable_updates(engine::EngineServices& engine, std::string_view database, std::string_view table,
                            std::span<const types::ColumnDef> schema, std::uint64_t txn,
                            const std::optional<std::string>& fixed_partition, UpdateStaging& staging,
                            std::vector<MemtableUpdate>& updates);

struct SegmentUpdateStaging {
    std::vector<StagedSegmentDelete> deletes;  // segment order
    // New versions in the table schema: segment, row-group and row order, about one row group each.
    std::vector<types::RecordBatch> new_versions;
    std::uint64_t matched_rows = 0;
};

// The matched rows of `segments` that are not deleted yet; every old key is tracked, since a rewritten
// segment row moves. Segment open, read, predicate and batch errors pass through with nothing changed.
SegmentUpdateStaging stage_segment_updates(engine::EngineServices& engine,
                                           std::span<const types::ColumnDef> schema,
                                           std::span<const std::filesystem::path> segments,
                                           const txn_dml::DmlPlan& plan, UpdateStaging& staging);

}  // namespace korvel::sql::execution::dml_update
