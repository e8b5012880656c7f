// `aggregate_meta::fold_grouped`: the declines, the in-memory sources and, per segment, the cheapest
// exact road: pruned by its statistics, answered from the column-sum cache, from its segment-wide
// statistics, or row group by row group (row_groups.h).

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/config/engine_settings.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "sql/execution/scan/aggregate_meta/columns.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/aggregate_meta/row_groups.h"
#include "sql/execution/scan/memtable.h"
#include "sql/execution/scan/partition_prune.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/bloom_prune.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

namespace fs = std::filesystem;
using storage::segment::ColumnStats;
using storage::segment::RowGroupMeta;
using storage::segment::SegmentFooter;
using storage::segment::SegmentReader;
using storage::segment_manager::SegmentManager;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Planned: to be folded whole; RowGroups: to be planned row group by row group; Pruned: contributes nothing.
enum class SegmentOutcome : std::uint8_t { Planned, RowGroups, Pruned, NotFoldable };

// A constant that SUM and AVG can multiply by a row count.
bool fo_numeric_constant(const ScalarValue& v) {
    if (v.is_null()) return false;
    const DataType t = v.data_type();
    return types::is_integer(t) || types::is_float(t) || t == DataType::Decimal;
}

// One segment of the table: its road chosen by `plan` from the footer (nothing is folded yet), its run
// folds done by `try_runs`, then folded by `fold` in the table's segment order, its decoded row groups
// taken from the query's window. Owns what its jobs read; must stay in place (jobs point into it) until
// the window is gone.
class SegmentFold {
  public:
    SegmentFold(const FoldContext& ctx, const std::array<row_groups::JobShape, 2>& shapes,
                SegmentManager& manager, std::span<const MetaAccumulator> fresh, const fs::path& path)
        : ctx_(ctx), shapes_(shapes), manager_(manager), fresh_(fresh), path_(path) {}
    SegmentFold(const SegmentFold&) = delete;
    SegmentFold& operator=(const SegmentFold&) = delete;

    SegmentOutcome plan() {
        // Inside a transaction the reader carries the rows it deleted; the shared footer does not know them.
        if (ctx_.spec.txn_id == 0) footer_ = manager_.segment_meta(path_);
        if (!footer_ && !open()) return SegmentOutcome::NotFoldable;
        const std::span<const ColumnDef> columns =
            footer_ ? std::span<const ColumnDef>(footer_->columns) : reader_->columns();
        stats_ = footer_ ? std::span<const ColumnStats>(footer_->segment_stats) : reader_->segment_stats();
        total_ = footer_ ? footer_->total_rows : reader_->total_rows();
        const std::uint64_t deleted = footer_ ? footer_->deleted_count : reader_->deleted_count();

        if (excluded_by_segment_stats(columns, stats_)) return SegmentOutcome::Pruned;
        if (!ctx_.schema.empty() &&
            SegmentReader::lacks_catalog_columns(ctx_.schema, columns, ctx_.predicate_columns))
            return SegmentOutcome::NotFoldable;
        if (!place_columns(columns)) return SegmentOutcome::NotFoldable;
        column_map_ = segment_column_map(ctx_.schema, columns, present_);
        placed_ = row_filter::resolve_row_group_filter(ctx_.schema, columns, ctx_.conditions);
        sums_usable_ = sums_usable_with(complete_sums());

        if (ctx_.has_sum && !ctx_.has_avg && !ctx_.has_group_columns && !sums_usable_ &&
            !ctx_.has_filters() && footer_ && deleted == 0 &&
            stats_cover_arguments(fresh_, ctx_.agg_args, stats_, total_, column_map_, constant_map_)) {
            cached_ = sum_cache::lookup(path_, total_, 0, row_groups::sum_cache_columns(ctx_));
            if (cached_) return SegmentOutcome::Planned;
        }
        if (!ctx_.has_filters() && deleted == 0 &&
            stats_cover_arguments(fresh_, ctx_.agg_args, stats_, total_, column_map_, constant_map_)) {
            // With SUM or AVG, the segment's statistics serve whole only beside totals of its row groups'
            // stored sums that provably did not wrap: the same answer as the row groups one by one.
            if (ctx_.has_sum_or_avg() && sums_usable_ && footer_) whole_sums_ = segment_sums();
            if (!ctx_.has_sum_or_avg() || whole_sums_) {
                whole_key_ = row_groups::constant_group_key(ctx_, stats_, total_, column_map_, constant_map_);
                if (whole_key_) return SegmentOutcome::Planned;
            }
            whole_sums_.reset();
        }

        if (!open()) return SegmentOutcome::NotFoldable;
        decode_all_ = ctx_.has_sum && !ctx_.has_group_columns && !sums_usable_ && deleted == 0;
        in_.emplace(SegmentFoldInputs{*reader_, placed_.comparisons, column_map_, constant_map_});
        return SegmentOutcome::RowGroups;
    }

