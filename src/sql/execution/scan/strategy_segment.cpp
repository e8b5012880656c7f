/*
 * Turns one row group of a segment into a batch of the plan's read set. `execute_segment_strategy`
 * picks the road: when the segment's schema equals the table's, a top-N cut, the predicate-first
 * read or the cluster key lookup may serve; otherwise the general path reads, removes deleted
 * rows, filters and projects, in that order. Column numbers are table positions throughout, and
 * they index the segment directly only under an identical schema; elsewhere each column is looked
 * up by its definition. The functions keep no state of their own.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/scan/cluster_lookup.h"
#include "sql/execution/scan/decoded_filter.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/strategy.h"
#include "sql/execution/scan/top_n_cut.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::scan::strategy {

namespace {

using storage::segment::SegmentReader;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;

// Must run before any condition filter: the bitmap is matched by row position, counted from the
// group's first row in the segment. In a group that starts at row 1000, batch row 5 stands for
// segment row 1005, which no longer holds once other rows have been removed.
RecordBatch ss_without_deleted(RecordBatch batch, const SegmentReader& reader, std::size_t g) {
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    if (bitmap.empty()) return batch;
    return storage::segment::delete_bitmap::filter_deleted_rows(std::move(batch), row_filter::group_first_row(reader, g), bitmap);
}

// The schema takes the table's definitions in the order of `positions`, so results carry the
// table's names even where the segment spells them differently.
std::shared_ptr<const types::Schema> ss_schema(std::span<const std::uint64_t> positions,
                                               std::span<const ColumnDef> table) {
    types::Schema s;
    s.columns.reserve(positions.size());
    for (const std::uint64_t p : positions) {
        if (p >= table.size()) throw DbError::internal(fmt::format("catalog column index {} out of range", p));
        s.columns.push_back(table[p]);
    }
    return std::make_shared<const types::Schema>(std::move(s));
}

std::vector<std::uint64_t> ss_all(std::size_t n) {
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

std::optional<std::size_t> ss_find(const ColumnDef& column, std::span<const ColumnDef> segment) {
    return storage::segment::catalog_view::find_in_segment(column, segment);
}

// The read set's columns taken out of a batch of `columns` in that order.
RecordBatch ss_project(RecordBatch batch, std::span<const std::uint64_t> columns,
                       std::span<const std::uint64_t> read_set) {
    types::Schema schema;
    std::vector<ColumnArray> parts;
    schema.columns.reserve(read_set.size());
    parts.reserve(read_set.size());
    // `columns` must describe the batch position by position. Columns are copied, not moved, so
    // one listed twice in the read set comes out twice.
    for (const std::uint64_t c : read_set) {
        const auto at = std::find(columns.begin(), columns.end(), c);
        if (at == columns.end())
            throw DbError::internal(fmt::format("projected column {} missing from predicate batch", c));
        const auto k = static_cast<std::size_t>(at - columns.begin());
        schema.columns.push_back(batch.schema().columns[k]);
        parts.push_back(batch.columns()[k]);
    }
    try {
        return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)),
                                              std::move(parts), batch.num_rows());
    } catch (const DbError& e) {
        // A batch that cannot be rebuilt here is reported as an internal error, keeping the text
        // of the original one.
        throw DbError::internal(e.display());
    }
}

// The rows that reach the top-N's cut `bound`: its key column decoded first with the other conditions',
// the other columns only at the rows that pass.
RecordBatch ss_read_past_cut(const ScanSpec& spec, const ReadPlan& plan, std::span<const ColumnDef> table,
                             const SegmentReader& reader, std::size_t g, const types::ScalarValue& bound) {
    const TopNCut& cut = *spec.top_n_cut;
    std::vector<std::uint64_t> predicate = plan.predicate_columns;
    // The cut becomes a condition on its key column, so that column has to be among those decoded
    // first, even when no condition of the query names it.
    if (std::find(predicate.begin(), predicate.end(), cut.column()) == predicate.end()) predicate.push_back(cut.column());
    std::vector<ColumnComparison> ranges = spec.ranges;
    // The comparison includes the bound, so ties with it survive. With bound 50, a descending
    // order keeps values of 50 and more, an ascending one 50 and less.
    ranges.push_back(ColumnComparison{bound, cut.column(), cut.descending() ? ComparisonOp::Gte : ComparisonOp::Lte});
    return row_filter::evaluate_on_columns(reader, table, g, predicate, plan.read_set, spec.equalities, ranges,
                                           spec.in_lists, spec.residual_filter ? &*spec.residual_filter : nullptr);
}

}  // namespace

// Columns are compared by position, so the same columns in another order are not identical. A
// column id of 0 means none is carried, and then name and type alone decide.
bool schema_identical(std::span<const ColumnDef> segment, std::span<const ColumnDef> table) {
    if (segment.size() != table.size()) return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const ColumnDef& s = segment[i];
        const ColumnDef& t = table[i];
        if (!common::ascii_iequals(s.name, t.name) || s.data_type != t.data_type || s.scale != t.scale ||
            s.precision != t.precision)
            return false;
        // Same name and type, yet another column: one dropped, and one of its name added after.
        if (s.column_id != 0 && t.column_id != 0 && s.column_id != t.column_id) return false;
    }
    return true;
}

std::optional<std::size_t> segment_column_position(std::span<const ColumnDef> table, std::uint64_t column,
                                                   std::span<const ColumnDef> segment) {
    // A position outside the table gives none here, while the reads below throw for it.
    if (column >= table.size()) return std::nullopt;
    if (schema_identical(segment, table)) return column;
    return ss_find(table[column], segment);
}

RecordBatch read_row_group_adapted(std::span<const std::uint64_t> positions, std::span<const ColumnDef> table,
                                   const SegmentReader& reader, std::size_t g) {
    const std::uint64_t rows = reader.row_group_rows(g);
    const std::span<const ColumnDef> segment = reader.columns();
    // `found` has one entry per wanted position, empty when the segment lacks the column; `decode`
    // lists each segment column once, however many positions ask for it.
    std::vector<std::optional<std::size_t>> found;
    std::vector<std::size_t> decode;
    found.reserve(positions.size());
    for (const std::uint64_t p : positions) {
        if (p >= table.size()) throw DbError::internal(fmt::format("catalog column index {} out of range", p));
        const std::optional<std::size_t> at = ss_find(table[p], segment);
        found.push_back(at);
        if (at && std::find(decode.begin(), decode.end(), *at) == decode.end()) decode.push_back(*at);
    }
    std::vector<ColumnArray> decoded = reader.read_row_group(g, decode, false, false).into_columns();
    // A decoded column moves into its last place and is copied only into earlier ones: a scan's buffers
    // are allocated once per row group, not twice.
    std::vector<std::size_t> slot(positions.size(), 0);
    // Example: positions {4, 1, 4}, with table column 4 at segment position 2 and column 1 at 0,
    // give `decode` {2, 0}, `slot` {0, 1, 0} and `uses` {2, 1}. The first output column is then a
    // copy, and the second and third are moved.
    std::vector<std::size_t> uses(decode.size(), 0);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (!found[i]) continue;
        slot[i] = static_cast<std::size_t>(std::find(decode.begin(), decode.end(), *found[i]) - decode.begin());
        ++uses[slot[i]];
    }
    std::vector<ColumnArray> parts;
    parts.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (found[i]) {
            const std::size_t k = slot[i];
            // The count reaches zero at the last use only; moving any earlier would leave a later
            // position with an emptied column.
            if (--uses[k] == 0) {
                parts.push_back(std::move(decoded[k]));
            } else {
                parts.push_back(decoded[k]);
            }
        } else {
            // The default is repeated for the group's full row count, deleted rows included, so
            // its length matches the decoded columns.
            parts.push_back(storage::segment::reader::fill_missing_column(table[positions[i]], rows));
        }
    }
    return RecordBatch::try_new_with_rows(ss_schema(positions, table), std::move(parts), rows);
}

RecordBatch read_row_group_columns(std::span<const std::uint64_t> positions, std::span<const ColumnDef> table,
                                   const SegmentReader& reader, std::size_t g, ViewOptions views) {
    // `wanted` may point into `all`, so the vector is a named local that lives as long as the
    // span.
    const std::vector<std::uint64_t> all = positions.empty() ? ss_all(table.size()) : std::vector<std::uint64_t>{};
    const std::span<const std::uint64_t> wanted = positions.empty() ? std::span<const std::uint64_t>(all) : positions;
    // `views` has no effect on this road: the adapted read returns plain columns.
    if (!schema_identical(reader.columns(), table)) return read_row_group_adapted(wanted, table, reader, g);
    // Table positions serve as segment positions from here on, which holds only because the
    // schemas were just found identical.
    const std::vector<std::size_t> at(wanted.begin(), wanted.end());
    RecordBatch b = reader.read_row_group(g, at, views.keep_dictionary, views.keep_runs);
    const std::size_t rows = b.num_rows();
    // Same columns: only the names' case may differ, and the table's names are the ones returned.
    return RecordBatch::try_new_with_rows(ss_schema(wanted, table), std::move(b).into_columns(), rows);
}

RecordBatch read_and_filter_row_group(const ScanSpec& spec, std::span<const std::uint64_t> read_set,
                                      std::span<const ColumnDef> table, const SegmentReader& reader, std::size_t g) {
    const bool conditions = spec.has_conditions();
    const planner::PlanExpr* residual = spec.residual_filter ? &*spec.residual_filter : nullptr;
    if (!conditions || read_set.empty()) {
        // Dictionary and run-length views are requested only when neither a condition nor a
        // deletion will remove rows from the batch.
        const bool views = !conditions && reader.delete_bitmap().empty();
        RecordBatch b = ss_without_deleted(read_row_group_columns(read_set, table, reader, g, {views, views}), reader, g);
        // Conditions reach this point only with an empty read set, which stands for every column,
        // so batch positions equal table positions and the filter needs no column list.
        if (conditions && !b.columns().empty() && b.num_rows() > 0)
            return row_filter::filter_batch(b, spec.equalities, spec.ranges, spec.in_lists, residual);
        return b;
    }

    // The conditions may name columns the caller did not ask for. They are read along with the
    // read set, used by the filter, and projected away at the end.
    std::vector<std::uint64_t> extended(read_set.begin(), read_set.end());
    bool appended = false;
    for (const std::uint64_t c : spec.predicate_columns()) {
        if (std::find(extended.begin(), extended.end(), c) == extended.end()) {
            extended.push_back(c);
            appended = true;
        }
    }
    // Every condition column is already in the read set, so the batch keeps the read set's order
    // and needs no projection.
    if (!appended) {
        RecordBatch b = ss_without_deleted(read_row_group_adapted(read_set, table, reader, g), reader, g);
        if (b.columns().empty() || b.num_rows() == 0) return b;
        return row_filter::filter_decoded_batch(b, read_set, spec.equalities, spec.ranges, spec.in_lists, residual);
    }
    // The same sorted list goes to the read, the filter and the projection, which must agree on
    // the column order. Read set {5, 2} with a condition on 3 is read as {2, 3, 5}, and
    // `ss_project` returns 5, then 2.
    std::sort(extended.begin(), extended.end());
    RecordBatch b = ss_without_deleted(read_row_group_adapted(extended, table, reader, g), reader, g);
    if (!b.columns().empty() && b.num_rows() > 0)
        b = row_filter::filter_decoded_batch(b, extended, spec.equalities, spec.ranges, spec.in_lists, residual);
    return ss_project(std::move(b), extended, read_set);
}

RecordBatch execute_segment_strategy(const ScanSpec& spec, const ReadPlan& plan, std::span<const ColumnDef> table,
                                     const SegmentReader& reader, std::size_t g) {
    const bool identical = schema_identical(reader.columns(), table);
    if (identical && spec.top_n_cut && plan.strategy != ScanStrategy::ClusterKey && !plan.read_set.empty()) {
        // The cut can exclude the whole group, giving an empty batch with the read set's columns,
        // or supply a bound to filter by. With neither, the plan's own strategy below is used.
        const top_n_cut::RowGroupCut cut = top_n_cut::for_row_group(*spec.top_n_cut, spec, reader, g);
        if (cut.skip) return row_filter::empty_projected_batch(plan.read_set, table);
        if (cut.bound) return ss_read_past_cut(spec, plan, table, reader, g, *cut.bound);
    }
    if (identical && plan.strategy == ScanStrategy::PredicateFirst) {
        return row_filter::evaluate_on_columns(reader, table, g, plan.predicate_columns, plan.read_set,
                                               spec.equalities, spec.ranges, spec.in_lists,
                                               spec.residual_filter ? &*spec.residual_filter : nullptr);
    }
    if (identical && plan.strategy == ScanStrategy::ClusterKey) {
        // A cluster key plan must carry its bounds, as the lookup takes a pointer to them.
        if (!plan.cluster_bounds) throw InternalFault("cluster key bounds present for cluster key strategy");
        const ClusterLookup q{&*plan.cluster_bounds,
                              plan.read_set,
                              plan.predicate_columns,
                              spec.equalities,
                              spec.ranges,
                              spec.in_lists,
                              spec.residual_filter ? &*spec.residual_filter : nullptr};
        return row_filter::cluster_key_lookup(reader, g, table, q);
    }
    // Reached by a segment written under another schema, whatever the plan's strategy, and by
    // plans with neither of the two strategies above.
    return read_and_filter_row_group(spec, plan.read_set, table, reader, g);
}

}  // namespace korvel::sql::execution::scan::strategy
