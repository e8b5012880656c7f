/*
 * Folds the aggregates of a query over one segment, row group by row group, by the cheapest source
 * that can answer. job_shapes lays out the columns to read, and plan_row_groups then drops
 * excluded row groups and sorts the rest into entries answered from statistics and jobs that need
 * column data. A job is served by try_runs when it has a run plan, or by decode_job, which prefers
 * cached columns. The fold functions add each outcome to the shared MetaGroupTable. A plan points
 * at the shapes and at the reader's metadata, so both must outlive it.
 */
#include "sql/execution/scan/aggregate_meta/row_groups.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/exec_pool.h"
#include "sql/execution/scan/aggregate_meta/columns.h"
#include "sql/execution/scan/decoded_filter.h"
#include "sql/execution/scan/row_filter.h"
#include "storage/codec/rleblock.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/stats.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

namespace rleblock = storage::codec::rleblock;
using row_groups::DecodedJob;
using row_groups::JobShape;
using row_groups::MetaFoldEntry;
using row_groups::RowGroupFoldJob;
using row_groups::RowGroupPlan;
using row_groups::RunFoldPlan;
using storage::segment::ColumnStats;
using storage::segment::RowGroupMeta;
using storage::segment::SegmentReader;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// A job's accumulators, folded from fresh ones, into the group's: COUNT and the integer SUM exactly as
// the job's rows folded here would have added them.
void rg_merge_partial(std::span<MetaAccumulator> into, std::span<const MetaAccumulator> part) {
    // Position k must be the same aggregate on both sides; entries past the shorter span are
    // ignored.
    const std::size_t n = std::min(into.size(), part.size());
    for (std::size_t k = 0; k < n; ++k) {
        MetaAccumulator& a = into[k];
        const MetaAccumulator& p = part[k];
        a.count += p.count;
        // A sum that the part lacks leaves the group's sum alone, so a sum missing on both sides
        // stays missing instead of turning into 0.
        if (p.sum.int_sum) a.add_int_sum(*p.sum.int_sum);
        if (p.sum.float_sum) a.sum.float_sum = a.sum.float_sum.value_or(0.0) + *p.sum.float_sum;
        if (p.avg_sum) a.avg_sum = a.avg_sum.value_or(0.0) + *p.avg_sum;
        a.avg_count += p.avg_count;
        if (p.min) a.offer_min(*p.min);
        if (p.max) a.offer_max(*p.max);
    }
}

// The read columns of a job as the block cache holds them in plain form, with the rows that pass the
// scan's conditions (an empty mask: every row). None when a column is not stored, not fixed-width or not
// of the group's length, or the rows must first lose deleted ones or meet a residual filter.
struct HeldColumns {
    std::vector<std::shared_ptr<const types::ColumnArray>> held;
    // Raw pointers to the arrays that `held` owns, in the order of the shape's read_columns.
    // Moving both vectors to another owner keeps them valid, because the arrays themselves do not
    // move.
    std::vector<const types::ColumnArray*> columns;
    std::size_t rows = 0;
    row_filter::RowMask mask;
};

std::optional<HeldColumns> rg_held_columns(const FoldContext& ctx, const SegmentFoldInputs& in,
                                           const RowGroupPlan& plan, const RowGroupFoldJob& job) {
    const ScanSpec& s = ctx.spec;
    const JobShape& shape = (*plan.shapes)[job.shape];
    // The cached columns still contain deleted rows, and the mask built below is given only
    // equalities, ranges and IN lists, so these two cases must go through a decoded batch.
    if (plan.deletes || s.residual_filter) return std::nullopt;
    for (const std::uint64_t p : shape.read_columns) {
        // A column in the constant map has no stored chunk to borrow, and the whole job is
        // declined if even one read column fails the test.
        if (p >= ctx.schema.size() || in.constant_map.contains(p) ||
            !types::is_fixed_width(ctx.schema[p].data_type))
            return std::nullopt;
    }
    const std::vector<std::size_t> at =
        columns::resolve_segment_positions(ctx.schema, in.reader.columns(), shape.read_columns);
    HeldColumns out;
    out.held.reserve(at.size());
    out.columns.reserve(at.size());
    out.rows = static_cast<std::size_t>(in.reader.row_group_rows(job.row_group));
    for (const std::size_t p : at) {
        out.held.push_back(in.reader.shared_column(job.row_group, p));
        // Every consumer indexes all columns with the same row number, so a column of another
        // length cannot be used beside the others.
        if (out.held.back()->len() != out.rows) return std::nullopt;
        out.columns.push_back(out.held.back().get());
    }
    if (shape.needs_filter) {
        out.mask = row_filter::filter_decoded_mask(out.columns, out.rows, shape.read_columns, s.equalities,
                                                   s.ranges, s.in_lists);
        // No row at all leaves the mask empty, which would mean every row.
        if (out.mask.keep.empty()) out.mask.keep.push_back(0);
    }
    return out;
}

// Whether the mask keeps every row of the held columns (an empty mask does).
bool rg_every_row(const HeldColumns& h) {
    // The mask's two forms of "all rows" are treated alike, which lets callers skip building a
    // selection. A mask of 1000 bytes with kept == 1000 counts as every row.
    return h.mask.keep.empty() || h.mask.kept == h.rows;
}