    // The roads of the row groups and the run folds, from the footer and the run chunks alone: run on the
    // pool, a segment per task. False: the segment cannot be folded.
    bool plan_row_groups() {
        // The comparisons are tested by the planning, which needs their answers anyway; the value sets and
        // bloom filters here.
        ResolvedRowGroupFilter probes = placed_;
        probes.comparisons.clear();
        const std::vector<std::uint64_t> selected =
            storage::segment::bloom::prune_row_groups(*reader_, probes);
        rows_ = row_groups::plan_row_groups(ctx_, shapes_, fresh_, *in_, sums_usable_, decode_all_, selected);
        if (!rows_) return false;
        runs_.resize(rows_->jobs.size());
        for (std::size_t i = 0; i < rows_->jobs.size(); ++i)
            runs_[i] = row_groups::try_runs(*in_, *rows_, rows_->jobs[i]);
        return true;
    }

    // The jobs the runs did not serve: decoded on the pool, in this order.
    std::size_t job_count() const { return rows_ ? rows_->jobs.size() : 0; }
    bool needs_decoding(std::size_t i) const { return runs_.empty() || !runs_[i]; }
    row_groups::DecodedJob decode(std::size_t i) const {
        return row_groups::decode_job(ctx_, *in_, *rows_, rows_->jobs[i], fresh_);
    }

    // Folds the segment into the table; the rows of the jobs that need decoding are the window's jobs
    // `next_decoded` on.
    void fold(MetaGroupTable& table, row_groups::JobWindow& window, std::size_t& next_decoded) {
        if (cached_) {
            fold_cached(table.group(0));
            ++ctx_.roads->segments_from_cache;
            return;
        }
        if (whole_key_) {
            row_groups::fold_row_group_metadata(grouping::group_for_key(table, std::move(*whole_key_)),
                                                stats_, total_, whole_sums_ ? &*whole_sums_ : nullptr,
                                                column_map_, constant_map_);
            ++ctx_.roads->segments_from_stats;
            return;
        }
        const std::uint64_t groups = reader_->row_group_count();
        ++ctx_.roads->segments_by_row_group;
        ctx_.roads->row_groups_total += groups;
        ctx_.roads->row_groups_pruned +=
            groups - std::min<std::uint64_t>(groups, rows_->entries.size() + rows_->jobs.size());
        const std::vector<CachedSum> before = ctx_.has_sum && !ctx_.has_group_columns
                                                  ? snapshot_sums(table.group(0))
                                                  : std::vector<CachedSum>{};
        // The segment positions of each shape's stored read columns (a column the segment lacks reads
        // nothing), for the stored bytes the jobs read.
        std::array<std::vector<std::size_t>, 2> shape_positions;
        for (std::size_t k = 0; k < shapes_.size(); ++k) {
            for (const std::uint64_t c : shapes_[k].read_columns) {
                if (c >= ctx_.schema.size()) continue;
                if (const std::optional<std::size_t> at =
                        storage::segment::catalog_view::find_in_segment(ctx_.schema[c], reader_->columns()))
                    shape_positions[k].push_back(*at);
            }
        }
        for (const auto& [is_job, i] : rows_->order) {
            if (!is_job) {
                row_groups::fold_entry(ctx_, table, *rows_, rows_->entries[i]);
                continue;
            }
            const row_groups::RowGroupFoldJob& job = rows_->jobs[i];
            const std::vector<std::uint64_t>& lens = reader_->row_group(job.row_group).chunk_lens;
            const auto stored = [&](std::size_t p) { return p < lens.size() ? lens[p] : 0; };
            if (!needs_decoding(i)) {
                ctx_.roads->bytes_read += stored(job.plan->segment_column);
            } else {
                for (const std::size_t p : shape_positions[job.shape]) ctx_.roads->bytes_read += stored(p);
            }
            if (!needs_decoding(i)) {
                row_groups::fold_runs(ctx_, table, rows_->jobs[i], *runs_[i]);
            } else {
                row_groups::fold_decoded(ctx_, table, *rows_, rows_->jobs[i], window.take(next_decoded++));
            }
        }
        row_groups::remember_segment_sums(ctx_, table, before, path_, reader_->total_rows(), *reader_,
                                          sums_usable_);
    }

