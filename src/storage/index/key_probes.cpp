// Manager-level key probes and the pending primary-key sets. The probes hold their state by reference for
// the whole call, so a compaction swapping the cached state meanwhile does not disturb them.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/state.h"
#include "storage/index/state_ops.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index {

namespace state_ops {

// Encodes a batch of keys into the form the probes take: ascending and without repeats. A key that
// occurs twice in the input comes out once, so keys (b, a, b) give the encodings of a and b.
std::vector<EncodedKey> sorted_unique_keys(std::span<const KeyTuple> keys) {
    std::vector<EncodedKey> encoded;
    encoded.reserve(keys.size());
    for (const KeyTuple& k : keys) encoded.push_back(index_codec::encode_key(k));
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), a prefix first.
    std::sort(encoded.begin(), encoded.end());
    // std::unique drops only neighbouring equals, so it relies on the sort above having brought
    // repeats together.
    encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
    return encoded;
}

// True when the state holds at least one of the keys. Repeats inside the batch are collapsed first
// and so are not reported here: two copies of a key the index lacks give false. An empty batch is
// false without touching the state.
bool find_duplicate_keys(segment_manager::SegmentManager& segments, const UniqueIndexState& state,
                         std::span<const KeyTuple> keys) {
    const std::vector<EncodedKey> encoded = sorted_unique_keys(keys);
    if (encoded.empty()) return false;
    return state.contains_any_key(segments, encoded);
}

}  // namespace state_ops

// Tries the pinned state first and falls back to an owned one. An empty optional means there was
// no state to ask, which callers must keep apart from false, the answer that the key is absent.
std::optional<bool> IndexManager::contains_key(std::string_view database, std::string_view table,
                                               std::string_view index, std::span<const types::ScalarValue> key) {
    {
        // Starts out owning nothing and is handed to pinned_current_state to fill. The state comes
        // back as a raw pointer, so the pin has to stay in scope until the probe has returned. The
        // braces end it before current_state runs, because ReadMostlyLock is not recursive.
        std::shared_lock<ReadMostlyLock> pin;
        if (const UniqueIndexState* s = pinned_current_state(database, table, index, pin)) {
            return s->contains_key(*segments_, index_codec::encode_key(key));
        }
    }
    const std::optional<StatePtr> state = current_state(database, table, index);
    if (!state) return std::nullopt;
    const EncodedKey encoded = index_codec::encode_key(key);
    return (*state)->contains_key(*segments_, encoded);
}

// Same two steps as contains_key for a batch. On the pinned path the encoding and sorting also
// happen inside the pin's scope, so the size of the batch decides how long that scope lasts.
std::optional<bool> IndexManager::contains_any_key(std::string_view database, std::string_view table,
                                                   std::string_view index, std::span<const KeyTuple> keys) {
    {
        std::shared_lock<ReadMostlyLock> pin;
        if (const UniqueIndexState* s = pinned_current_state(database, table, index, pin)) {
            return state_ops::find_duplicate_keys(*segments_, *s, keys);
        }
    }
    const std::optional<StatePtr> state = current_state(database, table, index);
    if (!state) return std::nullopt;
    return state_ops::find_duplicate_keys(*segments_, **state, keys);
}

// Goes straight to an owned state without trying a pin, so a large batch is encoded and probed
// while only the StatePtr keeps the state alive.
std::optional<bool> IndexManager::check_bulk_keys(std::string_view database, std::string_view table,
                                                  std::string_view index, std::span<const KeyTuple> keys) {
    const std::optional<StatePtr> state = current_state(database, table, index);
    if (!state) return std::nullopt;
    return state_ops::find_duplicate_keys(*segments_, **state, keys);
}

// Answers only from a state at the table's present flush epoch. With the state at 7 and the table
// at 8 the result is empty; with both at 7 the keys are probed. A state without an epoch counts as
// behind.
std::optional<bool> IndexManager::check_bulk_keys_current(std::string_view database, std::string_view table,
                                                          std::string_view index, std::span<const KeyTuple> keys) {
    const std::optional<StatePtr> state = load_state(database, table, index);
    if (!state) return std::nullopt;
    const std::optional<std::uint64_t> have = (*state)->flush_epoch();
    // Read after the state is loaded, so a flush that moves the epoch between the two reads shows
    // up as a mismatch. In the opposite order an old state could match an old epoch.
    const std::uint64_t table_epoch = segments_->flush_epoch(database, table);
    // Behind the table: the bulk path falls back rather than pay for a refresh here.
    if (!have || *have != table_epoch) return std::nullopt;
    return state_ops::find_duplicate_keys(*segments_, **state, keys);
}

