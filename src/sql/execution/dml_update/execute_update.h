#pragma once
// UPDATE outside an explicit transaction: the SET list is evaluated once, then under the table's (or the
// fixed partition's) mutation locks every match in the memtables and segments is staged in memory with its
// new version, the touched keys are checked, the new versions are written and committed, the old segment
// rows deleted, the memtable rows rewritten in place, and the indexes, the resident store and the change
// feed follow. Any request worker; one call per statement.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_update/assignments.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "storage/table_write/write_types.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager
namespace korvel::storage::pubsub {
class ChangeSink;
}  // namespace korvel::storage::pubsub
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_update {

// Crash points of the core, in the order the statement reaches them.
using storage::table_write::kCrashAfterNewVersions;
using storage::table_write::kCrashAfterSegmentDeletes;
using storage::table_write::kCrashAfterCommit;
using storage::table_write::kCrashAfterMemtableSidecars;
inline constexpr std::string_view kCrashAfterKeyWithdrawal = "update.after_key_withdrawal";

// What the entry hands the core under the locks; the core sets `changed` once a later failure would leave
// stored state half done, so that the entry throws the table's derived state away.
struct UpdateContext {
    engine::EngineServices& engine;
    std::string database;
    std::string table;
    const txn_dml::DmlPlan& plan;
    const std::vector<types::ColumnDef>& schema;
    const std::optional<std::string>& fixed_partition;
    const AssignmentMap& assignments;
    const parser::Expr* predicate = nullptr;
    storage::segment_manager::SegmentManager& segments;
    std::filesystem::path table_dir;
    bool changed = false;
    // The change-event hub, asked whether anyone listens and told the changes; the engine's hub when null.
    storage::pubsub::ChangeSink* publisher = nullptr;
};

// The rows updated. On a standby, `Sql` "server is running as a replication standby and is read-only"
// before anything else; `alias` is the statement's name for the table.
std::uint64_t execute_update(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, std::span<const parser::Assignment> assignments,
                             const parser::Expr* where, std::uint64_t txn, std::int32_t tz_offset_hours,
                             std::optional<std::string_view> alias = std::nullopt);

// The core, run with the mutation locks `locks` held; the rows updated.
std::uint64_t update_rows_locked(UpdateContext& ctx, const storage::batch_writer::HeldTableLocks& locks);

// The UPDATE of an open transaction, staged for its COMMIT (txn_dml/update_staging.h): the refusals of
// transactional DML, the SET list evaluated with the session's time-zone offset, then the staging under
// the statement's lock scope. The rows updated.
std::uint64_t update_in_transaction(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, std::span<const parser::Assignment> assignments,
                                    const parser::Expr* where, std::uint64_t txn,
                                    std::int32_t tz_offset_hours,
                                    std::optional<std::string_view> alias = std::nullopt);

}  // namespace korvel::sql::execution::dml_update