  private:
    // The segment's statistics with, for each SUM and AVG over a stored column with values, the total of its
    // row groups' stored sums; none when one of them is not proven free of wrap-around, row group by row
    // group and over the whole segment.
    std::optional<RowGroupMeta> segment_sums() const {
        RowGroupMeta whole;
        whole.stats.assign(stats_.begin(), stats_.end());
        whole.sums.assign(stats_.size(), 0);
        for (const MetaAccumulator& acc : fresh_) {
            if ((acc.func != AggFunc::Sum && acc.func != AggFunc::Avg) || !acc.arg.has_column) continue;
            const ColumnPlace place = column_place(acc.arg.column, column_map_, constant_map_);
            if (place.constant != nullptr) continue;
            if (place.position >= stats_.size()) return std::nullopt;
            if (stats_[place.position].null_count >= total_) continue;  // no value to add
            const std::optional<std::int64_t> sum = storage::segment::segment_stats::trusted_column_sum(
                footer_->row_groups, static_cast<std::size_t>(place.position), acc.input_type());
            if (!sum) return std::nullopt;
            whole.sums[place.position] = static_cast<std::uint64_t>(*sum);
            if (!storage::segment::segment_stats::trusted_chunk_sum(whole, static_cast<std::size_t>(place.position),
                                                                     acc.input_type()))
                return std::nullopt;
        }
        return whole;
    }

    // A reader that does not open (the file vanished, a footer that does not read) declines the fold: the
    // ordinary scan then answers, or reports the error.
    bool open() {
        if (reader_) return true;
        try {
            scan_executor::before_segment_read(path_);
            reader_ = scan_executor::open_segment_reader(manager_, path_, ctx_.spec.txn_id);
        } catch (const DbError&) {
            return false;
        }
        return true;
    }

    bool excluded_by_segment_stats(std::span<const ColumnDef> columns,
                                   std::span<const ColumnStats> stats) const {
        const std::vector<ColumnComparison>& comparisons = ctx_.conditions.comparisons;
        if (comparisons.empty() || stats.empty()) return false;
        if (!ctx_.schema.empty() &&
            SegmentReader::lacks_catalog_columns(ctx_.schema, columns, ctx_.compared_columns))
            return false;
        for (const ColumnComparison& c :
             row_filter::resolve_zone_filters(ctx_.schema, columns, comparisons)) {
            if (c.column >= stats.size()) break;
            if (grouping::range_may_match(c, stats[c.column]) == RangeMatch::NoMatch) return true;
        }
        return false;
    }

    // Present columns and the constants of absent ones; false for a default that is not one constant, or a
    // constant that a SUM or AVG over it cannot multiply.
    bool place_columns(std::span<const ColumnDef> columns) {
        std::vector<std::uint64_t> handled;
        const auto place = [&](std::uint64_t column, bool argument) {
            if (std::find(handled.begin(), handled.end(), column) != handled.end()) return true;
            handled.push_back(column);
            AbsentColumn v = absent_column_value(ctx_.schema, columns, column);
            switch (v.kind) {
                case AbsentColumn::Kind::Present:
                    present_.push_back(column);
                    return true;
                case AbsentColumn::Kind::Unfoldable:
                    return false;
                case AbsentColumn::Kind::Constant:
                    break;
            }
            if (argument) {
                for (const MetaAccumulator& acc : fresh_) {
                    const bool sums = acc.func == AggFunc::Sum || acc.func == AggFunc::Avg;
                    if (sums && acc.arg.has_column && acc.arg.column == column &&
                        !fo_numeric_constant(v.value))
                        return false;
                }
            }
            constant_map_.insert_or_assign(column, std::move(v.value));
            return true;
        };
        for (const AggArg& a : ctx_.agg_args) {
            if (a.has_column && !place(a.column, true)) return false;
        }
        for (const std::uint64_t g : ctx_.group_columns) {
            if (!place(g, false)) return false;
        }
        return true;
    }

