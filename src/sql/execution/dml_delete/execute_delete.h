#pragma once
// DELETE outside an explicit transaction: every match in the table's memtables and segments is collected
// in memory within the mutation budget, then the memtables are changed, then the segments' delete bitmaps;
// the unique indexes, the resident store, the row count and the change feed follow. Inside a transaction
// the statement becomes the transaction's deferred work instead. Any request worker; one call per statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/parser/expr.h"
#include "storage/table_write/row_locator.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_delete {

// What the entry hands the core under the locks; the core writes the two counters.
struct DeleteContext {
    engine::EngineServices& engine;
    std::string database;
    std::string table;
    const txn_dml::DmlPlan& plan;
    IndexKeyTracker& tracker;
    std::uint64_t txn = 0;
    std::uint64_t rows_deleted = 0;
    std::uint64_t segments_changed = 0;
};

// The rows deleted. Refused on a standby; `alias` is the statement's name for the table.
std::uint64_t execute_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const parser::Expr* where, std::uint64_t txn,
                             std::optional<std::string_view> alias = std::nullopt);

// The core, run with the table's (or the fixed partition's) mutation locks held: true when the indexes
// were maintained, false when the caller must invalidate them.
bool delete_rows_locked(DeleteContext& ctx, const storage::batch_writer::HeldTableLocks& locks);

// The deferred DELETE of an open transaction (txn_dml/txn_delete.cpp): planned, refused on the tables a
// transaction cannot change, staged under the WHERE's lock scope and counted for COMMIT.
std::uint64_t delete_in_transaction(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, const parser::Expr* where, std::uint64_t txn,
                                    std::optional<std::string_view> alias = std::nullopt);

}  // namespace korvel::sql::execution::dml_delete
