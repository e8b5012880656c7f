#include "storage/hot_store/string_pool.h"

#include <cstring>

#include "base/error.h"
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
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

std::uint64_t load_u64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t load_u32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

std::uint64_t cache_tag(std::string_view bytes, std::uint64_t k0) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t h = k0 ^ (n * 0x9E3779B97F4A7C15ull);
    while (n > 8) {
        h = tag_mix(h ^ load_u64(p)) + 0x9E3779B97F4A7C15ull;
        p += 8;
        n -= 8;
    }
    // The last 1..8 bytes by two overlapping loads, no byte loop.
    std::uint64_t w = 0;
    if (n >= 4) {
        w = load_u32(p) | (load_u32(p + n - 4) << 32);
    } else if (n > 0) {
        w = static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n / 2])) << 8) |
            (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n - 1])) << 16);
    }
    return tag_mix(h ^ w) | 1u;
}

// The tag's lowest bit is always set; the slot takes the bits above it.
std::size_t slot_of(std::uint64_t tag) { return (tag >> 1) % StringPool::kCacheSlots; }

}  // namespace

std::size_t PoolHash::operator()(std::string_view bytes) const noexcept {
    common::siphash::SipHasher13 h(k0_, k1_);
    h.write(bytes.data(), bytes.size());
    return static_cast<std::size_t>(h.finish());
}

StringPool::StringPool() : StringPool(random_key()) {}

StringPool::StringPool(std::pair<std::uint64_t, std::uint64_t> key) : StringPool(key.first, key.second) {}

StringPool::StringPool(std::uint64_t k0, std::uint64_t k1)
    : hash_(k0, k1), tag_key_(k0 ^ (k1 << 1) ^ 0x5851F42D4C957F2Dull), cache_(kCacheSlots), ids_(0, hash_) {}

std::optional<std::uint32_t> StringPool::find(std::string_view bytes, std::uint64_t tag) const {
    const CacheSlot& slot = cache_[slot_of(tag)];
    if (slot.tag == tag && slot.id < strings_.size() && strings_[slot.id] && *strings_[slot.id] == bytes)
        return slot.id;
    if (ids_.empty()) return std::nullopt;
    auto it = ids_.find(bytes);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t StringPool::intern(std::string_view bytes) {
    const std::uint64_t tag = cache_tag(bytes, tag_key_);
    std::optional<std::uint32_t> id = find(bytes, tag);
    if (!id) {
        // 0xFFFFFFFF stands for NULL in the indexes' sorted slices.
        if (strings_.size() >= 0xFFFFFFFFu) throw DbError::internal("hot store string pool is full");
        id = static_cast<std::uint32_t>(strings_.size());
        strings_.emplace_back(std::string(bytes));
        ids_.emplace(std::string(bytes), *id);
    }
    cache_[slot_of(tag)] = CacheSlot{tag, *id};
    return *id;
}

std::optional<std::uint32_t> StringPool::lookup(std::string_view bytes) const {
    return find(bytes, cache_tag(bytes, tag_key_));
}

void StringPool::retain_ids(const std::unordered_set<std::uint32_t>& keep) {
    for (std::size_t i = 0; i < strings_.size(); ++i) {
        if (!strings_[i] || keep.contains(static_cast<std::uint32_t>(i))) continue;
        ids_.erase(*strings_[i]);
        strings_[i].reset();
    }
    std::fill(cache_.begin(), cache_.end(), CacheSlot{});
}

}  // namespace korvel::storage::hot_store