    // The first row group stores a sum per column statistic.
    bool complete_sums() const {
        if (footer_) {
            return !footer_->row_groups.empty() &&
                   footer_->row_groups[0].sums.size() == footer_->row_groups[0].stats.size();
        }
        if (reader_->row_group_count() == 0) return false;
        const storage::segment::RowGroupMeta& first = reader_->row_group(0);
        return first.sums.size() == first.stats.size();
    }

    bool sums_usable_with(bool complete) const {
        for (const MetaAccumulator& acc : fresh_) {
            if (acc.func != AggFunc::Sum && acc.func != AggFunc::Avg) continue;
            if (acc.arg.has_column && constant_map_.contains(acc.arg.column)) continue;
            if (!complete || !types::is_run_length_type(acc.input_type())) return false;
        }
        return true;
    }

    // COUNT, MIN and MAX from the segment's statistics, every SUM from the cache; the SUMs are not folded
    // from the statistics too, since a cached share already holds a constant column's rows.
    void fold_cached(std::span<MetaAccumulator> group) {
        std::size_t next = 0;
        for (MetaAccumulator& acc : group) {
            if (acc.func == AggFunc::Sum) {
                if (next < cached_->size()) add_cached_sum(acc.sum, (*cached_)[next]);
                ++next;
                continue;
            }
            const ScalarValue* constant = nullptr;
            if (acc.arg.has_column) {
                if (const auto c = constant_map_.find(acc.arg.column); c != constant_map_.end())
                    constant = &c->second;
            }
            acc.fold_row_group(constant, stats_, total_, nullptr, column_map_);
        }
    }

    const FoldContext& ctx_;
    const std::array<row_groups::JobShape, 2>& shapes_;
    SegmentManager& manager_;
    std::span<const MetaAccumulator> fresh_;
    fs::path path_;
    std::shared_ptr<const SegmentFooter> footer_;
    std::optional<RowGroupMeta> whole_sums_;
    std::shared_ptr<const SegmentReader> reader_;
    std::span<const ColumnStats> stats_;
    std::uint64_t total_ = 0;
    std::vector<std::uint64_t> present_;
    ColumnMap column_map_;
    ConstantMap constant_map_;
    ResolvedRowGroupFilter placed_;
    bool sums_usable_ = false;
    bool decode_all_ = false;
    std::optional<std::vector<CachedSum>> cached_;
    std::optional<std::vector<ScalarValue>> whole_key_;
    std::optional<SegmentFoldInputs> in_;
    std::optional<row_groups::RowGroupPlan> rows_;
    std::vector<std::optional<RunSummary>> runs_;
};

// The aggregate's argument as a table column, `*`, or none for anything the fold cannot read.
std::optional<AggArg> fo_argument(const planner::AggregateExpr& a, std::size_t columns) {
    const planner::PlanExpr* arg = a.arg.get();
    if (arg == nullptr || arg->is<planner::PlanExpr::Wildcard>()) return AggArg{};
    const auto* c = arg->as_if<planner::PlanExpr::Column>();
    if (c == nullptr || c->index >= columns) return std::nullopt;
    return AggArg{true, c->index};
}

// The fold itself; `MetaFoldTooLarge` when its groups outgrow the pool.
std::optional<RecordBatch> fo_fold(const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
                                   std::span<const planner::AggregateExpr> aggregates,
                                   const storage::catalog::schema::TableMeta& meta,
                                   std::span<const ColumnDef> schema, const fs::path& table_dir,
                                   SegmentManager& segments, const storage::memtable::MemtableStore& memtables,
                                   const storage::hot_store::HotStoreManager& hot_stores,
                                   const std::string& database, FoldRoads& roads);

}  // namespace

