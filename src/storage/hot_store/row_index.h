#pragma once
// A chunk's key index: for each key the chunk offsets of its rows, ascending. Rows are added in offset
// order, and each row is linked to the previous row of its key in one array per index, so adding a row
// updates one map entry and writes one link next to the last: no list per key is allocated or grown. A
// key's rows are read by following the links back from its newest row.
//
//   KeyRows rows(0, hash);
//   rows.add_rows(3);                        // room for offsets 0, 1, 2
//   rows.link(rows.entry(HotKey::integer(7)), 0);
//   rows.find(HotKey::integer(7))->ascending();   // {0}
//
// Owned by one chunk; not synchronised (the chunk's lock covers it). A `HotRowList` reads the index in
// place and is valid until the next change.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "common/flat_key_map.h"

namespace korvel::storage::hot_store {

inline constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

// One key's rows in a chunk index.
class HotRowList {
  public:
    HotRowList(const std::uint32_t* links, std::uint32_t newest, std::uint32_t count)
        : links_(links), newest_(newest), count_(count) {}

    std::uint32_t size() const { return count_; }
    std::uint32_t newest() const { return newest_; }

    // `f(offset)` for each row at or above `start`, newest first, until `f` returns false.
    template <class F>
    void for_each_newest_first(std::uint32_t start, F&& f) const {
        for (std::uint32_t o = newest_; o != kNoRow && o >= start; o = links_[o]) {
            if (!f(o)) return;
        }
    }
    // How many rows lie at or above `start`.
    std::size_t count_from(std::uint32_t start) const {
        if (start == 0) return count_;
        std::size_t n = 0;
        for_each_newest_first(start, [&](std::uint32_t) { return ++n, true; });
        return n;
    }
    // The rows at or above `start`, ascending, into `out` (replacing what it held).
    void ascending_from(std::uint32_t start, std::vector<std::uint32_t>& out) const {
        out.clear();
        if (start == 0) {
            out.resize(count_);
            std::size_t i = count_;
            for_each_newest_first(0, [&](std::uint32_t o) { return out[--i] = o, i > 0; });
            return;
        }
        for_each_newest_first(start, [&](std::uint32_t o) { return out.push_back(o), true; });
        std::reverse(out.begin(), out.end());
    }
    std::vector<std::uint32_t> ascending() const {
        std::vector<std::uint32_t> out;
        ascending_from(0, out);
        return out;
    }

  private:
    const std::uint32_t* links_;
    std::uint32_t newest_;
    std::uint32_t count_;
};

template <class K, class Hash>
class ChunkRowIndex {
  public:
    struct Entry {
        std::uint32_t newest = kNoRow;
        std::uint32_t count = 0;
    };

    ChunkRowIndex(std::size_t expected_keys, const Hash& hash) : map_(expected_keys, hash) {}

    // Keys held.
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Entry `i` in insertion order: its key, its rows and its stored hash.
    const K& key_at(std::size_t i) const { return (map_.begin() + static_cast<std::ptrdiff_t>(i))->first; }
    HotRowList list_at(std::size_t i) const {
        const Entry& e = (map_.begin() + static_cast<std::ptrdiff_t>(i))->second;
        return HotRowList(links_.data(), e.newest, e.count);
    }
    std::uint32_t hash_at(std::size_t i) const { return map_.hash_at(i); }

    std::optional<HotRowList> find(const K& key) const {
        if (map_.empty()) return std::nullopt;
        const auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return HotRowList(links_.data(), it->second.newest, it->second.count);
    }
    // The rows of `key`, ascending; `std::out_of_range` for a key not held.
    std::vector<std::uint32_t> rows_of(const K& key) const {
        const std::optional<HotRowList> list = find(key);
        if (!list) throw std::out_of_range("hot store key index: no such key");
        return list->ascending();
    }

    // Room for `keys` keys and `rows` offsets without growing.
    void reserve(std::size_t keys, std::size_t rows) {
        map_.reserve(keys);
        links_.reserve(rows);
    }
    // Makes offsets below `end` linkable.
    void add_rows(std::uint32_t end) {
        if (end > links_.size()) links_.resize(end, kNoRow);
    }
    // Hashing and cache hints as in `FlatKeyMap`.
    std::uint32_t hash_of(const K& key) const { return map_.hash_of(key); }
    // `hash_of` of keys[0, n) into `out`, through the hasher's block form.
    void hash_keys(const K* keys, std::size_t n, std::uint32_t* out) const { map_.hasher().hash_block(keys, n, out); }
    void prefetch_slot(std::uint32_t h) const { map_.prefetch_slot(h); }
    void prefetch_entry(std::uint32_t h) const { map_.prefetch_entry(h); }
    // The entry of `key` (new when missing), for `link`.
    Entry& entry_hashed(const K& key, std::uint32_t h) { return map_.entry_hashed(key, h); }
    Entry& entry(const K& key) { return map_[key]; }
    // The entry number of `key` (new when missing), entry `guess` tried first (`FlatKeyMap::index_guessed`).
    std::size_t entry_guessed(const K& key, std::uint32_t h, std::size_t guess) {
        return map_.index_guessed(key, h, guess);
    }
    Entry& entry_at(std::size_t i) { return map_.value_at(i); }
    // Adds `offset` (made linkable by `add_rows`, above the entry's rows) to the entry's rows.
    void link(Entry& e, std::uint32_t offset) {
        if (offset >= links_.size() || (e.newest != kNoRow && offset <= e.newest))
            throw InternalFault("hot store key index: row offsets must ascend within the chunk");
        links_[offset] = e.newest;
        e.newest = offset;
        ++e.count;
    }

    // Size estimate: 4 bytes per allocated link and `entry_bytes` per key.
    std::uint64_t estimated_bytes(std::uint64_t entry_bytes) const {
        return 4 * static_cast<std::uint64_t>(links_.capacity()) + entry_bytes * map_.size();
    }

  private:
    common::FlatKeyMap<K, Entry, Hash> map_;
    std::vector<std::uint32_t> links_;  // per offset, the previous row of its key (kNoRow: none)
};

}  // namespace korvel::storage::hot_store