// The positions of the rows the mask keeps, ascending.
std::vector<std::uint32_t> rg_kept_rows(const HeldColumns& h) {
    std::vector<std::uint32_t> out;
    out.reserve(h.mask.kept);
    // Positions are relative to the row group and stored in 32 bits. The second bound stops at the
    // end of a mask shorter than the column; an empty mask would give no positions, so callers ask
    // rg_every_row first.
    for (std::size_t i = 0; i < h.rows && i < h.mask.keep.size(); ++i) {
        if (h.mask.keep[i] != 0) out.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

// A job of one group over held columns: COUNT and integer SUM folded where the rows lie, so a repeated
// query neither unpacks nor copies them. None when the job takes the batch road.
std::optional<DecodedJob> rg_fold_held_columns(const FoldContext& ctx, const RowGroupPlan& plan,
                                               const RowGroupFoldJob& job, std::span<const MetaAccumulator> fresh,
                                               const HeldColumns& h) {
    if (ctx.has_group_columns) return std::nullopt;
    for (const MetaAccumulator& acc : fresh) {
        // One aggregate outside COUNT and integer SUM sends the whole job elsewhere, since a job's
        // result is either all partial accumulators or all rows.
        if (acc.func != AggFunc::Count && (acc.func != AggFunc::Sum || acc.sum.is_float()))
            return std::nullopt;
    }
    DecodedJob out;
    out.partial.assign(fresh.begin(), fresh.end());
    // The slots index the shape's read_columns, the same order as h.columns. If the fold declines,
    // `out` is dropped with whatever it holds, so the next attempt starts again from `fresh`.
    if (!fold_kept_rows(out.partial, (*plan.shapes)[job.shape].arg_slots, h.columns, h.rows, h.mask.keep,
                        h.mask.kept))
        return std::nullopt;
    return out;
}

// A grouped job over held columns: only the passing rows' positions travel back, and the fold reads the
// cached columns where they lie. None when the rows hold one key, which the batch road folds whole.
std::optional<DecodedJob> rg_select_held_rows(const FoldContext& ctx, const RowGroupPlan& plan,
                                              const RowGroupFoldJob& job, HeldColumns& h) {
    if (!ctx.has_group_columns) return std::nullopt;
    row_groups::HeldRows out;
    out.rows = h.rows;
    out.every_row = rg_every_row(h);
    if (!out.every_row) out.selection = rg_kept_rows(h);
    // A null selection stands for every row, and `count` then is the row count of the group;
    // fold_decoded passes the same convention on.
    const std::uint32_t* selection = out.every_row ? nullptr : out.selection.data();
    const std::size_t count = out.every_row ? out.rows : out.selection.size();
    if (grouping::selected_rows_share_key(h.columns, (*plan.shapes)[job.shape].key_positions, selection, count))
        return std::nullopt;
    // The columns are moved out only after the last way to decline. decode_job goes on to use `h`
    // when this function returns none, so moving them earlier would leave it with empty vectors.
    out.held = std::move(h.held);
    out.columns = std::move(h.columns);
    DecodedJob job_out;
    job_out.held = std::move(out);
    return job_out;
}

// The passing rows of held columns as the batch road's batch, narrowed to the columns the fold reads:
// copied once, or only their passing rows gathered, never unpacked.
std::optional<RecordBatch> rg_rows_of_held_columns(const FoldContext& ctx, const RowGroupPlan& plan,
                                                   const RowGroupFoldJob& job, const HeldColumns* h) {
    if (h == nullptr) return std::nullopt;
    const JobShape& shape = (*plan.shapes)[job.shape];
    types::Schema out;
    out.columns.reserve(shape.fold_columns.size());
    // fold_columns holds positions within read_columns, which in turn holds table columns. With
    // read_columns {4, 1, 7} and fold_columns {0, 2}, the batch gets table columns 4 and 7, in
    // that order.
    for (const std::size_t i : shape.fold_columns) out.columns.push_back(ctx.schema[shape.read_columns[i]]);
    const bool every_row = rg_every_row(*h);
    const std::vector<std::uint32_t> kept_rows = every_row ? std::vector<std::uint32_t>{} : rg_kept_rows(*h);
    std::vector<types::ColumnArray> parts;
    parts.reserve(shape.fold_columns.size());
    for (const std::size_t i : shape.fold_columns) {
        const types::ColumnArray& c = *h->columns[i];
        parts.push_back(every_row ? c : c.take(kept_rows));
    }
    try {
        // The row count is passed explicitly, and it must match the branch taken above: the full
        // group length for copied columns, the number of gathered rows otherwise.
        return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(out)),
                                              std::move(parts), every_row ? h->rows : kept_rows.size());
    } catch (const DbError& e) {
        // The columns come from a cache that was already checked for length, so a failure to
        // assemble them is reported as an internal error rather than under its own kind.
        throw DbError::internal(e.display());
    }
}

// The segment position of a column the runs can serve: integer-like, stored under the table's type.
std::optional<std::size_t> rg_run_column(const FoldContext& ctx, const SegmentReader& reader,
                                         std::uint64_t column) {
    if (column >= ctx.schema.size() || !types::is_run_length_type(ctx.schema[column].data_type))
        return std::nullopt;
    const std::optional<std::size_t> at =
        storage::segment::catalog_view::find_in_segment(ctx.schema[column], reader.columns());
    // A segment can hold the column under a type other than the table's; the runs are later
    // applied with the table's type in fold_runs, so the two must agree.
    if (!at || reader.columns()[*at].data_type != ctx.schema[column].data_type) return std::nullopt;
    return at;
}

