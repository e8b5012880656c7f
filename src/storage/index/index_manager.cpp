/*
 * Serves a table's unique indexes from a shared cache of decoded states and keeps that cache in
 * step with the files behind it. A probe can borrow a state through `pinned_current_state`;
 * failing that, `current_state` fetches one through `load_state` and hands it to
 * `refresh_stale_state` when its flush epoch differs from the table's. `load_state` tries the
 * thread's memo, then the cache map, then the files. Creating, invalidating, evicting and removing
 * change the map or the invalidated set under the write lock and then move the generation, which
 * retires the per-thread memos.
 */
#include "storage/index/index_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "common/config/engine_settings.h"
#include "common/insert_profile.h"
#include "common/thread_memo.h"
#include "platform/buffered_writer.h"
#include "storage/index/state_ops.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index {

namespace {

using Clock = std::chrono::steady_clock;

// The first bytes of a base file, to tell the current format from the whole-file legacy one.
std::vector<std::uint8_t> index_manager_read_magic(const platform::FileLayer& files, const fs::path& path) {
    platform::File f = files.open(path, platform::OpenMode::Read);
    std::vector<std::uint8_t> magic(index_codec::kBaseMagic.size());
    f.pread_exact(magic, 0);
    return magic;
}

// Goes by content: a file that starts with `kBaseMagic` is opened by the reader directly, anything
// else is read whole and decoded as the legacy layout. Both come out as the same reader type, so
// `load_state` need not tell them apart.
std::shared_ptr<const BaseFileReader> index_manager_open_base(const platform::FileLayer& files,
                                                             const fs::path& path) {
    const std::vector<std::uint8_t> magic = index_manager_read_magic(files, path);
    if (std::equal(magic.begin(), magic.end(), index_codec::kBaseMagic.begin())) {
        return BaseFileReader::open(files, path);
    }
    LegacyBaseImage image = index_codec::decode_base_v5(files.read_file(path));
    // Keys and locations pair up by position, so differing counts mean the keys still have to be
    // made. `sort_base_image` does that here as it does for `create_index`, which hands it only
    // key values and locations.
    if (image.keys.size() != image.locations.size()) state_ops::sort_base_image(image);
    return BaseFileReader::from_decoded_v5(std::move(image), files);
}

}  // namespace

// ---- names

namespace index_manager {

// A NUL would blur the separators of the keys built below, and a slash or dot name would lead
// `index_dir` to another directory. Index names do not pass through here; `file_stem` makes them
// fit for a path.
void check_object_name(std::string_view name, std::string_view what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw InternalFault("unusable " + std::string(what) + " name for index files: '" + std::string(name) + "'");
    }
}

std::string table_key(std::string_view database, std::string_view table) {
    check_object_name(database, "database");
    check_object_name(table, "table");
    std::string key;
    key.reserve(database.size() + table.size() + 1);
    key.append(database).push_back('\0');
    key.append(table);
    return key;
}

// The closing NUL keeps a prefix match to one table: without it, evicting table "t" would also
// drop the states of "t2".
std::string table_prefix(std::string_view database, std::string_view table) {
    std::string key = table_key(database, table);
    key.push_back('\0');
    return key;
}

// Folding makes "PK" and "pk" one cache entry: both end in "pk" after the prefix. Database and
// table names keep their case, and bytes outside A-Z pass unchanged.
std::string state_key(std::string_view database, std::string_view table, std::string_view index) {
    std::string key = table_prefix(database, table);
    for (char c : index) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return key;
}

