/*
 * Builds one result row per unique index by running the real uniqueness check on the table's data
 * and turning its outcome into a status. The table's record is fetched once, and its columns and
 * indexes serve the whole statement. Each index is checked on its own, so a broken one becomes an
 * "INVALID" row and the next is still examined.
 */
#include "sql/execution/ddl/table/show_unique_index_status.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/index/index_manager.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

struct UniqueStatusRow {
    std::string status;
    std::string message;
};

// Gets the verdict from exceptions: columns that no longer resolve and keys that collide both
// arrive as `DbError` and become the row's message. Other exception types pass through and end the
// statement.
UniqueStatusRow unique_status_of(engine::EngineServices& engine, const std::string& database,
                                 const std::string& table, std::span<const ColumnDef> columns,
                                 const schema::UniqueIndexMeta& index) {
    try {
        const std::vector<std::size_t> positions = validate_index_columns(columns, index.columns);
        // The fallback scan leaves a fresh snapshot behind, which a concurrent write must not race.
        dml_insert::with_constraint_insert_lock(database, table, [&] {
            dml_insert::constraints::check_unique_key(engine, database, table, columns, positions, index.name,
                                                      nullptr);
        });
        // Reached only when the check passed, so persistence affects the message and never the
        // status: three stored entries give "READY" with "persisted keys=3", no state gives
        // "READY" with the rebuild hint.
        const std::optional<storage::index::IndexStatus> state =
            engine.index_manager()->index_status(database, table, index.name);
        if (!state) return {"READY", "not persisted; run REBUILD UNIQUE INDEX"};
        return {"READY", fmt::format("persisted keys={}", state->entry_count)};
    } catch (const DbError& e) {
        // A cancelled statement ends; it is no verdict on the index.
        common::query_cancel::check_current();
        return {"INVALID", e.display()};
    }
}

}  // namespace

engine::QueryResult show_unique_index_status(engine::EngineServices& engine, const std::string& database,
                                             const std::string& table) {
    // The shared pointer keeps this record alive for the whole loop, whatever happens to the
    // catalog meanwhile.
    const std::shared_ptr<const schema::TableMeta> meta = engine.existing_table_meta(database, table);
    const std::vector<ColumnDef> columns = meta->columns;

    std::vector<ColumnDef> out_schema;
    // The order fixes the meaning of `arrays[0]` to `arrays[4]` below; a column added here needs a
    // push in the loop, or the arrays differ in length.
    for (const char* name : {"table", "index_name", "columns", "status", "message"}) {
        out_schema.push_back(ColumnDef::make(name, DataType::VarChar));
    }
    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(out_schema);
    for (const schema::UniqueIndexMeta& index : meta->unique_indexes) {
        UniqueStatusRow row = unique_status_of(engine, database, table, columns, index);
        arrays[0].push_scalar(ScalarValue::varchar(table));
        arrays[1].push_scalar(ScalarValue::varchar(index.name));
        // Joined without a space: columns `a` and `b` show as "a,b".
        arrays[2].push_scalar(ScalarValue::varchar(fmt::format("{}", fmt::join(index.columns, ","))));
        arrays[3].push_scalar(ScalarValue::varchar(std::move(row.status)));
        arrays[4].push_scalar(ScalarValue::varchar(std::move(row.message)));
    }
    std::vector<types::RecordBatch> batches;
    // The batch takes a copy of `out_schema`, because the vector itself is moved into the result
    // on the next line. A table without unique indexes still yields one batch, with no rows.
    batches.push_back(types::RecordBatch::try_new(types::Schema{out_schema}, std::move(arrays)));
    return engine::QueryResult::rows(std::move(out_schema), std::move(batches));
}

}  // namespace korvel::sql::execution::ddl::table