// True when SUM or AVG cannot take the row group's stored sums: not usable for the segment, missing for a
// stored argument column, or not proven free of wrap-around by the bounds.
bool rg_sums_missing(std::span<const MetaAccumulator> fresh, std::span<const ColumnPlace> places,
                     const RowGroupMeta& group, bool sums_usable) {
    if (!sums_usable) return true;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const MetaAccumulator& acc = fresh[i];
        // Only SUM and AVG read stored sums; other functions cannot make them missing.
        if (acc.func != AggFunc::Sum && acc.func != AggFunc::Avg) continue;
        if (!acc.arg.has_column || places[i].constant != nullptr) continue;
        // Statistics and sums are indexed by the same column position, so they must be present and
        // equally long. plan_row_groups calls stats_cover_arguments first, which has already
        // turned down positions past the statistics.
        if (group.stats.empty() || group.stats.size() != group.sums.size()) return true;
        if (!storage::segment::segment_stats::trusted_chunk_sum(
                group, static_cast<std::size_t>(places[i].position), acc.input_type()))
            return true;
    }
    return false;
}

// The places of the accumulators' arguments and of the group columns in one segment.
std::vector<ColumnPlace> rg_arg_places(std::span<const MetaAccumulator> fresh, const ColumnMap& column_map,
                                       const ConstantMap& constant_map) {
    std::vector<ColumnPlace> out;
    out.reserve(fresh.size());
    // COUNT(*) gets an empty place instead of being skipped, so that places[i] always belongs to
    // accumulator i.
    for (const MetaAccumulator& acc : fresh)
        out.push_back(acc.arg.has_column ? column_place(acc.arg.column, column_map, constant_map)
                                         : ColumnPlace{});
    return out;
}

// The places of the group columns in the order of ctx.group_columns; rg_constant_key pairs the two
// by index.
std::vector<ColumnPlace> rg_key_places(const FoldContext& ctx, const ColumnMap& column_map,
                                       const ConstantMap& constant_map) {
    std::vector<ColumnPlace> out;
    out.reserve(ctx.group_columns.size());
    for (const std::uint64_t c : ctx.group_columns) out.push_back(column_place(c, column_map, constant_map));
    return out;
}

// The group key shared by all rows of a row group, or none when the statistics do not prove that
// there is just one. Without group columns the result is a present but empty key, not none, which
// is what lets ungrouped row groups pass the same test in plan_row_groups.
std::optional<std::vector<ScalarValue>> rg_constant_key(const FoldContext& ctx,
                                                        std::span<const ColumnPlace> places,
                                                        std::span<const ColumnStats> stats,
                                                        std::uint64_t rows) {
    std::vector<ScalarValue> key;
    key.reserve(places.size());
    for (std::size_t j = 0; j < places.size(); ++j) {
        if (places[j].constant != nullptr) {
            key.push_back(*places[j].constant);
            continue;
        }
        const std::uint64_t c = ctx.group_columns[j];
        const std::uint64_t at = places[j].position;
        if (at >= stats.size()) return std::nullopt;
        const ColumnStats& s = stats[at];
        // No bounds and no NULLs counted tells nothing about the values, so no key can be derived.
        if (s.min.is_null() && s.null_count == 0) return std::nullopt;
        if (s.min.is_null() && s.max.is_null()) {
            if (s.null_count < rows) return std::nullopt;  // values without bounds
            // Every row is NULL in this column, and NULL is a group of its own. The prepared null
            // key is used when there is one, so that the key has the form the table expects for
            // that column.
            key.push_back(j < ctx.null_keys.size() ? ctx.null_keys[j] : ScalarValue::null(DataType::VarChar));
            continue;
        }
        const bool floats = types::is_float(s.min.data_type()) ||
                            (c < ctx.schema.size() && types::is_float(ctx.schema[c].data_type));
        // One value is proven only by equal bounds with no NULL beside them. Bounds 7 and 7 with
        // no NULLs give key 7; the same bounds with one NULL mean two groups, 7 and NULL, and so
        // none. Float columns are turned down even when their bounds are equal.
        if (floats || s.min.is_null() || s.max.is_null() || s.null_count != 0 || !s.min.eq(s.max))
            return std::nullopt;
        key.push_back(s.min);
    }
    return key;
}

// Folds one row group's statistics into the accumulators, pairing them with places by index.
// sums_of names the row group whose stored sums may be read, and is null when there are none to
// read.
void rg_fold_metadata(std::span<MetaAccumulator> accumulators, std::span<const ColumnPlace> places,
                      std::span<const ColumnStats> stats, std::uint64_t rows, const RowGroupMeta* sums_of) {
    for (std::size_t i = 0; i < accumulators.size(); ++i)
        accumulators[i].fold_row_group(places[i], stats, rows, sums_of);
}

// Rows of [first, first + rows) that the delete bitmap marks; bits beyond it are live.
std::uint64_t rg_deleted_in(std::span<const std::uint8_t> bitmap, std::uint64_t first, std::uint64_t rows) {
    std::uint64_t deleted = 0;
    // Capping the end keeps the reads inside the bitmap; when `first` already lies past it, none
    // of the loops runs and the result is 0.
    const std::uint64_t end = std::min<std::uint64_t>(first + rows, std::uint64_t{bitmap.size()} * 8);
    // Single bits up to a byte boundary, then whole bytes, then the remaining bits, with the
    // lowest bit of a byte being its first row. For first 5 and rows 20 the end is 25: bits 5 to 7
    // singly, bytes 1 and 2 by popcount, then bit 24.
    std::uint64_t r = first;
    while (r < end && r % 8 != 0) deleted += (bitmap[r / 8] >> (r % 8)) & 1u, ++r;
    for (; r + 8 <= end; r += 8) deleted += static_cast<std::uint64_t>(std::popcount(bitmap[r / 8]));
    for (; r < end; ++r) deleted += (bitmap[r / 8] >> (r % 8)) & 1u;
    return deleted;
}