// For example "order é-1" gives "order__-1": one "_" for the space and one for the two bytes of
// "é". A continuation byte with no lead byte before it gets a "_" of its own.
std::string file_stem(std::string_view index_name) {
    std::string out;
    out.reserve(index_name.size());
    for (std::size_t i = 0; i < index_name.size(); ++i) {
        // Unsigned, because where `char` is signed a UTF-8 lead byte would be negative and fail
        // the `c >= 0xC0` test below.
        const auto c = static_cast<unsigned char>(index_name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('_');
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        while (i + 1 < index_name.size() && (static_cast<unsigned char>(index_name[i + 1]) & 0xC0) == 0x80 &&
               c >= 0xC0) {
            ++i;
        }
    }
    return out;
}

// "Key 1" and "key_1" have different state keys but stems that are equal once case is ignored, so
// this answers true for them.
bool same_file_stem(std::string_view a, std::string_view b) {
    return common::ascii_iequals(file_stem(a), file_stem(b));
}

}  // namespace index_manager

// Half the base, within bounds: 100000 entries give 262144 (the floor), 1000000 give 500000, and
// 10000000 give 4194304 (the cap). The floor stops mattering above 524288 entries, the cap starts
// at 8388608.
std::uint64_t compaction_threshold(std::uint64_t base_entries) {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(base_entries / 2, 262144), 4194304);
}

// ---- the object

IndexManager::IndexManager(fs::path data_dir, std::shared_ptr<segment_manager::SegmentManager> segments)
    : base_dir_(std::move(data_dir)), segments_(std::move(segments)), files_(segments_->ctx().files()) {}

// Members are destroyed only after this body returns, so they outlast every job counted in
// `running`. The predicate also covers a job that ended before the wait began.
IndexManager::~IndexManager() {
    std::unique_lock lock(jobs_->mu);
    jobs_->done.wait(lock, [&] { return jobs_->running == 0; });
}

fs::path IndexManager::index_dir(std::string_view database, std::string_view table) const {
    index_manager::check_object_name(database, "database");
    index_manager::check_object_name(table, "table");
    return base_dir_ / std::string(database) / std::string(table) / "indexes" / "unique";
}

IndexPaths IndexManager::index_paths(std::string_view database, std::string_view table,
                                     std::string_view index) const {
    return {index_dir(database, table), index_manager::file_stem(index)};
}

void IndexManager::print_insert_profile(std::string_view stage, std::uint64_t rows,
                                        std::chrono::nanoseconds elapsed) {
    common::insert_profile::write_stage(platform::StdStream::Out, "index_", stage, rows, elapsed);
}

// Does not consult `invalidated`: `drop_cached` takes a key out of the map in the same locked step
// that marks it. The returned pointer keeps the state alive after the lock is gone, even if it is
// evicted.
std::optional<StatePtr> IndexManager::cached_state(std::string_view database, std::string_view table,
                                                   std::string_view index) const {
    const std::string key = index_manager::state_key(database, table, index);
    std::shared_lock lock(states_->lock);
    if (auto it = states_->map.find(key); it != states_->map.end()) return it->second;
    return std::nullopt;
}

// Each new cache starts again at generation 0, so without an id of its own it could match a memo
// that a thread kept from another cache.
std::uint64_t StateCache::next_id() {
    return segment_manager::next_cache_manager_id();
}

namespace {

// A cached lookup of this thread, good while the cache's generation is the one it was read at. Weak: a
// thread that stops probing keeps no dropped state's files open.
struct IndexStateMemoEntry {
    std::weak_ptr<UniqueIndexState> state;
    // The same state, usable only under the cache's read lock while the entry is good: the cache then
    // still holds it.
    const UniqueIndexState* held = nullptr;
};
using IndexStateMemo = common::ThreadMemo<struct IndexStateMemoTag, std::string, IndexStateMemoEntry, 4>;

}  // namespace

