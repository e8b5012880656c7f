#include "sql/execution/scan/aggregate_meta/row_groups.h"

#include <algorithm>
#include <bit>
#include <utility>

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
using storage::segment::ColumnStats;
using storage::segment::RowGroupMeta;
using storage::segment::SegmentReader;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Results of at most this many row groups are held at once.
constexpr std::size_t kJobChunk = 32;

std::uint64_t rg_mapped(const ColumnMap& map, std::uint64_t column) {
    const auto it = map.find(column);
    return it == map.end() ? column : it->second;
}

// A row group answered from its statistics.
struct MetaFoldEntry {
    std::vector<ScalarValue> key;
    const RowGroupMeta* group = nullptr;
    std::uint64_t rows = 0;
    const RowGroupMeta* sums_of = nullptr;
};

// The runs of one column evaluated against the comparisons on it.
struct RunFoldPlan {
    std::vector<rleblock::RunCondition> predicates;
    std::uint64_t column = 0;          // table position
    std::size_t segment_column = 0;
};

// A row group that is run-folded or decoded on the pool.
struct RowGroupFoldJob {
    std::vector<std::uint64_t> read_columns;
    std::vector<std::optional<std::size_t>> arg_slots;
    std::vector<std::size_t> key_positions;
    std::optional<RunFoldPlan> plan;
    std::size_t row_group = 0;
    std::uint64_t first_row = 0;
    bool needs_filter = false;
};

struct JobResult {
    std::optional<RunSummary> run;
    std::optional<RecordBatch> batch;
};

// The segment position of a column the runs can serve: integer-like, stored under the table's type.
std::optional<std::size_t> rg_run_column(const FoldContext& ctx, const SegmentReader& reader, std::uint64_t column) {
    if (column >= ctx.schema.size() || !types::is_run_length_type(ctx.schema[column].data_type)) return std::nullopt;
    const std::optional<std::size_t> at =
        storage::segment::catalog_view::find_in_segment(ctx.schema[column], reader.columns());
    if (!at || reader.columns()[*at].data_type != ctx.schema[column].data_type) return std::nullopt;
    return at;
}

// True when SUM or AVG cannot take the row group's stored sums: not usable for the segment, missing for a
// stored argument column, or not proven free of wrap-around by the bounds.
bool rg_sums_missing(std::span<const MetaAccumulator> fresh, const RowGroupMeta& group, const SegmentFoldInputs& in,
                     bool sums_usable) {
    if (!sums_usable) return true;
    for (const MetaAccumulator& acc : fresh) {
        if (acc.func != AggFunc::Sum && acc.func != AggFunc::Avg) continue;
        if (!acc.arg.has_column || in.constant_map.contains(acc.arg.column)) continue;
        if (group.stats.empty() || group.stats.size() != group.sums.size()) return true;
        const std::uint64_t at = rg_mapped(in.column_map, acc.arg.column);
        if (!storage::segment::segment_stats::trusted_chunk_sum(group, static_cast<std::size_t>(at), acc.input_type()))
            return true;
    }
    return false;
}

// Rows of [first, first + rows) that the delete bitmap marks; bits beyond it are live.
std::uint64_t rg_deleted_in(std::span<const std::uint8_t> bitmap, std::uint64_t first, std::uint64_t rows) {
    std::uint64_t deleted = 0;
    const std::uint64_t end = std::min<std::uint64_t>(first + rows, std::uint64_t{bitmap.size()} * 8);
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
        if (column && *column != a.column) return std::nullopt;
        column = a.column;
    }
    if (!column) return std::nullopt;
    const std::optional<std::size_t> at = rg_run_column(ctx, reader, *column);
    if (!at) return std::nullopt;
    const bool counts_rows = std::any_of(fresh.begin(), fresh.end(), [](const MetaAccumulator& a) { return !a.arg.has_column; });
    if (counts_rows) {
        const std::uint64_t mapped = rg_mapped(in.column_map, *column);
        if (mapped >= group.stats.size() || group.stats[mapped].null_count != 0) return std::nullopt;
    }
    return RunFoldPlan{{}, *column, *at};
}