// A plan without predicates for a row group whose every comparison holds for every row: the aggregates
// must read one integer-like column, and COUNT(*) needs that column free of NULLs (runs hold values only).
std::optional<RunFoldPlan> rg_plan_for_matched(const FoldContext& ctx, std::span<const MetaAccumulator> fresh,
                                               const SegmentReader& reader, const RowGroupMeta& group,
                                               const SegmentFoldInputs& in) {
    std::optional<std::uint64_t> column;
    for (const AggArg& a : ctx.agg_args) {
        if (!a.has_column) continue;
        // A run plan reads a single column chunk, so aggregates over two different columns cannot
        // share it.
        if (column && *column != a.column) return std::nullopt;
        column = a.column;
    }
    // With COUNT(*) alone there is no column whose runs could be read.
    if (!column) return std::nullopt;
    const std::optional<std::size_t> at = rg_run_column(ctx, reader, *column);
    if (!at) return std::nullopt;
    const bool counts_rows =
        std::any_of(fresh.begin(), fresh.end(), [](const MetaAccumulator& a) { return !a.arg.has_column; });
    if (counts_rows) {
        const std::uint64_t mapped = column_place(*column, in.column_map, in.constant_map).position;
        // With 1000 rows of which 10 are NULL, the runs would count 990, which is right for
        // COUNT(column) but not for COUNT(*).
        if (mapped >= group.stats.size() || group.stats[mapped].null_count != 0) return std::nullopt;
    }
    // Predicate set 0 is the empty one that plan_row_groups adds before it looks at the first row
    // group.
    return RunFoldPlan{0, *column, *at};
}

}  // namespace

// Resolves the arguments' places in the segment and hands over to the overload below. Only the
// common prefix of accumulators and arguments is checked.
bool stats_cover_arguments(std::span<const MetaAccumulator> accumulators, std::span<const AggArg> args,
                           std::span<const ColumnStats> stats, std::uint64_t rows,
                           const ColumnMap& column_map, const ConstantMap& constant_map) {
    const std::size_t n = std::min(accumulators.size(), args.size());
    std::vector<ColumnPlace> places;
    places.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        places.push_back(args[i].has_column ? column_place(args[i].column, column_map, constant_map)
                                            : ColumnPlace{});
    return stats_cover_arguments(accumulators.first(n), places, stats, rows);
}

// Whether the statistics of a row group are enough to answer every aggregate without reading
// column data. Stored sums are not looked at here: for SUM and AVG, rg_sums_missing must be asked
// as well.
bool stats_cover_arguments(std::span<const MetaAccumulator> accumulators, std::span<const ColumnPlace> places,
                           std::span<const ColumnStats> stats, std::uint64_t rows) {
    const std::size_t n = std::min(accumulators.size(), places.size());
    for (std::size_t i = 0; i < n; ++i) {
        // COUNT(*) needs only the row count, and a constant column has its value in the place
        // itself.
        if (!accumulators[i].arg.has_column || places[i].constant != nullptr) continue;
        const std::uint64_t at = places[i].position;
        if (at >= stats.size()) return false;
        const ColumnStats& s = stats[at];
        // No bounds: only a column whose every row is NULL is known.
        if (s.min.is_null() && (s.null_count == 0 || s.null_count < rows)) return false;
        const AggFunc f = accumulators[i].func;
        // Float bounds are not taken as the answer to MIN or MAX, whether the float type is the
        // aggregate's input or that of the stored bounds. COUNT over a float column still passes.
        if ((f == AggFunc::Min || f == AggFunc::Max) &&
            (types::is_float(accumulators[i].input_type()) || types::is_float(s.min.data_type())))
            return false;
    }
    return true;
}