// An answer of none for lack of files is not remembered; the next call looks at the disk again. A
// failed read or decode passes to the caller with the cache unchanged, since the map is touched
// only after the state is fully built.
std::optional<StatePtr> IndexManager::load_state(std::string_view database, std::string_view table,
                                                 std::string_view index) {
    const std::string key = index_manager::state_key(database, table, index);
    const std::uint64_t generation = states_->generation.load(std::memory_order_acquire);
    if (IndexStateMemoEntry* m = IndexStateMemo::find(states_->id, generation, key)) {
        // The memo owns nothing, so the state may be gone already; the lookup then carries on with
        // the map.
        if (StatePtr s = m->state.lock()) return s;
    }
    {
        std::shared_lock lock(states_->lock);
        if (states_->invalidated.contains(key)) return std::nullopt;
        if (auto it = states_->map.find(key); it != states_->map.end()) {
            // Read under the lock, so no change can lie between the number and the entry.
            const std::uint64_t seen = states_->generation.load(std::memory_order_relaxed);
            IndexStateMemo::put(states_->id, seen, key, IndexStateMemoEntry{it->second, it->second.get()});
            return it->second;
        }
    }
    const auto miss = Clock::now();
    print_insert_profile("load_state_cache_miss", 0, std::chrono::nanoseconds(0));
    const IndexPaths p = index_paths(database, table, index);
    // Tested before the base because `mark_invalid` leaves the base file in place; the marker
    // alone says that it must not be used.
    if (files_.exists(p.marker())) return std::nullopt;
    if (!files_.exists(p.base())) return std::nullopt;
    auto base = index_manager_open_base(files_, p.base());

    // Without a delta file the base alone makes up the index, with an empty delta of length 0.
    index_codec::DeltaState delta;
    std::uint64_t delta_length = 0;
    if (files_.exists(p.delta())) {
        index_codec::DeltaParse parsed = index_codec::parse_delta_file(files_.read_file(p.delta()));
        delta_length = parsed.end;
        delta = index_codec::fold_delta_records(std::move(parsed.records));
    }
    StatePtr built;
    // A progress file carries a watermark of its own, which then goes into the state; otherwise
    // the state is built from the base and delta alone.
    if (files_.exists(p.progress())) {
        IndexWatermark w = index_codec::decode_progress(files_.read_file(p.progress()));
        built = UniqueIndexState::create(std::move(base), std::move(delta), std::move(w), delta_length);
    } else {
        built = UniqueIndexState::from_base(std::move(base), std::move(delta), delta_length);
    }
    StatePtr result;
    {
        // Taken only now, so that other threads' probes are not held up while the files are read
        // and decoded.
        std::unique_lock lock(states_->lock);
        // Marked invalid while this load read the files: the files it read are stale.
        if (states_->invalidated.contains(key)) return std::nullopt;
        // `emplace` keeps an entry that is already there. If another thread loaded or installed a
        // state meanwhile, that one is returned and `built` is dropped, so callers share one state
        // per index.
        auto [it, inserted] = states_->map.emplace(key, built);
        result = it->second;
        states_->changed();
    }
    print_insert_profile("load_state_full_decode", 0, Clock::now() - miss);
    return result;
}

// Relies on a memo that `load_state` makes on a map hit, not on the load that decodes the files. A
// thread's first probes therefore get null and go through `current_state`.
const UniqueIndexState* IndexManager::pinned_current_state(std::string_view database, std::string_view table,
                                                           std::string_view index,
                                                           std::shared_lock<ReadMostlyLock>& pin) {
    const std::string key = index_manager::state_key(database, table, index);
    pin = std::shared_lock(states_->lock);
    // Every change of the cache happens under its write lock and moves the generation.
    const std::uint64_t generation = states_->generation.load(std::memory_order_relaxed);
    if (const IndexStateMemoEntry* m = IndexStateMemo::find(states_->id, generation, key); m && m->held) {
        // The raw pointer is good here because the pin blocks writers and the equal generation
        // shows that the map still holds the state. A state without an epoch counts as behind.
        const std::optional<std::uint64_t> have = m->held->flush_epoch();
        if (have && *have == segments_->flush_epoch(database, table)) return m->held;
    }
    // Must be let go before returning null: the caller turns to `current_state`, which may need
    // the write lock of this same cache.
    pin.unlock();
    return nullptr;
}

