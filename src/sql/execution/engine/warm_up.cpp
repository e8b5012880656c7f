// The start-up refill of HOT tables' hot stores from the segments written since each table's last close,
// and the mirror coverage: the point below which the partitions are history the store does not mirror.

#include "sql/execution/engine/warm_up.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/saturating.h"
#include "base/log.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/file_names.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

constexpr std::string_view kWarmUpTarget = "korvel::sql::execution::engine";

// A segment to load: its file's modification time in epoch milliseconds.
struct WarmUpCandidate {
    fs::path path;
    std::int64_t modified_ms = 0;
};

// Coverage is worked out under the shared catalog lock and stored later under the exclusive one.
// The table is kept by name and looked up again, because the lock is released in between and a
// pointer to the entry could be stale by then.
struct PendingCoverage {
    std::string database;
    std::string table;
    std::int64_t covers_from = 0;
};

// What loading one table's selected segments left: S, L and F of the paths, and whether the cap cut it.
struct WarmUpLoad {
    std::set<fs::path> selected;
    std::set<fs::path> loaded;
    std::set<fs::path> failed;
    std::uint64_t rows = 0;
    bool truncated = false;

    // The sizes suffice because `loaded` only receives paths of selected candidates. With three
    // selected and the cap reached after two, `truncated` is set and `loaded` holds two, so the
    // load is not clean.
    bool clean() const { return !truncated && failed.empty() && loaded.size() == selected.size(); }
};

bool same_column_names(const std::vector<types::ColumnDef>& batch, const std::vector<types::ColumnDef>& table) {
    if (batch.size() != table.size()) return false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!common::ascii_iequals(batch[i].name, table[i].name)) return false;
    }
    return true;
}

// One segment's row groups into the table's store, noted in `load`.
void warm_up_segment(Engine& engine, const std::string& db, const std::string& name, const schema::TableMeta& meta,
                     const fs::path& path, std::uint64_t row_cap, WarmUpLoad& load) {
    std::optional<storage::segment::SegmentReader> reader;
    try {
        reader.emplace(engine.segment_manager()->open_segment_reader(path));
    } catch (const DbError& e) {
        log::warn(kWarmUpTarget, "warmup: open segment failed", {{"path", path.string()}, {"error", e.display()}});
        load.failed.insert(path);
        return;
    }
    std::vector<std::size_t> positions(reader->columns().size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    const bool aligned = same_column_names(reader->columns(), meta.columns);

    bool complete = true;
    for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
        // With a cap of 100 and groups of 60 rows, the count goes 60, 120, and the third group is
        // not read. The segment goes to `failed` although its first groups are already in the
        // store, since a partly loaded segment must not count as resident. A cap reached by the
        // last group leaves this loop normally, and the caller's own test stops the next segment.
        if (load.rows >= row_cap) {
            load.truncated = true;
            load.failed.insert(path);
            return;
        }
        std::optional<types::RecordBatch> read;
        try {
            read.emplace(reader->read_row_group(g, positions, false, false));
        } catch (const DbError& e) {
            log::warn(kWarmUpTarget, "warmup: read row group failed", {{"error", e.display()}});
            // The later groups are still fed, but the segment ends in `failed`, so the missing
            // group is not taken for covered.
            complete = false;
            continue;
        }
        types::RecordBatch batch = std::move(*read);
        // Deleted rows go before the counting below, so they do not use up the cap. The group's
        // start is passed along because the bitmap belongs to the whole segment, while the batch
        // holds one group of it.
        if (!reader->delete_bitmap().empty()) {
            try {
                batch = storage::segment::delete_bitmap::filter_deleted_rows(
                    std::move(batch), reader->row_group_starts()[g], reader->delete_bitmap());
            } catch (const DbError& e) {
                log::warn(kWarmUpTarget, "warmup: delete-bitmap filter failed", {{"error", e.display()}});
                complete = false;
                continue;
            }
        }
        if (!aligned) {
            try {
                batch = storage::memtable::align_batch_to_schema(batch, meta.columns);
            } catch (const DbError& e) {
                log::warn(kWarmUpTarget, "warmup: schema alignment failed", {{"error", e.display()}});
                complete = false;
                continue;
            }
        }
        if (batch.num_rows() == 0) continue;
        // Counted before the append, so rows whose append throws still use up the cap.
        load.rows = base::saturating_add(load.rows, batch.num_rows());
        try {
            if (const std::shared_ptr<storage::hot_store::HotStore> store = engine.hot_store()->get_or_create(db, name, meta)) {
                store->append_batch(batch);
            }
        } catch (const DbError& e) {
            log::warn(kWarmUpTarget, "warmup: feed hot store failed",
                      {{"db", db}, {"table", name}, {"error", e.display()}});
            complete = false;
        }
    }
    (complete ? load.loaded : load.failed).insert(path);
}

