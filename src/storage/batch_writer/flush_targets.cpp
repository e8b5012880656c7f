/*
 * Carries the rows of a flush group into the segment manager, either as an append to an active
 * segment or as a finished file published under its final name. The direct implementation forwards
 * to the manager's flush functions and settles the memtables itself when a publication fails
 * halfway. Merging checks the batches first, then fills columns sized for the whole group; the
 * direct append hands the batches on unmerged and relies on the caller's check. `rows_reached` is
 * an out-parameter because callers need it even when an exception leaves the call. A temporary
 * segment has to be written before it can be published.
 */
#include "storage/batch_writer/flush_targets.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/flush_targets.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/column_array.h"
#include "types/plain_traits.h"

namespace korvel::storage::batch_writer {

namespace {

using segment_manager::SegmentManager;
using segment_manager::TableState;

// Room in the empty `column` for column `i` of every batch, for the plain forms that grow by copying;
// views and vectors grow as they go.
void targets_reserve_for(types::ColumnArray& column, std::span<const types::RecordBatch* const> batches,
                         std::size_t i) {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    for (const types::RecordBatch* b : batches) {
        const types::ColumnArray& c = b->columns()[i];
        rows += c.len();
        if (const auto* v = c.get_if<types::VarCharArray>()) bytes += v->data.bytes.size();
        if (const auto* v = c.get_if<types::BlobArray>()) bytes += v->data.bytes.size();
    }
    types::visit_column(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            // Resolved at compile time for each array type, so a branch may name members that
            // other array types lack.
            if constexpr (types::kIsFixedArray<A>) {
                a.values.reserve(rows);
                a.nulls.reserve(rows);
            } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                // Offsets need one entry more than there are rows. Batches of 3 and 2 rows holding
                // 10 and 4 bytes ask for 6 offsets, 14 bytes and 5 null entries.
                a.data.offsets.reserve(rows + 1);
                a.data.bytes.reserve(bytes);
                a.nulls.reserve(rows);
            }
        },
        column);
}

// Tells by a trial open whether the segment can be read; the reader itself is discarded. Only a
// `DbError` counts as "no", other exceptions pass through to the caller.
bool targets_segment_opens(SegmentManager& manager, const fs::path& path) {
    try {
        manager.open_segment_reader(path);
        return true;
    } catch (const DbError&) {
        return false;
    }
}

// For use only once the rows can be read from a segment, since this gives up the copy in memory.
void targets_mark_flushed(std::span<const memtable::MemtablePtr> members) {
    for (const memtable::MemtablePtr& m : members) {
        m->drop_data();
        m->set_state(memtable::MemtableState::Flushed);
    }
}

class DirectFlushTargets final : public FlushGroupTargets {
  public:
    explicit DirectFlushTargets(std::shared_ptr<SegmentManager> manager) : manager_(std::move(manager)) {}

    // The group flush passes just its first batch as `merged`, with the row count of the whole
    // group in `rows`, so the two need not agree. The name returned is not handed to the append,
    // which reports its own target.
    std::optional<std::string> active_segment_for_flush(std::string_view database, std::string_view table,
                                                        std::string_view partition, const types::RecordBatch& merged,
                                                        std::uint64_t rows) override {
        std::optional<segment_manager::FlushTarget> t =
            segment_manager::active_segment_for_flush(*manager_, database, table, partition, merged, rows);
        if (!t) return std::nullopt;
        return std::move(t->file_name);
    }

    GroupAppendOutcome append_group_to_active_segment(std::string_view database, std::string_view table,
                                                      std::string_view partition, const types::RecordBatch& merged,
                                                      const MemberIntentWriter& write_intents,
                                                      std::span<const memtable::MemtablePtr> members,
                                                      bool& rows_reached) override {
        // A span over this local pointer serves as an array of one batch, so both append methods
        // share one path.
        const types::RecordBatch* one = &merged;
        return append_batches_to_active_segment(database, table, partition, std::span(&one, 1), write_intents,
                                                members, rows_reached);
    }

    GroupAppendOutcome append_batches_to_active_segment(std::string_view database, std::string_view table,
                                                        std::string_view partition,
                                                        std::span<const types::RecordBatch* const> batches,
                                                        const MemberIntentWriter& write_intents,
                                                        std::span<const memtable::MemtablePtr> members,
                                                        bool& rows_reached) override {
        const std::vector<memtable::MemtablePtr> list(members.begin(), members.end());
        std::optional<segment_manager::FlushTarget> t = segment_manager::append_group_batches_to_active_segment(
            *manager_, database, table, partition, batches, write_intents, list, &rows_reached);
        // Without a target the default outcome has `written` false, on which the group flush marks
        // its members flushed and skips its finishing steps.
        if (!t) return {};
        // At this point the rows are in the segment while the flush still has its intents to clean
        // up.
        manager_->ctx().files().crash_point("batch_writer.group.after_append");
        return {true, std::move(t->file_name), t->rows};
    }

    void write_group_segment(std::string_view, std::string_view, const fs::path& path,
                             const types::RecordBatch& merged) override {
        segment_manager::write_group_segment(*manager_, path, merged);
    }