// A state without a flush epoch never passes as current and goes to the refresh each time. None
// from `load_state` is passed on without trying to refresh.
std::optional<StatePtr> IndexManager::current_state(std::string_view database, std::string_view table,
                                                    std::string_view index) {
    std::optional<StatePtr> state = load_state(database, table, index);
    if (!state) return std::nullopt;
    const std::optional<std::uint64_t> have = (*state)->flush_epoch();
    if (have && *have == segments_->flush_epoch(database, table)) return state;
    return refresh_stale_state(database, table, index, *state);
}

std::map<std::string, std::uint64_t> IndexManager::segment_row_counts(std::string_view database,
                                                                      std::string_view table) {
    std::map<std::string, std::uint64_t> out;
    const fs::path dir = base_dir_ / std::string(database) / std::string(table);
    index_manager::check_object_name(database, "database");
    index_manager::check_object_name(table, "table");
    // A table that has no directory yet simply has no segments, so this is an empty answer and not
    // an error.
    if (!files_.stat(dir)) return out;
    for (const fs::path& seg : segment::snapshot::list_segments(segments_->ctx(), dir)) {
        const auto reader = segments_->cached_segment_reader(seg);
        out[segment::path_text::of(seg)] = reader->total_rows();
    }
    return out;
}

// Leaves `invalidated` alone, so an index marked invalid is still refused afterwards. Threads that
// hold a shared pointer keep their state; only the cache forgets it.
void IndexManager::evict_table_states(std::string_view database, std::string_view table) {
    const std::string prefix = index_manager::table_prefix(database, table);
    std::unique_lock lock(states_->lock);
    std::erase_if(states_->map, [&](const auto& e) { return e.first.starts_with(prefix); });
    states_->changed();
}

void IndexManager::evict_table(std::string_view database, std::string_view table) {
    drop_pending_primary_keys(database, table);
    evict_table_states(database, table);
}

// The lock ends with this call, so callers such as `evict_table` go on to the state cache without
// holding both.
void IndexManager::drop_pending_primary_keys(std::string_view database, std::string_view table) {
    const std::string key = index_manager::table_key(database, table);
    std::unique_lock lock(pending_lock_);
    pending_primary_keys_.erase(key);
}

// With `install_state` and the check in `load_state`, this keeps a key from being in `map` and
// `invalidated` at once. Both are changed under one lock, so no reader sees the state gone but the
// mark not yet set.
void IndexManager::drop_cached(const std::string& key, bool invalid) {
    std::unique_lock lock(states_->lock);
    states_->map.erase(key);
    if (invalid) {
        states_->invalidated.insert(key);
    } else {
        states_->invalidated.erase(key);
    }
    states_->changed();
}

// Overwrites whatever is cached, unlike the `emplace` in `load_state`: a state just built must win
// over one loaded from the older files.
void IndexManager::install_state(std::string_view database, std::string_view table, std::string_view index,
                                 StatePtr state) {
    const std::string key = index_manager::state_key(database, table, index);
    std::unique_lock lock(states_->lock);
    states_->invalidated.erase(key);
    states_->map[key] = std::move(state);
    states_->changed();
}

// ---- creation, invalidation, removal

