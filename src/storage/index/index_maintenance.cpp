// Index maintenance on writes: the delta file first, the cached state second, both under the state's
// `maintenance_lock`, so the cached state never shows less than the file once the lock is released.

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/exec_pool.h"
#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/state.h"
#include "storage/index/state_ops.h"

namespace korvel::storage::index {

namespace {

// Under `maintenance_lock`: a state the cache no longer maps (compaction, rebuild or eviction published
// another) must not take the write, or the write would be lost with it.
bool index_maintenance_still_cached(StateCache& cache, const std::string& key, const StatePtr& state) {
    std::shared_lock lock(cache.lock);
    const auto it = cache.map.find(key);
    return it != cache.map.end() && it->second == state;
}

// Under the state's `maintenance_lock`; answers the delta size afterwards.
std::uint64_t index_maintenance_apply_inserts(UniqueIndexState& state,
                                              std::span<const index_codec::DeltaRecord::Insert> entries) {
    std::unique_lock delta(state.delta_lock());
    for (const auto& e : entries) {
        state.delta().inserted.add(e.key, e.location);
        ++state.delta().inserted_count;
    }
    return delta_size_of(state.delta());
}

}  // namespace

std::vector<index_codec::DeltaRecord::Insert> make_insert_entries(std::span<const InitialEntry> pairs) {
    std::vector<index_codec::DeltaRecord::Insert> out;
    out.reserve(pairs.size());
    for (const InitialEntry& p : pairs) out.push_back({index_codec::encode_key(p.values), p.values, p.location});
    return out;
}

std::optional<IndexAppendFailure> IndexManager::append_unique_entries(std::string_view database,
                                                                      std::string_view table,
                                                                      std::span<const IndexInsertEntries> batch) {
    struct Work {
        const IndexInsertEntries* item;
        StatePtr state;
        std::string key;
    };
    std::vector<Work> work;
    for (const IndexInsertEntries& item : batch) {
        if (item.entries.empty()) continue;
        std::optional<StatePtr> state;
        try {
            state = load_state(database, table, item.index);
        } catch (const common::DbError& e) {
            return IndexAppendFailure{item.index, e};
        }
        if (!state) continue;
        work.push_back({&item, *state, index_manager::state_key(database, table, item.index)});
    }
    if (work.empty()) return std::nullopt;

    std::optional<IndexAppendFailure> failure;
    std::vector<const Work*> retry;
    std::vector<std::pair<std::string, StatePtr>> compact;
    {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(work.size());
        for (const Work& w : work) locks.emplace_back(w.state->maintenance_lock());

        struct Kept {
            const Work* work;
            platform::File file;
            std::uint64_t length = 0;
            std::exception_ptr sync_error;
            std::uint64_t delta_size = 0;
        };
        // Sized once: pool tasks sync these files in place while later ones are appended.
        std::vector<Kept> kept;
        kept.reserve(work.size());
        const auto sync_kept = [this](Kept& k) {
            try {
                index_codec::sync_appended(files_, k.file);
            } catch (...) {
                k.sync_error = std::current_exception();
            }
        };
        // Every appended file is synced, also after a failure: the states of the indexes before it hold
        // their entries, and nobody marks those indexes invalid. Nothing is answered before every sync has
        // ended, so their order does not matter to a crash: each file's sync starts on the pool as soon as
        // it is appended, beside the next appends, and the last file is synced on this thread while the
        // pool folds the entries into the states. One statement then waits about one sync, not one per index.
        std::vector<common::exec_pool::Pending> syncs;
        syncs.reserve(work.size());
        bool last_synced_here = false;
        const fs::path dir = index_dir(database, table);
        for (const Work& w : work) {
            if (!index_maintenance_still_cached(*states_, w.key, w.state)) {
                retry.push_back(&w);
                continue;
            }
            try {
                // Every index of the table lives in this one directory.
                if (kept.empty()) files_.create_directories(dir);
                const IndexPaths p{dir, index_manager::file_stem(w.item->index)};
                index_codec::DeltaAppend appended =
                    index_codec::append_insert_records(files_, p.delta(), w.item->entries, w.state->delta_length());
                kept.push_back({&w, std::move(appended.file), appended.length, nullptr});
            } catch (const common::DbError& e) {
                failure = IndexAppendFailure{w.item->index, e};
                break;
            }
            // The state's records follow below; a later failure leaves the file holding them, and the
            // caller's invalidation covers the failed index.
            w.state->set_delta_length(kept.back().length);
            if (kept.size() == 1) files_.crash_point(kAppendBeforeSync);
            if (&w == &work.back()) {
                last_synced_here = true;
            } else {
                syncs.push_back(common::exec_pool::submit([&sync_kept, &k = kept.back()] { sync_kept(k); }));
            }
        }
        // With several files, one fold per state, side by side on the pool (whose workers the syncs have
        // woken): a map insert per entry, scattered over a large map. Each holds its state's delta write
        // lock meanwhile (longer on a just-woken worker than it would here), which probes of that index
        // wait for; folded on this thread, they would lengthen every statement instead. A single file is
        // folded here: waking a worker for it would cost more than most folds.
        const auto fold = [](Kept& k) {
            k.delta_size = index_maintenance_apply_inserts(*k.work->state, k.work->item->entries);
        };
        std::vector<common::exec_pool::Pending> folds;
        if (kept.size() == 1) {
            fold(kept.front());
        } else {
            folds.reserve(kept.size());
            for (Kept& k : kept) folds.push_back(common::exec_pool::submit([&fold, &k] { fold(k); }));
        }
        if (last_synced_here) sync_kept(kept.back());
        for (common::exec_pool::Pending& p : syncs) p.wait();
        for (common::exec_pool::Pending& p : folds) p.wait();
        // Errors are taken in work-list order, after an append failure, the first one reported.
        for (Kept& k : kept) {
            if (k.sync_error) {
                try {
                    std::rethrow_exception(k.sync_error);
                } catch (const common::DbError& e) {
                    if (!failure) failure = IndexAppendFailure{k.work->item->index, e};
                }
            }
            files_.crash_point(kAppendFileSynced);
            if (k.delta_size >= compaction_threshold(k.work->state->base().total())) {
                compact.emplace_back(k.work->item->index, k.work->state);
            }
        }
    }
    if (failure) return failure;
    for (const auto& [index, state] : compact) request_compaction(database, table, index, state);
    for (const Work* w : retry) {
        try {
            append_index_entries(database, table, w->item->index, w->item->entries);
        } catch (const common::DbError& e) {
            return IndexAppendFailure{w->item->index, e};
        }
    }
    return std::nullopt;
}

template <class Write>
bool IndexManager::write_cached_state(std::string_view database, std::string_view table, std::string_view index,
                                      bool when_absent, Write&& write) {
    const std::string key = index_manager::state_key(database, table, index);
    for (;;) {
        const std::optional<StatePtr> state = load_state(database, table, index);
        if (!state) return when_absent;
        std::uint64_t size = 0;
        {
            std::lock_guard lock((*state)->maintenance_lock());
            if (!index_maintenance_still_cached(*states_, key, *state)) continue;
            const std::optional<std::uint64_t> after = write(**state, index_paths(database, table, index));
            if (!after) return false;
            size = *after;
        }
        if (size >= compaction_threshold((*state)->base().total())) {
            request_compaction(database, table, index, *state);
        }
        return true;
    }
}

bool IndexManager::append_index_entries(std::string_view database, std::string_view table, std::string_view index,
                                        std::span<const index_codec::DeltaRecord::Insert> entries) {
    if (entries.empty()) return true;
    return write_cached_state(database, table, index, false,
                              [&](UniqueIndexState& state, const IndexPaths& p) -> std::optional<std::uint64_t> {
                                  files_.create_directories(p.dir);
                                  state.set_delta_length(index_codec::append_insert_records_synced(
                                      files_, p.delta(), entries, state.delta_length()));
                                  return index_maintenance_apply_inserts(state, entries);
                              });
}

bool IndexManager::append_delete_entries(std::string_view database, std::string_view table, std::string_view index,
                                         std::span<const KeyTuple> keys) {
    const std::vector<EncodedKey> sorted = state_ops::sorted_unique_keys(keys);
    if (sorted.empty()) return true;
    return write_cached_state(
        database, table, index, true,
        [&](UniqueIndexState& state, const IndexPaths& p) -> std::optional<std::uint64_t> {
            if (!files_.stat(p.base())) return std::nullopt;
            files_.create_directories(p.dir);
            state.set_delta_length(
                index_codec::append_delete_records(files_, p.delta(), {}, sorted, state.delta_length()));
            std::unique_lock delta(state.delta_lock());
            index_codec::DeltaState& d = state.delta();
            for (const EncodedKey& k : sorted) {
                d.inserted_count -= std::min<std::uint64_t>(d.inserted_count, d.inserted.erase(k));
                d.deleted_keys.insert(k);
            }
            return delta_size_of(d);
        });
}

bool IndexManager::apply_delete_tombstones(std::string_view database, std::string_view table,
                                           std::string_view index, std::span<const RowLocation> locations) {
    if (locations.empty()) return true;
    return write_cached_state(
        database, table, index, false,
        [&](UniqueIndexState& state, const IndexPaths& p) -> std::optional<std::uint64_t> {
            if (!files_.stat(p.base())) return std::nullopt;
            files_.create_directories(p.dir);
            state.set_delta_length(
                index_codec::append_delete_records(files_, p.delta(), locations, {}, state.delta_length()));
            std::unique_lock delta(state.delta_lock());
            for (const RowLocation& l : locations) index_codec::add_deleted_location(state.delta(), l);
            return delta_size_of(state.delta());
        });
}

}  // namespace korvel::storage::index
