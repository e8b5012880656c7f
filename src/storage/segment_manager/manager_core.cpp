/*
 * Turns table names and file paths into shared per-table state and passes segment events on to the
 * replication log. A path is cut into components and matched against those of the data directory;
 * the two names below it form the registry key, under which the table's `TableState` is found. The
 * registry lock covers only the map of states. Code here that needs a table's writers first copies
 * or moves the shared pointer out, lets the registry lock go, and then locks the writer map.
 */
#include "storage/segment_manager/manager_core.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment_manager {

namespace path_text = segment::path_text;

namespace {

// (database, table) of the directory whose components are `dir`, below the data directory's `data`.
std::pair<std::string, std::string> names_below(const std::vector<std::string_view>& data,
                                                const std::vector<std::string_view>& dir,
                                                const fs::path& dir_path, const fs::path& data_dir) {
    // The size test comes first because `std::equal` would otherwise read past the end of a
    // shorter `dir`. Comparing whole components keeps a sibling such as `data2` from passing as
    // something below `data`, which a plain text prefix would allow.
    if (dir.size() < data.size() || !std::equal(data.begin(), data.end(), dir.begin())) {
        throw DbError::storage(fmt::format("table dir '{}' is outside data dir '{}'", path_text::of(dir_path),
                                           path_text::of(data_dir)));
    }
    if (dir.size() == data.size()) throw DbError::storage("table dir is missing database name");
    if (dir.size() == data.size() + 1) throw DbError::storage("table dir is missing table name");
    // With three data directory components, the database is `dir[3]` and the table `dir[4]`; the
    // two checks above guarantee that both exist.
    return {path_text::utf8_lossy(dir[data.size()]), path_text::utf8_lossy(dir[data.size() + 1])};
}

}  // namespace

std::shared_ptr<SegmentManager> SegmentManager::create(segment::StorageContextPtr ctx, fs::path data_dir,
                                                       SegmentSizing sizing) {
    // Must precede the construction, whose member initializers already read the settings through
    // the context.
    if (!ctx) throw InternalFault("segment manager built without a storage context");
    return std::shared_ptr<SegmentManager>(new SegmentManager(std::move(ctx), std::move(data_dir), sizing));
}

// Members initialize in declaration order, which matters twice: `data_parts_` holds views into
// `data_dir_`, and `limits_` reads `ctx_` because the parameter has been moved from by then.
SegmentManager::SegmentManager(segment::StorageContextPtr ctx, fs::path data_dir, SegmentSizing sizing)
    : ctx_(std::move(ctx)),
      data_dir_(std::move(data_dir)),
      data_parts_(path_components(data_dir_.native())),
      sizing_(sizing),
      limits_(LockLimits::from(ctx_->settings().lock_timeouts)) {}

// The colon ends the database name, so removing a whole database by the prefix "sales:" leaves
// "sales2:orders" alone.
std::string SegmentManager::table_key(std::string_view database, std::string_view table) {
    std::string key;
    key.reserve(database.size() + table.size() + 1);
    key.append(database);
    key.push_back(':');
    key.append(table);
    return key;
}

std::shared_ptr<TableState> SegmentManager::table_state(std::string_view key) {
    {
        std::shared_lock read(registry_lock_);
        auto it = registry_.find(key);
        if (it != registry_.end()) return it->second;
    }
    // Another thread may have added the key between the two locks; `try_emplace` then finds that
    // entry and leaves it as it is.
    std::unique_lock write(registry_lock_);
    auto [it, inserted] = registry_.try_emplace(std::string(key));
    // A new entry starts as a null pointer and is filled before the exclusive lock goes, so
    // lookups under the shared lock don't meet the empty slot.
    if (inserted) it->second = TableState::create(0);
    return it->second;
}

std::pair<std::string, std::string> SegmentManager::table_names_for_segment(const fs::path& segment) const {
    std::vector<std::string_view> parts = path_components(segment.native());
    // Drops the file name to leave the table directory. A bare "/" stays, since the root has no
    // parent, and `names_below` then judges it like any other path.
    if (!parts.empty() && !(parts.size() == 1 && parts.front() == "/")) parts.pop_back();
    return names_below(data_parts_, parts, segment.parent_path(), data_dir_);
}

std::shared_ptr<TableState> SegmentManager::table_state_for_path(const fs::path& segment) const {
    std::shared_lock read(registry_lock_);
    std::string key;
    // A path outside the data directory, or with too few names below it, belongs to no table; the
    // key error becomes null here instead of reaching the caller.
    try {
        auto names = table_names_for_segment(segment);
        key = table_key(names.first, names.second);
    } catch (const DbError&) {
        return nullptr;
    }
    auto it = registry_.find(key);
    return it == registry_.end() ? nullptr : it->second;
}

void SegmentManager::remove_table_state(std::string_view database, std::string_view table) {
    const std::string key = table_key(database, table);
    std::shared_ptr<TableState> state;
    {
        std::unique_lock write(registry_lock_);
        auto it = registry_.find(key);
        if (it == registry_.end()) return;
        state = std::move(it->second);
        registry_.erase(it);
    }
    // The flag goes up before the map is emptied, so a thread that locks the map after the swap
    // can already see the removal. Others may still hold this state, as unregistering only drops
    // the registry's reference.
    state->mark_removed();
    ActiveWriterMap dropped;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        dropped.swap(w.writers);
    }
    // The writers close their files here, with no lock held.
}

