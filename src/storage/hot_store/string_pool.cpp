/*
 * Maps each string to a dense 32-bit id that is its index in `strings_`, while `ids_` leads from
 * the bytes back to the id. `intern_slow` and `find` share one path: build a `Probe`, try the two
 * ways of its cache set, then ask the map. Interning alone refills the cache, so `lookup` writes
 * nothing and fits under a shared lock.
 */
#include "storage/hot_store/string_pool.h"

#include <cstring>

#include "base/error.h"
#include "base/little_endian.h"
#include "common/siphash.h"
#include "platform/uuid.h"

namespace korvel::storage::hot_store {

namespace {

std::pair<std::uint64_t, std::uint64_t> random_key() {
    const platform::Uuid seed = platform::random_uuid();
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::memcpy(&k0, seed.data(), 8);
    std::memcpy(&k1, seed.data() + 8, 8);
    return {k0, k1};
}

// The cache tag only picks a slot in front of `ids`: a forced collision there costs a map lookup, never
// more, so a cheap keyed mix suffices where the map itself uses SipHash.
std::uint64_t tag_mix(std::uint64_t x) {
    // Xor-shifts and an odd multiplier are all invertible, so two different words never meet in
    // this step.
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

}  // namespace

std::uint64_t pool_siphash13(const char* p, std::size_t n, std::uint64_t k0, std::uint64_t k1) {
    return common::siphash::siphash13(p, n, k0, k1);
}

StringPool::Probe StringPool::probe(std::string_view bytes) const {
    if (bytes.size() <= kInlineBytes) return short_probe(bytes);
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t h = tag_k0_ ^ (n * 0x9E3779B97F4A7C15ull);
    // Whole words are hashed while more than 8 bytes are left; the last load then ends at the
    // string's end and may overlap. For n = 20 the loop reads bytes 0-7 and 8-15, the final load
    // bytes 12-19.
    for (std::size_t k = n; k > 8; k -= 8, p += 8) h = tag_mix(h ^ base::load_u64(p)) + tag_k1_;
    Probe out;
    out.len = n;
    // The set low bit keeps the tag from being 0, which marks an empty slot.
    out.tag = tag_mix(h ^ base::load_u64(bytes.data() + n - 8)) | 1u;
    return out;
}

bool StringPool::holds(const CacheSlot& slot, const Probe& probe, std::string_view bytes) const {
    if (slot.tag != probe.tag || slot.len != probe.len) return false;
    if (probe.len <= kInlineBytes) return slot.w0 == probe.w0 && slot.w1 == probe.w1;
    // A long string's slot holds no text, so equal tags prove nothing until the pooled bytes are
    // compared.
    return slot.id < strings_.size() && strings_[slot.id] && *strings_[slot.id] == bytes;
}

std::size_t PoolHash::operator()(std::string_view bytes) const noexcept {
    return static_cast<std::size_t>(pool_siphash13(bytes.data(), bytes.size(), k0_, k1_));
}

StringPool::StringPool() : StringPool(random_key()) {}

StringPool::StringPool(std::pair<std::uint64_t, std::uint64_t> key) : StringPool(key.first, key.second) {}

// `ids_` copies `hash_`, so `hash_` must stay declared before it.
StringPool::StringPool(std::uint64_t k0, std::uint64_t k1)
    : hash_(k0, k1),
      tag_k0_(k0 ^ (k1 << 1) ^ 0x5851F42D4C957F2Dull),
      tag_k1_(k1 ^ (k0 >> 1) ^ 0x14057B7EF767814Full),
      cache_(kCacheSlots),
      ids_(0, hash_) {}

std::optional<std::uint32_t> StringPool::find(std::string_view bytes, const Probe& probe) const {
    const CacheSlot* ways = &cache_[2 * set_of(probe.tag)];
    if (holds(ways[0], probe, bytes)) return ways[0].id;
    if (holds(ways[1], probe, bytes)) return ways[1].id;
    if (ids_.empty()) return std::nullopt;
    auto it = ids_.find(bytes);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t StringPool::intern_slow(std::string_view bytes) {
    const Probe pr = probe(bytes);
    CacheSlot* ways = &cache_[2 * set_of(pr.tag)];
    // A hit changes nothing; a string found in the map or added takes the first way, the first moving
    // to the second.
    if (holds(ways[0], pr, bytes)) return ways[0].id;
    if (holds(ways[1], pr, bytes)) return ways[1].id;
    std::uint32_t id = 0;
    auto it = ids_.empty() ? ids_.end() : ids_.find(bytes);
    if (it != ids_.end()) {
        id = it->second;
    } else {
        // 0xFFFFFFFF stands for NULL in the indexes' sorted slices.
        if (strings_.size() >= 0xFFFFFFFFu) throw DbError::internal("hot store string pool is full");
        id = static_cast<std::uint32_t>(strings_.size());
        strings_.emplace_back(std::string(bytes));
        ids_.emplace(std::string(bytes), id);
    }
    ways[1] = ways[0];
    // The length is clamped to 32 bits; a longer string then fails the length test in `holds` and
    // is answered by the map.
    ways[0] = CacheSlot{pr.tag, pr.w0, pr.w1, id, static_cast<std::uint32_t>(std::min<std::size_t>(pr.len, 0xFFFFFFFFu))};
    return id;
}

std::optional<std::uint32_t> StringPool::lookup(std::string_view bytes) const { return find(bytes, probe(bytes)); }

void StringPool::retain_ids(const std::unordered_set<std::uint32_t>& keep) {
    for (std::size_t i = 0; i < strings_.size(); ++i) {
        if (!strings_[i] || keep.contains(static_cast<std::uint32_t>(i))) continue;
        ids_.erase(*strings_[i]);
        // The slot is emptied, not removed, since erasing it would shift later ids. The map entry
        // goes first because its key is read from this string.
        strings_[i].reset();
    }
    // Required for short strings: their hits never look at `strings_`, so a stale slot would still
    // return a released id.
    std::fill(cache_.begin(), cache_.end(), CacheSlot{});
}

}  // namespace korvel::storage::hot_store