// The epoch rule of check_bulk_keys_current for keys already encoded. Nothing here sorts them or
// drops repeats; the other batch probes pass contains_any_key what sorted_unique_keys returns.
std::optional<bool> IndexManager::check_unique_bulk_keys_current(std::string_view database, std::string_view table,
                                                                std::string_view index,
                                                                std::span<const EncodedKey> keys) {
    const std::optional<StatePtr> state = load_state(database, table, index);
    if (!state) return std::nullopt;
    const std::optional<std::uint64_t> have = (*state)->flush_epoch();
    if (!have || *have != segments_->flush_epoch(database, table)) return std::nullopt;
    return (*state)->contains_any_key(*segments_, keys);
}

// Empty when no pending set was started for the table, false when the set exists but holds none of
// the keys. Stops at the first hit.
std::optional<bool> IndexManager::find_pending_primary_keys(std::string_view database, std::string_view table,
                                                            std::span<const KeyTuple> keys) {
    const std::string key = index_manager::table_key(database, table);
    std::shared_lock lock(pending_lock_);
    const auto it = pending_primary_keys_.find(key);
    if (it == pending_primary_keys_.end()) return std::nullopt;
    for (const KeyTuple& k : keys) {
        if (it->second.contains(index_codec::encode_key(k))) return true;
    }
    return false;
}

// Adds only to a set that start_pending_primary_keys has created; without one it returns false and
// records nothing.
bool IndexManager::append_primary_key_inserts(std::string_view database, std::string_view table,
                                              std::span<const KeyTuple> keys) {
    // Taken before the lock, so the profiled time includes waiting for it.
    const auto start = std::chrono::steady_clock::now();
    const std::string key = index_manager::table_key(database, table);
    std::unique_lock lock(pending_lock_);
    const auto it = pending_primary_keys_.find(key);
    if (it == pending_primary_keys_.end()) return false;
    for (const KeyTuple& k : keys) it->second.insert(index_codec::encode_key(k));
    print_insert_profile("append_pk_insert", keys.size(), std::chrono::steady_clock::now() - start);
    return true;
}

// Stores the bytes as given. They must be what encode_key produces, since
// find_pending_primary_keys looks up by that encoding.
bool IndexManager::append_primary_encoded_inserts(std::string_view database, std::string_view table,
                                                  std::span<const EncodedKey> keys) {
    const std::string key = index_manager::table_key(database, table);
    std::unique_lock lock(pending_lock_);
    const auto it = pending_primary_keys_.find(key);
    if (it == pending_primary_keys_.end()) return false;
    it->second.insert(keys.begin(), keys.end());
    return true;
}

bool IndexManager::remove_pending_primary_keys(std::string_view database, std::string_view table,
                                               std::span<const KeyTuple> keys) {
    const std::string key = index_manager::table_key(database, table);
    std::unique_lock lock(pending_lock_);
    const auto it = pending_primary_keys_.find(key);
    if (it == pending_primary_keys_.end()) return false;
    // Keys are erased one by one, so when one fails to encode, those before it are already gone.
    // False therefore covers both a missing set and a key that raised a DbError; other exceptions
    // pass through.
    for (const KeyTuple& k : keys) {
        EncodedKey encoded;
        try {
            encoded = index_codec::encode_key(k);
        } catch (const common::DbError&) {
            return false;
        }
        it->second.erase(encoded);
    }
    return true;
}

void IndexManager::start_pending_primary_keys(std::string_view database, std::string_view table) {
    const std::string key = index_manager::table_key(database, table);
    std::unique_lock lock(pending_lock_);
    // try_emplace leaves an existing set as it is, so starting twice keeps the keys already
    // pending.
    pending_primary_keys_.try_emplace(key);
}

}  // namespace korvel::storage::index