namespace row_groups {

// Places the group columns for a caller that has only the maps; the rules for the key are those of
// rg_constant_key.
std::optional<std::vector<ScalarValue>> constant_group_key(const FoldContext& ctx,
                                                           std::span<const ColumnStats> stats,
                                                           std::uint64_t rows, const ColumnMap& column_map,
                                                           const ConstantMap& constant_map) {
    return rg_constant_key(ctx, rg_key_places(ctx, column_map, constant_map), stats, rows);
}

// Like fold_entry's fold, for a caller without a plan: the places are worked out on each call from
// the accumulators' own arguments. Whether the statistics suffice is not checked here, so the
// caller must have established it.
void fold_row_group_metadata(std::span<MetaAccumulator> accumulators, std::span<const ColumnStats> stats,
                             std::uint64_t rows, const RowGroupMeta* sums_of, const ColumnMap& column_map,
                             const ConstantMap& constant_map) {
    rg_fold_metadata(accumulators, rg_arg_places(accumulators, column_map, constant_map), stats, rows,
                     sums_of);
}

// Builds the two column layouts a job can have. Shape 0 serves row groups where every row is known
// to pass and reads only argument and group columns; shape 1 starts from the scan's full read set
// and applies the filters. RowGroupFoldJob::shape is an index into this array, so the order is
// fixed.
std::array<JobShape, 2> job_shapes(const FoldContext& ctx) {
    std::array<JobShape, 2> shapes;
    for (const AggArg& a : ctx.agg_args) {
        if (a.has_column && std::find(shapes[0].read_columns.begin(), shapes[0].read_columns.end(),
                                      a.column) == shapes[0].read_columns.end())
            shapes[0].read_columns.push_back(a.column);
    }
    shapes[1].read_columns = ctx.read_columns;
    shapes[1].needs_filter = ctx.has_filters();
    for (JobShape& shape : shapes) {
        for (const std::uint64_t c : ctx.group_columns) {
            if (std::find(shape.read_columns.begin(), shape.read_columns.end(), c) ==
                shape.read_columns.end())
                shape.read_columns.push_back(c);
        }
        for (const AggArg& a : ctx.agg_args) {
            const auto at = std::find(shape.read_columns.begin(), shape.read_columns.end(), a.column);
            // An argument without a column gets an empty slot, so arg_slots stays parallel to the
            // aggregates.
            shape.arg_slots.push_back(
                a.has_column && at != shape.read_columns.end()
                    ? std::optional<std::size_t>(static_cast<std::size_t>(at - shape.read_columns.begin()))
                    : std::nullopt);
        }
        for (const std::uint64_t c : ctx.group_columns) {
            const auto at = std::find(shape.read_columns.begin(), shape.read_columns.end(), c);
            if (at == shape.read_columns.end()) throw InternalFault("key columns appended to the read set");
            shape.key_positions.push_back(static_cast<std::size_t>(at - shape.read_columns.begin()));
        }
        // The positions the fold itself touches, sorted and without repeats; columns read only for
        // filtering fall away. With key position 3 and argument slots 0, none and 3, `used`
        // becomes {0, 3}.
        std::vector<std::size_t> used(shape.key_positions.begin(), shape.key_positions.end());
        for (const std::optional<std::size_t>& slot : shape.arg_slots) {
            if (slot) used.push_back(*slot);
        }
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        shape.fold_columns = used;
        // Translates a position in read_columns into one in the narrowed batch. For `used` {0, 3},
        // position 3 becomes 1. The search finds an exact match because every position passed in
        // was put into `used` above.
        const auto narrow = [&](std::size_t position) {
            return static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), position) -
                                            used.begin());
        };
        for (const std::size_t k : shape.key_positions) shape.narrow_key_positions.push_back(narrow(k));
        for (const std::optional<std::size_t>& slot : shape.arg_slots)
            shape.narrow_arg_slots.push_back(slot ? std::optional<std::size_t>(narrow(*slot)) : std::nullopt);
    }
    return shapes;
}

