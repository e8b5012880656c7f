/*
 * Runs the daily close of tables that have a hot time column and a close time. A background tick
 * first gives the TTL purge its turn, then compares each table's close time with the local clock
 * and archives those that are due. Archiving flushes and seals the table, evicts its resident
 * rows, compacts the partitions that had unsealed data, brings the indexes up to date and last
 * records the close in the catalog. Two records stop a second close on the same date: a set in
 * memory and the date saved in the catalog.
 */
#include "sql/execution/engine/close_of_day.h"

#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/index_rebuild.h"
#include "sql/execution/ddl/table/index_rebuild_lock.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/ttl_purge/ttl_purge.h"
#include "storage/compaction/compactor.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::engine {
namespace {
// A field value already in debug form, written as it is.
struct DebugText {
    std::string text;
};
}  // namespace
}  // namespace korvel::sql::execution::engine

// A specialization of a fmt template cannot be defined inside the korvel namespace, which is why
// that namespace is closed above and opened again below.
template <>
struct fmt::formatter<korvel::sql::execution::engine::DebugText> : fmt::formatter<std::string_view> {
    auto format(const korvel::sql::execution::engine::DebugText& d, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(d.text, ctx);
    }
};

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {

constexpr std::string_view kCloseOfDayTarget = "korvel::sql::execution::engine";

// An owned copy of what a tick needs from the catalog, so the tick can archive for a long time
// without holding the catalog lock.
struct HotTable {
    std::string database;
    std::string table;
    std::string close_time;
    std::optional<std::string> last_close_date;
};

std::vector<HotTable> close_of_day_hot_tables(const Catalogs& catalogs) {
    std::vector<TableSnapshot> tables;
    {
        // The read lock covers only the copying; the filter below works on the snapshot. It must
        // be released before archiving, which takes the same lock for writing.
        std::shared_lock read(catalogs.lock);
        tables = snapshot_tables(catalogs.map);
    }
    std::vector<HotTable> out;
    for (const TableSnapshot& t : tables) {
        if (!t.meta->hot_time_column || !t.meta->hot_close_time) continue;
        out.push_back({t.database, t.table, *t.meta->hot_close_time, t.meta->hot_last_close_date});
    }
    return out;
}

// Purges at most once per kTtlPurgeInterval, measured on the steady clock so that changes of wall
// time do not matter. The mutex guards the time check, not the purge itself.
void close_of_day_ttl_purge(CloseOfDayState& s) {
    {
        std::lock_guard lock(s.ttl_mu);
        const auto now = s.timing.steady_now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - s.last_ttl_purge) < kTtlPurgeInterval) return;
        // Set before the purge runs, so a failed purge also waits a full interval before the next
        // attempt.
        s.last_ttl_purge = now;
    }
    try {
        ttl_purge::purge_table(*s.engine, s.timing);
    } catch (const DbError& e) {
        log::warn(kCloseOfDayTarget, "ttl purge: run failed", {{"error", e.display()}});
    }
}

}  // namespace

// The caller must hold the catalog lock while this runs. Afterwards the list can be read without
// it, since names and metadata handles are copied.
std::vector<TableSnapshot> snapshot_tables(const CatalogMap& map) {
    std::vector<TableSnapshot> out;
    for (const auto& [db, catalog] : map) {
        for (const auto& [name, meta] : catalog.tables) out.push_back({db, name, meta});
    }
    return out;
}

// Turns a wall instant into local date and time by adding the UTC offset in seconds. Gives nothing
// when the offset is unknown or the year does not fit in four digits.
std::optional<LocalClock> local_clock_at(const BackgroundTiming& timing, std::chrono::system_clock::time_point wall) {
    using namespace std::chrono;
    const std::int64_t unix_seconds = floor<seconds>(wall.time_since_epoch()).count();
    const std::optional<std::int32_t> offset = timing.local_offset(unix_seconds);
    if (!offset) return std::nullopt;
    const std::int64_t local = unix_seconds + *offset;
    // Rounds the day down for instants before 1970 too. With local = -1 the day is -1 and in_day
    // is 86399, so the result is 1969-12-31 23:59:59; plain division would give day 0 and a
    // negative time.
    const sys_days day{days(local >= 0 ? local / 86400 : -((-local + 86399) / 86400))};
    const std::int64_t in_day = local - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (!ymd.ok() || y < 0 || y > 9999) return std::nullopt;
    LocalClock c;
    c.date = fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(in_day / 3600);
    c.minute = static_cast<int>(in_day % 3600 / 60);
    c.second = static_cast<int>(in_day % 60);
    return c;
}

