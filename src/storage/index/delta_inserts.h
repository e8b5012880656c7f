#pragma once
// `DeltaInserts`: the inserted keys of a folded delta, each with its locations in record order, in flat
// arrays. A bulk load adds millions of keys between compactions; here a key costs its bytes in one arena, a
// 32-byte entry and a slot of an open-addressing table, and a location names its segment by a small number
// into one path table, instead of a map node, a vector and a copy of the path per key. The keys are split
// over shards by hash, so that a bulk of them is added on the pool, one shard per task. Not synchronised:
// the owning state's delta lock guards it. Movable, copyable.
//
//   DeltaInserts d;
//   d.add(key, d.path_number(segment_path), row);
//   d.any_location(key, [&](std::uint32_t path, std::uint64_t row) { return live(d.path(path), row); });

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hash_seed.h"
#include "platform/large_buffer.h"
#include "storage/index/types.h"

namespace korvel::storage::index {

class DeltaInserts {
  public:
    // One location to add: the key's bytes stay the caller's until `add_all` returns.
    struct NewLocation {
        std::string_view key;
        std::uint32_t path = 0;
        std::uint64_t row = 0;
    };

    // The number of a path, added when new; numbers count from 0 in the order paths first came.
    std::uint32_t path_number(std::string_view path);
    const std::string& path(std::uint32_t n) const { return paths_[n]; }
    const std::vector<std::string>& paths() const { return paths_; }

    // Appends a location to the key's list, adding the key when new.
    void add(std::string_view key, std::uint32_t path, std::uint64_t row);
    void add(std::string_view key, const RowLocation& location) {
        add(key, path_number(location.segment_path), location.row);
    }
    // The same for each of `locations` in order (so a key's list keeps their order), the shards side by side
    // on the pool. The paths must be numbered already.
    void add_all(std::span<const NewLocation> locations);
    // Forgets the key; answers how many locations it had (0 when absent).
    std::uint64_t erase(std::string_view key);

    bool contains(std::string_view key) const {
        const std::uint32_t h = hash_of(key);
        return shard_of(h).find(key, h) != kNone;
    }
    // Calls `take(path, row)` for each location of the key in record order until it answers true; answers
    // whether one did (false for an absent key).
    template <class Take>
    bool any_location(std::string_view key, Take&& take) const {
        if (live_ == 0) return false;
        const std::uint32_t h = hash_of(key);
        const Shard& s = shard_of(h);
        const std::uint32_t e = s.find(key, h);
        return e != kNone && s.any_location_of(e, take);
    }
    // The key's locations in record order; empty when absent.
    std::vector<RowLocation> locations(std::string_view key) const;
    // Each key once, in no fixed order: `take(key, locations)`.
    template <class Take>
    void for_each_key(Take&& take) const {
        std::vector<RowLocation> scratch;
        for (const Shard& s : shards_) {
            for (std::uint32_t e = 0; e < s.entries.size(); ++e) {
                if (s.entries[e].count == 0) continue;
                scratch.clear();
                s.any_location_of(e, [&](std::uint32_t path, std::uint64_t row) {
                    scratch.push_back({paths_[path], row});
                    return false;
                });
                take(s.key_of(s.entries[e]), scratch);
            }
        }
    }

    // Distinct keys held.
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Room for `keys` more keys of about `key_bytes` bytes in all, so that a bulk of them grows nothing.
    void reserve(std::size_t keys, std::size_t key_bytes);
    void clear();

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::size_t kShardBits = 4;
    struct Entry {
        std::uint64_t key_at = 0;  // into the shard's arena
        std::uint64_t row = 0;     // the first location
        std::uint32_t key_size = 0;
        std::uint32_t path = 0;
        std::uint32_t more = kNone;  // the second location, in `extra`
        std::uint32_t count = 0;     // locations; 0 once erased
    };
    struct Extra {
        std::uint64_t row = 0;
        std::uint32_t path = 0;
        std::uint32_t next = kNone;
    };
    // Open addressing with linear probing over the keys whose hash's top bits name the shard. A slot holds
    // the key's 32-bit hash, whose low bits are its home slot, then the entry number plus one; 0 is an empty
    // slot. At most half the slots are taken. A growth moves the slots by their stored hashes without
    // reading a key.
    struct Shard {
        std::vector<char, platform::LargeBufferAllocator<char>> arena;
        std::vector<Entry, platform::LargeBufferAllocator<Entry>> entries;
        std::vector<Extra> extra;
        std::vector<std::uint64_t, platform::LargeBufferAllocator<std::uint64_t>> slots;
        std::size_t live = 0;

        std::string_view key_of(const Entry& e) const { return {arena.data() + e.key_at, e.key_size}; }
        std::uint32_t find(std::string_view key, std::uint32_t hash) const;
        // Answers whether the key was new.
        bool add(std::string_view key, std::uint32_t hash, std::uint32_t path, std::uint64_t row);
        std::uint64_t erase(std::string_view key, std::uint32_t hash);
        void grow(std::size_t keys);
        void reserve(std::size_t keys, std::size_t key_bytes);

        template <class Take>
        bool any_location_of(std::uint32_t e, Take&& take) const {
            const Entry& entry = entries[e];
            if (take(entry.path, entry.row)) return true;
            for (std::uint32_t x = entry.more; x != kNone; x = extra[x].next) {
                if (take(extra[x].path, extra[x].row)) return true;
            }
            return false;
        }
    };

    static std::uint32_t hash_of(std::string_view key);
    Shard& shard_of(std::uint32_t hash) { return shards_[hash >> (32 - kShardBits)]; }
    const Shard& shard_of(std::uint32_t hash) const { return shards_[hash >> (32 - kShardBits)]; }

    std::array<Shard, std::size_t{1} << kShardBits> shards_;
    std::size_t live_ = 0;
    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::uint32_t, common::SeededTextHash, std::equal_to<>> path_numbers_;
    std::uint32_t last_path_ = kNone;
};

}  // namespace korvel::storage::index
