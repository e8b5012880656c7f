/*
 * Gathers the rows a statement is about to remove and later hands them to the table's subscribers
 * as deleted-row events. removed_row_images asks the hub whether anyone listens, waits for claimed
 * flushes, then has capture_table_images fill a collector, first from memtables and then from
 * segment files. The caller keeps that collector until its statement has committed and passes it
 * to publish_removed_rows, which empties it. The collector's warned flag ends the capture early,
 * keeping the batches gathered so far.
 */
#include "sql/execution/dml_delete/table_images.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::dml_delete {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace {
constexpr std::string_view kTableImagesTarget = "korvel::sql::execution::dml_delete";
}

void capture_table_images(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          std::span<const types::ColumnDef> schema,
                          const std::optional<std::string>& partition,
                          change_events::ChangeEventCollector& collector) {
    // The null predicate selects every visible row, so deleted_positions lists all rows to capture
    // from each memtable.
    const std::vector<MemtableDeletion> memtables = collect_memtable_matches(
        engine, database, table, nullptr, schema, partition, 0, storage::table_write::mutation_budget_bytes());
    for (const MemtableDeletion& d : memtables) {
        if (collector.warned) return;
        change_events::capture_row_images(collector, *d.batch_before, d.deleted_positions);
    }

    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    const fs::path table_dir = storage::table_write::table_directory(stores, database, table);
    if (!table_dir_present(engine, table_dir)) return;
    std::vector<std::uint64_t> all_columns(schema.size());
    std::iota(all_columns.begin(), all_columns.end(), 0);
    // Built once and shared by every segment that has to be read through read_catalog.
    const auto catalog_schema =
        std::make_shared<const types::Schema>(types::Schema{std::vector<types::ColumnDef>(schema.begin(), schema.end())});
    for (const fs::path& path : storage::table_write::list_table_segments(stores, table_dir)) {
        // The key is taken from the path, so segments of other partitions are dropped before they
        // are opened.
        if (partition && storage::table_write::segment_partition_key(path) != *partition) continue;
        const storage::table_write::SegmentRows segment(stores, path);
        const std::uint64_t rows = segment.total_rows();
        if (rows == 0) continue;
        // Decided once per segment: one that holds all of the schema's columns is read directly,
        // any other goes through read_catalog.
        const bool complete = segment.holds_columns(schema, all_columns);
        const std::vector<std::uint8_t>& bitmap = segment.delete_bitmap();
        for (const storage::table_write::GroupSpan& s : segment.groups()) {
            if (collector.warned) return;
            std::vector<std::uint32_t> live;
            for (std::uint64_t i = 0; i < s.count; ++i) {
                // The bitmap counts rows across the segment, while live counts within the group.
                // With s.first = 1000 and i = 5, bit 1005 is tested and 5 is kept, since the batch
                // read below holds this group alone.
                if (!delete_bitmap::delete_bit(bitmap, s.first + i)) live.push_back(static_cast<std::uint32_t>(i));
            }
            // A fully deleted group is skipped before its columns are read.
            if (live.empty()) continue;
            const types::RecordBatch batch = complete ? segment.read(s.group, schema, all_columns)
                                                      : segment.read_catalog(s.group, schema, catalog_schema);
            change_events::capture_row_images(collector, batch, live);
        }
    }
}

std::optional<change_events::ChangeEventCollector> removed_row_images(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const types::ColumnDef> schema, const std::optional<std::string>& partition,
    std::string_view statement, std::uint64_t spent_bytes) {
    const auto& hub = engine.pubsub();
    if (!hub || !hub->hears_row_changes(database, table)) return std::nullopt;
    change_events::ChangeEventCollector events = change_events::new_collector("delete", database, table);
    events.bytes = spent_bytes;
    try {
        // A flush that claimed memtables before the locks has its rows in neither place until it lands.
        storage::table_write::wait_claimed_flushes_held(engine::write_stores(engine), database, table);
        // Fills events in place, so batches appended before an exception survive it and are
        // returned below.
        capture_table_images(engine, database, table, schema, partition, events);
    } catch (const DbError& e) {
        common::log::warn(kTableImagesTarget, "failed to build removed-rows delete-event batch",
                          {{"db", database}, {"table", table}, {"statement", statement}, {"error", e.display()}});
    }
    return events;
}

void publish_removed_rows(engine::EngineServices& engine,
                          std::optional<change_events::ChangeEventCollector>& events) {
    if (!events) return;
    // The hub pointer is dereferenced unchecked because removed_row_images creates a collector
    // only when a hub exists.
    change_events::publish_deleted(*engine.pubsub(), events->database, events->table, events->batches);
    events.reset();
}

}  // namespace korvel::sql::execution::dml_delete
