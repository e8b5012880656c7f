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
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::dml_delete {

namespace {
constexpr std::string_view kTableImagesTarget = "korvel::sql::execution::dml_delete";
}

void capture_table_images(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          std::span<const types::ColumnDef> schema,
                          const std::optional<std::string>& partition,
                          change_events::ChangeEventCollector& collector) {
    const std::vector<MemtableDeletion> memtables =
        collect_memtable_matches(engine, database, table, nullptr, schema, partition, 0,
                                 storage::memtable::txn_mutations::mutation_budget_bytes());
    for (const MemtableDeletion& d : memtables) {
        if (collector.warned) return;
        change_events::capture_row_images(collector, *d.batch_before, d.deleted_positions);
    }

    const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
    if (!table_dir_present(engine, table_dir)) return;
    std::vector<std::uint64_t> all_columns(schema.size());
    std::iota(all_columns.begin(), all_columns.end(), 0);
    const auto catalog_schema =
        std::make_shared<const types::Schema>(types::Schema{std::vector<types::ColumnDef>(schema.begin(), schema.end())});
    for (const fs::path& path : storage::segment::snapshot::list_segments(*engine.context(), table_dir)) {
        if (partition && storage::segment::file_names::partition_key_from_file_name(
                             storage::segment::path_text::of(path.filename())) != *partition) {
            continue;
        }
        const std::shared_ptr<const storage::segment::SegmentReader> reader =
            engine.segment_manager()->cached_segment_reader(path);
        const std::uint64_t rows = reader->total_rows();
        if (rows == 0) continue;
        const bool complete =
            !storage::segment::SegmentReader::lacks_catalog_columns(schema, reader->columns(), all_columns);
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        const std::vector<std::uint64_t>& starts = reader->row_group_starts();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            if (collector.warned) return;
            const std::uint64_t first = starts[g];
            const std::uint64_t count = std::min<std::uint64_t>(reader->row_group_rows(g), rows - std::min(rows, first));
            std::vector<std::uint32_t> live;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!delete_bitmap::delete_bit(bitmap, first + i)) live.push_back(static_cast<std::uint32_t>(i));
            }
            if (live.empty()) continue;
            const types::RecordBatch batch = complete ? reader->read_rows(g, schema, all_columns)
                                                      : read_catalog_group(*reader, g, schema, catalog_schema);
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
        engine.batch_writer()->with_held_table_locks(database, table,
                                                     [&](const storage::batch_writer::HeldTableLocks& locks) {
                                                         engine.batch_writer()->wait_claimed_flushes(locks);
                                                     });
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
    for (types::RecordBatch& b : events->batches) {
        engine.pubsub()->publish_row_changes(storage::pubsub::ChangeKind::Deleted, events->database, events->table,
                                             std::move(b));
    }
    events.reset();
}

}  // namespace korvel::sql::execution::dml_delete
