// Row-location lookups: where the rows of given keys live, proven readable segment file by segment file
// before anything is handed out, so that a caller never acts on a location a compaction has moved.

#include <algorithm>
#include <shared_mutex>

#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/state.h"
#include "storage/index/state_ops.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index {

std::optional<std::vector<RowLocation>> IndexManager::lookup_locations(std::string_view database,
                                                                       std::string_view table,
                                                                       std::string_view index,
                                                                       std::span<const KeyTuple> keys) {
    const std::optional<StatePtr> state = current_state(database, table, index);
    if (!state) return std::nullopt;
    std::vector<EncodedKey> encoded;
    encoded.reserve(keys.size());
    for (const KeyTuple& k : keys) encoded.push_back(index_codec::encode_key(k));

    std::vector<RowLocation> found;
    {
        std::shared_lock lock((*state)->delta_lock());
        const index_codec::DeltaState& delta = (*state)->delta();
        const auto take = [&](const RowLocation& l) {
            if (l.segment_path.empty() || state_ops::is_deleted_location(delta.withdrawn, l)) return;
            found.push_back(l);
        };
        for (const EncodedKey& key : encoded) {
            if (!delta.inserted.empty()) {
                if (auto it = delta.inserted.find(key); it != delta.inserted.end()) {
                    for (const RowLocation& l : it->second) take(l);
                }
            }
            // Withdrawn keys are not consulted here: only withdrawn locations hide base entries.
            for (const RowLocation& l : (*state)->base().lookup(key)) take(l);
        }
    }
    std::sort(found.begin(), found.end(), [](const RowLocation& a, const RowLocation& b) {
        if (a.segment_path != b.segment_path) return a.segment_path < b.segment_path;
        return a.row < b.row;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const RowLocation& a, const RowLocation& b) {
                                return a.row == b.row && a.segment_path == b.segment_path;
                            }),
                found.end());

    // One stat and one reader per segment file, however many locations point into it.
    for (std::size_t i = 0; i < found.size();) {
        const std::string& path = found[i].segment_path;
        std::size_t end = i;
        while (end < found.size() && found[end].segment_path == path) ++end;
        if (!files_.stat(path)) return std::nullopt;
        const auto reader = segments_->cached_segment_reader(path);
        // The run is sorted by row: its last is its largest.
        if (found[end - 1].row >= reader->total_rows()) return std::nullopt;
        i = end;
    }
    return found;
}

std::optional<std::vector<RowLocation>> IndexManager::lookup_row_locations(std::string_view database,
                                                                           std::string_view table,
                                                                           std::string_view index,
                                                                           const std::optional<KeyTuple>& key) {
    if (!key) return lookup_locations(database, table, index, {});
    return lookup_locations(database, table, index, std::span<const KeyTuple>(&*key, 1));
}

}  // namespace korvel::storage::index
