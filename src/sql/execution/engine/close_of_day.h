#pragma once
// The `korvel-close-of-day` thread: every 30 s it runs the TTL purge (at most once a minute) and fires the
// archival of each HOT table whose local close time (its CLOSE AT, "%H:%M") has come today and that was
// not archived today. At most one attempt per table and local date by one running server; the catalog's
// `hot_last_close_date` keeps a table from a second archival after a restart. Not run on a standby.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/thread_supervisor.h"
#include "sql/execution/services/background_timing.h"
#include "sql/execution/services/catalogs.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::execution::engine {

class Engine;

// One table as a background pass sees it: the record is shared, so the pass may keep it after the lock.
struct TableSnapshot {
    std::string database;
    std::string table;
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
};

// Every table of every database, in map order. The caller holds the catalogs' read lock and releases it
// right after, working from the list.
std::vector<TableSnapshot> snapshot_tables(const CatalogMap& map);

// A local calendar date and time of day, as the host's zone gives it.
struct LocalClock {
    std::string date;  // "YYYY-MM-DD"
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The wall-clock instant in local time by the timing's offset; none when the zone cannot convert it or
// the year does not fit four digits.
std::optional<LocalClock> local_clock_at(const BackgroundTiming& timing, std::chrono::system_clock::time_point wall);

// The thread's own state; the two sets are held only for their short updates.
struct CloseOfDayState {
    common::thread_supervisor::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Engine> engine;
    BackgroundTiming timing;

    std::mutex fired_mu;
    // (database, table, local date) attempted on that date.
    std::set<std::tuple<std::string, std::string, std::string>> fired_today;  // guarded by `fired_mu`
    std::mutex ttl_mu;
    std::chrono::steady_clock::time_point last_ttl_purge;  // guarded by `ttl_mu`; the spawn time at first
};

inline constexpr std::chrono::seconds kCloseOfDayTick{30};
// The crash points of a close: its buffers flushed; its active segments sealed; before the catalog save.
inline constexpr std::string_view kCloseOfDayAfterFlush = "close_of_day.after_flush";
inline constexpr std::string_view kCloseOfDayAfterSeal = "close_of_day.after_seal";
inline constexpr std::string_view kCloseOfDayBeforeCatalogSave = "close_of_day.before_catalog_save";
inline constexpr std::chrono::seconds kTtlPurgeInterval{60};

// One pass: the 30 s sleep, the TTL purge when due, then the due HOT tables. Nothing here fails the pass.
void close_of_day_thread(CloseOfDayState& state);

// Starts the thread on the engine and stores its handle in the engine's close-of-day slot; false (and no
// thread) on a read-only standby or when the slot is taken or the engine shut down.
bool spawn_close_of_day_thread(const std::shared_ptr<Engine>& engine, BackgroundTiming timing = {});

}  // namespace korvel::sql::execution::engine
