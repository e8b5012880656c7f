#pragma once
// A table's content gate: scans read under it, the publication of a flushed memtable group writes under
// it, so a scan sees each flushed row once (still in a memtable or already in a segment). The gate is the
// table state's writer-preferring lock; a thread may hold one table's read gate only once, since a second
// read behind a queued writer would wait forever.
//
//   auto batches = manager.with_table_read_gate(db, table, [&] { return run_scan(); });
//   manager.with_table_write_gate(db, table, [&] { content_gate::publish_group_segment(...); });

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <type_traits>

#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::memtable {
class Memtable;
}  // namespace korvel::storage::memtable

namespace korvel::storage::segment_manager {

namespace content_gate {

// Marks the table's read gate held by this thread until destroyed; an `InternalFault` when it already is.
// Not copyable; the calling thread only.
class ReadGateMark {
  public:
    explicit ReadGateMark(const TableState& state);
    ReadGateMark(const ReadGateMark&) = delete;
    ReadGateMark& operator=(const ReadGateMark&) = delete;
    ~ReadGateMark();

  private:
    const TableState* state_;
};

// Under the write gate: moves the fully written `temporary` group segment to `target` (never over an
// existing file: `Storage` "segment target already exists: {}"), syncs the directory, drops the temporary's
// sidecar, opens the target once to prove it reads (on any failure the file goes back to its temporary
// name when it can and the error passes through, the memtables untouched), then drops each memtable's data
// and marks it flushed. A failed rename is `Io` with nothing changed. `at_target`, when given, says on every
// exit whether the file is left at `target` (moved there and not back), so a caller need not look it up.
void publish_group_segment(SegmentManager& manager, const fs::path& temporary, const fs::path& target,
                           std::span<const std::shared_ptr<memtable::Memtable>> memtables,
                           bool* at_target = nullptr);

}  // namespace content_gate

template <class F>
std::invoke_result_t<F&> SegmentManager::with_table_read_gate(std::string_view database, std::string_view table,
                                                              F&& work) {
    std::shared_ptr<TableState> state = table_state(table_key(database, table));
    content_gate::ReadGateMark mark(*state);
    std::shared_lock gate(state->content_gate());
    // A scan pins the segments it lists itself, for as long as it reads them: past the gate.
    return work();
}

template <class F>
std::invoke_result_t<F&> SegmentManager::with_table_write_gate(std::string_view database, std::string_view table,
                                                               F&& work) {
    std::shared_ptr<TableState> state = table_state(table_key(database, table));
    std::unique_lock gate(state->content_gate());
    return work();
}

}  // namespace korvel::storage::segment_manager