AbsentColumn absent_column_value(std::span<const ColumnDef> schema,
                                 std::span<const ColumnDef> segment_columns, std::uint64_t position) {
    if (position >= schema.size()) return {};
    const ColumnDef& c = schema[position];
    if (storage::segment::catalog_view::find_in_segment(c, segment_columns)) return {};
    if (!c.default_value) return {AbsentColumn::Kind::Constant, ScalarValue::null(c.data_type)};
    if (const ScalarValue* literal = c.default_value->literal_value())
        return {AbsentColumn::Kind::Constant, *literal};
    return {AbsentColumn::Kind::Unfoldable, {}};
}

ColumnMap segment_column_map(std::span<const ColumnDef> schema, std::span<const ColumnDef> segment_columns,
                             std::span<const std::uint64_t> positions) {
    const std::vector<std::size_t> at =
        columns::resolve_segment_positions(schema, segment_columns, positions);
    ColumnMap out;
    for (std::size_t k = 0; k < positions.size(); ++k) out.insert_or_assign(positions[k], at[k]);
    return out;
}

void apply_run(std::span<MetaAccumulator> accumulators, DataType type, const RunSummary& run) {
    // Runs are kept for the integer-like types but UINT64, as signed 64-bit values.
    const auto value_of = [type](std::int64_t v) {
        return ScalarValue::from_fixed_bits(type, static_cast<std::uint64_t>(v));
    };
    for (MetaAccumulator& acc : accumulators) {
        switch (acc.func) {
            case AggFunc::Count:
                acc.count += run.rows;
                break;
            case AggFunc::Sum:
                if (run.matched) acc.add_int_sum(run.sum);
                break;
            case AggFunc::Avg:
                if (run.matched) {
                    acc.avg_sum = acc.avg_sum.value_or(0.0) + static_cast<double>(run.sum);
                    acc.avg_count += run.rows;
                }
                break;
            case AggFunc::Min:
                if (run.matched) acc.offer_min(value_of(run.min));
                break;
            case AggFunc::Max:
                if (run.matched) acc.offer_max(value_of(run.max));
                break;
        }
    }
}

std::optional<RecordBatch> fold_grouped(const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
                                        std::span<const planner::AggregateExpr> aggregates,
                                        const storage::catalog::schema::TableMeta& meta,
                                        std::span<const ColumnDef> schema, const fs::path& table_dir,
                                        SegmentManager& segments,
                                        const storage::memtable::MemtableStore& memtables,
                                        const storage::hot_store::HotStoreManager& hot_stores,
                                        const std::string& database) {
    FoldRoads roads;
    return fold_grouped(spec, group_by, aggregates, meta, schema, table_dir, segments, memtables, hot_stores,
                        database, roads);
}

std::optional<RecordBatch> fold_grouped(const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
                                        std::span<const planner::AggregateExpr> aggregates,
                                        const storage::catalog::schema::TableMeta& meta,
                                        std::span<const ColumnDef> schema, const fs::path& table_dir,
                                        SegmentManager& segments,
                                        const storage::memtable::MemtableStore& memtables,
                                        const storage::hot_store::HotStoreManager& hot_stores,
                                        const std::string& database, FoldRoads& roads) {
    try {
        return fo_fold(spec, group_by, aggregates, meta, schema, table_dir, segments, memtables, hot_stores,
                       database, roads);
    } catch (const MetaFoldTooLarge&) {
        // The groups do not fit the pool: the aggregate over the scan answers, spilling.
        return std::nullopt;
    }
}

