// Stand-in for the consistent open until the start-up and listing work brings the full one: the wait for a
// seal of the path, the writer flushes and the whole-file open.

#include "storage/segment/reader.h"
#include "storage/segment_manager/mutation_lock.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

segment::SegmentReader SegmentManager::open_segment_reader_consistent(const fs::path& segment) {
    std::shared_ptr<TableState> state = table_state_for_path(segment);
    if (!state) return segment::SegmentReader::open(*ctx_, segment, true);
    if (state->inflight_seal_paths().contains(segment)) state->wait_inflight_seals(limits_.timeout);
    // The flushes and the open under the writers' mutex: no append can come between them.
    TableState::LockedWriters w = state->lock_active_writers();
    for (auto& [partition, writer] : w.writers) {
        if (!writer || !paths_equal(writer->path(), segment)) continue;
        if (writer->rows_buffered() != 0) writer->flush_pending_rows(*this);
        if (writer->meta_dirty()) writer->flush_meta(*this);
        break;
    }
    return segment::SegmentReader::open(*ctx_, segment, true);
}

}  // namespace korvel::storage::segment_manager