// Decides for each selected row group whether it is skipped, answered from statistics, or turned
// into a job, with a run plan where one column's runs can serve. None means that the segment
// cannot be planned this way at all.
std::optional<RowGroupPlan> plan_row_groups(const FoldContext& ctx, const std::array<JobShape, 2>& shapes,
                                            std::span<const MetaAccumulator> fresh,
                                            const SegmentFoldInputs& in, bool sums_usable, bool decode_all,
                                            std::span<const std::uint64_t> selected) {
    const SegmentReader& reader = in.reader;
    const std::size_t n = reader.row_group_count();
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    const bool deletes = !bitmap.empty();
    const bool no_lists = ctx.spec.in_lists.empty() && !ctx.spec.residual_filter;
    // Run predicates are built from the plain comparisons alone, so deleted rows, IN lists and a
    // residual filter each rule the runs out.
    const bool runs_allowed = !deletes && no_lists;
    const std::span<const ColumnComparison> comparisons = ctx.conditions.comparisons;
    RowGroupPlan plan;
    plan.arg_places = rg_arg_places(fresh, in.column_map, in.constant_map);
    plan.deletes = deletes;
    plan.shapes = &shapes;
    const std::vector<ColumnPlace>& arg_places = plan.arg_places;
    const std::vector<ColumnPlace> key_places = rg_key_places(ctx, in.column_map, in.constant_map);
    const bool one_column_possible = !ctx.has_group_columns && runs_allowed;
    // Reused across row groups without being cleared: entries from `known` on may still hold an
    // earlier group's verdicts, which is why later reads check the index against `known`.
    std::vector<RangeMatch> matches(in.conditions.size());
    std::optional<std::pair<std::uint64_t, std::optional<std::size_t>>> run_column;  // the last one looked up
    plan.predicate_sets.emplace_back();  // for the plans without predicates
    std::vector<std::size_t> open_set;   // the comparisons a row group leaves open
    // Lets neighbouring row groups with the same open comparisons share one predicate set instead
    // of building it again.
    std::vector<std::size_t> last_open_set;
    plan.jobs.reserve(selected.size());
    plan.order.reserve(selected.size());
    std::optional<std::uint64_t> last;
    for (const std::uint64_t g : selected) {
        // Repeated, backward or out-of-range numbers are dropped: selected {2, 5, 3, 5, 9} in a
        // segment of 8 row groups leaves 2 and 5.
        if (g >= n || (last && g <= *last)) continue;  // ascending, inside the segment
        last = g;
        const RowGroupMeta& group = reader.row_group(g);
        const std::span<const ColumnStats> stats = group.stats;
        const std::uint64_t rows = reader.row_group_rows(g);
        const std::uint64_t first_row = row_filter::group_first_row(reader, g);

        // Each placed comparison against the group's statistics, once; the first without statistics ends
        // the list (`known`).
        std::size_t known = 0;
        bool excluded = false;
        bool full = no_lists;
        for (; known < in.conditions.size(); ++known) {
            const ColumnComparison& c = in.conditions[known];
            // in.conditions numbers columns by their place in the segment's statistics, unlike
            // ctx.conditions.comparisons, whose columns are the table's.
            if (c.column >= stats.size()) break;
            matches[known] = grouping::range_may_match(c, stats[c.column]);
            if (matches[known] == RangeMatch::NoMatch) {
                excluded = true;  // a conjunct no row passes
                break;
            }
            if (matches[known] != RangeMatch::AllMatch) full = false;
        }
        // An excluded row group leaves no trace in `order`, so the folds never see it.
        if (excluded) continue;
        // A comparison that was not checked may fail for some rows, so the group can no longer
        // count as fully matching.
        if (known < in.conditions.size()) full = false;

        // The statistics describe all stored rows, so they answer only when every row passes and
        // none is deleted. The coverage test must come before the sum test, which relies on its
        // check of positions.
        if (full && !decode_all && !deletes && stats_cover_arguments(fresh, arg_places, stats, rows) &&
            (!ctx.has_sum_or_avg() || !rg_sums_missing(fresh, arg_places, group, sums_usable))) {
            // A row group with several keys cannot be split by statistics and falls through to a
            // job.
            if (std::optional<std::vector<ScalarValue>> key = rg_constant_key(ctx, key_places, stats, rows)) {
                plan.order.emplace_back(false, plan.entries.size());
                plan.entries.push_back(MetaFoldEntry{std::move(*key), &group, rows, &group});
                continue;
            }
        }

        // The comparisons that do not hold for every row must all be on one column for the runs to serve.
        bool complete = runs_allowed;
        // Say a > 5 holds for every row while b < 10 and b > 2 are open: `partial` becomes b and
        // the runs of b can serve. One more open comparison on c clears `complete`.
        std::optional<std::uint64_t> partial;
        if (runs_allowed) {
            const std::size_t pairs = std::min(comparisons.size(), in.conditions.size());
            for (std::size_t j = 0; j < pairs; ++j) {
                if (j >= known || matches[j] == RangeMatch::NoMatch ||
                    (matches[j] == RangeMatch::MayMatch && partial && *partial != comparisons[j].column)) {
                    complete = false;
                    break;
                }
                if (matches[j] == RangeMatch::MayMatch) partial = comparisons[j].column;
            }
        }
        std::optional<RunFoldPlan> runs;
        if (one_column_possible && complete) {
            if (partial) {
                // The lookup is kept even when it found nothing, so a column that runs cannot
                // serve is not searched again for the next row group.
                if (!run_column || run_column->first != *partial)
                    run_column.emplace(*partial, rg_run_column(ctx, reader, *partial));
                const std::optional<std::size_t> at = run_column->second;
                // COUNT(*) is accepted without the NULL check of rg_plan_for_matched: a comparison
                // on this column is still open, and in SQL a NULL does not pass a comparison.
                const bool one_column =
                    std::all_of(ctx.agg_args.begin(), ctx.agg_args.end(),
                                [&](const AggArg& a) { return !a.has_column || a.column == *partial; });
                if (at && one_column) {
                    open_set.clear();
                    for (std::size_t j = 0; j < comparisons.size() && j < known; ++j) {
                        if (matches[j] == RangeMatch::MayMatch) open_set.push_back(j);
                    }
                    // open_set cannot be empty here because `partial` is set, so the first such
                    // row group always adds a set and never ends up on set 0. If the sets
                    // alternate, each change adds one again.
                    if (open_set != last_open_set) {
                        std::vector<rleblock::RunCondition> set;
                        for (const std::size_t j : open_set) {
                            set.push_back(rleblock::condition_from_constant(
                                comparisons[j].value, static_cast<std::uint8_t>(comparisons[j].op)));
                        }
                        plan.predicate_sets.push_back(std::move(set));
                        last_open_set = open_set;
                    }
                    // The set in use is always the last one added, whether it was pushed just now
                    // or by an earlier row group.
                    runs = RunFoldPlan{static_cast<std::uint32_t>(plan.predicate_sets.size() - 1), *partial,
                                       *at};
                }
            } else if (!comparisons.empty()) {
                // All comparisons hold for every row, so the runs need no predicates.
                runs = rg_plan_for_matched(ctx, fresh, reader, group, in);
            }
        }

        // Shape 0 skips filtering altogether, so it may be chosen only when every comparison is
        // proven for all rows. Deletes, IN lists and a residual filter keep `complete` false and
        // lead to shape 1.
        const std::uint8_t shape = complete && !partial ? 0 : 1;
        // job_shapes adds group and argument columns to the read set, so an empty one means that
        // only rows are counted and the entry's key can be empty.
        if (shapes[shape].read_columns.empty()) {
            if (shapes[shape].needs_filter) return std::nullopt;  // a filter over no column to decode
            // Counts without decoding: 1000 rows with 30 marked deleted give 970. The inner min
            // keeps the unsigned subtraction from wrapping.
            const std::uint64_t live = rows - std::min(rows, rg_deleted_in(bitmap, first_row, rows));
            plan.order.emplace_back(false, plan.entries.size());
            plan.entries.push_back(MetaFoldEntry{{}, &group, live, nullptr});
            continue;
        }
        // The flag tells which list the index belongs to, true for jobs and false for entries, so
        // that walking `order` visits both in ascending row group order.
        plan.order.emplace_back(true, plan.jobs.size());
        plan.jobs.push_back(RowGroupFoldJob{std::move(runs), static_cast<std::size_t>(g), first_row, shape});
    }
    return plan;
}