JobResult rg_fold_job(const FoldContext& ctx, const SegmentFoldInputs& in, bool deletes, const RowGroupFoldJob& job) {
    const SegmentReader& reader = in.reader;
    if (job.plan) {
        const std::vector<std::uint8_t> chunk = reader.verify_column_checksum(job.row_group, job.plan->segment_column);
        // Not run-length encoded, or a run sum past 64 bits: decoded below, where the sum is checked.
        if (std::optional<RunSummary> runs = rleblock::decode_runs(chunk, job.plan->predicates)) return {runs, std::nullopt};
    }
    RecordBatch batch = columns::data_fold_columns(reader, ctx.schema, job.row_group, job.read_columns, in.constant_map);
    if (deletes) {
        batch = storage::segment::delete_bitmap::filter_deleted_rows(std::move(batch), job.first_row, reader.delete_bitmap());
    }
    if (job.needs_filter) {
        const ScanSpec& s = ctx.spec;
        batch = row_filter::filter_decoded_batch(batch, job.read_columns, s.equalities, s.ranges, s.in_lists,
                                                 s.residual_filter ? &*s.residual_filter : nullptr);
    }
    return {std::nullopt, std::move(batch)};
}

}  // namespace

bool stats_cover_arguments(std::span<const MetaAccumulator> accumulators, std::span<const AggArg> args,
                           std::span<const ColumnStats> stats, std::uint64_t rows, const ColumnMap& column_map,
                           const ConstantMap& constant_map) {
    const std::size_t n = std::min(accumulators.size(), args.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!args[i].has_column || constant_map.contains(args[i].column)) continue;
        const std::uint64_t at = rg_mapped(column_map, args[i].column);
        if (at >= stats.size()) return false;
        const ColumnStats& s = stats[at];
        // No bounds: only a column whose every row is NULL is known.
        if (s.min.is_null() && (s.null_count == 0 || s.null_count < rows)) return false;
        const AggFunc f = accumulators[i].func;
        if ((f == AggFunc::Min || f == AggFunc::Max) &&
            (types::is_float(accumulators[i].input_type()) || types::is_float(s.min.data_type())))
            return false;
    }
    return true;
}

