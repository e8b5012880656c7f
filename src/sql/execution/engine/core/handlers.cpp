#include "sql/execution/engine/core/handlers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/dml_insert/column_values.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine::core {

namespace schema = storage::catalog::schema;

namespace {
constexpr std::string_view kHandlersTarget = "korvel::sql::execution::engine::core";
}  // namespace

QueryResult HandlerCalls::record(std::string handler, std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    auto armed = std::find_if(armed_.begin(), armed_.end(), [&](const auto& a) { return a.first == handler; });
    calls_.push_back({std::move(handler), std::move(args)});
    if (armed != armed_.end()) {
        DbError error = std::move(armed->second);
        armed_.erase(armed);
        throw error;
    }
    return QueryResult::affected(0);
}

std::vector<HandlerCall> HandlerCalls::calls_of(std::string_view handler) const {
    std::lock_guard lock(mu_);
    std::vector<HandlerCall> out;
    for (const HandlerCall& c : calls_) {
        if (c.handler == handler) out.push_back(c);
    }
    return out;
}

void HandlerCalls::fail_next(std::string handler, DbError error) {
    std::lock_guard lock(mu_);
    armed_.emplace_back(std::move(handler), std::move(error));
}

std::vector<HandlerCall> HandlerCalls::snapshot() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void HandlerCalls::clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    armed_.clear();
}

QueryResult write::insert_values(Engine& engine, const std::string& database, const std::string& table,
                                 const std::vector<std::string>& columns,
                                 const std::vector<std::vector<parser::Expr>>& rows, std::int32_t tz_offset_hours,
                                 std::uint64_t txn, std::uint8_t) {
    std::shared_ptr<const schema::TableMeta> meta;
    {
        std::shared_lock read(engine.catalogs()->lock);
        auto db = engine.catalogs()->map.find(database);
        if (db != engine.catalogs()->map.end()) meta = db->second.get_table_entry(table);
    }
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    if (meta->partition_type != schema::PartitionType::None) {
        throw DbError::sql(fmt::format("INSERT into partitioned table '{}' is not supported yet", table));
    }
    const std::vector<types::ColumnDef>& defs = meta->columns;
    // Where each table column's value sits in a row.
    std::vector<dml_insert::write::ColumnSlot> slots(defs.size());
    std::size_t values_per_row = defs.size();
    if (columns.empty()) {
        for (std::size_t i = 0; i < defs.size(); ++i) slots[i].value_index = i;
    } else {
        values_per_row = columns.size();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            std::optional<std::size_t> at = types::Schema::column_index(defs, columns[i]);
            if (!at) throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", columns[i], table));
            slots[*at].value_index = i;
        }
    }
    std::vector<types::ColumnArray> arrays = types::Schema::arrays_with_capacity(defs, rows.size());
    const storage::catalog::AutoIncrementCounterPtr counter = engine.auto_increment()->get(database, table);
    for (const std::vector<parser::Expr>& row : rows) {
        if (row.size() != values_per_row) {
            throw DbError::sql(fmt::format("INSERT has {} values for {} columns", row.size(), values_per_row));
        }
        dml_insert::write::resolve_row_values(*engine.auto_increment(), database, table, counter, slots, defs, arrays,
                                              row, tz_offset_hours);
    }
    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{defs}, std::move(arrays));
    const std::uint64_t n = batch.num_rows();
    if (n == 0) return QueryResult::affected(0);
    const std::shared_ptr<storage::batch_writer::BatchWriter>& writer = engine.batch_writer();
    engine.segment_manager()->with_partition_lock(database, table, "", [&] {
        return writer->insert_batch(database, table, "", std::move(batch), defs, txn, storage::batch_writer::PartitionMark::Set);
    });
    if (txn != 0) engine.txn_mutations()->add_inserted_rows(txn, database, table, n);
    // The rows are in, durable or staged in the transaction: a catalog file that could not be written fails
    // no statement (the client would send the rows again, the transaction would commit without them). The
    // count stays ahead in memory until the next save writes it.
    try {
        engine.record_inserted_rows(database, table, static_cast<std::int64_t>(n), false, true);
    } catch (const DbError& e) {
        common::log::warn(kHandlersTarget, "catalog save after an insert failed; a later save writes the row count",
                          {{"db", database}, {"table", table}, {"error", e.display()}});
    }
    return QueryResult::affected(n);
}

QueryResult write::replace_rows(Engine& engine, const std::string& database, const std::string& table,
                                const std::vector<std::string>& /*columns*/,
                                const std::vector<std::vector<parser::Expr>>& rows, std::int32_t /*tz_offset_hours*/,
                                std::uint64_t txn, std::uint8_t /*bulk_import_mode*/) {
    if (txn != 0) throw DbError::sql("REPLACE is not supported inside an explicit transaction");
    return engine.handler_calls().record("write::replace_rows",
                                         {database, table, std::to_string(rows.size()), std::to_string(txn)});
}

QueryResult introspection::flush_table(Engine& engine, const std::string& database,
                                       const std::optional<std::string>& table) {
    if (!table) {
        engine.flush_all_tables();
        return QueryResult::affected(0);
    }
    {
        std::shared_lock read(engine.catalogs()->lock);
        auto db = engine.catalogs()->map.find(database);
        if (db == engine.catalogs()->map.end() || !db->second.get_table(*table)) {
            throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, *table));
        }
    }
    engine.flush_table_buffers(database, *table);
    return QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::engine::core
