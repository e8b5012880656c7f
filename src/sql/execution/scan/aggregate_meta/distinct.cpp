/*
 * Collects one column's distinct values into a shared first-met set, going through the table's
 * pinned segments first and its in-memory batches second. For each segment the column is located
 * and its type checked, then every row group either hands over its single value from statistics or
 * is decoded and stripped of deleted rows. Any source that cannot be answered exactly makes the
 * whole call return none, and the partly filled set is dropped with it. The set becomes a
 * one-column batch only after every source has been added.
 */
#include "sql/execution/scan/aggregate_meta/distinct.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/scan/memtable.h"
#include "sql/execution/scan/partition_prune.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

namespace fs = std::filesystem;
using storage::segment::SegmentReader;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The distinct values met so far, in first-met order. The set hashes with the process key: the values are
// table data, which a client chooses.
class DistinctValues {
  public:
    // Takes a value that comes from statistics. Its key must equal the one `insert_rows` derives
    // for the same value in a decoded row, since both go into one set and a mismatch would output
    // the value twice.
    void insert(const ScalarValue& v) {
        if (seen_.insert(eval::key_from_scalar(v)).second) values_.push_back(v);
    }
    // Keys are taken straight from the column, so a scalar is built only for a value not met
    // before. Rows 4, 4, 9 build two scalars.
    void insert_rows(const ColumnArray& column) {
        for (std::size_t i = 0; i < column.len(); ++i) {
            if (seen_.insert(join_hashtable::key_at(column, i)).second) values_.push_back(column.scalar(i));
        }
    }
    // With no values met, the result is still a batch of one column, holding zero rows.
    RecordBatch build(const ColumnDef& def) const {
        ColumnArray out = ColumnArray::new_empty(def.data_type);
        for (const ScalarValue& v : values_) out.push_scalar(v);
        std::vector<ColumnArray> columns;
        columns.push_back(std::move(out));
        return RecordBatch::try_new(types::Schema{{def}}, std::move(columns));
    }

  private:
    // Grows in step with `values_`, one key per kept value. The set has no order of its own, so
    // the output order lives in the vector.
    std::unordered_set<eval::ScalarKey, eval::ScalarKeyHash> seen_;
    std::vector<ScalarValue> values_;
};

// The first match wins. Serves both the table's columns and the schema of an in-memory batch,
// whose positions may differ from the table's.
std::optional<std::size_t> dm_current_name(std::span<const ColumnDef> columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (common::ascii_iequals(columns[i].name, name)) return i;
    }
    return std::nullopt;
}

// Scale matters as much as type: the stored decimal digits 150 mean 1.50 at scale 2 but 0.150 at
// scale 3, so mixing them would merge different values.
bool dm_same_type(const ColumnDef& a, const ColumnDef& b) {
    return a.data_type == b.data_type && a.scale == b.scale;
}

// Float statistics leave NaN rows out of min and max, so a bound of 1.0..1.0 may hide a NaN.
bool dm_bounds_prove_one_value(DataType t) {
    return t != DataType::Float32 && t != DataType::Float64;
}

// True when either the count or any bitmap byte reports a deletion, so one source alone is enough
// to rule the bounds out.
bool dm_has_deletes(const SegmentReader& reader) {
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    return reader.deleted_count() != 0 ||
           std::any_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b != 0; });
}

