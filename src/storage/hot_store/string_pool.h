#pragma once
// A hot store's VARCHAR values as 32-bit ids, so its index keys never hold strings. Ids follow the order
// of first interning and are never reused; a released string interned again gets a new id. Strings hash
// with SipHash-1-3 under a random key per pool, so crafted values cannot force collisions; a two-way cache
// of 4096 slots in front of the map answers repeated values with a cheap keyed mix and a compare.
//
// One per hot store, behind the store's `pool` lock: `intern` and `retain_ids` need it for writing,
// `lookup` for reading. Not copyable.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvel::storage::hot_store {

// SipHash-1-3 of [p, p + n) under (k0, k1).
std::uint64_t pool_siphash13(const char* p, std::size_t n, std::uint64_t k0, std::uint64_t k1);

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
    // A short string found in the cache is answered here, inline.
    std::uint32_t intern(std::string_view bytes) {
        if (bytes.size() <= kInlineBytes) {
            const Probe pr = short_probe(bytes);
            const CacheSlot* ways = &cache_[2 * set_of(pr.tag)];
            if (short_hit(ways[0], pr)) return ways[0].id;
            if (short_hit(ways[1], pr)) return ways[1].id;
        }
        return intern_slow(bytes);
    }
    // The id of `bytes` when held; changes nothing.
    std::optional<std::uint32_t> lookup(std::string_view bytes) const;
    // Releases every string whose id is not kept, and empties the cache.
    void retain_ids(const std::unordered_set<std::uint32_t>& keep);

    // Strings held (released slots not counted) and ids handed out so far.
    std::size_t live_strings() const { return ids_.size(); }
    std::size_t ids_issued() const { return strings_.size(); }
    const PoolHash& hasher() const { return hash_; }

  private:
    // Two ways per set; strings of up to 16 bytes are kept in the slot, so a hit on one reads no string.
    static constexpr std::size_t kInlineBytes = 16;
    struct CacheSlot {
        std::uint64_t tag = 0;  // 0: empty
        std::uint64_t w0 = 0;   // an inline string's bytes, zero-padded
        std::uint64_t w1 = 0;
        std::uint32_t id = 0;
        std::uint32_t len = 0;
    };
    struct Probe {
        std::uint64_t tag = 0;
        std::uint64_t w0 = 0;
        std::uint64_t w1 = 0;
        std::size_t len = 0;
    };
    explicit StringPool(std::pair<std::uint64_t, std::uint64_t> key);

    static std::uint64_t load_word(const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static std::uint64_t load_half(const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    }
    // A string of at most 16 bytes as two zero-padded little-endian words, and its keyed tag (two
    // independent multiplies; the set comes from the top bits).
    Probe short_probe(std::string_view bytes) const {
        const char* p = bytes.data();
        const std::size_t n = bytes.size();
        Probe out;
        out.len = n;
        if (n > 8) {
            out.w0 = load_word(p);
            out.w1 = load_word(p + n - 8) >> (8 * (16 - n));
        } else if (n >= 4) {
            out.w0 = load_half(p) | (load_half(p + n - 4) << (8 * (n - 4)));
        } else if (n > 0) {
            out.w0 = static_cast<std::uint8_t>(p[0]) |
                     (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n / 2])) << (8 * (n / 2))) |
                     (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n - 1])) << (8 * (n - 1)));
        }
        const std::uint64_t h =
            (out.w0 ^ tag_k0_) * 0x9E3779B97F4A7C15ull + (out.w1 ^ tag_k1_) * 0xC2B2AE3D27D4EB4Full + n;
        out.tag = h | 1u;
        return out;
    }
    static bool short_hit(const CacheSlot& s, const Probe& pr) {
        return s.tag == pr.tag && s.w0 == pr.w0 && s.w1 == pr.w1 && s.len == pr.len;
    }
    static std::size_t set_of(std::uint64_t tag) { return static_cast<std::size_t>(tag >> 53); }
    static_assert(kCacheSlots == 2 * (std::size_t{1} << 11), "two ways per set, 2^11 sets");
    Probe probe(std::string_view bytes) const;
    bool holds(const CacheSlot& slot, const Probe& probe, std::string_view bytes) const;
    std::optional<std::uint32_t> find(std::string_view bytes, const Probe& probe) const;
    std::uint32_t intern_slow(std::string_view bytes);

    PoolHash hash_;
    std::uint64_t tag_k0_;
    std::uint64_t tag_k1_;
    std::vector<std::optional<std::string>> strings_;
    std::vector<CacheSlot> cache_;
    std::unordered_map<std::string, std::uint32_t, PoolHash, std::equal_to<>> ids_;
};

}  // namespace korvel::storage::hot_store