// Does a single tick and returns. The stop flag is looked at after the sleep, so a stop requested
// during it starts no new work.
void close_of_day_thread(CloseOfDayState& s) {
    s.timing.sleep_for(*s.stop, kCloseOfDayTick);
    if (s.stop->load(std::memory_order_acquire)) return;
    const std::optional<LocalClock> now = local_clock_at(s.timing, s.timing.wall_now());
    if (now) {
        std::lock_guard lock(s.fired_mu);
        // Entries of other dates go, which keeps the set small and lets a table fire again on the
        // next date.
        std::erase_if(s.fired_today, [&](const auto& e) { return std::get<2>(e) != now->date; });
    }
    const std::vector<HotTable> tables = close_of_day_hot_tables(*s.engine->catalogs());
    close_of_day_ttl_purge(s);
    // Without a local date no table can be told due: none fires rather than one firing at a wrong hour.
    if (!now) {
        if (!tables.empty()) log::warn(kCloseOfDayTarget, "close-of-day scheduler: local time unavailable, skipping tick");
        return;
    }
    for (const HotTable& t : tables) {
        const std::optional<std::pair<int, int>> close = execution::ddl::parse_hh_mm(t.close_time);
        if (!close) {
            log::warn(kCloseOfDayTarget, "close-of-day scheduler: unparseable HOT CLOSE AT, skipping table",
                      {{"db", t.database}, {"table", t.table}, {"close_time", t.close_time}});
            continue;
        }
        {
            // Held only for the lookup, not across the archive call below, which can take long.
            std::lock_guard lock(s.fired_mu);
            if (s.fired_today.contains({t.database, t.table, now->date})) continue;
        }
        // The saved date covers what fired_today cannot know after a restart: that the table was
        // already closed today.
        if (t.last_close_date == now->date) continue;
        // At or after the close time, not exactly at it, so a late tick still fires. For a close
        // at 17:30, 17:29 is not due, while 17:30 and 18:05 are.
        const bool due = now->hour > close->first || (now->hour == close->first && now->minute >= close->second);
        if (!due) continue;
        log::info(kCloseOfDayTarget, "close-of-day scheduler: firing table archival flush",
                  {{"db", t.database}, {"table", t.table}, {"close_time", t.close_time}});
        try {
            s.engine->close_of_day_archive(t.database, t.table, s.timing);
        } catch (const DbError& e) {
            log::warn(kCloseOfDayTarget, "close-of-day scheduler: table flush failed",
                      {{"db", t.database}, {"table", t.table}, {"error", e.display()}});
        }
        std::lock_guard lock(s.fired_mu);
        // Reached after a logged DbError as well: a failed close is not tried again by this
        // scheduler until the local date changes.
        s.fired_today.emplace(t.database, t.table, now->date);
    }
}

// A read-only engine gets no thread. The purge clock starts at the present moment, so the first
// TTL purge comes no sooner than one interval after the start.
bool spawn_close_of_day_thread(const std::shared_ptr<Engine>& engine, BackgroundTiming timing) {
    if (engine->read_only()) return false;
    auto state = std::make_shared<CloseOfDayState>();
    state->engine = engine;
    state->timing = std::move(timing);
    state->last_ttl_purge = state->timing.steady_now();
    const common::thread_supervisor::Limits limits = state->timing.limits;
    const common::thread_supervisor::StopFlag stop = state->stop;
    return engine->install_close_of_day_thread(common::thread_supervisor::SupervisedThread::spawn(
        "korvel-close-of-day", stop, [state] { close_of_day_thread(*state); }, limits));
}