namespace {

std::optional<RecordBatch> fo_fold(const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
                                   std::span<const planner::AggregateExpr> aggregates,
                                   const storage::catalog::schema::TableMeta& meta,
                                   std::span<const ColumnDef> schema, const fs::path& table_dir,
                                   SegmentManager& segments, const storage::memtable::MemtableStore& memtables,
                                   const storage::hot_store::HotStoreManager& hot_stores,
                                   const std::string& database, FoldRoads& roads) {
    if (meta.ttl || spec.has_ttl) return std::nullopt;
    if (spec.cluster_key && !spec.cluster_key->empty()) {
        if (const std::optional<std::size_t> first =
                types::Schema::column_index(schema, spec.cluster_key->front())) {
            for (const ColumnEquality& e : spec.equalities) {
                if (e.column == *first) return std::nullopt;
            }
        }
    }
    std::vector<AggArg> args;
    for (const planner::AggregateExpr& a : aggregates) {
        const std::optional<AggArg> arg = fo_argument(a, schema.size());
        // A DISTINCT aggregate needs its values, which no statistic keeps.
        if (!arg || a.distinct) return std::nullopt;
        args.push_back(*arg);
    }
    std::vector<std::uint64_t> group_columns;
    for (const planner::PlanExpr& g : group_by) {
        const auto* c = g.as_if<planner::PlanExpr::Column>();
        if (c == nullptr || c->index >= schema.size()) return std::nullopt;
        if (std::find(group_columns.begin(), group_columns.end(), c->index) == group_columns.end())
            group_columns.push_back(c->index);
    }
    std::vector<MetaAccumulator> fresh = new_accumulators(aggregates, args, schema);
    for (const MetaAccumulator& acc : fresh) {
        if (acc.sum_unsupported || acc.avg_unsupported) return std::nullopt;
    }

    ScanSpec working = spec;
    ScanSpec needed_only = spec;
    std::vector<std::uint64_t> needed = group_columns;
    for (const AggArg& a : args) {
        if (a.has_column && std::find(needed.begin(), needed.end(), a.column) == needed.end())
            needed.push_back(a.column);
    }
    if (!needed.empty()) needed_only.projection = needed;

    const bool has_sum = std::any_of(fresh.begin(), fresh.end(),
                                     [](const MetaAccumulator& a) { return a.func == AggFunc::Sum; });
    const bool has_avg = std::any_of(fresh.begin(), fresh.end(),
                                     [](const MetaAccumulator& a) { return a.func == AggFunc::Avg; });
    MetaGroupTable table(fresh, group_columns.size());
    if (!group_columns.empty())
        table.limit(common::config::buffer_settings().max_aggregate_groups, segments.ctx().query_memory());

    if (std::optional<RecordBatch> rows =
            resident_rows_for_scan(hot_stores, memtables, database, meta, needed_only)) {
        if (!grouping::fold_batch(table, group_columns, args, schema, *rows)) return std::nullopt;
        ++roads.in_memory_batches;
        return grouping::build_output(std::move(table), group_columns, aggregates, schema);
    }
    std::optional<RecordBatch> hot_rows;
    if (!working.hot_cutoff) {
        if (std::optional<HybridHotRows> hot =
                hybrid_hot_read(hot_stores, memtables, database, meta, needed_only)) {
            // Segments and memtables serve only the rows at or below the cut-off; the hot store the rest.
            working.ranges.push_back(ColumnComparison{hot->cutoff, hot->column, ComparisonOp::Lte});
            working.hot_cutoff = HotCutoff{hot->column, hot->cutoff};
            hot_rows = std::move(hot->batch);
        }
    }

    FoldContext ctx{group_columns,
                    null_keys(group_columns, schema),
                    args,
                    working.predicate_columns(),
                    working.predicate_columns(),
                    {},
                    row_filter::row_group_conditions(working),
                    working,
                    schema,
                    aggregates,
                    !group_columns.empty(),
                    has_sum,
                    has_avg,
                    &roads};
    for (const AggArg& a : args) {
        if (a.has_column &&
            std::find(ctx.read_columns.begin(), ctx.read_columns.end(), a.column) == ctx.read_columns.end())
            ctx.read_columns.push_back(a.column);
    }
    for (const ColumnComparison& c : ctx.conditions.comparisons) ctx.compared_columns.push_back(c.column);
    const std::array<row_groups::JobShape, 2> shapes = row_groups::job_shapes(ctx);

    // The pin keeps the listed files readable while they are folded.
    std::optional<storage::segment::snapshot::SegmentPin> pin;
    if (!table_dir.empty()) pin = scan_executor::pin_table_segments(segments.ctx(), table_dir);
    // Every segment planned from its footer first (a decline before anything is folded): the segment-wide
    // roads here, the row-group roads and the run folds on the pool, a segment per task; then all folded in
    // order, the decoded row groups from the window.
    std::vector<std::unique_ptr<SegmentFold>> folds;
    if (pin) {
        for (const fs::path& path : scan_executor::prune_partitions(pin->segments(), working, meta))
            folds.push_back(std::make_unique<SegmentFold>(ctx, shapes, segments, table.fresh(), path));
    }
    std::vector<SegmentOutcome> outcomes(folds.size(), SegmentOutcome::Pruned);
    std::vector<std::size_t> by_row_group;
    for (std::size_t i = 0; i < folds.size(); ++i) {
        common::query_cancel::check_current();
        outcomes[i] = folds[i]->plan();
        if (outcomes[i] == SegmentOutcome::NotFoldable) return std::nullopt;
        if (outcomes[i] == SegmentOutcome::RowGroups) by_row_group.push_back(i);
    }
    // Without comparisons no run is read and planning is footer work only, cheaper than waking the pool.
    const auto plan_rows = [&](std::size_t i) { return folds[by_row_group[i]]->plan_row_groups(); };
    std::vector<bool> foldable;
    if (ctx.conditions.comparisons.empty()) {
        for (std::size_t i = 0; i < by_row_group.size(); ++i) foldable.push_back(plan_rows(i));
    } else {
        foldable = common::exec_pool::map(by_row_group.size(), plan_rows);
    }
    if (std::find(foldable.begin(), foldable.end(), false) != foldable.end()) return std::nullopt;
    std::vector<std::pair<const SegmentFold*, std::size_t>> decoded;  // in fold order
    for (std::size_t i = 0; i < folds.size(); ++i) {
        if (outcomes[i] == SegmentOutcome::Pruned) {
            ++roads.segments_pruned;
            continue;
        }
        for (std::size_t j = 0; j < folds[i]->job_count(); ++j) {
            if (folds[i]->needs_decoding(j)) decoded.emplace_back(folds[i].get(), j);
        }
    }
    // Under conditions the fold keeps the row groups it already ruled out or folded from their runs.
    if (roads.decline_decoded_groups && ctx.has_group_columns && !decoded.empty() &&
        ctx.conditions.comparisons.empty() && working.equalities.empty())
        return std::nullopt;
    {
        // Jobs that can hand back folded accumulators instead of rows (one group; COUNT and integer SUM)
        // hold little each, so the pool takes many more at a time and fewer calls wait on their slowest.
        const bool folded_jobs =
            !ctx.has_group_columns &&
            std::all_of(table.fresh().begin(), table.fresh().end(), [](const MetaAccumulator& a) {
                return a.func == AggFunc::Count || (a.func == AggFunc::Sum && !a.sum.is_float());
            });
        const std::size_t chunk =
            folded_jobs ? 8 * row_groups::JobWindow::kChunk : row_groups::JobWindow::kChunk;
        row_groups::JobWindow window(
            decoded.size(), [&](std::size_t k) { return decoded[k].first->decode(decoded[k].second); },
            chunk);
        std::size_t next_decoded = 0;
        for (std::size_t i = 0; i < folds.size(); ++i) {
            common::query_cancel::check_current();
            if (outcomes[i] != SegmentOutcome::Pruned) folds[i]->fold(table, window, next_decoded);
        }
    }

    const std::string& table_name = meta.name.empty() ? spec.table_name : meta.name;
    for (const SharedBatch& b : scan_executor::scan_in_memory(segments.ctx(), memtables, hot_stores, database,
                                                              table_name, working)) {
        if (!grouping::fold_batch(table, group_columns, args, schema, *b)) return std::nullopt;
        ++roads.in_memory_batches;
    }
    if (hot_rows) {
        if (!grouping::fold_batch(table, group_columns, args, schema, *hot_rows)) return std::nullopt;
        ++roads.in_memory_batches;
    }
    return grouping::build_output(std::move(table), group_columns, aggregates, schema);
}

}  // namespace
}  // namespace korvel::sql::execution::scan::aggregate_meta
