/*
 * Implements a sharded hash table from key bytes to row locations. A key is hashed once: the
 * hash's top four bits choose the shard, its low bits the first slot to probe, and the slot leads
 * to an entry whose key bytes lie in the shard's arena. Later locations of the same key are
 * chained through `extra`. Shards count their own live keys, while `live_` holds the sum and is
 * adjusted by the outer methods. Path numbers must come from `path_number` before they are used in
 * an add.
 */
#include "storage/index/delta_inserts.h"

#include <atomic>
#include <cstring>

#include "base/error.h"
#include "base/mix64.h"
#include "common/exec_pool.h"
#include "types/reserve_more.h"

namespace korvel::storage::index {

namespace {

// Below this many locations `add_all` adds them on the calling thread.
constexpr std::size_t kParallelAdds = 16384;

}  // namespace

std::uint32_t DeltaInserts::hash_of(std::string_view key) {
    const char* p = key.data();
    std::size_t n = key.size();
    // The length goes into the seed because the tail below is padded with zeros: "a" and "a"
    // followed by a zero byte load the same word and differ only here.
    std::uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n != 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x100000001b3ull;
    }
    return static_cast<std::uint32_t>(base::mix64(h) >> 32);
}

std::uint32_t DeltaInserts::path_number(std::string_view path) {
    // Runs of locations from one segment skip the map lookup. The remembered number stays valid
    // because `paths_` only grows.
    if (last_path_ != kNone && paths_[last_path_] == path) return last_path_;
    auto it = path_numbers_.find(path);
    if (it == path_numbers_.end()) {
        const auto n = static_cast<std::uint32_t>(paths_.size());
        if (n == kNone) throw InternalFault("unique index delta names too many segments");
        paths_.emplace_back(path);
        it = path_numbers_.emplace(paths_.back(), n).first;
    }
    last_path_ = it->second;
    return last_path_;
}

std::uint32_t DeltaInserts::Shard::find(std::string_view key, std::uint32_t hash) const {
    // Also guards the mask: a shard never added to has no slots, and 0 - 1 would wrap. Past this
    // point the loop ends, since at least half the slots are empty.
    if (live == 0) return kNone;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint64_t v = slots[s];
        if (v == 0) return kNone;
        if ((v >> 32) != hash) continue;
        const auto e = static_cast<std::uint32_t>(v) - 1;
        const Entry& entry = entries[e];
        if (entry.key_size == key.size() && std::memcmp(arena.data() + entry.key_at, key.data(), key.size()) == 0) {
            return e;
        }
    }
}

void DeltaInserts::Shard::grow(std::size_t keys) {
    // Keeps the size a power of two, which the masks rely on, with `keys` filling at most half: 9
    // keys give 32 slots, as 16 / 2 is too few.
    std::size_t want = 16;
    while (want / 2 < keys) want *= 2;
    if (want <= slots.size()) return;
    std::vector<std::uint64_t, platform::LargeBufferAllocator<std::uint64_t>> old(want, 0);
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t v : old) {
        // Erased keys have no slot, so only live ones are carried over.
        if (v == 0) continue;
        std::size_t s = (v >> 32) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = v;
    }
}

void DeltaInserts::Shard::reserve(std::size_t keys, std::size_t key_bytes) {
    grow(live + keys);
    types::reserve_more(entries, keys);
    types::reserve_more(arena, key_bytes);
}

bool DeltaInserts::Shard::add(std::string_view key, std::uint32_t hash, std::uint32_t path, std::uint64_t row) {
    // Grows before probing, because `s` must index the final table. With 16 slots the ninth key
    // asks for room for 18 and gets 64 slots.
    if (slots.empty() || live + 1 > slots.size() / 2) grow(2 * (live + 1));
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    for (;; s = (s + 1) & mask) {
        const std::uint64_t v = slots[s];
        if (v == 0) break;
        if ((v >> 32) != hash) continue;
        Entry& entry = entries[static_cast<std::uint32_t>(v) - 1];
        if (entry.key_size != key.size() || std::memcmp(arena.data() + entry.key_at, key.data(), key.size()) != 0) {
            continue;
        }
        // A key seen before: its list grows at the end, keeping record order.
        const auto x = static_cast<std::uint32_t>(extra.size());
        if (x == kNone) throw InternalFault("unique index delta holds too many repeated keys");
        // Pushed before `link` is taken, as the push may move `extra` and leave a pointer into it
        // dangling.
        extra.push_back({row, path, kNone});
        std::uint32_t* link = &entry.more;
        while (*link != kNone) link = &extra[*link].next;
        *link = x;
        ++entry.count;
        return false;
    }
    // Entry numbers count erased entries too and are not reused until `clear`.
    const std::size_t e = entries.size();
    if (e + 1 >= kNone) throw InternalFault("unique index delta holds too many keys");
    if (key.size() >= kNone) throw InternalFault("unique index delta key too long");
    const std::size_t at = arena.size();
    arena.insert(arena.end(), key.begin(), key.end());
    entries.push_back({at, row, static_cast<std::uint32_t>(key.size()), path, kNone, 1});
    // Written last: if an allocation above throws, the slot is still empty and the key stays
    // absent. Hash 0xA0000005 with entry 2 is stored as 0xA000000500000003.
    slots[s] = (std::uint64_t{hash} << 32) | (e + 1);
    ++live;
    return true;
}

