#include "sql/execution/engine/core/handlers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/helpers/constant_expr.h"
#include "storage/batch_writer/batch_writer.h"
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
    // Position in the table of each value of a row.
    std::vector<std::size_t> targets;
    if (columns.empty()) {
        for (std::size_t i = 0; i < defs.size(); ++i) targets.push_back(i);
    } else {
        for (const std::string& c : columns) {
            std::optional<std::size_t> at = types::Schema::column_index(defs, c);
            if (!at) throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", c, table));
            targets.push_back(*at);
        }
    }
    std::vector<types::ColumnArray> arrays = types::Schema::arrays_with_capacity(defs, rows.size());
    std::vector<const parser::Expr*> row_values(defs.size());
    for (const std::vector<parser::Expr>& row : rows) {
        if (row.size() != targets.size()) {
            throw DbError::sql(fmt::format("INSERT has {} values for {} columns", row.size(), targets.size()));
        }
        std::fill(row_values.begin(), row_values.end(), nullptr);
        for (std::size_t i = 0; i < row.size(); ++i) row_values[targets[i]] = &row[i];
        for (std::size_t c = 0; c < defs.size(); ++c) {
            types::ScalarValue v = row_values[c]
                                       ? helpers::scalar_utils::eval_constant_for_column(
                                             *row_values[c], defs[c].data_type,
                                             static_cast<std::uint32_t>(std::max(defs[c].scale, 0)), tz_offset_hours)
                                       : types::ScalarValue::null(defs[c].data_type);
            if (v.is_null()) {
                if (!defs[c].nullable) throw DbError::sql(fmt::format("column '{}' cannot be NULL", defs[c].name));
                v = types::ScalarValue::null(defs[c].data_type);
            }
            arrays[c].push_scalar(v);
        }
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

QueryResult introspection::flush_table(Engine& engine, const std::string& database,
                                       const std::optional<std::string>& table) {
    const std::shared_ptr<storage::batch_writer::BatchWriter>& writer = engine.batch_writer();
    if (table) {
        {
            std::shared_lock read(engine.catalogs()->lock);
            auto db = engine.catalogs()->map.find(database);
            if (db == engine.catalogs()->map.end() || !db->second.get_table(*table)) {
                throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, *table));
            }
        }
        writer->flush_table_with_locks(database, *table);
        engine.segment_manager()->seal_table_active_segments(database, *table);
        std::unique_lock write(engine.catalogs()->lock);
        engine.save_catalog_locked(database);
        return QueryResult::affected(0);
    }
    writer->flush_all();
    engine.segment_manager()->flush_all_active_segments();
    {
        std::unique_lock write(engine.catalogs()->lock);
        engine.save_all_catalogs_locked();
    }
    engine.reset_row_count_throttle();
    return QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::engine::core
