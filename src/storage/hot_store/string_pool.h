#pragma once
// A hot store's VARCHAR values as 32-bit ids, so its index keys never hold strings. Ids follow the order
// of first interning and are never reused; a released string interned again gets a new id. Strings hash
// with SipHash-1-3 under a random key per pool, so crafted values cannot force collisions; a direct-mapped
// cache of 4096 slots in front of the map answers repeated values with one cheap keyed mix.
//
// One per hot store, behind the store's `pool` lock: `intern` and `retain_ids` need it for writing,
// `lookup` for reading. Not copyable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvel::storage::hot_store {

// Keyed SipHash-1-3 of byte strings; equal strings hash alike under one key.
class PoolHash {
  public:
    using is_transparent = void;
    PoolHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
    std::size_t operator()(std::string_view bytes) const noexcept;
    std::size_t operator()(const std::string& bytes) const noexcept { return (*this)(std::string_view(bytes)); }

  private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

class StringPool {
  public:
    static constexpr std::size_t kCacheSlots = 4096;

    // Keyed by a fresh random key.
    StringPool();
    StringPool(std::uint64_t k0, std::uint64_t k1);
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // The id of `bytes`, a new one when the pool does not hold it. Past 0xFFFFFFFE ids: `Internal`.
    std::uint32_t intern(std::string_view bytes);
    // The id of `bytes` when held; changes nothing.
    std::optional<std::uint32_t> lookup(std::string_view bytes) const;
    // Releases every string whose id is not kept, and empties the cache.
    void retain_ids(const std::unordered_set<std::uint32_t>& keep);

    // Strings held (released slots not counted) and ids handed out so far.
    std::size_t live_strings() const { return ids_.size(); }
    std::size_t ids_issued() const { return strings_.size(); }
    const PoolHash& hasher() const { return hash_; }

  private:
    struct CacheSlot {
        std::uint64_t tag = 0;  // 0: empty
        std::uint32_t id = 0;
    };
    explicit StringPool(std::pair<std::uint64_t, std::uint64_t> key);
    std::optional<std::uint32_t> find(std::string_view bytes, std::uint64_t tag) const;

    PoolHash hash_;
    std::uint64_t tag_key_;
    std::vector<std::optional<std::string>> strings_;
    std::vector<CacheSlot> cache_;
    std::unordered_map<std::string, std::uint32_t, PoolHash, std::equal_to<>> ids_;
};

}  // namespace korvel::storage::hot_store
