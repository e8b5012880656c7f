/*
 * Finds the rows a statement is about to change, in memory and on disk, and leaves the predicate
 * to the caller. On the memtable side it hands each non-empty batch to a callback together with
 * the rows the transaction sees. On the segment side a shared reader is wrapped, ranges are
 * translated to the segment's own columns, zone maps and a delete bitmap rule out row groups, and
 * the groups left over are read in the catalog's layout. Pruning is one-sided: a "may match"
 * answer can be wrong, at the cost of a wasted read, while a "no match" answer drops rows for
 * good. The remaining functions pass lock, index and sizing requests on to the stores that own
 * that state.
 */
#include "storage/table_write/row_locator.h"

#include <algorithm>
#include <cstring>

#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/stats.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::table_write {

namespace fs = std::filesystem;

std::uint64_t mutation_budget_bytes() { return memtable::txn_mutations::mutation_budget_bytes(); }

std::uint64_t batch_memory_bytes(const types::RecordBatch& batch) {
    return memtable::txn_mutations::batch_memory_bytes(batch);
}

bool table_pinned(const WriteStores& stores, std::string_view database, std::string_view table) {
    return stores.txn_mutations.is_table_pinned(database, table);
}

void with_mutation_locks(const WriteStores& stores, std::string_view database, std::string_view table,
                         std::optional<std::vector<std::string>> partitions,
                         const std::function<void(const batch_writer::HeldTableLocks&)>& body) {
    // Only a missing list selects the whole-table locks. A list that is present but empty still
    // goes to the partition path.
    if (partitions) {
        stores.batch_writer.with_partition_locks(database, table, std::move(*partitions), body);
    } else {
        stores.batch_writer.with_table_locks(database, table, body);
    }
}

void wait_claimed_flushes_held(const WriteStores& stores, std::string_view database, std::string_view table) {
    // The caller already holds the locks; this call supplies the HeldTableLocks value that
    // wait_claimed_flushes takes as its argument.
    stores.batch_writer.with_held_table_locks(database, table, [&](const batch_writer::HeldTableLocks& locks) {
        stores.batch_writer.wait_claimed_flushes(locks);
    });
}

types::ColumnArray splice_assigned_values(const types::ColumnArray& column, const types::ScalarValue& value,
                                          std::span<const std::uint8_t> marks, std::size_t row_count) {
    return durable_tail::dml_update::splice_updated_values(column, value, marks, row_count);
}

std::vector<memtable::MemtablePtr> live_memtables(const WriteStores& stores, std::string_view database,
                                                  std::string_view table, std::uint64_t txn) {
    return stores.memtables.memtables_for_update(std::string(database), std::string(table), txn);
}

std::shared_ptr<const types::RecordBatch> memtable_rows(const WriteStores& stores, memtable::Memtable& memtable,
                                                        std::span<const types::ColumnDef> schema) {
    memtable::Memtable::BatchPtr data = memtable.share_batch(stores.context);
    // Null and empty batches leave here unaligned, so a caller must test for null before it looks
    // at the rows, and must not expect the catalog layout of an empty batch.
    if (!data || data->num_rows() == 0) return data;
    if (!schema.empty() && memtable::needs_alignment(data->schema(), schema)) {
        // Alignment builds a new batch and repoints only the local pointer; the batch shared with
        // the memtable stays as it was.
        data = std::make_shared<const types::RecordBatch>(memtable::align_batch_to_schema(*data, schema));
    }
    return data;
}

void for_each_memtable_view(const WriteStores& stores, std::string_view database, std::string_view table,
                            std::uint64_t txn, std::span<const types::ColumnDef> schema,
                            const std::optional<std::string>& fixed_partition,
                            const std::function<void(MemtableView&)>& visit) {
    // The list is fetched once, before the first visit, so a memtable that `visit` causes to be
    // added is not picked up by this loop.
    const std::vector<memtable::MemtablePtr> memtables =
        stores.memtables.memtables_for_update(std::string(database), std::string(table), txn);
    for (const memtable::MemtablePtr& m : memtables) {
        // Tested before share_batch, so that memtables of other partitions are not reloaded only
        // to be skipped.
        if (fixed_partition && m->partition() != *fixed_partition) continue;
        // A spilled memtable is read back from its tail here; a failed reload fails the statement.
        memtable::Memtable::BatchPtr batch = m->share_batch(stores.context);
        // This looks at the rows held, not the rows visible: a memtable whose rows are all hidden
        // from the transaction passes here, so `visit` has to cope with a `visible` of zero rows.
        if (!batch || batch->num_rows() == 0) continue;
        // Must run before `batch` is moved into the view below, since the visible rows and their
        // positions are worked out from it.
        memtable::txn_mutations::VisibleRows visible =
            memtable::txn_mutations::visible_memtable_rows(stores.txn_mutations, txn, *m, batch);
        MemtableView view{.memtable = m,
                          .batch = std::move(batch),
                          .visible = std::move(visible.batch),
                          .positions = std::move(visible.positions)};
        // Only `visible` is aligned. `batch` keeps the memtable's own layout, so a schema position
        // that is right for `visible` may name another column in `batch`; `positions` relates
        // their rows, not their columns.
        if (!schema.empty() && memtable::needs_alignment(view.visible->schema(), schema)) {
            view.visible =
                std::make_shared<const types::RecordBatch>(memtable::align_batch_to_schema(*view.visible, schema));
        }
        visit(view);
    }
}