namespace row_groups {

std::optional<std::vector<ScalarValue>> constant_group_key(const FoldContext& ctx, std::span<const ColumnStats> stats,
                                                           std::uint64_t rows, const ColumnMap& column_map,
                                                           const ConstantMap& constant_map) {
    std::vector<ScalarValue> key;
    key.reserve(ctx.group_columns.size());
    for (std::size_t j = 0; j < ctx.group_columns.size(); ++j) {
        const std::uint64_t c = ctx.group_columns[j];
        if (const auto k = constant_map.find(c); k != constant_map.end()) {
            key.push_back(k->second);
            continue;
        }
        const std::uint64_t at = rg_mapped(column_map, c);
        if (at >= stats.size()) return std::nullopt;
        const ColumnStats& s = stats[at];
        if (s.min.is_null() && s.null_count == 0) return std::nullopt;
        if (s.min.is_null() && s.max.is_null()) {
            if (s.null_count < rows) return std::nullopt;  // values without bounds
            key.push_back(j < ctx.null_keys.size() ? ctx.null_keys[j] : ScalarValue::null(DataType::VarChar));
            continue;
        }
        const bool floats = types::is_float(s.min.data_type()) || (c < ctx.schema.size() && types::is_float(ctx.schema[c].data_type));
        if (floats || s.min.is_null() || s.max.is_null() || s.null_count != 0 || !s.min.eq(s.max)) return std::nullopt;
        key.push_back(s.min);
    }
    return key;
}

void fold_row_group_metadata(std::vector<MetaAccumulator>& accumulators, std::span<const ColumnStats> stats,
                             std::uint64_t rows, const RowGroupMeta* sums_of, const ColumnMap& column_map,
                             const ConstantMap& constant_map) {
    for (MetaAccumulator& acc : accumulators) {
        const ScalarValue* constant = nullptr;
        if (acc.arg.has_column) {
            if (const auto c = constant_map.find(acc.arg.column); c != constant_map.end()) constant = &c->second;
        }
        acc.fold_row_group(constant, stats, rows, sums_of, column_map);
    }
}

bool fold_runs(const FoldContext& ctx, MetaGroupTable& table, const SegmentFoldInputs& in, bool sums_usable,
               bool decode_all, std::span<const std::uint64_t> selected) {
    const SegmentReader& reader = in.reader;
    const std::size_t n = reader.row_group_count();
    std::vector<std::uint8_t> wanted(n, 0);
    for (const std::uint64_t g : selected) {
        if (g < n) wanted[g] = 1;
    }
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    const bool deletes = !bitmap.empty();
    const bool no_lists = ctx.spec.in_lists.empty() && !ctx.spec.residual_filter;
    const bool runs_allowed = !deletes && no_lists;
    const std::span<const ColumnComparison> comparisons = ctx.conditions.comparisons;
    const std::span<const MetaAccumulator> fresh = table.fresh();

    std::vector<MetaFoldEntry> entries;
    std::vector<RowGroupFoldJob> jobs;
    std::vector<std::pair<bool, std::size_t>> order;  // (is a job, index), in row-group order
    for (std::size_t g = 0; g < n; ++g) {
        if (wanted[g] == 0) continue;
        const RowGroupMeta& group = reader.row_group(g);
        const std::span<const ColumnStats> stats = group.stats;
        const std::uint64_t rows = reader.row_group_rows(g);
        const std::uint64_t first_row = row_filter::group_first_row(reader, g);

        bool full = no_lists;
        bool excluded = false;
        if (no_lists) {
            for (const ColumnComparison& c : in.conditions) {
                if (c.column >= stats.size()) {
                    full = false;
                    break;
                }
                const RangeMatch m = grouping::range_may_match(c, stats[c.column]);
                if (m == RangeMatch::NoMatch) {
                    excluded = true;
                    break;
                }
                if (m != RangeMatch::AllMatch) full = false;
            }
        }
        if (excluded) continue;

        if (full && !decode_all && !deletes &&
            stats_cover_arguments(fresh, ctx.agg_args, stats, rows, in.column_map, in.constant_map) &&
            (!ctx.has_sum_or_avg() || !rg_sums_missing(fresh, group, in, sums_usable))) {
            if (std::optional<std::vector<ScalarValue>> key =
                    constant_group_key(ctx, stats, rows, in.column_map, in.constant_map)) {
                order.emplace_back(false, entries.size());
                entries.push_back(MetaFoldEntry{std::move(*key), &group, rows, &group});
                continue;
            }
        }

        // The comparisons that do not hold for every row must all be on one column for the runs to serve.
        bool complete = runs_allowed;
        std::optional<std::uint64_t> partial;
        std::vector<rleblock::RunCondition> predicates;
        if (runs_allowed) {
            const std::size_t pairs = std::min(comparisons.size(), in.conditions.size());
            for (std::size_t j = 0; j < pairs; ++j) {
                const ColumnComparison& placed = in.conditions[j];
                if (placed.column >= stats.size()) {
                    complete = false;
                    break;
                }
                const RangeMatch m = grouping::range_may_match(placed, stats[placed.column]);
                if (m == RangeMatch::AllMatch) continue;
                if (m == RangeMatch::NoMatch || (partial && *partial != comparisons[j].column)) {
                    complete = false;
                    break;
                }
                partial = comparisons[j].column;
                predicates.push_back(
                    rleblock::condition_from_constant(comparisons[j].value, static_cast<std::uint8_t>(comparisons[j].op)));
            }
        }
        std::optional<RunFoldPlan> plan;
        if (!ctx.has_group_columns && complete) {
            if (partial) {
                const std::optional<std::size_t> at = rg_run_column(ctx, reader, *partial);
                const bool one_column = std::all_of(ctx.agg_args.begin(), ctx.agg_args.end(), [&](const AggArg& a) {
                    return !a.has_column || a.column == *partial;
                });
                if (at && one_column) plan = RunFoldPlan{std::move(predicates), *partial, *at};
            } else if (!comparisons.empty()) {
                plan = rg_plan_for_matched(ctx, fresh, reader, group, in);
            }
        }

        RowGroupFoldJob job;
        job.row_group = g;
        job.first_row = first_row;
        job.plan = std::move(plan);
        if (complete && !partial) {
            for (const AggArg& a : ctx.agg_args) {
                if (a.has_column && std::find(job.read_columns.begin(), job.read_columns.end(), a.column) == job.read_columns.end())
                    job.read_columns.push_back(a.column);
            }
        } else {
            job.read_columns = ctx.read_columns;
            job.needs_filter = ctx.has_filters();
        }
        for (const std::uint64_t c : ctx.group_columns) {
            if (std::find(job.read_columns.begin(), job.read_columns.end(), c) == job.read_columns.end())
                job.read_columns.push_back(c);
        }
        if (job.read_columns.empty()) {
            if (job.needs_filter) return false;  // a filter over no column: nothing to decode it on
            const std::uint64_t live = rows - std::min(rows, rg_deleted_in(bitmap, first_row, rows));
            order.emplace_back(false, entries.size());
            entries.push_back(MetaFoldEntry{{}, &group, live, nullptr});
            continue;
        }
        for (const AggArg& a : ctx.agg_args) {
            const auto at = std::find(job.read_columns.begin(), job.read_columns.end(), a.column);
            job.arg_slots.push_back(a.has_column && at != job.read_columns.end()
                                        ? std::optional<std::size_t>(static_cast<std::size_t>(at - job.read_columns.begin()))
                                        : std::nullopt);
        }
        for (const std::uint64_t c : ctx.group_columns) {
            const auto at = std::find(job.read_columns.begin(), job.read_columns.end(), c);
            if (at == job.read_columns.end()) throw InternalFault("key columns appended to the read set");
            job.key_positions.push_back(static_cast<std::size_t>(at - job.read_columns.begin()));
        }
        order.emplace_back(true, jobs.size());
        jobs.push_back(std::move(job));
    }

    // Entries and job results in row-group order; the jobs of one chunk run together on the pool.
    std::vector<JobResult> results;
    std::size_t chunk_start = 0;
    for (const auto& [is_job, i] : order) {
        if (!is_job) {
            const MetaFoldEntry& e = entries[i];
            fold_row_group_metadata(grouping::group_for_key(table, e.key), e.group->stats, e.rows, e.sums_of,
                                    in.column_map, in.constant_map);
            if (ctx.roads) ++ctx.roads->row_groups_from_stats;
            continue;
        }
        if (results.empty() || i >= chunk_start + results.size()) {
            chunk_start = i;
            const std::size_t count = std::min(kJobChunk, jobs.size() - i);
            results = common::exec_pool::map(count, [&](std::size_t k) { return rg_fold_job(ctx, in, deletes, jobs[i + k]); });
        }
        JobResult& r = results[i - chunk_start];
        if (r.run) {
            const RowGroupFoldJob& job = jobs[i];
            if (!job.plan) throw InternalFault("run outcome implies a run fold plan");
            apply_run(table.group(0), ctx.schema[job.plan->column].data_type, *r.run);
            if (ctx.roads) ++ctx.roads->row_groups_from_runs;
        } else {
            if (ctx.roads) ++ctx.roads->row_groups_decoded;
            grouping::fold_batch_columns(table, jobs[i].key_positions, jobs[i].arg_slots, *r.batch);
            r.batch.reset();
        }
    }
    return true;
}

std::vector<SumCacheColumn> sum_cache_columns(const FoldContext& ctx) {
    std::vector<SumCacheColumn> out;
    const std::size_t n = std::min(ctx.aggregates.size(), ctx.agg_args.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ctx.aggregates[i].func != AggFunc::Sum) continue;
        const AggArg& a = ctx.agg_args[i];
        if (a.has_column && a.column < ctx.schema.size()) {
            out.push_back(SumCacheColumn{ctx.schema[a.column].name, types::is_float(ctx.schema[a.column].data_type)});
        } else {
            out.push_back(SumCacheColumn{});
        }
    }
    return out;
}

