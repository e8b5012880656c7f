// The direct segment write of INSERT batches: keys checked on the catalog's copy of the table, the write
// road chosen by bulk import and partitioning, and the resident-store feed of a HOT table.

#include <fmt/format.h>

#include <shared_mutex>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/engine/bulk/bulk_insert.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "sql/execution/services/hot_feed_guard.h"
#include "sql/execution/engine/engine.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/active_files.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

constexpr std::string_view kDirectWriteTarget = "korvel::sql::execution::engine::bulk";

// The catalog's primary-key columns in the batch, found by name.
std::vector<std::size_t> direct_write_pk_positions(const schema::TableMeta& meta, const types::RecordBatch& batch) {
    std::vector<std::size_t> out;
    for (const types::ColumnDef& c : meta.columns) {
        if (!c.primary_key) continue;
        const std::optional<std::size_t> at = batch.schema().column_index(c.name);
        if (!at) throw DbError::sql(fmt::format("primary key column '{}' cannot be NULL", c.name));
        out.push_back(*at);
    }
    return out;
}

// The keys of the batch against the catalog's copy of the table, unique indexes first as INSERT checks them.
void check_direct_write_keys(Engine& engine, std::string_view database, std::string_view table,
                             const schema::TableMeta& meta, const types::RecordBatch& batch) {
    namespace constraints = dml_insert::constraints;
    const std::span<const types::ColumnDef> columns = batch.schema().columns;
    for (const constraints::ResolvedUniqueIndex& u : constraints::resolve_unique_columns(meta, columns)) {
        constraints::check_unique_key(engine, database, table, columns, u.positions, u.name, &batch);
    }
    const std::vector<std::size_t> pk = direct_write_pk_positions(meta, batch);
    if (!pk.empty()) constraints::check_primary_key(engine, database, table, batch, columns, pk);
}

}  // namespace

std::uint64_t bulk::BulkLoader::insert_bulk_batch(std::string_view database, std::string_view table,
                                        const schema::TableMeta& meta, types::RecordBatch batch, bool bulk,
                                        std::uint64_t* stored) {
    std::optional<std::uint32_t> level;
    if (meta.compression_level && *meta.compression_level > 0)
        level = static_cast<std::uint32_t>(*meta.compression_level);
    segments_->set_table_compression_level(database, table, level);

    const std::shared_ptr<const schema::TableMeta> current = table_meta(database, table);
    if (current && bulk::has_keys(*current)) check_direct_write_keys(engine_, database, table, *current, batch);

    bulk::HotFeedGuard guard = begin_hot_feed(database, table, meta);
    bool table_was_empty = false;
    std::optional<types::RecordBatch> feed;
    if (guard.has_snapshot()) {
        table_was_empty = !bulk::table_has_segments(
            *ctx_, storage::segment_manager::join_table_dir(data_dir_, database, table));
        feed = batch;
    }

    const bool bulk_road = bulk || active_bulk_imports() > 0;
    // Partitions written before one that fails keep their rows: the caller counts them.
    std::uint64_t written = 0;
    ScopeExit report([&] {
        if (stored != nullptr) *stored = written;
    });
    // An ALTER TABLE of the column layout may have run since the batch was made: under the partition lock
    // the batch takes the columns it registered, as the memtable road's rows do, so no segment writer of
    // the old layout opens beside the new one.
    const storage::segment_manager::BatchRelayout relayout = [this, database, table](types::RecordBatch& part) {
        const std::shared_ptr<const std::vector<types::ColumnDef>> registered =
            memtables()->table_schema(std::string(database), std::string(table));
        if (registered && storage::memtable::needs_alignment(part.schema(), *registered)) {
            part = storage::memtable::align_batch_to_schema(part, *registered);
        }
    };
    const storage::segment_manager::PartitionAppend append =
        [this, &written, &relayout](std::string_view db, std::string_view name, std::string_view key,
                                    types::RecordBatch part, bool publish_meta, bool publish_rows) {
            const std::uint64_t n = storage::segment_manager::append_batch(*segments_, db, name, key, std::move(part),
                                                                           publish_meta, publish_rows, relayout);
            written += n;
            return n;
        };
    std::uint64_t rows = 0;
    // Every road hands its rows to the segment writer's change batches: nothing else publishes them.
    try {
        if (bulk_road) {
            rows = segments_->append_batch_partitioned(database, table, meta, std::move(batch), false, true,
                                                       append);
        } else if (meta.partition_type != schema::PartitionType::None) {
            rows = segments_->append_batch_partitioned(database, table, meta, std::move(batch), true, true,
                                                       append);
        } else {
            rows = append(database, table, "", std::move(batch), true, true);
        }
    } catch (...) {
        guard.restore();
        throw;
    }

    if (rows == 0) {
        guard.restore();
        return 0;
    }
    if (bulk_road) note_bulk_loaded_table(database, table);
    if (feed) {
        guard.bump_generation();
        try {
            feed_hot_store_with_relief(meta, *feed, guard);
            finish_hot_feed(guard, table_was_empty);
        } catch (const DbError& e) {
            mark_bulk_partitions(database, table, meta, *feed);
            log::warn(kDirectWriteTarget,
                      "bulk insert persisted, but feeding hot store failed; resident fast path disabled",
                      {{"db", std::string(database)}, {"table", std::string(table)}, {"error", e.display()}});
        }
    }
    return rows;
}

}  // namespace korvel::sql::execution::engine