fs::path table_directory(const WriteStores& stores, std::string_view database, std::string_view table) {
    return segment_manager::join_table_dir(stores.data_dir, database, table);
}

std::vector<fs::path> list_table_segments(const WriteStores& stores, const fs::path& table_dir) {
    return segment::snapshot::list_segments(stores.context, table_dir);
}

std::vector<std::uint64_t> deferred_segment_rows(const WriteStores& stores, std::uint64_t txn,
                                                 const fs::path& segment) {
    return stores.txn_mutations.segment_deferred_positions(txn, segment);
}

std::vector<fs::path> listed_segments_if_present(segment_manager::SegmentManager& segments,
                                                 const fs::path& table_dir) {
    const segment::StorageContext& ctx = *segments.context();
    // Asked first so that a table with no directory yet gives an empty list without a listing
    // being attempted.
    if (!ctx.files().stat(table_dir)) return {};
    return segment::snapshot::list_segments(ctx, table_dir);
}

void set_compression_level(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::optional<std::uint32_t> level) {
    stores.segments.set_table_compression_level(database, table, level);
}

std::string_view primary_location_index() { return index::index_manager::kPrimaryLocationIndex; }

std::optional<std::vector<KeyLocation>> index_key_locations(index::IndexManager& indexes, std::string_view database,
                                                            std::string_view table, std::string_view index,
                                                            const index::KeyTuple& key) {
    std::optional<std::vector<index::RowLocation>> found = indexes.lookup_row_locations(database, table, index, key);
    // Kept apart from an empty vector: nullopt means the index gave no answer and the rows must be
    // found another way, while an empty vector is an answer naming no rows.
    if (!found) return std::nullopt;
    std::vector<KeyLocation> out;
    out.reserve(found->size());
    for (index::RowLocation& l : *found) out.push_back({std::move(l.segment_path), l.row});
    return out;
}

void invalidate_primary_location(index::IndexManager& indexes, std::string_view database, std::string_view table) {
    indexes.invalidate_primary_location(database, table);
}

void mark_index_invalid(index::IndexManager& indexes, std::string_view database, std::string_view table,
                        std::string_view index) {
    indexes.mark_invalid(database, table, index);
}

bool append_primary_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                         std::span<const index::KeyTuple> keys) {
    return indexes.append_primary_key_inserts(database, table, keys);
}

void invalidate_table_indexes(index::IndexManager& indexes, const std::string& database, const std::string& table,
                              const std::vector<std::string>& unique_indexes) {
    // The primary location is invalidated by its own call, so it is covered even when
    // `unique_indexes` is empty.
    indexes.invalidate_primary_location(database, table);
    indexes.invalidate_all_indexes(database, table, unique_indexes);
}

void evict_index_states(index::IndexManager& indexes, std::string_view database, std::string_view table) {
    indexes.evict_table_states(database, table);
}