void remember_segment_sums(const FoldContext& ctx, const MetaGroupTable& table, std::span<const CachedSum> before,
                           const std::filesystem::path& segment, std::uint64_t rows, const SegmentReader& reader,
                           bool sums_usable) {
    if (!ctx.has_sum || sums_usable || ctx.has_group_columns || ctx.has_filters() || reader.deleted_count() != 0) return;
    const std::vector<MetaAccumulator>& group = table.group(0);
    std::vector<CachedSum> deltas;
    for (std::size_t i = 0; i < std::min(group.size(), before.size()); ++i) {
        if (group[i].func != AggFunc::Sum) continue;
        CachedSum d;
        if (const std::optional<std::int64_t> after = group[i].sum.int_sum) {
            std::int64_t v = *after;
            if (before[i].int_sum && __builtin_sub_overflow(*after, *before[i].int_sum, &v)) return;
            d.int_sum = v;
        }
        if (const std::optional<double> after = group[i].sum.float_sum)
            d.float_sum = before[i].float_sum ? *after - *before[i].float_sum : *after;
        deltas.push_back(d);
    }
    sum_cache::store(segment, rows, 0, sum_cache_columns(ctx), deltas);
}

}  // namespace row_groups
}  // namespace korvel::sql::execution::scan::aggregate_meta