// One table: its selected segments loaded and its residency marked; the coverage to record, if any.
std::optional<std::int64_t> warm_up_table(Engine& engine, const std::string& db, const std::string& name,
                                          const schema::TableMeta& meta, std::uint64_t row_cap) {
    const platform::FileLayer& files = engine.files();
    const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), db, name);
    if (!files.stat_or_error(table_dir).stat) return std::nullopt;

    std::vector<fs::path> discovered;
    try {
        discovered = storage::segment::snapshot::list_segments(*engine.context(), table_dir);
    } catch (const DbError& e) {
        log::warn(kWarmUpTarget, "warmup: discover segments failed",
                  {{"db", db}, {"table", name}, {"error", e.display()}});
        return std::nullopt;
    }
    if (discovered.empty()) return std::nullopt;

    // A table that was never closed has neither field and goes on to load everything. With only a
    // date there is no instant to compare file times with, so nothing is loaded and no coverage is
    // recorded.
    if (!meta.hot_last_close_at && meta.hot_last_close_date) {
        log::info(kWarmUpTarget, "warmup: table closed without a recorded close instant, skipping hot store rebuild",
                  {{"db", db}, {"table", name}, {"last_close_date", *meta.hot_last_close_date}});
        return std::nullopt;
    }
    std::vector<WarmUpCandidate> candidates;
    for (const fs::path& segment : discovered) {
        const std::optional<platform::FileStat> st = files.stat_or_error(segment).stat;
        if (!st) continue;
        const std::int64_t modified_ms = st->modified_millis();
        // The close instant itself still belongs to history: after a close at 1000, a file
        // modified at 1000 is passed over and one at 1001 is loaded. Without a close this test
        // passes nothing over.
        if (meta.hot_last_close_at && modified_ms <= *meta.hot_last_close_at) continue;
        candidates.push_back({segment, modified_ms});
    }
    if (candidates.empty()) {
        if (meta.hot_last_close_at) {
            log::info(kWarmUpTarget, "warmup: no segments written after the last close, hot store stays cold",
                      {{"db", db}, {"table", name}});
        }
        return std::nullopt;
    }
    // Oldest first: when the cap cuts loading short, it is the newest data that stays out.
    std::sort(candidates.begin(), candidates.end(), [](const WarmUpCandidate& a, const WarmUpCandidate& b) {
        return a.modified_ms != b.modified_ms ? a.modified_ms < b.modified_ms : a.path < b.path;
    });

    WarmUpLoad load;
    // Filled completely before loading starts, so that segments the cap leaves out still count as
    // selected and show up as a shortfall in `clean()`.
    for (const WarmUpCandidate& c : candidates) load.selected.insert(c.path);
    for (const WarmUpCandidate& c : candidates) {
        if (load.rows >= row_cap) {
            load.truncated = true;
            break;
        }
        warm_up_segment(engine, db, name, meta, c.path, row_cap, load);
        if (load.truncated) break;
    }

    const std::shared_ptr<storage::hot_store::HotStore> store = engine.hot_store()->get(db, name);
    if (store) {
        // The loaded segments are a subset of the discovered ones, so equal sizes mean that none
        // is left out. With five segments found and two written after the close, a clean load
        // still has 2 against 5 and is judged by partition instead.
        if (load.clean() && load.loaded.size() == discovered.size()) {
            store->mark_all_covered();
        } else if (meta.partition_type != schema::PartitionType::None) {
            // A partition is resident only when every one of its segments was selected and loaded whole.
            std::map<std::string, bool> partitions;
            for (const fs::path& segment : discovered) {
                const std::optional<std::string> key =
                    storage::segment::file_names::partition_key_from_file_name(segment.filename().string());
                if (!key) continue;
                // Segments from before the close are not in `loaded`, so they count as not whole.
                // A partition with one old and one freshly loaded segment combines to false and
                // stays unmarked.
                const bool whole = load.loaded.contains(segment) && !load.failed.contains(segment);
                auto [it, inserted] = partitions.emplace(*key, whole);
                if (!inserted) it->second = it->second && whole;
            }
            for (const auto& [key, whole] : partitions) {
                if (whole) store->mark_partition_covered(key);
            }
        }
    }
    if (load.rows > 0) {
        log::info(kWarmUpTarget, "warmup: rebuilt resident hot store from segments",
                  {{"db", db}, {"table", name}, {"loaded_rows", load.rows}});
    }

    // Coverage says that rows beyond the history are in the store, which a failed or truncated
    // load cannot promise. The history is what was found but not selected, and its largest
    // partition value becomes the boundary.
    if (!meta.hot_last_close_at || !load.clean()) return std::nullopt;
    std::vector<fs::path> history;
    for (const fs::path& segment : discovered) {
        if (!load.selected.contains(segment)) history.push_back(segment);
    }
    return engine.compute_mirror_coverage(meta, history);
}

}  // namespace

