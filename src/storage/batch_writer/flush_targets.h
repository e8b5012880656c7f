#pragma once
// Where a group flush puts its merged rows: one row group of the partition's active segment, or a new
// sealed segment written under a temporary name and published by a rename. The group flush calls these
// steps only; `make_direct_flush_targets` does them through the segment writer's flush-group targets, the
// publication under the table's content gate.
// Shared by reference counting; any thread, called with the table's flush lock held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/memtable/memtable.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::batch_writer {

namespace fs = std::filesystem;

// What an append of a group did. With rows written, the target's file name and its rows after the append.
struct GroupAppendOutcome {
    bool written = false;
    std::optional<std::string> segment;
    std::optional<std::uint64_t> rows_after;
};

// Called once, with the target's file name and its rows before the append, at the last moment before the
// rows go in; its error stops the append.
using MemberIntentWriter = std::function<void(const std::string& segment_file, std::uint64_t rows_before)>;

class FlushGroupTargets {
  public:
    virtual ~FlushGroupTargets() = default;

    // The file name of the partition's active segment the group would go to; none without one.
    virtual std::optional<std::string> active_segment_for_flush(std::string_view database, std::string_view table,
                                                                std::string_view partition,
                                                                const types::RecordBatch& merged,
                                                                std::uint64_t rows) = 0;
    // Appends `merged` as one row group of the partition's active segment (created when missing) under the
    // table's content write lock and the active-writer lock, and marks the members flushed there. Nothing is
    // written when a member left state 1. `rows_reached` is set once the rows went into the segment, so an
    // error after that point leaves them there.
    virtual GroupAppendOutcome append_group_to_active_segment(std::string_view database, std::string_view table,
                                                              std::string_view partition,
                                                              const types::RecordBatch& merged,
                                                              const MemberIntentWriter& write_intents,
                                                              std::span<const memtable::MemtablePtr> members,
                                                              bool& rows_reached) = 0;
    // The same for a group handed over as its members' batches (rows in batch order, columns matched by
    // position and already checked to agree), so the rows need not be merged into one batch first. By
    // default they are merged and given to `append_group_to_active_segment`.
    virtual GroupAppendOutcome append_batches_to_active_segment(std::string_view database, std::string_view table,
                                                                std::string_view partition,
                                                                std::span<const types::RecordBatch* const> batches,
                                                                const MemberIntentWriter& write_intents,
                                                                std::span<const memtable::MemtablePtr> members,
                                                                bool& rows_reached);
    // A complete sealed segment of `merged` at `path`.
    virtual void write_group_segment(std::string_view database, std::string_view table, const fs::path& path,
                                     const types::RecordBatch& merged) = 0;
    // Under the table's content write lock: `temp` moved to `final_path` (never over an existing file), the
    // directory synced, the file opened once to prove it reads, the members' data dropped and their state 2.
    // `rows_reached` is set when the rows are at `final_path`, also when a later step failed.
    virtual void publish_group_segment(std::string_view database, std::string_view table, const fs::path& temp,
                                       const fs::path& final_path, std::span<const memtable::MemtablePtr> members,
                                       bool& rows_reached) = 0;
};

// A group's rows as one batch: the group's only batch itself, or the merge of several, owned here. Refers to
// the only batch, which must outlive it. Movable, not copyable.
class MergedGroup {
  public:
    static MergedGroup of_only(const types::RecordBatch& only) {
        MergedGroup g;
        g.only_ = &only;
        return g;
    }
    static MergedGroup of_merge(types::RecordBatch merged) {
        MergedGroup g;
        g.merged_.emplace(std::move(merged));
        return g;
    }
    MergedGroup(MergedGroup&&) noexcept = default;
    MergedGroup& operator=(MergedGroup&&) noexcept = default;
    MergedGroup(const MergedGroup&) = delete;
    MergedGroup& operator=(const MergedGroup&) = delete;

    const types::RecordBatch& batch() const { return only_ ? *only_ : *merged_; }
    // The rows as a batch of one's own: the merge moved out, or a copy of the only batch.
    types::RecordBatch take() && { return only_ ? *only_ : std::move(*merged_); }

  private:
    MergedGroup() = default;
    const types::RecordBatch* only_ = nullptr;
    std::optional<types::RecordBatch> merged_;
};

// The batches' rows in batch order as one batch of the first one's schema, columns matched by position:
// `Storage` "flush group batch is missing a column" for a batch with fewer columns than the first, "flush
// group merged batch is missing a column" for one with more, the extend error for another type. One batch
// is handed back as it is, not copied.
MergedGroup merge_group_batches(std::span<const types::RecordBatch* const> batches);
// The same checks without the merge.
void check_group_batches(std::span<const types::RecordBatch* const> batches);

std::shared_ptr<FlushGroupTargets> make_direct_flush_targets(std::shared_ptr<segment_manager::SegmentManager> manager);

}  // namespace korvel::storage::batch_writer