void IndexManager::create_index(std::string_view database, std::string_view table, std::string_view index,
                                const std::vector<std::string>& columns, std::vector<InitialEntry> entries,
                                std::optional<std::uint64_t> flush_epoch,
                                std::optional<std::map<std::string, std::uint64_t>> segment_rows) {
    IndexWatermark watermark;
    watermark.flush_epoch = flush_epoch;
    // Row counts the caller did not supply are taken before the base is written. Without a
    // `flush_epoch` the new state is not taken as current, and the first `current_state` sends it
    // to the refresh.
    watermark.segment_rows = segment_rows ? std::move(*segment_rows) : segment_row_counts(database, table);
    const IndexPaths p = index_paths(database, table, index);
    files_.create_directories(p.dir);
    LegacyBaseImage image;
    image.key_values.reserve(entries.size());
    image.locations.reserve(entries.size());
    for (InitialEntry& e : entries) {
        image.key_values.push_back(std::move(e.values));
        image.locations.push_back(std::move(e.location));
    }
    entries.clear();
    // Fills `image.keys` from the key values and orders the entries; the writer loop below reads
    // only keys and locations, by the same position.
    state_ops::sort_base_image(image);
    // Synced, renamed and the directory synced: the new base is durable before the old files go.
    write_base_file(files_, p.base(), {std::string(database), std::string(table), std::string(index), columns},
                    [&](BaseFileWriter& w) {
                        for (std::size_t i = 0; i < image.keys.size(); ++i) w.add_entry(image.keys[i], image.locations[i]);
                        return watermark;
                    });
    files_.crash_point(kCreateIndexRenamed);
    files_.try_unlink(p.delta());
    files_.try_unlink(p.progress());
    // The marker goes after the delta and progress files: while it exists `load_state` stops
    // before reading either, so a rebuilt index is not combined with leftovers of the old one.
    files_.try_unlink(p.marker());
    auto base = BaseFileReader::open(files_, p.base());
    // The old state, or the invalid mark, stays in the cache until this point, so a failure in any
    // earlier step leaves the cache as it was.
    install_state(database, table, index, UniqueIndexState::from_base(std::move(base), {}));
}

// Writes the marker even if the index has no files, creating the directory if need be. The marker
// comes before the cache change, and a load already under way is turned away by its second look at
// `invalidated`.
void IndexManager::mark_invalid(std::string_view database, std::string_view table, std::string_view index) {
    const IndexPaths p = index_paths(database, table, index);
    try {
        files_.create_directories(p.dir);
        platform::File marker = files_.open(p.marker(), platform::OpenMode::Truncate);
        // A marker lost in a crash would revive the stale index at the next start.
        marker.sync();
        files_.sync_directory(p.dir);
    } catch (const DbError&) {
        // Cleaning up never fails; the in-memory mark below still holds for this process.
    }
    drop_cached(index_manager::state_key(database, table, index), true);
}

// Marks only an index that shows some sign of existing, a base file or a cached state, so that a
// table without it gets no stray directory and marker.
void IndexManager::invalidate_snapshot(std::string_view database, std::string_view table, std::string_view index) {
    const IndexPaths p = index_paths(database, table, index);
    // A base that could not be looked at may be there: it is marked, as invalidating never fails.
    if (!files_.stat_or_error(p.base()).absent() || cached_state(database, table, index)) {
        mark_invalid(database, table, index);
    }
}

void IndexManager::invalidate_primary_location(std::string_view database, std::string_view table) {
    drop_pending_primary_keys(database, table);
    invalidate_snapshot(database, table, index_manager::kPrimaryLocationIndex);
}

// The primary location index may not exist and goes through the conditional path, while the named
// indexes are marked unconditionally.
void IndexManager::invalidate_all_indexes(std::string_view database, std::string_view table,
                                          std::span<const std::string> index_names) {
    drop_pending_primary_keys(database, table);
    invalidate_snapshot(database, table, index_manager::kPrimaryLocationIndex);
    for (const std::string& name : index_names) mark_invalid(database, table, name);
}

void IndexManager::remove_index_files(std::string_view database, std::string_view table, std::string_view index) {
    const IndexPaths p = index_paths(database, table, index);
    files_.try_unlink(p.base());
    files_.try_unlink(p.delta());
    files_.try_unlink(p.marker());
    // Forgets an earlier invalidation too: once the base is gone `load_state` answers none anyway,
    // and a leftover mark would outlive the index it was made for.
    drop_cached(index_manager::state_key(database, table, index), false);
}

void IndexManager::remove_all_index_files(std::string_view database, std::string_view table,
                                          std::span<const std::string> index_names) {
    drop_pending_primary_keys(database, table);
    remove_index_files(database, table, index_manager::kPrimaryLocationIndex);
    for (const std::string& name : index_names) remove_index_files(database, table, name);
}

}  // namespace korvel::storage::index
