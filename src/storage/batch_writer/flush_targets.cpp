#include "storage/batch_writer/flush_targets.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::batch_writer {

namespace {

using segment_manager::SegmentManager;
using segment_manager::TableState;
using SegmentFileWriter = segment_manager::active_writer::ActiveSegmentWriter;

bool targets_all_claimed(std::span<const memtable::MemtablePtr> members) {
    for (const memtable::MemtablePtr& m : members) {
        if (m->state() != memtable::MemtableState::Flushing) return false;
    }
    return true;
}

void targets_mark_flushed(std::span<const memtable::MemtablePtr> members) {
    for (const memtable::MemtablePtr& m : members) {
        m->drop_data();
        m->set_state(memtable::MemtableState::Flushed);
    }
}

// Writes every buffered row into row groups and makes them visible.
void targets_write_out(SegmentFileWriter& writer, SegmentManager& manager) {
    while (writer.rows_buffered() > 0) writer.flush_pending_rows();
    manager.ctx().files().crash_point("batch_writer.group.after_row_group");
    writer.flush_meta(manager);
}

class DirectFlushTargets final : public FlushGroupTargets {
  public:
    explicit DirectFlushTargets(std::shared_ptr<SegmentManager> manager) : manager_(std::move(manager)) {}

    std::optional<std::string> active_segment_for_flush(std::string_view database, std::string_view table,
                                                        std::string_view partition, const types::RecordBatch&,
                                                        std::uint64_t) override {
        std::shared_ptr<TableState> state = manager_->table_state(SegmentManager::table_key(database, table));
        TableState::LockedWriters w = state->lock_active_writers();
        auto it = w.writers.find(partition);
        if (it == w.writers.end()) return std::nullopt;
        return segment_manager::buffered_write::segment_file_name(it->second->path());
    }

    GroupAppendOutcome append_group_to_active_segment(std::string_view database, std::string_view table,
                                                      std::string_view partition, const types::RecordBatch& merged,
                                                      const MemberIntentWriter& write_intents,
                                                      std::span<const memtable::MemtablePtr> members,
                                                      bool& rows_reached) override {
        std::shared_ptr<TableState> state = manager_->table_state(SegmentManager::table_key(database, table));
        const fs::path table_dir = segment_manager::join_table_dir(manager_->data_dir(), database, table);
        std::unique_lock gate(state->content_gate());
        TableState::LockedWriters w = state->lock_active_writers();
        segment_manager::helpers::ensure_table_not_removed(*state, database, table);
        if (!targets_all_claimed(members)) return {};
        auto it = w.writers.find(partition);
        if (it == w.writers.end()) {
            const fs::path path = partition.empty() ? manager_->next_segment_path(table_dir)
                                                    : manager_->next_partition_segment_path(table_dir, partition);
            std::unique_ptr<SegmentFileWriter> created = SegmentFileWriter::create(
                manager_->ctx(), path, merged.schema().columns, manager_->sizing().row_group_rows,
                manager_->table_compression_level_for_dir(table_dir));
            it = w.writers.emplace(std::string(partition), std::move(created)).first;
        }
        auto* writer = dynamic_cast<SegmentFileWriter*>(it->second.get());
        if (writer == nullptr) throw DbError::internal("active segment writer of an unknown kind");
        const std::string file = segment_manager::buffered_write::segment_file_name(writer->path());
        const std::uint64_t before = writer->rows_written() + writer->rows_buffered();
        write_intents(file, before);
        rows_reached = true;
        writer->append_checked(types::RecordBatch(merged), false);
        targets_write_out(*writer, *manager_);
        manager_->ctx().files().crash_point("batch_writer.group.after_append");
        targets_mark_flushed(members);
        return {true, file, before + merged.num_rows()};
    }

    void write_group_segment(std::string_view, std::string_view table, const fs::path& path,
                             const types::RecordBatch& merged) override {
        (void)table;
        const fs::path table_dir = path.parent_path();
        std::unique_ptr<SegmentFileWriter> writer =
            SegmentFileWriter::create(manager_->ctx(), path, merged.schema().columns,
                                      std::max<std::uint64_t>(merged.num_rows(), 1),
                                      manager_->table_compression_level_for_dir(table_dir));
        writer->append_checked(types::RecordBatch(merged), false);
        writer->seal(*manager_);
    }

    void publish_group_segment(std::string_view database, std::string_view table, const fs::path& temp,
                               const fs::path& final_path, std::span<const memtable::MemtablePtr> members,
                               bool& rows_reached) override {
        std::shared_ptr<TableState> state = manager_->table_state(SegmentManager::table_key(database, table));
        std::unique_lock gate(state->content_gate());
        segment_manager::helpers::ensure_table_not_removed(*state, database, table);
        manager_->ctx().files().rename(temp, final_path);
        rows_reached = true;
        manager_->ctx().files().crash_point("batch_writer.group.after_rename");
        manager_->invalidate_segment_caches(final_path);
        targets_mark_flushed(members);
    }

  private:
    std::shared_ptr<SegmentManager> manager_;
};

}  // namespace

std::shared_ptr<FlushGroupTargets> make_direct_flush_targets(std::shared_ptr<segment_manager::SegmentManager> manager) {
    return std::make_shared<DirectFlushTargets>(std::move(manager));
}

}  // namespace korvel::storage::batch_writer