// Evaluates a job on its encoded chunk alone, without unpacking rows. None means that the job
// needs decode_job instead, as for every job without a run plan.
std::optional<RunSummary> try_runs(const SegmentFoldInputs& in, const RowGroupPlan& plan,
                                   const RowGroupFoldJob& job) {
    if (!job.plan) return std::nullopt;
    const std::vector<std::uint8_t> chunk =
        in.reader.verify_column_checksum(job.row_group, job.plan->segment_column);
    return rleblock::decode_runs(chunk, plan.predicate_sets[job.plan->predicates]);
}

// Produces a job's result without touching the group table, trying in turn a fold over cached
// columns, a selection over them, a batch copied from them, and a freshly read batch. Which member
// of DecodedJob is filled tells fold_decoded how to add it.
DecodedJob decode_job(const FoldContext& ctx, const SegmentFoldInputs& in, const RowGroupPlan& plan,
                      const RowGroupFoldJob& job, std::span<const MetaAccumulator> fresh) {
    const SegmentReader& reader = in.reader;
    const JobShape& shape = (*plan.shapes)[job.shape];
    std::optional<HeldColumns> h = rg_held_columns(ctx, in, plan, job);
    if (h) {
        if (std::optional<DecodedJob> folded = rg_fold_held_columns(ctx, plan, job, fresh, *h))
            return std::move(*folded);
        if (std::optional<DecodedJob> selected = rg_select_held_rows(ctx, plan, job, *h))
            return std::move(*selected);
    }
    // This batch holds only the shape's fold_columns and its rows are already filtered, so it is
    // marked narrow and must be folded with the narrow positions.
    if (std::optional<RecordBatch> rows = rg_rows_of_held_columns(ctx, plan, job, h ? &*h : nullptr))
        return DecodedJob{std::move(*rows), {}, true, std::nullopt};
    // Reached only without held columns, since otherwise the step above returns a batch or throws.
    RecordBatch batch =
        columns::data_fold_columns(reader, ctx.schema, job.row_group, shape.read_columns, in.constant_map);
    // Deletes go first: batch row i corresponds to segment row first_row + i only until some rows
    // have been removed.
    if (plan.deletes) {
        batch = storage::segment::delete_bitmap::filter_deleted_rows(std::move(batch), job.first_row,
                                                                     reader.delete_bitmap());
    }
    const ScanSpec& s = ctx.spec;
    const planner::PlanExpr* residual = s.residual_filter ? &*s.residual_filter : nullptr;
    if (!ctx.has_group_columns) {
        // One group: the rows that pass are folded where they lie, on this thread, and only the
        // accumulators travel back.
        DecodedJob out;
        out.partial.assign(fresh.begin(), fresh.end());
        row_filter::RowMask mask;
        if (shape.needs_filter) {
            mask = row_filter::filter_decoded_mask(batch, shape.read_columns, s.equalities, s.ranges,
                                                   s.in_lists, residual);
        }
        // A filtered batch without rows leaves an empty mask with nothing kept.
        if (shape.needs_filter && mask.keep.empty()) mask.keep.push_back(0);
        // When the fold declines, the accumulators are dropped and the untouched batch is filtered
        // and returned as rows below.
        if (fold_kept_rows(out.partial, shape.arg_slots, batch, mask.keep, mask.kept)) return out;
    }
    if (shape.needs_filter)
        batch = row_filter::filter_decoded_batch(batch, shape.read_columns, s.equalities, s.ranges,
                                                 s.in_lists, residual);
    // Not narrow: the batch keeps all read columns, so the wide positions apply.
    return DecodedJob{std::move(batch), {}, false, std::nullopt};
}

// Adds a statistics entry to its group. Without group columns everything belongs to group 0 and
// the entry's key is not used.
void fold_entry(const FoldContext& ctx, MetaGroupTable& table, const RowGroupPlan& plan,
                const MetaFoldEntry& entry) {
    const std::span<MetaAccumulator> accs =
        table.has_group_columns() ? grouping::group_for_key(table, entry.key) : table.group(0);
    rg_fold_metadata(accs, plan.arg_places, entry.group->stats, entry.rows, entry.sums_of);
    if (ctx.roads) ++ctx.roads->row_groups_from_stats;
}

// Group 0 is right without a lookup, because plan_row_groups gives run plans only to queries
// without group columns.
void fold_runs(const FoldContext& ctx, MetaGroupTable& table, const RowGroupFoldJob& job,
               const RunSummary& runs) {
    if (!job.plan) throw InternalFault("run outcome implies a run fold plan");
    apply_run(table.group(0), ctx.schema[job.plan->column].data_type, runs);
    if (ctx.roads) ++ctx.roads->row_groups_from_runs;
}