namespace delete_bitmap {

bool delete_bit(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row >> 3;
    // The size test comes first and short-circuits, so a row past the end never indexes the
    // bitmap. Row 13, for example, is byte 1 (13 >> 3), bit 5 (13 & 7).
    return byte < bitmap.size() && ((bitmap[static_cast<std::size_t>(byte)] >> (row & 7)) & 1U) != 0;
}

void set_delete_bit(std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    // Unlike delete_bit, this does no bounds check: the bitmap must already reach byte row / 8.
    // SegmentRows::sized_bitmap gives one long enough for each row of its segment.
    bitmap[static_cast<std::size_t>(row >> 3)] |= static_cast<std::uint8_t>(1U << (row & 7));
}

bool all_set(const std::vector<std::uint8_t>& bitmap, std::uint64_t first, std::uint64_t count) {
    std::uint64_t row = first;
    // With a count of 0, `end` equals `first`, no loop runs and the result is true. For first = 5
    // and count = 150, `end` is 155: rows 5 to 7 are tested singly, two words cover 8 to 135, and
    // rows 136 to 154 are tested singly again.
    const std::uint64_t end = first + count;
    // A segment grows past its stored bitmap when appends resume it: rows beyond the end are live.
    if (count != 0 && end > static_cast<std::uint64_t>(bitmap.size()) * 8) return false;
    while (row < end && (row & 7) != 0) {
        if (!delete_bit(bitmap, row)) return false;
        ++row;
    }
    // `row` never passes `end`, so the unsigned subtraction cannot wrap. The size check above
    // guarantees that the eight bytes read here lie inside the bitmap.
    while (end - row >= 64) {
        std::uint64_t word = 0;
        // memcpy is used because the byte offset need not be aligned for a 64-bit load. Byte order
        // does not matter, as the word is only compared with all ones.
        std::memcpy(&word, bitmap.data() + (row >> 3), sizeof word);
        if (word != ~std::uint64_t{0}) return false;
        row += 64;
    }
    for (; row < end; ++row) {
        if (!delete_bit(bitmap, row)) return false;
    }
    return true;
}

}  // namespace delete_bitmap

bool group_in_range(const segment::SegmentReader& reader, std::size_t g, std::span<const RangeTerm> resolved) {
    if (resolved.empty()) return true;
    const segment::RowGroupMeta& meta = reader.row_group(g);
    for (const RangeTerm& r : resolved) {
        // Without statistics nothing can be ruled out, so the group is kept at once and later
        // terms go untested, even one that might have excluded it.
        if (r.column >= meta.stats.size()) return true;
        // The terms must all hold together, so a single one that cannot match is enough to drop
        // the group.
        if (segment::segment_stats::zone_match(meta.stats[r.column], r.op, r.constant) ==
            segment::RangeMatch::NoMatch) {
            return false;
        }
    }
    return true;
}

bool group_may_match(const segment::SegmentReader& reader, const std::vector<std::uint8_t>& bitmap,
                     std::span<const RangeTerm> resolved, std::size_t g, std::uint64_t first, std::uint64_t count) {
    // The bitmap is the caller's, not the reader's stored one, so deletions marked in a working
    // copy also close a group. The explicit zero test is needed for a group without rows to be
    // skipped whatever bitmap is passed.
    if (count == 0 || delete_bitmap::all_set(bitmap, first, count)) return false;
    return group_in_range(reader, g, resolved);
}

types::RecordBatch read_catalog_group(const segment::SegmentReader& reader, std::size_t g,
                                      std::span<const types::ColumnDef> schema,
                                      const std::shared_ptr<const types::Schema>& catalog_schema) {
    std::vector<std::uint64_t> all(schema.size());
    // Lists each schema position in order, {0, 1, 2} for three columns, to ask for the full row.
    for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    // If the segment has all the columns, one read_rows call fetches the group. Otherwise each
    // column is read separately, because read_catalog_column can also supply one the segment
    // lacks.
    if (!segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), all)) {
        return reader.read_rows(g, schema, all);
    }
    std::vector<types::ColumnArray> columns;
    columns.reserve(schema.size());
    for (std::uint64_t i = 0; i < schema.size(); ++i) columns.push_back(reader.read_catalog_column(g, schema, i));
    return types::RecordBatch::try_new(catalog_schema, std::move(columns));
}

// The reader must not be null, as the other methods dereference it without a test.
SegmentRows::SegmentRows(std::shared_ptr<const segment::SegmentReader> reader, fs::path path)
    : reader_(std::move(reader)), path_(std::move(path)) {}

SegmentRows::SegmentRows(const WriteStores& stores, fs::path path) : SegmentRows(stores.segments, std::move(path)) {}

SegmentRows::SegmentRows(segment_manager::SegmentManager& segments, fs::path path)
    : reader_(segments.cached_segment_reader(path)), path_(std::move(path)) {}

bool SegmentRows::is_deleted(std::uint64_t row) const { return reader_->is_deleted(row); }

types::ColumnArray SegmentRows::read_catalog_column(std::size_t group, std::span<const types::ColumnDef> schema,
                                                    std::uint64_t column) const {
    return reader_->read_catalog_column(group, schema, column);
}

std::uint64_t SegmentRows::total_rows() const { return reader_->total_rows(); }

std::uint64_t SegmentRows::deleted_count() const { return reader_->deleted_count(); }

