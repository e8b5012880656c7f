// `scan_executor::execute`: the shortcuts under the content gate, the inputs pinned under it, then the
// segments read without it, and the ordered road's proof from the cached footers.

#include <algorithm>
#include <cmath>
#include <memory>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/query_cancel.h"
#include "sql/execution/helpers/value_compare.h"
#include "sql/execution/scan/cluster_prune.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/executor_parallel.h"
#include "sql/execution/scan/memtable.h"
#include "sql/execution/scan/partition_prune.h"
#include "sql/execution/scan/row_group_selection.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/shortcuts.h"
#include "sql/execution/scan/strategy.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/content_gate.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::scan {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using storage::segment::SegmentReader;
using storage::segment_manager::SegmentManager;
using types::RecordBatch;

constexpr std::string_view kExecutorTarget = "korvel::sql::execution::scan::executor";

// What the scan reads after the content gate is released. Taken under it, so the rows of a group flush
// published meanwhile are in these memtable batches or in a listed segment, never in both or neither.
struct PinnedInputs {
    std::optional<HybridHotRows> hot;
    std::size_t live_memtables = 0;
    // Absent when the table has no directory. Held for the whole call: the listed files stay readable.
    std::optional<storage::segment::snapshot::SegmentPin> pin;
    std::vector<SharedBatch> in_memory;
};

PinnedInputs ex_pin_inputs(MaterializedScan& scan, ReadPlan& plan, const std::string& table, const fs::path& dir) {
    const ScanStorage& st = scan.storage;
    const storage::segment::StorageContext& ctx = st.segment_manager->ctx();
    PinnedInputs in;
    if (st.hot_store && st.memtables) {
        in.hot = hybrid_hot_read(*st.hot_store, *st.memtables, scan.database, scan.table_meta, scan.spec);
        if (in.hot) {
            // Later sources serve only the rows at or below the cut-off; the hot store served the rest.
            scan.spec.ranges.push_back(ColumnComparison{in.hot->cutoff, in.hot->column, ComparisonOp::Lte});
            scan.spec.hot_cutoff = HotCutoff{in.hot->column, in.hot->cutoff};
            plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
        }
    }
    if (st.memtables) in.live_memtables = st.memtables->table_memtables(scan.database, table).size();
    in.pin = scan_executor::pin_table_segments(ctx, dir);
    if (st.memtables && st.hot_store) {
        ScanSpec copy = scan.spec;
        copy.projection = plan.read_set;
        in.in_memory = scan_executor::scan_in_memory(ctx, *st.memtables, *st.hot_store, scan.database, table, copy);
    }
    return in;
}

std::uint64_t ex_rows_of(const std::vector<SharedBatch>& batches) {
    std::uint64_t rows = 0;
    for (const SharedBatch& b : batches) rows += b->num_rows();
    return rows;
}

// True when the footers prove that `segments`, read in this order with their row groups in the same
// direction, give the rows in the order of `columns` (positions, all ascending or all descending) once
// each batch is sorted: every row group's first key starts at or beyond where the previous group's ended
// (strictly past it when later keys break ties, which only a sort inside one batch can order), and no
// order key is NULL. A missing footer or statistic is no proof.
bool ex_footers_prove_order(std::span<const fs::path> segments, SegmentManager& manager,
                            std::span<const types::ColumnDef> schema, std::span<const std::uint64_t> columns,
                            bool descending) {
    if (columns.empty()) return false;
    for (const std::uint64_t c : columns) {
        if (c >= schema.size() || !scan_executor::footer_bounds_orderable(schema[c].data_type)) return false;
    }
    const bool strict = columns.size() > 1;
    std::optional<types::ScalarValue> edge;  // the previous row group's last first key
    for (const fs::path& segment : segments) {
        const std::shared_ptr<const storage::segment::SegmentFooter> footer = manager.segment_meta(segment);
        if (!footer) return false;  // an active segment, or a footer that does not read
        std::vector<std::size_t> at;
        for (const std::uint64_t c : columns) {
            const std::optional<std::size_t> found =
                storage::segment::catalog_view::find_in_segment(schema[c], footer->columns);
            if (!found) return false;
            const types::ColumnDef& stored = footer->columns[*found];
            if (stored.data_type != schema[c].data_type || stored.scale != schema[c].scale) return false;
            at.push_back(*found);
        }
        const std::size_t groups = footer->row_groups.size();
        for (std::size_t i = 0; i < groups; ++i) {
            const storage::segment::RowGroupMeta& g = footer->row_groups[descending ? groups - 1 - i : i];
            if (g.row_count == 0) continue;
            for (const std::size_t a : at) {
                if (a >= g.stats.size() || g.stats[a].null_count != 0) return false;
            }
            const storage::segment::ColumnStats& s = g.stats[at.front()];
            if (s.min.is_null() || s.max.is_null()) return false;
            if (edge) {
                const std::weak_ordering c =
                    types::compare_scalars(descending ? s.max : s.min, *edge, types::nulls_last);
                const bool behind = descending ? c > 0 : c < 0;
                if (behind || (strict && c == 0)) return false;
            }
            edge = descending ? s.min : s.max;
        }
    }
    return true;
}