// Takes the largest partition-column value from the segments' footer statistics, without reading
// rows: maxima of 10, 30 and 20 give 30. One segment whose maximum cannot be established leaves
// the whole result empty, because passing it over could put the boundary too low and claim
// coverage for rows the store lacks.
std::optional<std::int64_t> EngineServices::compute_mirror_coverage(const storage::catalog::schema::TableMeta& meta,
                                                            std::span<const fs::path> segments) const {
    if (meta.partition_key.empty() || meta.columns.empty()) return std::nullopt;
    const auto column = std::find_if(meta.columns.begin(), meta.columns.end(), [&](const types::ColumnDef& c) {
        return common::ascii_iequals(c.name, meta.partition_key);
    });
    if (column == meta.columns.end()) return std::nullopt;
    if (column->data_type != types::DataType::Int32 && column->data_type != types::DataType::Int64) return std::nullopt;

    // The smallest integer is both the start of the running maximum and the answer when no segment
    // holds rows, so an empty history gives a boundary that no value lies below.
    constexpr std::int64_t kNoHistory = std::numeric_limits<std::int64_t>::min();
    std::int64_t covers_from = kNoHistory;
    for (const fs::path& segment : segments) {
        const std::shared_ptr<const storage::segment::SegmentFooter> footer = segments_->segment_meta(segment);
        if (!footer) return std::nullopt;
        const std::optional<std::size_t> position =
            storage::segment::catalog_view::find_in_segment(*column, footer->columns);
        if (!position || *position >= footer->segment_stats.size()) return std::nullopt;
        const storage::segment::ColumnStats& stats = footer->segment_stats[*position];
        // An empty segment has no value to bound, so it is passed over before its maximum is
        // examined and cannot void the result.
        if (stats.row_count == 0) continue;
        const types::ScalarValue& max = stats.max;
        if (max.is_null() || (max.data_type() != types::DataType::Int32 && max.data_type() != types::DataType::Int64))
            return std::nullopt;
        covers_from = std::max(covers_from, max.as_i64());
    }
    return covers_from;
}

void warm_up_hot_stores(Engine& engine) { warm_up_hot_stores_capped(engine, kWarmUpRowCap); }

// Works in two phases. Loading runs under the shared lock, so the table entries it refers to stay
// in place while other readers go on. The boundaries found are written under the exclusive lock
// afterwards, so `warm_up_table` must not change the catalog itself.
void warm_up_hot_stores_capped(Engine& engine, std::uint64_t row_cap) {
    const std::shared_ptr<Catalogs>& catalogs = engine.catalogs();
    std::vector<PendingCoverage> pending;
    {
        std::shared_lock read(catalogs->lock);
        for (const auto& [db, catalog] : catalogs->map) {
            for (const auto& [name, entry] : catalog.tables) {
                if (!entry || !storage::hot_store::hot_key_column(*entry)) continue;
                if (std::optional<std::int64_t> covers_from = warm_up_table(engine, db, name, *entry, row_cap)) {
                    pending.push_back({db, name, *covers_from});
                }
            }
        }
    }
    if (pending.empty()) return;

    std::unique_lock write(catalogs->lock);
    for (const PendingCoverage& update : pending) {
        schema::DatabaseCatalog* catalog = catalog::find_database(catalogs->map, update.database);
        if (!catalog) continue;
        // The database or table may have gone between the two locks, so both lookups can come back
        // null. A value set here stays in memory even when the save below fails, and the remaining
        // updates are still tried.
        if (schema::TableMeta* meta = catalog->table_mut(update.table)) meta->hot_mirror_covers_from = update.covers_from;
        try {
            engine.save_catalog_locked(update.database);
        } catch (const DbError& e) {
            log::warn(kWarmUpTarget, "warmup: persisting mirror coverage failed",
                      {{"db", update.database}, {"table", update.table}, {"error", e.display()}});
        }
    }
}

}  // namespace korvel::sql::execution::engine