// Adds one segment's values of table column `column`; false when the segment cannot be answered exactly.
bool dm_add_segment(DistinctValues& values, storage::segment_manager::SegmentManager& manager,
                    const fs::path& path, const ScanSpec& spec, std::span<const ColumnDef> table,
                    std::uint64_t column) {
    std::shared_ptr<const SegmentReader> reader;
    scan_executor::before_segment_read(path);
    try {
        reader = scan_executor::open_segment_reader(manager, path, spec.txn_id);
    } catch (const DbError&) {
        // Gone since the listing, or a footer that does not read: the ordinary scan skips it or reports it.
        return false;
    }
    // Values go into a column of the table's type at the end, so a segment that stores the column
    // under another type or scale is declined before anything is read from it.
    const std::optional<std::size_t> at = strategy::segment_column_position(table, column, reader->columns());
    if (!at || !dm_same_type(reader->columns()[*at], table[column])) return false;
    const DataType type = table[column].data_type;
    // Bounds may still describe deleted rows: a group whose rows were all 5 and are all deleted
    // would still show 5..5 and add a value no row holds. One deletion anywhere turns the shortcut
    // off for every group of the segment.
    const bool bounds_usable = dm_bounds_prove_one_value(type) && !dm_has_deletes(*reader);
    const std::size_t positions[] = {*at};
    for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
        common::query_cancel::check_current();
        const storage::segment::RowGroupMeta* group = nullptr;
        try {
            group = &reader->row_group(g);
        } catch (const DbError&) {
            return false;
        }
        if (*at >= group->stats.size()) return false;
        const storage::segment::ColumnStats& s = group->stats[*at];
        // Null bounds prove nothing, so such a group is decoded. Equal bounds cover only the
        // non-null rows: 7, 7, NULL has bounds 7..7 and a null count of 1, giving 7 here and NULL
        // from the count below.
        if (bounds_usable && !s.min.is_null() && !s.max.is_null() && s.min.data_type() == type &&
            s.min.eq(s.max)) {
            values.insert(s.min);
            if (s.null_count != 0) values.insert(ScalarValue::null(type));
            continue;
        }
        std::optional<RecordBatch> rows;
        try {
            rows.emplace(reader->read_row_group(g, positions, false, false));
        } catch (const DbError&) {
            if (scan_executor::segment_vanished(manager, path)) return false;
            throw;
        }
        if (!reader->delete_bitmap().empty()) {
            // The bitmap covers the whole segment while the batch starts at row 0 of its group,
            // hence the group's first row: if group 0 has 100 rows, row 3 of group 1 is row 103 of
            // the segment.
            rows = storage::segment::delete_bitmap::filter_deleted_rows(
                std::move(*rows), row_filter::group_first_row(*reader, g), reader->delete_bitmap());
        }
        if (rows->columns().empty()) return false;
        values.insert_rows(rows->columns()[0]);
    }
    return true;
}

}  // namespace

std::optional<RecordBatch> distinct_from_metadata(const ScanSpec& spec,
                                                  const storage::catalog::schema::TableMeta& meta,
                                                  std::span<const ColumnDef> columns,
                                                  const DistinctSources& sources,
                                                  std::string_view column_name) {
    // Statistics describe whole row groups, so they cannot tell which values would survive a
    // condition.
    if (spec.has_conditions() || columns.empty()) return std::nullopt;
    const std::optional<std::size_t> column = dm_current_name(columns, column_name);
    if (!column) return std::nullopt;
    const ColumnDef& def = columns[*column];
    DistinctValues values;

    storage::segment_manager::SegmentManager& manager = sources.segments;
    if (!sources.table_dir.empty()) {
        // The pin keeps the listed files from being retired while they are read.
        const std::optional<storage::segment::snapshot::SegmentPin> pin =
            scan_executor::pin_table_segments(manager.ctx(), sources.table_dir);
        if (pin) {
            for (const fs::path& path : scan_executor::prune_partitions(pin->segments(), spec, meta)) {
                common::query_cancel::check_current();
                if (!dm_add_segment(values, manager, path, spec, columns, *column)) return std::nullopt;
            }
        }
    }

    // Every row counts: a row limit would cut the rows before DISTINCT.
    ScanSpec in_memory = spec;
    in_memory.limit.reset();
    for (const SharedBatch& b :
         scan_executor::scan_in_memory(manager.ctx(), sources.memtables, sources.hot_stores, sources.database,
                                       sources.table, in_memory)) {
        // Looked up by the table's own column name, not by position. The size test guards the
        // index below against a schema that lists more columns than the batch holds.
        const std::optional<std::size_t> at = dm_current_name(b->schema().columns, def.name);
        if (!at || *at >= b->columns().size() || !dm_same_type(b->schema().columns[*at], def))
            return std::nullopt;
        values.insert_rows(b->columns()[*at]);
    }
    return values.build(def);
}

}  // namespace korvel::sql::execution::scan::aggregate_meta