// The batch in key order on the columns at `keys` (an already ordered batch is not copied).
RecordBatch ex_sort_on(RecordBatch batch, std::span<const std::uint64_t> keys, bool descending) {
    std::vector<const types::ColumnArray*> columns;
    for (const std::uint64_t k : keys) columns.push_back(&batch.columns()[k].materialized());
    for (std::size_t i = 1; i < batch.num_rows(); ++i) {
        std::weak_ordering c = std::weak_ordering::equivalent;
        for (const types::ColumnArray* col : columns) {
            c = col->compare_rows(i - 1, i);
            if (c != 0) break;
        }
        if (descending ? c < 0 : c > 0) {
            const std::unique_ptr<bool[]> desc = std::make_unique<bool[]>(keys.size());
            std::fill_n(desc.get(), keys.size(), descending);
            return helpers::scalar_utils::sort_batch(batch, keys, std::span<const bool>(desc.get(), keys.size()));
        }
    }
    return batch;
}

// Stored bytes of the plan's columns in one row group: the read set, then the predicate columns not yet
// counted; a column the segment lacks adds nothing.
std::uint64_t ex_stored_bytes(const SegmentReader& reader, std::size_t row_group, const ReadPlan& plan,
                              std::span<const types::ColumnDef> schema) {
    const storage::segment::RowGroupMeta& g = reader.row_group(row_group);
    std::vector<std::size_t> counted;
    std::uint64_t total = 0;
    auto add = [&](std::uint64_t column) {
        std::optional<std::size_t> at;
        if (schema.empty()) {
            at = column;
        } else if (column < schema.size()) {
            at = storage::segment::catalog_view::find_in_segment(schema[column], reader.columns());
        }
        if (!at || *at >= g.chunk_lens.size()) return;
        if (std::find(counted.begin(), counted.end(), *at) != counted.end()) return;
        counted.push_back(*at);
        total += g.chunk_lens[*at];
    };
    for (const std::uint64_t c : plan.read_set) add(c);
    for (const std::uint64_t c : plan.predicate_columns) add(c);
    return total;
}

