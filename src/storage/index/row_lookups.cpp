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
    std::shared_lock<ReadMostlyLock> pin;
    const UniqueIndexState* pinned = pinned_current_state(database, table, index, pin);
    std::optional<StatePtr> state;
    if (pinned == nullptr) {
        state = current_state(database, table, index);
        if (!state) return std::nullopt;
        pinned = state->get();
    }
    std::vector<EncodedKey> encoded;
    encoded.reserve(keys.size());
    for (const KeyTuple& k : keys) encoded.push_back(index_codec::encode_key(k));

    // Candidates as views: base locations into the state's prepared path table, delta locations into
    // copies taken under the lock. A path is copied once more only into the answer.
    struct Candidate {
        std::string_view path;
        std::uint64_t row;
        const SegmentPath* prepared;  // null for a path the base does not name
    };
    const UniqueIndexState& st = *pinned;
    std::vector<Candidate> found;
    std::vector<std::string> delta_paths;
    std::vector<std::pair<std::size_t, std::uint64_t>> delta_found;  // into delta_paths, row
    {
        std::shared_lock lock(st.delta_lock());
        const index_codec::DeltaState& delta = st.delta();
        const bool withdrawals = !delta.withdrawn.empty();
        thread_local std::vector<BaseLocation> base_found;
        for (const EncodedKey& key : encoded) {
            delta.inserted.any_location(key, [&](std::uint32_t path, std::uint64_t row) {
                const std::string& text = delta.inserted.path(path);
                if (text.empty() || state_ops::is_deleted_location(delta.withdrawn, text, row)) return false;
                delta_found.emplace_back(delta_paths.size(), row);
                delta_paths.push_back(text);
                return false;
            });
            // Withdrawn keys are not consulted here: only withdrawn locations hide base entries.
            base_found.clear();
            st.base().find(key, base_found);
            for (const BaseLocation& l : base_found) {
                const SegmentPath& p = st.base_paths()[l.path];
                if (p.text.empty() || (withdrawals && delta.withdrawn.contains(p.slashed, p.file_name, l.row))) {
                    continue;
                }
                found.push_back({p.text, l.row, &p});
            }
        }
    }
    for (const auto& [at, row] : delta_found) {
        found.push_back({delta_paths[at], row, st.base_paths().find(delta_paths[at])});
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.row < b.row;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Candidate& a, const Candidate& b) { return a.row == b.row && a.path == b.path; }),
                found.end());

    // One stat and one reader per segment file, however many locations point into it.
    for (std::size_t i = 0; i < found.size();) {
        const std::string_view path = found[i].path;
        std::size_t end = i;
        while (end < found.size() && found[end].path == path) ++end;
        const SegmentPath* p = found[i].prepared;
        std::shared_ptr<const segment::SegmentReader> hold;
        std::uint64_t rows = 0;
        if (p != nullptr) {
            if (!p->exists()) return std::nullopt;
            rows = p->reader(*segments_, hold).total_rows();
        } else {
            const fs::path whole(path);
            if (!files_.stat(whole)) return std::nullopt;
            hold = segments_->cached_segment_reader(whole);
            rows = hold->total_rows();
        }
        // The run is sorted by row: its last is its largest.
        if (found[end - 1].row >= rows) return std::nullopt;
        i = end;
    }
    std::vector<RowLocation> out;
    out.reserve(found.size());
    for (const Candidate& c : found) out.push_back({std::string(c.path), c.row});
    return out;
}

std::optional<std::vector<RowLocation>> IndexManager::lookup_row_locations(std::string_view database,
                                                                           std::string_view table,
                                                                           std::string_view index,
                                                                           const std::optional<KeyTuple>& key) {
    if (!key) return lookup_locations(database, table, index, {});
    return lookup_locations(database, table, index, std::span<const KeyTuple>(&*key, 1));
}

}  // namespace korvel::storage::index
