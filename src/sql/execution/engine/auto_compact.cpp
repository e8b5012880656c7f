/*
 * Runs a background pass over the tables that compacts them or drops dead segments when their
 * figures call for it. A pass sleeps one tick, settles whether row groups are due for counting,
 * then walks a snapshot of the table list until it reaches its action limit or a stop request. For
 * a visited table it sums figures from the segment readers, picks one action by fixed priority,
 * carries it out and rebuilds the indexes if anything changed. The compaction context serves a
 * single pass, while cooldowns and the last scan time outlive it in shared state, each behind its
 * own mutex.
 */
#include "sql/execution/engine/auto_compact.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sql/execution/ddl/table/index_rebuild.h"
#include "sql/execution/engine/close_of_day.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "storage/compaction/compactor.h"
#include "storage/index/index_manager.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;
namespace compactor = storage::compaction::compactor;
using storage::catalog::schema::TableMeta;
using storage::compaction::CompactionContext;
using storage::compaction::CompactionStats;

namespace {

constexpr std::string_view kAutoCompactTarget = "korvel::sql::execution::engine";

using ListedTable = TableSnapshot;

// The shared lock covers only the taking of the snapshot, so the long compactions that follow run
// without it. The catalog may therefore have moved on by the time a table is visited.
std::vector<ListedTable> auto_compact_list_tables(const Catalogs& catalogs) {
    std::shared_lock read(catalogs.lock);
    return snapshot_tables(catalogs.map);
}

// Sizes below 1 become 1 before the cast, so a negative size cannot turn into a huge unsigned
// target.
std::uint64_t row_group_target_of(const TableMeta& meta) {
    return meta.row_group_size < 1 ? 1 : static_cast<std::uint64_t>(meta.row_group_size);
}

// Keeps references to the state and the context, so both must outlive the walk. When
// `fragmentation_due` is false the row-group figures stay zero, which also rules out a
// fragmentation repair for the whole pass.
class AutoCompactWalk {
  public:
    AutoCompactWalk(AutoCompactState& s, CompactionContext& ctx, bool fragmentation_due)
        : s_(s), ctx_(ctx), fragmentation_due_(fragmentation_due) {}

    // True when the table took one of the tick's actions.
    bool visit(const ListedTable& t) {
        const std::filesystem::path dir = storage::segment_manager::join_table_dir(s_.data_dir, t.database, t.table);
        // A table with no directory found is passed over before any segment is listed, and does
        // not use up an action.
        if (!s_.segments->ctx().files().stat(dir)) return false;
        TableFigures figures;
        try {
            figures = scan_table_figures(*s_.segments, dir, row_group_target_of(*t.meta), fragmentation_due_);
        } catch (const DbError& e) {
            log::warn(kAutoCompactTarget, "auto compact scan failed",
                      {{"db", t.database}, {"table", t.table}, {"error", e.display()}});
            return false;
        }
        switch (choose_auto_compact_action(s_.settings, figures, row_group_target_of(*t.meta), cooling_down(t))) {
            case AutoCompactAction::DeleteCleanup:
                return delete_cleanup(t);
            case AutoCompactAction::FragmentationRepair:
                return fragmentation_repair(t, figures);
            // This is also where a healthy table ends up. It returns false when no segment was
            // removed, so the visit costs nothing against the tick's limit.
            case AutoCompactAction::FullyDeletedCleanup:
                return fully_deleted_cleanup(t, dir);
        }
        return false;
    }

  private:
    // A table with no entry is not cooling down. The comparison is strict, so with a 600 second
    // cooldown a table repaired 599 seconds ago is held back and one repaired 600 seconds ago is
    // eligible again.
    bool cooling_down(const ListedTable& t) {
        std::lock_guard lock(s_.cooldown_mu);
        auto it = s_.cooldown_map.find({t.database, t.table});
        return it != s_.cooldown_map.end() && s_.timing.steady_now() - it->second < s_.settings.cooldown;
    }

    void retract(const ListedTable& t, std::uint64_t rows) {
        Engine::retract_table_rows(*s_.catalogs, s_.segments->ctx().files(), s_.data_dir, t.database, t.table, rows);
    }