// Row groups by estimated selectivity, highest first, ties by ascending number; an estimate that does not
// compare goes last.
void ex_by_selectivity(std::vector<std::uint64_t>& groups, const ScanSpec& spec, const SegmentReader& reader) {
    std::vector<std::pair<double, std::uint64_t>> keyed;
    keyed.reserve(groups.size());
    for (const std::uint64_t g : groups) {
        const double s = strategy::row_group_selectivity(spec, reader, g);
        keyed.emplace_back(std::isnan(s) ? -1.0 : s, g);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = keyed[i].second;
}

// The shortcut that answered and its outcome (an `Answer` or `Rows`).
struct ShortcutHit {
    std::string_view name;
    ShortcutOutcome outcome;
};

// Step 2 of the executor, run by its caller under the content gate: true when a shortcut answered, its
// answer left in the scan or its rows in the sink.
bool ex_try_shortcuts(MaterializedScan& scan, ScanSink& sink, const ReadPlan& plan, ScanStats* stats,
                      const std::string& table, const fs::path& dir) {
    const ScanStorage& st = scan.storage;
    SegmentManager& manager = *st.segment_manager;
    const ShortcutContext ctx{dir,   scan.spec, scan.table_meta,    scan.schema,        scan.database,
                              table, manager,   st.memtables.get(), st.hot_store.get()};
    const DistinctMetadataShortcut distinct;
    std::optional<FoldedAggregateShortcut> folded;
    if (scan.spec.aggregate) folded.emplace(*scan.spec.aggregate);
    const ResidentHotShortcut resident(plan.read_set, plan.ttl_column_added);
    std::vector<const ScanShortcut*> list{&distinct};
    if (folded) list.push_back(&*folded);
    list.push_back(&resident);

    std::vector<std::string_view> declined;
    std::optional<ShortcutHit> hit;
    for (const ScanShortcut* s : list) {
        ShortcutOutcome o = s->run(ctx);
        if (const auto* no = std::get_if<ShortcutOutcome::NotApplicable>(&o.value)) {
            if (no->record) declined.push_back(no->name);
            continue;
        }
        hit = ShortcutHit{s->name(), std::move(o)};
        break;
    }
    if (!hit) {
        if (stats) stats->declined_by.insert(stats->declined_by.end(), declined.begin(), declined.end());
        return false;
    }
    if (stats) stats->answered_by = hit->name;
    if (auto* a = std::get_if<ShortcutOutcome::Answer>(&hit->outcome.value)) {
        scan.shortcut_answer = std::move(a->batch);
        scan.answered_by_shortcut = true;
        scan.folded_aggregate = folded && hit->name == folded->name();
    } else {
        // Rows: pushed like scanned rows; whatever the sink answers, the scan is done.
        sink.limit = plan.limit;
        sink.push(std::move(std::get<ShortcutOutcome::Rows>(hit->outcome.value).batch));
    }
    return true;
}

// One call's reading state.
class SegmentRoad {
  public:
    SegmentRoad(MaterializedScan& scan, ScanSink& sink, const ReadPlan& plan, ScanStats* stats)
        : scan_(scan), sink_(sink), plan_(plan), stats_(stats), manager_(*scan.storage.segment_manager) {}

    bool push(RecordBatch batch) {
        return sink_.push(strategy::apply_ttl(std::move(batch), scan_.table_meta, plan_.read_set,
                                              plan_.ttl_column_added));
    }

    // The segments in list order; on the ordered road `order_keys` are the order columns' batch positions.
    // False once the sink wants no more.
    bool serial(std::span<const fs::path> segments, const std::optional<std::vector<std::uint64_t>>& order_keys) {
        for (const fs::path& path : segments) {
            common::query_cancel::check_current();
            std::optional<scan_executor::SegmentRead> read;
            scan_executor::before_segment_read(path);
            try {
                read = scan_executor::scan_segment(manager_, path, scan_.spec);
            } catch (const DbError&) {
                if (!scan_executor::segment_vanished(manager_, path)) throw;
                log::warn(kExecutorTarget, "scan: segment vanished mid-scan; skipping", {{"segment", path.string()}});
                continue;
            }
            if (!read) continue;
            if (!segment(*read, order_keys)) return false;
        }
        return true;
    }

    bool parallel(std::span<const fs::path> segments) {
        std::vector<RecordBatch> batches = scan_executor::parallel_materialize(scan_, segments, manager_, plan_);
        for (RecordBatch& b : batches) {
            common::query_cancel::check_current();
            if (!sink_.push(std::move(b))) return false;
        }
        return true;
    }

  private:
    bool segment(scan_executor::SegmentRead& read, const std::optional<std::vector<std::uint64_t>>& order_keys) {
        const SegmentReader& reader = *read.reader;
        std::vector<std::uint64_t>& groups = read.row_groups;
        if (stats_) {
            const std::uint64_t total = reader.row_group_count();
            stats_->segments += 1;
            stats_->row_groups_total += total;
            stats_->row_groups_pruned += total - std::min<std::uint64_t>(total, groups.size());
            stats_->bytes_read += read.probed_bytes;
        }
        if (order_keys) {
            if (plan_.key_order->descending) std::reverse(groups.begin(), groups.end());
        } else if (sink_.limit) {
            if (scan_.spec.has_conditions()) ex_by_selectivity(groups, scan_.spec, reader);
        } else {
            // No limit: only the budget can stop the road early, and that fails the scan.
            if (stats_) {
                stats_->row_groups_read += groups.size();
                for (const std::uint64_t g : groups) stats_->bytes_read += ex_stored_bytes(reader, g, plan_, scan_.schema);
            }
            return scan_executor::read_row_groups(manager_.ctx().settings().limits, scan_.spec, plan_, scan_.schema,
                                                  reader, groups,
                                                  [&](RecordBatch b) {
                                                      if (stats_) stats_->rows_scanned += b.num_rows();
                                                      return push(std::move(b));
                                                  });
        }
        for (const std::uint64_t g : groups) {
            common::query_cancel::check_current();
            if (stats_) {
                stats_->row_groups_read += 1;
                stats_->bytes_read += ex_stored_bytes(reader, g, plan_, scan_.schema);
            }
            RecordBatch b = strategy::execute_segment_strategy(scan_.spec, plan_, scan_.schema, reader, g);
            if (order_keys) b = ex_sort_on(std::move(b), *order_keys, plan_.key_order->descending);
            if (stats_) stats_->rows_scanned += b.num_rows();
            if (!push(std::move(b))) return false;
        }
        return true;
    }

    MaterializedScan& scan_;
    ScanSink& sink_;
    const ReadPlan& plan_;
    ScanStats* stats_;
    SegmentManager& manager_;
};

}  // namespace

