/*
 * Decides where a flush group goes and puts it there. The prediction looks for a live writer and
 * then for a resumable file under the table's writer lock, and reports the file name with the row
 * count after the append. The append holds the table's content gate exclusively, lets the caller's
 * intent run through a callback before rows are added, and retires the memtables once the writer
 * has taken the rows. The last function bypasses the shared table state and writes and seals a
 * file of its own.
 */
#include "storage/segment_writer/flush_targets.h"

#include <mutex>

#include "base/error.h"
#include "base/scope_exit.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/meta.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/active_files.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::segment_manager {

namespace {

std::shared_ptr<TableState> flush_targets_state(SegmentManager& manager, std::string_view database,
                                                std::string_view table) {
    std::shared_ptr<TableState> state = manager.table_state(SegmentManager::table_key(database, table));
    helpers::ensure_table_not_removed(*state, database, table);
    return state;
}

}  // namespace

std::optional<FlushTarget> active_segment_for_flush(SegmentManager& manager, std::string_view database,
                                                    std::string_view table, std::string_view partition_key,
                                                    const types::RecordBatch& group, std::uint64_t group_rows) {
    const fs::path table_dir = join_table_dir(manager.data_dir(), database, table);
    std::shared_ptr<TableState> state = flush_targets_state(manager, database, table);
    // Held until return, so the map lookup and the search for a resumable file see the same set of
    // writers.
    TableState::LockedWriters writers = state->lock_active_writers();
    // An entry can exist with a null writer; it counts as no writer and falls through to the
    // resumable search.
    if (auto it = writers.writers.find(partition_key); it != writers.writers.end() && it->second) {
        const ActiveSegmentWriter& w = *it->second;
        // Buffered rows count although they are not in a row group yet: 100 group rows with 40
        // written and 10 buffered give 150.
        return FlushTarget{buffered_write::segment_file_name(w.path()),
                           group_rows + w.rows_written() + w.rows_buffered()};
    }
    std::optional<UnsealedSegment> c = buffered_write::find_resumable(
        manager.ctx(), *state, writers, table_dir, partition_key, manager.sizing().min_seal_bytes);
    // A resumable file with other columns cannot take the group, so the answer is the same as for
    // no file at all.
    if (!c || !buffered_write::columns_match(c->schema, group.schema().columns)) return std::nullopt;
    return FlushTarget{buffered_write::segment_file_name(c->path), group_rows + c->rows};
}

std::optional<FlushTarget> append_group_to_active_segment(
    SegmentManager& manager, std::string_view database, std::string_view table, std::string_view partition_key,
    const types::RecordBatch& group, const FlushIntentCallback& intent,
    const std::vector<std::shared_ptr<memtable::Memtable>>& memtables, bool* rows_reached) {
    const types::RecordBatch* one = &group;
    return append_group_batches_to_active_segment(manager, database, table, partition_key, std::span(&one, 1), intent,
                                                  memtables, rows_reached);
}

std::optional<FlushTarget> append_group_batches_to_active_segment(
    SegmentManager& manager, std::string_view database, std::string_view table, std::string_view partition_key,
    std::span<const types::RecordBatch* const> group, const FlushIntentCallback& intent,
    const std::vector<std::shared_ptr<memtable::Memtable>>& memtables, bool* rows_reached) {
    std::uint64_t n = 0;
    for (const types::RecordBatch* b : group) n += b->num_rows();
    // Tested before the table lookup, so an empty group yields none even for a removed table.
    if (n == 0) return std::nullopt;
    std::shared_ptr<TableState> state = flush_targets_state(manager, database, table);
    for (const auto& m : memtables) {
        // One missing or no longer flushing memtable rejects the whole group, before the directory
        // is made or a row is written.
        if (!m || m->state() != memtable::MemtableState::Flushing) return std::nullopt;
    }
    const fs::path table_dir = join_table_dir(manager.data_dir(), database, table);
    manager.ctx().files().create_directories(table_dir);

    // Declared before the scope guard below, so it is destroyed after it: the memtables are
    // retired while the gate is still held.
    std::unique_lock content(state->content_gate());
    std::optional<FlushTarget> target;
    bool taken = false;
    // Rows the writer holds are the segment's now, whatever ends the append after the take: scans would see
    // them twice beside live memtables, and a later flush would write them again.
    ScopeExit retire_memtables([&] {
        // An append that fails before the take, for example in `intent`, leaves the memtables
        // untouched and their rows can be flushed again.
        if (!taken) return;
        if (rows_reached) *rows_reached = true;
        for (const auto& m : memtables) {
            m->drop_data();
            m->set_state(memtable::MemtableState::Flushed);
        }
    });
    append_batches_to_active_segment(
        manager, table_dir, state, partition_key, group,
        [&](const std::string& file_name, std::uint64_t rows_before) {
            // Set ahead of the caller's intent, with the rows of the whole group: 40 rows before
            // and batches of 30 and 20 give 90.
            target = FlushTarget{file_name, rows_before + n};
            if (intent) intent(file_name, rows_before);
        },
        &taken);
    return target;
}

void write_group_segment(SegmentManager& manager, const fs::path& path, const types::RecordBatch& group) {
    const segment::StorageContext& ctx = manager.ctx();
    // The old sidecar describes the file being replaced, so it must not remain beside the new one.
    segment::meta::remove_sidecar(ctx, path);
    const std::uint32_t level = manager.table_compression_level_for_dir(path.parent_path());
    // The file is created exclusively, so what was there before goes first.
    ctx.files().unlink_if_exists(path);
    auto w = active_writer::ActiveSegmentWriter::create(ctx, path, group.schema().columns,
                                                        manager.sizing().row_group_rows, level);
    w->append_batch(group, false);
    w->seal(manager);
}

}  // namespace korvel::storage::segment_manager