    void rebuild(const ListedTable& t) {
        rebuild_indexes_after_compaction(*s_.index_manager, *s_.segments, *s_.memtables, s_.data_dir,
                                         t.database, t.table, *t.meta);
    }

    // One compaction of the table. The context serves the whole pass, so its statistics are cleared
    // first: a failure must retract only what this table's run committed, never an earlier table's rows.
    std::optional<CompactionStats> compact(const ListedTable& t, bool seal_active, std::string_view failure) {
        ctx_.reset_stats();
        try {
            CompactionStats sum = compactor::optimize_table(ctx_, t.database, t.table, *t.meta, false, seal_active);
            retract(t, sum.rows_dropped_ttl);
            return sum;
        } catch (const DbError& e) {
            // The throw left no returned sum, so the count comes from the context, which still
            // holds what the run recorded before it failed.
            retract(t, ctx_.take_stats().rows_dropped_ttl);
            log::warn(kAutoCompactTarget, failure, {{"db", t.database}, {"table", t.table}, {"error", e.display()}});
            return std::nullopt;
        }
    }

    bool delete_cleanup(const ListedTable& t) {
        // Asks for sealing only when the table has active segments, unlike the fragmentation
        // repair, which always asks for it.
        const bool seal = !s_.segments->active_segment_list(t.database, t.table).empty();
        std::optional<CompactionStats> sum = compact(t, seal, "auto compact failed");
        // Either figure alone counts as work done: 500 rows dropped with 0 segments written still
        // changed the table, so its indexes must be rebuilt. With both at zero the indexes are
        // left as they are.
        if (!sum || (sum->segments_written == 0 && sum->rows_dropped == 0)) return false;
        rebuild(t);
        log::info(kAutoCompactTarget, "auto compact cleaned delete bitmap rows",
                  {{"db", t.database},
                   {"table", t.table},
                   {"rows_dropped", sum->rows_dropped},
                   {"rows_written", sum->rows_written},
                   {"segments_read", sum->segments_read},
                   {"segments_written", sum->segments_written}});
        return true;
    }

    bool fragmentation_repair(const ListedTable& t, const TableFigures& figures) {
        std::optional<CompactionStats> sum = compact(t, true, "fragmentation auto compact failed");
        // A failed run or one that wrote nothing returns before the cooldown is set, so the table
        // can be chosen again at the next due scan.
        if (!sum || sum->segments_written == 0) return false;
        rebuild(t);
        {
            // The time is taken after the compaction and the rebuild, so the cooldown runs from
            // the end of the work. The block releases the mutex before logging.
            std::lock_guard lock(s_.cooldown_mu);
            s_.cooldown_map[{t.database, t.table}] = s_.timing.steady_now();
        }
        log::info(kAutoCompactTarget, "auto compact repaired row-group fragmentation",
                  {{"db", t.database},
                   {"table", t.table},
                   {"live_rows", figures.live},
                   {"row_groups_before", figures.row_groups},
                   {"small_row_groups", figures.small_row_groups},
                   {"segments_read", sum->segments_read},
                   {"segments_written", sum->segments_written},
                   {"rows_written", sum->rows_written}});
        return true;
    }

    bool fully_deleted_cleanup(const ListedTable& t, const std::filesystem::path& dir) {
        std::uint64_t removed = 0;
        try {
            removed = s_.segments->full_delete_cleanup(t.database, t.table, dir);
        } catch (const DbError& e) {
            log::warn(kAutoCompactTarget, "delete bitmap cleanup failed",
                      {{"db", t.database}, {"table", t.table}, {"error", e.display()}});
            return false;
        }
        if (removed == 0) return false;
        rebuild(t);
        log::info(kAutoCompactTarget, "delete bitmap cleanup removed fully deleted segments",
                  {{"db", t.database}, {"table", t.table}, {"segments_removed", removed}});
        return true;
    }

    AutoCompactState& s_;
    CompactionContext& ctx_;
    bool fragmentation_due_;
};

}  // namespace