namespace scan_executor {

bool footer_bounds_orderable(types::DataType t) {
    switch (t) {
        case types::DataType::Float32:
        case types::DataType::Float64:
        case types::DataType::Vector: return false;
        default: return true;
    }
}

bool segments_prove_key_order(SegmentManager& manager, std::span<const fs::path> segments,
                              std::span<const types::ColumnDef> keys) {
    if (keys.empty()) return false;
    for (const types::ColumnDef& k : keys) {
        if (!footer_bounds_orderable(k.data_type)) return false;
    }
    std::vector<types::ScalarValue> previous;
    std::vector<types::ScalarValue> values;
    for (const fs::path& segment : segments) {
        const std::shared_ptr<const storage::segment::SegmentFooter> footer = manager.segment_meta(segment);
        if (!footer) return false;
        std::vector<std::size_t> at;
        for (const types::ColumnDef& k : keys) {
            const std::optional<std::size_t> found = storage::segment::catalog_view::find_in_segment(k, footer->columns);
            if (!found) return false;
            const types::ColumnDef& stored = footer->columns[*found];
            if (stored.data_type != k.data_type || stored.scale != k.scale) return false;
            at.push_back(*found);
        }
        for (const storage::segment::RowGroupMeta& g : footer->row_groups) {
            if (g.row_count == 0) continue;
            values.clear();
            for (const std::size_t a : at) {
                if (a >= g.stats.size()) return false;
                const storage::segment::ColumnStats& st = g.stats[a];
                if (st.null_count != 0 || st.min.is_null() || st.max.is_null()) return false;
                if (types::compare_scalars(st.min, st.max, types::nulls_last) != 0) return false;
                values.push_back(st.min);
            }
            for (std::size_t i = 0; i < previous.size(); ++i) {
                const std::weak_ordering c = types::compare_scalars(values[i], previous[i], types::nulls_last);
                if (c < 0) return false;
                if (c > 0) break;
            }
            std::swap(previous, values);
        }
    }
    return true;
}

void execute(MaterializedScan& scan, ScanSink& sink) {
    if (!scan.storage.segment_manager) throw InternalFault("materialized scan without a segment manager");
    SegmentManager& manager = *scan.storage.segment_manager;
    const std::string& table = scan_spec::stored_table_name(scan.table_meta, scan.spec);
    const fs::path dir = scan.storage.data_dir / fs::path(scan.database) / fs::path(table);
    ReadPlan plan = ReadPlan::build(scan.spec, scan.schema, scan.table_meta);
    // A scan inside a profiled operator tree counts into a map of its own, handed to the query's sink on
    // every way out.
    ScanStats::Map own_stats;
    ScanStats::Map* stats_map = scan.scan_stats;
    if (stats_map == nullptr && scan.storage.stats) stats_map = &own_stats;
    ScopeExit hand_over([&] {
        if (stats_map == &own_stats) scan.storage.stats->add_all(own_stats);
    });
    ScanStats* stats = stats_map ? &ScanStats::entry(*stats_map, scan.spec.table_name) : nullptr;

    // A table with a TTL answers from no shortcut: metadata cannot tell expired rows.
    const bool ttl = scan.spec.has_ttl || scan.table_meta.ttl;
    if (ttl && stats) stats->declined_by.push_back("ttl_gate");

    // One hold of the gate: the shortcuts read segment metadata and then the in-memory rows, and no group
    // flush may move rows from a memtable into a segment between the two (counting them twice or missing
    // them); when none answers, the inputs are pinned in the same hold.
    std::optional<PinnedInputs> pinned = manager.with_table_read_gate(scan.database, table, [&] {
        if (!ttl && ex_try_shortcuts(scan, sink, plan, stats, table, dir)) return std::optional<PinnedInputs>{};
        return std::optional<PinnedInputs>{ex_pin_inputs(scan, plan, table, dir)};
    });
    if (!pinned) return;
    PinnedInputs& in = *pinned;
    SegmentRoad road(scan, sink, plan, stats);

    // Rows that do not come from the segments in key order: only the sort above may cut them.
    const bool rows_beside_segments = in.hot || in.live_memtables != 0 || ex_rows_of(in.in_memory) != 0;
    const std::optional<std::uint64_t> effective_limit =
        plan.key_order && rows_beside_segments ? std::nullopt : plan.limit;

    if (in.hot) {
        if (stats) stats->hot_mirror_rows += in.hot->batch.num_rows();
        sink.limit = plan.key_order ? std::nullopt : plan.limit;
        if (!road.push(std::move(in.hot->batch))) return;
    }

    sink.limit = effective_limit;
    if (in.pin) {
        std::vector<fs::path> segments = prune_partitions(in.pin->segments(), scan.spec, scan.table_meta);
        if (plan.cluster_bounds && segments.size() >= 2) {
            if (const auto run = cluster_prune::segment_may_match(segments, manager, scan.schema, *plan.cluster_bounds)) {
                const std::size_t count = segments.size();
                if (run->end < run->start) {
                    segments.clear();
                } else {
                    segments = std::vector<fs::path>(segments.begin() + static_cast<std::ptrdiff_t>(run->start),
                                                     segments.begin() + static_cast<std::ptrdiff_t>(run->end) + 1);
                }
                if (stats) stats->segments_pruned += count - segments.size();
            }
        }

        // The ordered road keeps the limit only where the footers prove the reading order is key order.
        std::optional<std::vector<std::uint64_t>> order_keys;
        if (plan.key_order && !rows_beside_segments) {
            std::vector<std::uint64_t> columns;
            std::vector<std::uint64_t> keys;
            for (const OrderColumn& o : scan.spec.order_columns) {
                const auto in_read_set = std::find(plan.read_set.begin(), plan.read_set.end(), o.column);
                if (in_read_set == plan.read_set.end()) break;
                columns.push_back(o.column);
                keys.push_back(static_cast<std::uint64_t>(in_read_set - plan.read_set.begin()));
            }
            std::vector<fs::path> reading = segments;
            if (plan.key_order->descending) std::reverse(reading.begin(), reading.end());
            if (!columns.empty() && columns.size() == scan.spec.order_columns.size() &&
                columns.front() == plan.key_order->column &&
                ex_footers_prove_order(reading, manager, scan.schema, columns, plan.key_order->descending)) {
                order_keys = std::move(keys);
                segments = std::move(reading);
            }
        }
        if (order_keys) {
            sink.limit = plan.limit;
        } else if (plan.key_order) {
            sink.limit.reset();
        }

        const std::uint64_t max_parallel = manager.ctx().settings().limits.max_parallel_segments;
        // The parallel road counts into the query's sink itself, not into a statistics map.
        const bool parallel =
            !order_keys && !sink.limit && !scan.scan_stats && segments.size() >= 2 && max_parallel >= 2;
        const bool more = parallel ? road.parallel(segments) : road.serial(segments, order_keys);
        if (!more) return;
    }

    for (const SharedBatch& b : in.in_memory) {
        common::query_cancel::check_current();
        if (!road.push(RecordBatch(*b))) return;
    }
}

}  // namespace scan_executor

namespace scan_stats {

void count_segment(const ScanStorage& storage, const ScanSpec& spec, const ReadPlan& plan,
                   std::span<const types::ColumnDef> schema, const SegmentReader& reader,
                   std::span<const std::uint64_t> groups, std::uint64_t probed_bytes) {
    if (!storage.stats) return;
    ScanStats delta;
    delta.bytes_read = probed_bytes;
    const std::uint64_t total = reader.row_group_count();
    delta.segments = 1;
    delta.row_groups_total = total;
    delta.row_groups_pruned = total - std::min<std::uint64_t>(total, groups.size());
    delta.row_groups_read = groups.size();
    for (const std::uint64_t g : groups) delta.bytes_read += ex_stored_bytes(reader, g, plan, schema);
    storage.stats->add(spec.table_name, delta);
}

void count_rows(const ScanStorage& storage, const ScanSpec& spec, std::uint64_t rows, bool hot_mirror) {
    if (!storage.stats || rows == 0) return;
    ScanStats delta;
    (hot_mirror ? delta.hot_mirror_rows : delta.rows_scanned) = rows;
    storage.stats->add(spec.table_name, delta);
}

}  // namespace scan_stats
}  // namespace korvel::sql::execution::scan