bool SegmentManager::is_active_segment_path(const fs::path& path) const {
    std::shared_ptr<TableState> state = table_state_for_path(path);
    if (!state) return false;
    // The answer is true only of the moment the lock is held. A writer already detached for
    // sealing is no longer in the map and gives false.
    TableState::LockedWriters w = state->lock_active_writers();
    for (const auto& [key, writer] : w.writers) {
        if (writer && paths_equal(writer->path(), path)) return true;
    }
    return false;
}

// The copied pointers let callers work through the tables without the registry lock; a table
// unregistered meanwhile stays alive in the copy.
std::vector<std::shared_ptr<TableState>> SegmentManager::table_states_snapshot() const {
    std::shared_lock read(registry_lock_);
    std::vector<std::shared_ptr<TableState>> out;
    out.reserve(registry_.size());
    for (const auto& entry : registry_) out.push_back(entry.second);
    return out;
}

std::pair<std::string, std::string> SegmentManager::table_names_for_dir(const fs::path& dir) const {
    return names_below(data_parts_, path_components(dir.native()), dir, data_dir_);
}

std::string SegmentManager::table_key_for_dir(const fs::path& dir) const {
    auto names = table_names_for_dir(dir);
    return table_key(names.first, names.second);
}

std::optional<std::pair<std::string, std::string>> SegmentManager::segment_path_components(
    const fs::path& segment) {
    return segment::segment_path_components(segment);
}

void SegmentManager::set_table_compression_level(std::string_view database, std::string_view table,
                                                 std::optional<std::uint32_t> level) {
    table_state(table_key(database, table))->set_compression_override(level.value_or(0));
}

void SegmentManager::set_table_partitioned(std::string_view database, std::string_view table, bool partitioned) {
    table_state(table_key(database, table))->set_partitioned(partitioned);
}

bool SegmentManager::table_partitioned_for_dir(const fs::path& table_dir) const {
    // Built before the lock is taken, so a bad path throws with nothing held.
    const std::string key = table_key_for_dir(table_dir);
    std::shared_lock read(registry_lock_);
    auto it = registry_.find(key);
    return it != registry_.end() && it->second->partitioned();
}

std::uint32_t SegmentManager::table_compression_level_for_dir(const fs::path& table_dir) const {
    const std::string key = table_key_for_dir(table_dir);
    std::uint32_t level = 0;
    {
        std::shared_lock read(registry_lock_);
        auto it = registry_.find(key);
        if (it != registry_.end()) level = it->second->compression_override();
    }
    if (level != 0) return level;
    const std::int32_t bulk = ctx_->settings().bulk_zstd_level;
    // The sign test also guards the cast: a level of -1 would turn into 4294967295, but gives 3
    // instead.
    return bulk > 0 ? static_cast<std::uint32_t>(bulk) : 3;
}


void SegmentManager::set_pubsub_hub(std::shared_ptr<storage::pubsub::ChangeSink> hub) {
    pubsub_hub_.set(std::move(hub));
}

std::shared_ptr<storage::pubsub::ChangeSink> SegmentManager::pubsub_hub() const {
    // Null until a hub is set, which callers receive as an empty pointer.
    const auto* v = pubsub_hub_.get();
    return v ? *v : nullptr;
}

std::shared_ptr<segment::ReplicationLog> SegmentManager::replication_log() const {
    return ctx_->replication().log();
}

void SegmentManager::emit_segment_replication_event(std::string_view database, std::string_view table,
                                                    std::string_view partition_key,
                                                    std::vector<segment::MemtableId> ids,
                                                    std::optional<std::string> file_name) {
    std::shared_ptr<segment::ReplicationLog> log = replication_log();
    if (!log) return;
    std::uint8_t kind = 1;
    if (!file_name) {
        kind = 0;
        std::shared_ptr<TableState> state;
        {
            std::shared_lock read(registry_lock_);
            auto it = registry_.find(table_key(database, table));
            if (it == registry_.end()) return;
            state = it->second;
        }
        // Held to the end of this branch, so the writer can't leave the map while its path is
        // read; it is released before the event is submitted.
        TableState::LockedWriters w = state->lock_active_writers();
        auto it = w.writers.find(partition_key);
        if (it == w.writers.end() || !it->second) return;
        try {
            file_name = buffered_write::segment_file_name(it->second->path());
        } catch (const DbError&) {
            return;
        }
    }
    log->submit_segment_event(segment::SegmentEvent{std::string(database), std::string(table),
                                                    std::move(*file_name), kind, std::move(ids)});
}

void SegmentManager::emit_segment_event(const fs::path& segment) {
    std::shared_ptr<segment::ReplicationLog> log = replication_log();
    if (!log) return;
    std::vector<std::string_view> parts = path_components(segment.native());
    // Without this, "/t/seg_00001.dat" would count three parts and report "/" as the database; now
    // two remain and no event goes out.
    if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
    if (parts.size() < 3) return;
    const std::string_view file = parts[parts.size() - 1];
    const std::string_view table = parts[parts.size() - 2];
    const std::string_view database = parts[parts.size() - 3];
    for (std::string_view name : {file, table, database}) {
        // Drops the event rather than altering the name, since a lossy conversion would name a
        // file that doesn't exist.
        if (!path_text::is_valid_utf8(name)) return;
    }
    log->submit_segment_event(
        segment::SegmentEvent{std::string(database), std::string(table), std::string(file), 1, {}});
}

}  // namespace korvel::storage::segment_manager