// Raises or clamps values the pass could not work with. A tick of 0 becomes 1 ms, so the loop
// cannot spin without sleeping, and an action limit of 0 becomes 1, since 0 would end the walk
// before its first table. The cooldown has no floor: 0 simply means no table is held back.
AutoCompactSettings AutoCompactSettings::from_settings(const common::config::EngineStorageSettings& settings) {
    AutoCompactSettings a;
    a.cooldown = std::chrono::seconds(settings.fragmentation_cooldown_secs);
    a.fragmentation_scan_interval =
        std::chrono::seconds(std::max<std::uint64_t>(settings.fragmentation_scan_interval_secs, 1));
    a.tick_interval = std::chrono::milliseconds(std::max<std::uint64_t>(settings.delete_cleanup_interval_ms, 1));
    a.min_deleted_ratio = settings.delete_cleanup_min_deleted_ratio;
    a.min_deleted_rows = settings.delete_cleanup_min_deleted_rows;
    a.min_row_groups = std::max<std::uint64_t>(settings.fragmentation_min_row_groups, 2);
    a.max_overhead_ratio = std::max(settings.fragmentation_max_overhead_ratio, 1.0);
    a.min_small_group_ratio = std::clamp(settings.fragmentation_min_small_row_group_ratio, 0.0, 1.0);
    a.actions_per_tick = std::max<std::uint64_t>(settings.delete_cleanup_max_segments_per_run, 1);
    a.delete_cleanup_enabled = settings.delete_cleanup_enabled;
    a.fragmentation_cleanup_enabled = settings.fragmentation_cleanup_enabled;
    a.low_rate_memtable_max_age = std::chrono::seconds(std::max<std::uint64_t>(settings.low_rate_memtable_max_age_secs, 30));
    a.low_rate_memtable_max_rows = std::max<std::uint64_t>(settings.low_rate_memtable_max_rows, 1);
    return a;
}

// Delete cleanup is tested first and wins when both conditions hold. The cooldown affects only the
// fragmentation branch, so a recently repaired table can still have its deleted rows cleaned.
AutoCompactAction choose_auto_compact_action(const AutoCompactSettings& settings, const TableFigures& f,
                                             std::uint64_t row_group_target, bool cooling_down) {
    const std::uint64_t total = base::saturating_add(f.deleted, f.live);
    // Both the row count and the ratio must be reached. With limits of 1000 rows and 0.2, 1000
    // deleted beside 3000 live gives 0.25 and qualifies, while 1000 beside 9000 gives 0.1 and does
    // not. The `total > 0` test prevents dividing by zero when the row limit is 0 and the table is
    // empty.
    if (settings.delete_cleanup_enabled && f.deleted >= settings.min_deleted_rows && total > 0 &&
        static_cast<double>(f.deleted) / static_cast<double>(total) >= settings.min_deleted_ratio) {
        return AutoCompactAction::DeleteCleanup;
    }
    if (settings.fragmentation_cleanup_enabled &&
        f.row_groups >= std::max<std::uint64_t>(settings.min_row_groups, 2) && !cooling_down) {
        const std::uint64_t target = std::max<std::uint64_t>(row_group_target, 1);
        const std::uint64_t live = std::max<std::uint64_t>(f.live, 1);
        // Rounds up without an addition that could overflow: 250 live rows at a target of 100 give
        // 2 + 1 = 3 expected groups. If the table has 12 groups, 9 of them small, the overhead is
        // 4.0 and the small share 0.75, and both must reach their limits.
        const std::uint64_t expected = std::max<std::uint64_t>(live / target + (live % target != 0 ? 1 : 0), 1);
        const double overhead = static_cast<double>(f.row_groups) / static_cast<double>(expected);
        const double small = static_cast<double>(f.small_row_groups) / static_cast<double>(f.row_groups);
        if (overhead >= std::max(settings.max_overhead_ratio, 1.0) &&
            small >= std::clamp(settings.min_small_group_ratio, 0.0, 1.0)) {
            return AutoCompactAction::FragmentationRepair;
        }
    }
    return AutoCompactAction::FullyDeletedCleanup;
}