std::uint64_t DeltaInserts::Shard::erase(std::string_view key, std::uint32_t hash) {
    if (live == 0) return 0;
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    for (;; s = (s + 1) & mask) {
        const std::uint64_t v = slots[s];
        if (v == 0) return 0;
        if ((v >> 32) != hash) continue;
        const Entry& entry = entries[static_cast<std::uint32_t>(v) - 1];
        if (entry.key_size == key.size() && std::memcmp(arena.data() + entry.key_at, key.data(), key.size()) == 0) {
            break;
        }
    }
    Entry& entry = entries[static_cast<std::uint32_t>(slots[s]) - 1];
    const std::uint64_t count = entry.count;
    // The entry stays as a husk so that other entry numbers hold; `for_each_key` skips it by this
    // zero. Adding the key again makes a new entry.
    entry.count = 0;
    entry.more = kNone;
    --live;
    // Backward-shift deletion: every later slot of the run that may sit at the hole moves there, so no
    // probe meets an empty slot before its key.
    std::size_t hole = s;
    for (std::size_t next = (hole + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
        // With 16 slots, hole 14 and next 1, a key with home 13 moves back, but one with home 15
        // stays: a probe starting at 15 would never reach slot 14.
        const std::size_t home = (slots[next] >> 32) & mask;
        // Whether `home` lies cyclically outside (hole, next]: then the key may move back to the hole.
        const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    slots[hole] = 0;
    return count;
}

void DeltaInserts::add(std::string_view key, std::uint32_t path, std::uint64_t row) {
    const std::uint32_t h = hash_of(key);
    if (shard_of(h).add(key, h, path, row)) ++live_;
}

void DeltaInserts::add_all(std::span<const NewLocation> locations) {
    if (locations.size() < kParallelAdds) {
        for (const NewLocation& l : locations) add(l.key, l.path, l.row);
        return;
    }
    const std::size_t n = locations.size();
    std::vector<std::uint32_t> hashes(n);
    constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    const std::size_t parts = std::min<std::size_t>(kShards, std::max<std::size_t>(1, common::exec_pool::concurrency()));
    common::exec_pool::run(parts, [&](std::size_t p) {
        // The bounds meet without gaps: 16385 locations in 4 parts split at 4096, 8192 and 12288,
        // and the last part takes the odd one.
        for (std::size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) hashes[i] = hash_of(locations[i].key);
    });
    std::array<std::size_t, kShards> counts{};
    std::array<std::size_t, kShards> key_bytes{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = hashes[i] >> (32 - kShardBits);
        // Repeated keys are counted too, so this is an upper bound on the new keys.
        ++counts[s];
        key_bytes[s] += locations[i].key.size();
    }
    // Growth first, here: a failure to allocate then leaves every shard as it was.
    for (std::size_t s = 0; s < kShards; ++s) shards_[s].reserve(counts[s], key_bytes[s]);
    std::array<std::size_t, kShards> added{};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    common::exec_pool::run(kShards, [&](std::size_t s) {
        Shard& shard = shards_[s];
        try {
            for (std::size_t i = 0; i < n; ++i) {
                // Every task scans all hashes in input order and takes only its shard's, so no two
                // tasks touch one shard and a key's locations keep their order.
                if ((hashes[i] >> (32 - kShardBits)) != s) continue;
                const NewLocation& l = locations[i];
                added[s] += shard.add(l.key, hashes[i], l.path, l.row) ? 1 : 0;
            }
        } catch (...) {
            // Only the first failing task writes `error`; the other shards still finish.
            if (!failed.exchange(true)) error = std::current_exception();
        }
    });
    // Summed before the rethrow, so keys that did get in are counted even after a failure.
    for (const std::size_t a : added) live_ += a;
    if (error) std::rethrow_exception(error);
}

std::uint64_t DeltaInserts::erase(std::string_view key) {
    const std::uint32_t h = hash_of(key);
    const std::uint64_t count = shard_of(h).erase(key, h);
    if (count != 0) --live_;
    return count;
}

std::vector<RowLocation> DeltaInserts::locations(std::string_view key) const {
    std::vector<RowLocation> out;
    any_location(key, [&](std::uint32_t path, std::uint64_t row) {
        out.push_back({paths_[path], row});
        return false;
    });
    return out;
}

void DeltaInserts::reserve(std::size_t keys, std::size_t key_bytes) {
    constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    // An even share and a little more: a hash spreads keys evenly over the shards.
    const std::size_t share = keys / kShards + keys / (8 * kShards) + 16;
    for (Shard& s : shards_) s.reserve(share, key_bytes / kShards + key_bytes / (8 * kShards) + 16);
}

void DeltaInserts::clear() {
    // Fresh shards drop the old storage and husks. The path table is kept, so numbers already
    // handed out remain valid.
    for (Shard& s : shards_) s = Shard();
    live_ = 0;
}

}  // namespace korvel::storage::index
