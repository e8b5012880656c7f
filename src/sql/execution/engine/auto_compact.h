#pragma once
// The `korvel-auto-compact` thread: on every tick it walks the tables and gives each at most one of three
// kinds of upkeep (a compaction that drops deleted rows, one that repairs row-group fragmentation, or the
// removal of segments whose rows are all deleted), at most `actions_per_tick` of them, then rebuilds the
// indexes of a table whose segments changed. It skips whole passes while a bulk import pauses index
// compaction. The state is owned by the thread's round; the catalogs and stores it shares are the
// engine's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/config/engine_settings.h"
#include "common/thread_supervisor.h"
#include "sql/execution/services/background_timing.h"
#include "sql/execution/services/catalogs.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::memtable {
class MemtableStore;
}  // namespace korvel::storage::memtable
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::sql::execution::engine {

// Built once at start-up from the storage settings; the clamps are applied here and again where compared.
struct AutoCompactSettings {
    std::chrono::seconds cooldown{3600};
    std::chrono::seconds fragmentation_scan_interval{300};
    std::chrono::milliseconds tick_interval{60000};
    double min_deleted_ratio = 0.3;
    std::uint64_t min_deleted_rows = 8192;
    std::uint64_t min_row_groups = 32;
    double max_overhead_ratio = 2.0;
    double min_small_group_ratio = 0.5;
    std::uint64_t actions_per_tick = 8;
    bool delete_cleanup_enabled = true;
    bool fragmentation_cleanup_enabled = true;
    // The batch writer's low-rate flush, passed on by the open sequence; the thread does not use them.
    std::chrono::seconds low_rate_memtable_max_age{3600};
    std::uint64_t low_rate_memtable_max_rows = 1024;

    // The settings already carry the standby's forced-off switches.
    static AutoCompactSettings from_settings(const common::config::EngineStorageSettings& settings);
};

// What one scan of a table's segments found (sums saturate). The row-group figures are counted only when
// a fragmentation scan is due.
struct TableFigures {
    std::uint64_t deleted = 0;
    std::uint64_t live = 0;
    std::uint64_t row_groups = 0;
    std::uint64_t small_row_groups = 0;
};

enum class AutoCompactAction { DeleteCleanup, FragmentationRepair, FullyDeletedCleanup };

// The first action whose condition holds; `cooling_down` keeps a table from a fragmentation repair.
AutoCompactAction choose_auto_compact_action(const AutoCompactSettings& settings, const TableFigures& figures,
                                             std::uint64_t row_group_target, bool cooling_down);

// Sums the figures of every segment of `table_dir` through the manager's reader cache; a row group is
// small at (target + 3) / 4 rows or fewer. The listing's and the opens' errors pass through.
TableFigures scan_table_figures(storage::segment_manager::SegmentManager& segments, const std::filesystem::path& table_dir,
                                std::uint64_t row_group_target, bool count_row_groups);

// The thread's own state. `last_fragmentation_scan` and `cooldown_map` live only in memory: after a
// restart the first pass scans for fragmentation and no table is cooling down.
struct AutoCompactState {
    AutoCompactSettings settings;
    std::filesystem::path data_dir;
    std::shared_ptr<storage::segment_manager::SegmentManager> segments;
    std::shared_ptr<Catalogs> catalogs;
    std::shared_ptr<storage::index::IndexManager> index_manager;
    std::shared_ptr<storage::memtable::MemtableStore> memtables;
    common::thread_supervisor::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    BackgroundTiming timing;

    std::mutex scan_mu;
    std::optional<std::chrono::steady_clock::time_point> last_fragmentation_scan;  // guarded by `scan_mu`
    std::mutex cooldown_mu;
    // (database, table) -> the last successful fragmentation repair; never shrinks.
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>
        cooldown_map;  // guarded by `cooldown_mu`
};

// One pass: the tick's sleep, then the walk. Failures of a table are logged and the walk goes on; only an
// internal fault leaves the pass (the supervisor logs it and retries after its back-off).
void auto_compact_thread(AutoCompactState& state);

// The table's cached column sums dropped and its unique and primary-location indexes rebuilt; a failed
// rebuild is logged and the indexes are invalidated instead, so no stale index stays in use. Never fails.
void rebuild_indexes_after_compaction(storage::index::IndexManager& indexes,
                                      storage::segment_manager::SegmentManager& segments,
                                      storage::memtable::MemtableStore& memtables, const std::filesystem::path& data_dir,
                                      std::string_view database, std::string_view table,
                                      const storage::catalog::schema::TableMeta& meta);

// Starts `korvel-auto-compact` over the given stores; none (and no thread) when both cleanup kinds are
// off.
std::optional<common::thread_supervisor::SupervisedThread> spawn_auto_compact_thread(
    const std::shared_ptr<storage::segment_manager::SegmentManager>& segments,
    const std::filesystem::path& data_dir, const std::shared_ptr<Catalogs>& catalogs,
    const std::shared_ptr<storage::index::IndexManager>& index_manager,
    const std::shared_ptr<storage::memtable::MemtableStore>& memtables, const AutoCompactSettings& settings,
    BackgroundTiming timing = {});

}  // namespace korvel::sql::execution::engine