namespace {

namespace compactor = storage::compaction::compactor;
using storage::compaction::CompactionContext;
using storage::compaction::CompactionStats;

// The dirty-partition set in its debug form, `{"a", "b"}`: keys are data, so each is escaped.
std::string debug_keys(const std::set<std::string>& keys) {
    std::string out = "{";
    for (const std::string& k : keys) {
        // A size above 1 means a key already follows the brace, so a separator is due. An empty
        // set gives {}.
        if (out.size() > 1) out += ", ";
        log::append_debug_text(out, k);
    }
    out += '}';
    return out;
}

std::string debug_coverage(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The partitions that hold rows not yet in sealed segments: unsealed active segments and memtables that
// still take rows. An empty memtable is left out; its partition may have nothing to compact.
void add_dirty_partitions(std::set<std::string>& dirty, storage::segment_manager::SegmentManager& segments,
                          const storage::memtable::MemtableStore* memtables, const std::string& db,
                          const std::string& table) {
    for (std::string& key : segments.active_segment_list(db, table)) dirty.insert(std::move(key));
    if (!memtables) return;
    for (const storage::memtable::MemtablePtr& m : memtables->unflushed_memtables(db, table)) {
        if (m->state() == storage::memtable::MemtableState::Flushing || m->row_count() == 0) continue;
        dirty.insert(m->partition());
    }
}

}  // namespace

// The order carries the meaning: data reaches sealed segments before the resident copy goes, and
// the close is recorded last. A DbError that escapes on the way leaves the catalog without this
// close.
void Engine::close_of_day_archive(std::string_view database, std::string_view table, const BackgroundTiming& timing) {
    const std::string db(database);
    const std::string name(table);
    log::info(kCloseOfDayTarget, "close-of-day: flushing table resident data to history", {{"db", db}, {"table", name}});
    storage::catalog::schema::TableMeta meta;
    {
        std::shared_lock read(catalogs_->lock);
        const storage::catalog::schema::DatabaseCatalog& catalog = catalog::require_database(catalogs_->map, db);
        const storage::catalog::schema::TableMeta* found = catalog.get_table(name);
        if (!found) throw DbError::sql(fmt::format("table '{}.{}' does not exist", db, name));
        // A copy, since the lock ends here. Later steps work from this state, and schema changes
        // made meanwhile are not seen.
        meta = *found;
    }

    std::set<std::string> dirty;
    // Collected before the flush, while the memtables still show which partitions have unflushed
    // rows.
    add_dirty_partitions(dirty, *segments_, memtables().get(), db, name);
    flush_table_buffers(db, name);
    files().crash_point(kCloseOfDayAfterFlush);
    // Collected again because the flush may have opened active segments in further partitions;
    // sealing comes after, while they can still be listed as active. The set absorbs repeats.
    add_dirty_partitions(dirty, *segments_, nullptr, db, name);
    segments_->seal_for_close_of_day(db, name);
    files().crash_point(kCloseOfDayAfterSeal);
    // Evicted only once flush and seal have returned; if either throws, the resident rows stay.
    hot_store_->remove_table(db, name);
    memtables()->remove_retired(db, name);
    const DebugText dirty_text{debug_keys(dirty)};
    log::info(kCloseOfDayTarget, "close-of-day: resident state evicted before optimization",
              {{"db", db}, {"table", name}, {"dirty_partitions", log::as_debug(dirty_text)}});

    // One context serves every partition, so its counters are cleared before each call: each retraction
    // takes off only the rows that call removed, never an earlier partition's again.
    CompactionContext ctx(data_dir_, segments_);
    CompactionStats sum;
    const auto compact = [&](const auto& run) {
        ctx.reset_stats();
        CompactionStats stats;
        try {
            stats = run();
        } catch (const DbError&) {
            // Rows dropped by TTL before the failure still have to leave the table's row count, so
            // the counters are taken here too before the error goes on.
            retract_table_rows(*catalogs_, files(), data_dir_, db, name, ctx.take_stats().rows_dropped_ttl);
            throw;
        }
        retract_table_rows(*catalogs_, files(), data_dir_, db, name, ctx.take_stats().rows_dropped_ttl);
        sum.segments_read = base::saturating_add(sum.segments_read, stats.segments_read);
        sum.segments_written = base::saturating_add(sum.segments_written, stats.segments_written);
        sum.rows_written = base::saturating_add(sum.rows_written, stats.rows_written);
        sum.rows_dropped = base::saturating_add(sum.rows_dropped, stats.rows_dropped);
    };
    if (meta.partition_type != storage::catalog::schema::PartitionType::None) {
        // Only the dirty partitions are compacted. An error in one ends the loop and the whole
        // close, leaving the remaining partitions as they are.
        for (const std::string& key : dirty) {
            compact([&] { return compactor::optimize_partition(ctx, db, name, meta, key); });
        }
    } else if (!dirty.empty()) {
        // Without partitions the set only answers whether there is anything to do, and the table
        // is compacted in one call.
        compact([&] { return compactor::optimize_table(ctx, db, name, meta, true, true); });
    }

    const std::filesystem::path table_dir = storage::segment_manager::join_table_dir(data_dir_, db, name);
    if (sum.segments_written > 0) scan::aggregate_meta::sum_cache::invalidate_prefix(table_dir);
    // Dropped rows count on their own: a compaction may remove rows without writing a segment, and
    // the indexes must follow that as well.
    if (sum.segments_written > 0 || sum.rows_dropped > 0) {
        try {
            segments_->with_table_mutation_lock(db, name, [&] {
                dml_insert::write::index_rebuild_under_table_lock(*this, db, name, meta, meta.columns);
            });
        } catch (const DbError& e) {
            log::warn(kCloseOfDayTarget, "close-of-day index auto-rebuild failed; falling back to snapshot invalidation",
                      {{"db", db}, {"table", name}, {"error", e.display()}});
            // A failed rebuild does not stop the close. The indexes are invalidated instead, so
            // they are not left describing the rows as they were before compaction.
            std::vector<std::string> unique_names;
            for (const auto& index : meta.unique_indexes) unique_names.push_back(index.name);
            index_manager_->invalidate_all_indexes(db, name, unique_names);
        }
    }

    // One instant supplies both the date and the millisecond timestamp, so the two cannot fall on
    // different sides of midnight.
    const std::chrono::system_clock::time_point instant = timing.wall_now();
    const std::optional<LocalClock> local = local_clock_at(timing, instant);
    // Without a local date no close can be recorded: the table would pass as closed on a wrong day.
    if (!local) throw DbError::internal("close-of-day: the local date of the close instant is unavailable");
    const std::int64_t close_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();

    std::optional<std::int64_t> coverage;
    try {
        const std::vector<std::filesystem::path> listed = storage::segment::snapshot::list_segments(*ctx_, table_dir);
        // Computed from the files present after compaction. If the listing fails the value is
        // empty, and the save below then overwrites any earlier coverage with nothing.
        coverage = compute_mirror_coverage(meta, listed);
    } catch (const DbError& e) {
        log::warn(kCloseOfDayTarget, "close-of-day: segment discovery failed, hybrid mirror coverage disabled",
                  {{"db", db}, {"table", name}, {"error", e.display()}});
        coverage.reset();
    }

    files().crash_point(kCloseOfDayBeforeCatalogSave);
    {
        // The exclusive lock has to span the save too, because saves of one database share a
        // temporary file name.
        std::unique_lock write(catalogs_->lock);
        const auto found = catalogs_->map.find(db);
        if (found != catalogs_->map.end()) {
            // The lock was free during the work above, so the database or table may have been
            // dropped by now. Then there is no entry to update, and none is created.
            if (storage::catalog::schema::TableMeta* entry = found->second.table_mut(name)) {
                entry->hot_last_close_date = local->date;
                entry->hot_last_close_at = close_at;
                entry->hot_mirror_covers_from = coverage;
            }
            save_catalog_locked(db);
        }
    }
    const DebugText coverage_text{debug_coverage(coverage)};
    log::info(kCloseOfDayTarget, "close-of-day: table resident state evicted and optimized",
              {{"db", db},
               {"table", name},
               {"rows_written", sum.rows_written},
               {"rows_dropped", sum.rows_dropped},
               {"partitions_optimized", dirty.size()},
               {"hot_mirror_covers_from", log::as_debug(coverage_text)}});
}

}  // namespace korvel::sql::execution::engine
