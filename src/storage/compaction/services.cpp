/*
 * Takes active segment writers out of a table's writer map and seals them, and puts a merged file
 * in place of its inputs. Sealing a whole table lists its partition keys, then runs the
 * single-partition path for each. That path holds the partition lock throughout but the writers
 * lock only while detaching the writer, and brackets the seal with an in-flight mark on the table
 * state.
 */
#include "storage/compaction/services.h"

#include <memory>
#include <string>

#include "base/error.h"
#include "storage/segment/meta.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::compaction {

namespace {

using segment_manager::ActiveSegmentWriter;
using segment_manager::SegmentManager;
using segment_manager::TableState;

class BuiltinCompactionServices final : public CompactionServices {
  public:
    void seal_for_close_of_day(SegmentManager& m, std::string_view db, std::string_view table) override {
        std::shared_ptr<TableState> state = m.table_state(SegmentManager::table_key(db, table));
        // Keys are copied out so the writers lock is released before the loop below, which takes
        // it again for each partition.
        std::vector<std::string> keys;
        {
            TableState::LockedWriters w = state->lock_active_writers();
            for (const auto& [key, writer] : w.writers) {
                if (writer) keys.push_back(key);
            }
        }
        for (const std::string& key : keys) seal_partition_for_compaction(m, db, table, key);
    }

    void seal_partition_for_compaction(SegmentManager& m, std::string_view db, std::string_view table,
                                       std::string_view partition_key) override {
        std::shared_ptr<TableState> state = m.table_state(SegmentManager::table_key(db, table));
        m.with_partition_lock(db, table, partition_key, [&] {
            std::unique_ptr<ActiveSegmentWriter> writer;
            {
                TableState::LockedWriters w = state->lock_active_writers();
                auto it = w.writers.find(partition_key);
                // Leaves only the lambda: a partition whose writer went away since the keys were
                // listed is a no-op.
                if (it == w.writers.end() || !it->second) return;
                writer = std::move(it->second);
                w.writers.erase(it);
                // Marked under the same lock as the erase, so whoever takes that lock next finds
                // either the writer in the map or its seal already begun.
                state->begin_inflight_seal(writer->path());
            }
            const fs::path path = writer->path();
            try {
                writer->seal(m, m);
            } catch (...) {
                state->end_inflight_seal(path);
                throw;
            }
            state->end_inflight_seal(path);
            m.invalidate_segment_caches(path);
        });
    }

    void retire_replaced_segment(SegmentManager& m, const fs::path& tmp_path, const fs::path& final_path,
                                 const std::vector<fs::path>& inputs) override {
        // A bare file name has no parent path and is rejected here, before anything is published.
        if (!final_path.has_parent_path()) throw DbError::storage("segment has no parent directory");
        segment::snapshot::publish_replacement(m.ctx(), final_path.parent_path(), final_path, tmp_path, inputs, m);
        try {
            segment::meta::remove_sidecar(m.ctx(), tmp_path);
        } catch (const DbError&) {
        }
        // The replacement is already published, so a DbError here is swallowed and the event still
        // goes out; a failed open also skips the epoch bump.
        try {
            (void)m.cached_segment_reader(final_path);
            m.bump_content_epoch_for_segment(final_path);
        } catch (const DbError&) {
        }
        m.emit_segment_event(final_path);
    }
};

}  // namespace

std::shared_ptr<CompactionServices> builtin_services() {
    static const std::shared_ptr<CompactionServices> services = std::make_shared<BuiltinCompactionServices>();
    return services;
}

}  // namespace korvel::storage::compaction