TableFigures scan_table_figures(storage::segment_manager::SegmentManager& segments, const std::filesystem::path& table_dir,
                                std::uint64_t row_group_target, bool count_row_groups) {
    // A quarter of the target, rounded up: a target of 10 gives 13 / 4 = 3, and a target of 1
    // still gives 1, so the limit does not fall to 0.
    const std::uint64_t small_limit = (std::max<std::uint64_t>(row_group_target, 1) + 3) / 4;
    TableFigures f;
    for (const std::filesystem::path& path : storage::segment::snapshot::list_segments(segments.ctx(), table_dir)) {
        std::shared_ptr<const storage::segment::SegmentReader> reader = segments.cached_segment_reader(path);
        const std::uint64_t deleted = reader->deleted_count();
        const std::uint64_t total = reader->total_rows();
        f.deleted = base::saturating_add(f.deleted, deleted);
        // A deleted count above the total adds 0 live rows instead of wrapping around.
        f.live = base::saturating_add(f.live, total > deleted ? total - deleted : 0);
        if (!count_row_groups) continue;
        f.row_groups = base::saturating_add(f.row_groups, reader->row_group_count());
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            if (reader->row_group_rows(g) <= small_limit) f.small_row_groups = base::saturating_add(f.small_row_groups, 1);
        }
    }
    return f;
}

// Does a single pass per call, so repeating it is up to the caller. The stop flag is checked
// straight after the sleep, before any table is touched.
void auto_compact_thread(AutoCompactState& s) {
    s.timing.sleep_for(*s.stop, s.settings.tick_interval);
    if (s.stop->load(std::memory_order_acquire)) return;
    bool fragmentation_due = false;
    if (s.settings.fragmentation_cleanup_enabled) {
        std::lock_guard lock(s.scan_mu);
        // With no earlier scan recorded the count is due at once; otherwise the full interval must
        // have passed.
        fragmentation_due = !s.last_fragmentation_scan ||
                            s.timing.steady_now() - *s.last_fragmentation_scan >= s.settings.fragmentation_scan_interval;
    }
    CompactionContext ctx(s.data_dir, s.segments);
    // A bulk import pauses the pass whole; the scan stays due for the first pass after it.
    if (s.index_manager->compaction_paused()) return;
    AutoCompactWalk walk(s, ctx, fragmentation_due);
    std::uint64_t actions = 0;
    for (const ListedTable& t : auto_compact_list_tables(*s.catalogs)) {
        if (actions >= s.settings.actions_per_tick) break;
        // Shutdown waits for the pass only so long: a stop between tables ends the walk.
        if (s.stop->load(std::memory_order_acquire)) break;
        if (walk.visit(t)) ++actions;
    }
    if (fragmentation_due) {
        std::lock_guard lock(s.scan_mu);
        // Stamped after the walk, so the next interval is measured from the end of this one.
        s.last_fragmentation_scan = s.timing.steady_now();
    }
}

void rebuild_indexes_after_compaction(storage::index::IndexManager& indexes,
                                      storage::segment_manager::SegmentManager& segments,
                                      storage::memtable::MemtableStore& memtables, const std::filesystem::path& data_dir,
                                      std::string_view database, std::string_view table, const TableMeta& meta) {
    const std::vector<types::ColumnDef> columns = meta.columns;
    // Dropped before the rebuild and outside the `try`, so cached sums for the table's old
    // segments go whether or not the rebuild succeeds.
    scan::aggregate_meta::sum_cache::invalidate_prefix(storage::segment_manager::join_table_dir(data_dir, database, table));
    try {
        execution::ddl::table::compact_and_rebuild_indexes(indexes, segments, memtables, data_dir, database, table, meta,
                                                           columns);
    } catch (const DbError& e) {
        log::warn(kAutoCompactTarget, "auto-compact index auto-rebuild failed; falling back to snapshot invalidation",
                  {{"db", database}, {"table", table}, {"error", e.display()}});
        // The segments have already changed, so indexes that could not be rebuilt are invalidated
        // rather than left describing the old layout.
        execution::ddl::table::invalidate_indexes(indexes, database, table, meta);
    }
}

}  // namespace korvel::sql::execution::engine
