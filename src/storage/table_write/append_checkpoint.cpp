// The checkpoint runs before the write takes its table lock: the flush it asks for would otherwise wait on
// that lock, and a memtable flushed now costs the conflict delete a bitmap instead of a rewrite.

#include <string>
#include <utility>

#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/key_index.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_manager/write_work.h"
#include "storage/table_write/row_appender.h"

namespace korvel::storage::table_write {

namespace {

constexpr std::string_view kCheckpointTarget = "korvel::sql::execution::dml_insert::write";

// What the checkpoint selection asks of the engine: the rows of a memtable that carry a new key.
class CheckpointNeighbours final : public segment_manager::WriteWorkNeighbours {
  public:
    CheckpointNeighbours(memtable::MemtableStore& store, const std::vector<NewKeys>& sets) : store_(store) {
        for (const NewKeys& s : sets) {
            probes_.push_back({std::vector<std::uint64_t>(s.positions.begin(), s.positions.end()),
                               memtable::KeyTupleSet(s.keys.begin(), s.keys.end())});
        }
    }

    std::vector<std::uint32_t> capture_row_images(
        const memtable::Memtable& memtable, const types::RecordBatch& data,
        const types::RecordBatch& /*key_rows: the probes hold them*/) override {
        return store_.find_key_rows(memtable, probes_, data);
    }

  private:
    memtable::MemtableStore& store_;
    std::vector<memtable::KeyProbe> probes_;
};

}  // namespace

void checkpoint_before_replace(const AppendStores& stores, std::string_view database, std::string_view table,
                               const CheckpointMarks& marks,
                               const std::function<std::vector<NewKeys>()>& new_keys,
                               const types::RecordBatch& key_rows) {
    const std::string db(database);
    const std::string tb(table);
    std::vector<memtable::MemtablePtr> candidates = stores.memtables.visible_memtables(db, tb);
    std::erase_if(candidates,
                  [](const memtable::MemtablePtr& m) { return m->row_count() <= kCheckpointMinRows; });
    if (candidates.empty()) return;
    marks.phases.log_phase_start("checkpoint_wait");
    CheckpointNeighbours neighbours(stores.memtables, new_keys());
    segment_manager::SegmentManager& segments = stores.segments;
    const segment_manager::write_bodies::MemtableIdSet selected =
        segments.with_table_mutation_lock(db, tb, [&] {
            if (marks.hold_started) marks.hold_started();
            ScopeExit held([&] {
                if (marks.hold_ended) marks.hold_ended();
            });
            return segment_manager::write_bodies::select_replace_checkpoint(
                segments, neighbours, db, tb, marks.phases, candidates, key_rows);
        });
    marks.phases.log_phase_start("checkpoint_flush");
    stores.writer.flush_selected_memtables(
        db, tb, std::vector<segment::MemtableId>(selected.begin(), selected.end()));
    common::log::debug(kCheckpointTarget, "REPLACE checkpoint selection",
                       {{"db", db},
                        {"table", tb},
                        {"candidate_memtables", candidates.size()},
                        {"selected_memtables", selected.size()}});
}

}  // namespace korvel::storage::table_write