    void publish_group_segment(std::string_view database, std::string_view table, const fs::path& temp,
                               const fs::path& final_path, std::span<const memtable::MemtablePtr> members,
                               bool& rows_reached) override {
        const std::vector<memtable::MemtablePtr> list(members.begin(), members.end());
        // The removal check, the cache invalidation and the publication run as one unit under the
        // gate.
        manager_->with_table_write_gate(database, table, [&] {
            std::shared_ptr<TableState> state = manager_->table_state(SegmentManager::table_key(database, table));
            // The table may have been removed while the temporary file was being written. If this
            // throws, `rows_reached` is still untouched, so the flush takes its intents back and
            // deletes the temporary file.
            segment_manager::helpers::ensure_table_not_removed(*state, database, table);
            // A reader cached under this name before must not vouch for the new file.
            manager_->invalidate_segment_caches(final_path);
            bool at_target = false;
            try {
                segment_manager::content_gate::publish_group_segment(*manager_, temp, final_path, list, &at_target);
            } catch (...) {
                // Our file left at the final name (its directory sync or the move back failed) may be what
                // a restart reads: its intents must stay, and readable rows are the segment's, not the
                // memtables'. A file that was there before is not ours. The publication says which, not a
                // look-up: one that fails on the same device would hide ours and write the rows again.
                if (at_target) {
                    // Set before the trial open, so the intents stay even if the file cannot be
                    // read. In that case the members are not marked flushed here, and the flush
                    // does not make them live again either.
                    rows_reached = true;
                    if (targets_segment_opens(*manager_, final_path)) targets_mark_flushed(members);
                }
                // Rethrows the publication's own error; a `DbError` from the trial open was
                // already absorbed and cannot replace it.
                throw;
            }
            rows_reached = true;
            manager_->ctx().files().crash_point("batch_writer.group.after_rename");
        });
    }

  private:
    std::shared_ptr<SegmentManager> manager_;
};

}  // namespace

GroupAppendOutcome FlushGroupTargets::append_batches_to_active_segment(
    std::string_view database, std::string_view table, std::string_view partition,
    std::span<const types::RecordBatch* const> batches, const MemberIntentWriter& write_intents,
    std::span<const memtable::MemtablePtr> members, bool& rows_reached) {
    // Kept in a local because `batch()` returns a reference that must last through the append. For
    // a single batch it points at the caller's own.
    const MergedGroup merged = merge_group_batches(batches);
    return append_group_to_active_segment(database, table, partition, merged.batch(), write_intents, members,
                                          rows_reached);
}

void check_group_batches(std::span<const types::RecordBatch* const> batches) {
    if (batches.empty()) throw DbError::storage("flush group is empty");
    const types::RecordBatch& first = *batches.front();
    const std::size_t width = first.columns().size();
    // The first batch is the measure for the others, so a group of one passes without any
    // comparison.
    for (std::size_t k = 1; k < batches.size(); ++k) {
        const types::RecordBatch& b = *batches[k];
        // Widths are settled before the loop below indexes by position. With 3 columns in the
        // first batch, one of 2 fails here and one of 4 on the next line.
        if (b.columns().size() < width) throw DbError::storage("flush group batch is missing a column");
        if (b.columns().size() > width) throw DbError::storage("flush group merged batch is missing a column");
        for (std::size_t i = 0; i < width; ++i) {
            const types::DataType want = first.columns()[i].data_type();
            const types::DataType got = b.columns()[i].data_type();
            // The error the merge's extend gives.
            if (want != got) {
                throw DbError::internal(fmt::format("cannot extend {} with {}", types::data_type_sql_name(want),
                                                    types::data_type_sql_name(got)));
            }
        }
    }
}

MergedGroup merge_group_batches(std::span<const types::RecordBatch* const> batches) {
    check_group_batches(batches);
    const types::RecordBatch& first = *batches.front();
    if (batches.size() == 1) return MergedGroup::of_only(first);
    const std::size_t width = first.columns().size();
    // New columns sized once for every batch: growing a copy of the first one's would copy and fault in
    // fresh pages again at every doubling.
    std::vector<types::ColumnArray> columns;
    columns.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        types::ColumnArray c = types::ColumnArray::new_empty(first.columns()[i].data_type());
        // Must come while the column is still empty, as the totals already include the first
        // batch.
        targets_reserve_for(c, batches, i);
        columns.push_back(std::move(c));
    }
    for (const types::RecordBatch* b : batches) {
        // Every column takes the batches in the same order, which keeps rows aligned: batches of 3
        // and 2 rows become rows 0 to 2 and 3 to 4 in each column.
        for (std::size_t i = 0; i < width; ++i) columns[i].extend(b->columns()[i]);
    }
    // The first batch's schema is shared by pointer; those of later batches are not consulted.
    return MergedGroup::of_merge(types::RecordBatch::try_new(first.schema_ptr(), std::move(columns)));
}

std::shared_ptr<FlushGroupTargets> make_direct_flush_targets(std::shared_ptr<segment_manager::SegmentManager> manager) {
    return std::make_shared<DirectFlushTargets>(std::move(manager));
}

}  // namespace korvel::storage::batch_writer
