// The sealed listing of a table directory, the rows active segments hold beyond it, and the removal of a
// whole database from the registry. Manager locks cover in-memory work only; no file is touched under them.

#include <limits>
#include <shared_mutex>

#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

std::vector<fs::path> SegmentManager::list_sealed_segments(std::string_view database, std::string_view table,
                                                           const fs::path& directory) const {
    std::vector<fs::path> segments = segment::snapshot::list_segments(*ctx_, directory);
    std::shared_ptr<TableState> state;
    {
        // Only the lookup under the registry lock: a writer holding its map asks the registry (the table's
        // compression level), so taking the map under it could deadlock behind a waiting registry writer.
        std::shared_lock read(registry_lock_);
        auto it = registry_.find(table_key(database, table));
        if (it != registry_.end()) state = it->second;
    }
    PathSet busy;
    if (state) {
        TableState::LockedWriters w = state->lock_active_writers();
        for (const auto& [key, writer] : w.writers) {
            if (writer) busy.insert(writer->path());
        }
        // Taken under the writer map: a detached writer is in one set or the other, never in neither.
        PathSet sealing = state->inflight_seal_paths();
        busy.insert(sealing.begin(), sealing.end());
    }
    if (busy.empty()) return segments;
    std::erase_if(segments, [&](const fs::path& p) { return busy.contains(p); });
    return segments;
}

std::vector<PartitionRowEntry> SegmentManager::partition_stats(std::string_view database,
                                                               std::string_view table) const {
    std::shared_ptr<TableState> state;
    {
        std::shared_lock read(registry_lock_);
        auto it = registry_.find(table_key(database, table));
        if (it == registry_.end()) return {};
        state = it->second;
    }
    std::vector<PartitionRowEntry> out;
    TableState::LockedWriters w = state->lock_active_writers();
    for (const auto& [key, writer] : w.writers) {
        if (!writer) continue;
        const std::uint64_t grouped = writer->rows_written();
        const std::uint64_t buffered = writer->rows_buffered();
        if (grouped == 0 && buffered == 0) continue;
        const std::uint64_t deleted = writer->deleted_count();
        // More deleted than grouped is a bitmap out of step with the groups: count the buffered rows only.
        const std::uint64_t live = grouped >= deleted ? grouped - deleted : 0;
        const std::uint64_t pending = live > std::numeric_limits<std::uint64_t>::max() - buffered
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : live + buffered;
        out.push_back(PartitionRowEntry{key, pending});
    }
    return out;
}

void SegmentManager::remove_database_states(std::string_view database) {
    std::string prefix(database);
    prefix.push_back(':');
    std::vector<std::shared_ptr<TableState>> removed;
    {
        std::unique_lock write(registry_lock_);
        std::vector<std::string> keys;
        for (const auto& entry : registry_) {
            if (entry.first.starts_with(prefix)) keys.push_back(entry.first);
        }
        for (const std::string& key : keys) {
            auto it = registry_.find(key);
            removed.push_back(std::move(it->second));
            registry_.erase(it);
        }
    }
    for (const std::shared_ptr<TableState>& state : removed) {
        state->mark_removed();
        ActiveWriterMap dropped;
        {
            TableState::LockedWriters w = state->lock_active_writers();
            dropped.swap(w.writers);
        }
        // The writers close their files here, with no lock held.
    }
}

}  // namespace korvel::storage::segment_manager