// The reference points into the shared reader, so it should not be kept beyond this object unless
// something else holds that reader.
const std::vector<std::uint8_t>& SegmentRows::delete_bitmap() const { return reader_->delete_bitmap(); }

std::vector<std::uint8_t> SegmentRows::sized_bitmap() const {
    // Rounds up to whole bytes: 13 rows need (13 + 7) / 8 = 2. Starting from zeros makes rows
    // beyond a shorter stored bitmap read as live, and a longer one is cut to fit.
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>((reader_->total_rows() + 7) / 8), 0);
    const std::vector<std::uint8_t>& stored = reader_->delete_bitmap();
    std::copy_n(stored.begin(), std::min(stored.size(), bitmap.size()), bitmap.begin());
    return bitmap;
}

bool SegmentRows::holds_columns(std::span<const types::ColumnDef> schema,
                                std::span<const std::uint64_t> columns) const {
    return !segment::SegmentReader::lacks_catalog_columns(schema, reader_->columns(), columns);
}

// Ranges have to pass through here before zones_may_match or open_groups, which use `column`
// directly as an index into the segment's statistics.
std::vector<RangeTerm> SegmentRows::resolve(std::span<const types::ColumnDef> schema,
                                            std::span<const RangeTerm> ranges) const {
    return reader_->resolve_columns(schema, ranges);
}

bool SegmentRows::zones_may_match(std::span<const RangeTerm> resolved) const {
    const auto excluded = [](const segment::ColumnStats& stats, const RangeTerm& r) {
        return segment::segment_stats::zone_match(stats, r.op, r.constant) == segment::RangeMatch::NoMatch;
    };
    const std::vector<segment::ColumnStats>& whole = reader_->segment_stats();
    // Segment-wide statistics, when present, settle the question alone; the row groups are not
    // consulted after them.
    if (!whole.empty()) {
        for (const RangeTerm& r : resolved) {
            if (r.column >= whole.size()) return true;
            if (excluded(whole[r.column], r)) return false;
        }
        return true;
    }
    // The segment is excluded only if each group is, though different terms may do it: the first
    // term can rule out group 0 and the second group 1. A segment without groups falls through to
    // false.
    for (std::size_t g = 0; g < reader_->row_group_count(); ++g) {
        const segment::RowGroupMeta& meta = reader_->row_group(g);
        bool group_excluded = false;
        for (const RangeTerm& r : resolved) {
            if (r.column >= meta.stats.size()) return true;
            if (excluded(meta.stats[r.column], r)) {
                group_excluded = true;
                break;
            }
        }
        if (!group_excluded) return true;
    }
    return false;
}

std::vector<GroupSpan> SegmentRows::groups() const {
    const std::uint64_t rows = reader_->total_rows();
    const std::vector<std::uint64_t>& starts = reader_->row_group_starts();
    std::vector<GroupSpan> out;
    out.reserve(reader_->row_group_count());
    for (std::size_t g = 0; g < reader_->row_group_count(); ++g) {
        const std::uint64_t first = starts[g];
        // The inner min keeps the subtraction from wrapping when a group starts at or past the row
        // total, giving a count of 0. With 1000 rows, a group of 200 starting at 900 is clipped to
        // 100.
        const std::uint64_t count = std::min<std::uint64_t>(reader_->row_group_rows(g), rows - std::min(rows, first));
        out.push_back({g, first, count});
    }
    return out;
}

std::vector<GroupSpan> SegmentRows::open_groups(const std::vector<std::uint8_t>& bitmap,
                                                std::span<const RangeTerm> resolved) const {
    std::vector<GroupSpan> out = groups();
    // Erasing shifts places in the vector, so the group to read must be taken from
    // GroupSpan::group, not from the span's index in the result.
    std::erase_if(out, [&](const GroupSpan& s) {
        return !group_may_match(*reader_, bitmap, resolved, s.group, s.first, s.count);
    });
    return out;
}

types::RecordBatch SegmentRows::read(std::size_t group, std::span<const types::ColumnDef> schema,
                                     std::span<const std::uint64_t> columns) const {
    return reader_->read_rows(group, schema, columns);
}

types::RecordBatch SegmentRows::read_catalog(std::size_t group, std::span<const types::ColumnDef> schema,
                                             const std::shared_ptr<const types::Schema>& catalog_schema) const {
    return read_catalog_group(*reader_, group, schema, catalog_schema);
}

std::uint64_t SegmentRows::written_group_rows(const WriteStores& stores) {
    // A configured size of 0 comes back as 1, so callers can divide by the result.
    return std::max<std::uint64_t>(1, stores.segments.sizing().row_group_rows);
}

}  // namespace korvel::storage::table_write