// Adds a decoded job to the table by whichever form it came in. Partial accumulators are the last
// case and go to group 0, as decode_job makes them only for queries without group columns.
void fold_decoded(const FoldContext& ctx, MetaGroupTable& table, const RowGroupPlan& plan,
                  const RowGroupFoldJob& job, const DecodedJob& decoded) {
    if (decoded.held) {
        const row_groups::HeldRows& h = *decoded.held;
        grouping::fold_selected_rows(table, h.columns, (*plan.shapes)[job.shape].key_positions,
                                     (*plan.shapes)[job.shape].arg_slots,
                                     h.every_row ? nullptr : h.selection.data(),
                                     h.every_row ? h.rows : h.selection.size());
    } else if (decoded.rows) {
        const JobShape& shape = (*plan.shapes)[job.shape];
        // The positions must match the batch's layout; wide positions on a narrow batch would
        // point at other columns or past its end.
        if (decoded.narrow) {
            grouping::fold_batch_columns(table, shape.narrow_key_positions, shape.narrow_arg_slots,
                                         *decoded.rows);
        } else {
            grouping::fold_batch_columns(table, shape.key_positions, shape.arg_slots, *decoded.rows);
        }
    } else {
        rg_merge_partial(table.group(0), decoded.partial);
    }
    if (ctx.roads) ++ctx.roads->row_groups_decoded;
}

// Decodes one window of jobs from `first`, shortened at the end: with a chunk of 8 and 20 jobs,
// first 16 yields 4. `first` must not exceed jobs_, or the unsigned subtraction wraps.
std::vector<DecodedJob> JobWindow::compute(std::size_t first) const {
    const std::size_t n = std::min(chunk_, jobs_ - first);
    return common::exec_pool::map(n, [&](std::size_t k) { return decode_(first + k); });
}

void JobWindow::prepare_next() {
    // Set before the task is submitted, because the task reads it. The task also writes next_
    // through `this`, so the window must stay in place, and next_ must be left alone until
    // pending_ has been waited for.
    next_first_ = current_first_ + current_.size();
    if (next_first_ >= jobs_) return;
    pending_ = common::exec_pool::submit([this] { next_ = compute(next_first_); });
}

// Hands out job results while the following window is prepared ahead. With a chunk of 4 and 10
// jobs, take(0) computes 0 to 3 and submits 4 to 7; take(4) waits for those and submits 8 and 9.
// Indices must ascend, as one before the current window is not recomputed.
DecodedJob JobWindow::take(std::size_t i) {
    if (current_.empty() || i >= current_first_ + current_.size()) {
        if (pending_.active() && i >= next_first_) {
            pending_.wait();
            current_ = std::move(next_);
            current_first_ = next_first_;
        }
        // Covers the first call and a jump past the prepared window, where the results are
        // computed on the spot starting at i.
        if (current_.empty() || i < current_first_ || i >= current_first_ + current_.size()) {
            current_ = compute(i);
            current_first_ = i;
        }
        prepare_next();
    }
    // The result is moved out, so each index can be taken only once.
    return std::move(current_[i - current_first_]);
}

// Describes the SUM aggregates for the sum cache, one element each and in query order; other
// functions are left out.
std::vector<SumCacheColumn> sum_cache_columns(const FoldContext& ctx) {
    std::vector<SumCacheColumn> out;
    const std::size_t n = std::min(ctx.aggregates.size(), ctx.agg_args.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ctx.aggregates[i].func != AggFunc::Sum) continue;
        const AggArg& a = ctx.agg_args[i];
        if (a.has_column && a.column < ctx.schema.size()) {
            const types::ColumnDef& column = ctx.schema[a.column];
            out.push_back(SumCacheColumn{column.name, types::is_float(column.data_type), column.column_id});
        } else {
            // A SUM without a table column still takes a place, because remember_segment_sums
            // pairs these elements with its deltas by position.
            out.push_back(SumCacheColumn{});
        }
    }
    return out;
}

// Stores what this segment added to each SUM, as the difference between the table's sums now and
// `before`. The caller must therefore take `before` just ahead of folding this segment and call
// this before folding another.
void remember_segment_sums(const FoldContext& ctx, const MetaGroupTable& table,
                           std::span<const CachedSum> before, const std::filesystem::path& segment,
                           std::uint64_t rows, const SegmentReader& reader, bool sums_usable) {
    // The difference is the sum of the whole segment only if every row was folded into the single
    // group, so filters, grouping and deleted rows rule it out. Usable stored sums make caching
    // needless.
    if (!ctx.has_sum || sums_usable || ctx.has_group_columns || ctx.has_filters() ||
        reader.deleted_count() != 0)
        return;
    const std::span<const MetaAccumulator> group = table.group(0);
    std::vector<CachedSum> deltas;
    for (std::size_t i = 0; i < std::min(group.size(), before.size()); ++i) {
        if (group[i].func != AggFunc::Sum) continue;
        CachedSum d;
        if (const std::optional<std::int64_t> after = group[i].sum.int_sum) {
            std::int64_t v = *after;
            // A sum of 100 before and 160 after gives 60; with no sum before, the whole value is
            // the segment's. On overflow nothing at all is stored, not even the deltas already
            // collected.
            if (before[i].int_sum && __builtin_sub_overflow(*after, *before[i].int_sum, &v)) return;
            d.int_sum = v;
        }
        if (const std::optional<double> after = group[i].sum.float_sum)
            d.float_sum = before[i].float_sum ? *after - *before[i].float_sum : *after;
        // Pushed even when neither sum is set, to keep the deltas in step with sum_cache_columns.
        deltas.push_back(d);
    }
    sum_cache::store(segment, rows, 0, sum_cache_columns(ctx), deltas);
}

}  // namespace row_groups
}  // namespace korvel::sql::execution::scan::aggregate_meta
