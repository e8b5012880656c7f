#pragma once
// An open-addressing hash map for dense key maps (the hot store's, joins, DISTINCT, batch key checks):
// entries live in one dense vector (insertion order, with the low 32 bits of each hash beside them) and a
// power-of-two table of slots is probed linearly. A slot holds an entry number with its hash bits, so a probe reads the slot and then only the
// entry it names: flat arrays instead of a chain of nodes, and copying a map of plain values is a few
// block copies.
//
// Owned by one chunk or state; not synchronised. Copyable. Erasing goes through `erase_if`, which
// rebuilds the table; references into the map are invalidated by any insertion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel::common {

// A cache hint for `p`. GCC may drop a `__builtin_prefetch` whose address comes from another load (the
// entry hint below), so on x86-64 the instruction is issued directly.
inline void hot_prefetch(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

template <class K, class V, class Hash>
class FlatKeyMap {
  public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    FlatKeyMap(std::size_t expected, const Hash& hash) : hash_(hash) { reserve(expected); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // The heap bytes the map holds, and the most it holds on the way to `more` new entries (the old
    // buffer of a container beside the new one while it grows), for a caller that reserves them first.
    std::uint64_t heap_bytes() const {
        return entries_.capacity() * sizeof(value_type) + hashes_.capacity() * sizeof(std::uint32_t) +
               slots_.capacity() * sizeof(std::uint64_t);
    }
    std::uint64_t heap_bytes_after(std::size_t more) const {
        const std::size_t n = entries_.size() + more;
        std::size_t slots = slots_.size();
        if (slots_for(n) > slots) {
            slots = std::max<std::size_t>(slots, 16);
            while (slots < slots_for(n)) slots *= 2;
        }
        auto grown = [n](std::size_t capacity, std::size_t width) -> std::uint64_t {
            if (n <= capacity) return capacity * width;
            std::size_t c = std::max<std::size_t>(capacity, 1);
            while (c < n) c *= 2;
            return (c + c / 2) * width;  // the last doubling: the new buffer and the old half beside it
        };
        const std::uint64_t slot_bytes =
            slots == slots_.size() ? slots * sizeof(std::uint64_t) : (slots + slots_.size()) * sizeof(std::uint64_t);
        return grown(entries_.capacity(), sizeof(value_type)) + grown(hashes_.capacity(), sizeof(std::uint32_t)) +
               slot_bytes;
    }

    // Room for `n` entries without growing the table.
    void reserve(std::size_t n) {
        entries_.reserve(n);
        hashes_.reserve(n);
        if (slots_for(n) > slots_.size()) rebuild(slots_for(n));
    }

    const_iterator find(const K& key) const {
        if (entries_.empty()) return entries_.end();
        return find_hashed(key, static_cast<std::uint32_t>(hash_(key)));
    }
    // `find` of a key whose hash `h` the caller computed (a batch hashes all its keys first).
    const_iterator find_hashed(const K& key, std::uint32_t h) const {
        if (entries_.empty()) return entries_.end();
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t s = slots_[i];
            if (s == kEmpty) return entries_.end();
            if (slot_hash(s) == h && entries_[slot_entry(s)].first == key) return entries_.begin() + slot_entry(s);
        }
    }
    iterator find(const K& key) {
        const auto it = std::as_const(*this).find(key);
        return entries_.begin() + (it - entries_.cbegin());
    }
    bool contains(const K& key) const { return find(key) != end(); }

    const V& at(const K& key) const {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("hot store key map: no such key");
        return it->second;
    }

    // The entry of `key`, value-initialised when new.
    V& operator[](const K& key) { return entry_hashed(key, static_cast<std::uint32_t>(hash_(key))); }

    // The stored hash of entry `i` (in iteration order): maps with the same hasher take it through
    // `entry_hashed`, so moving entries between them hashes nothing again.
    std::uint32_t hash_at(std::size_t i) const { return hashes_[i]; }
    std::uint32_t hash_of(const K& key) const { return static_cast<std::uint32_t>(hash_(key)); }
    const Hash& hasher() const { return hash_; }
    // Hints for a lookup of hash `h` soon: the first slot it probes, and (once that slot is cached) the
    // entry the slot names. Either may be stale; they only warm the cache.
    void prefetch_slot(std::uint32_t h) const {
        if (!slots_.empty()) hot_prefetch(&slots_[h & mask_]);
    }
    void prefetch_entry(std::uint32_t h) const {
        if (slots_.empty()) return;
        const std::uint64_t s = slots_[h & mask_];
        if (s == kEmpty || slot_entry(s) >= entries_.size()) return;
        hot_prefetch(&entries_[slot_entry(s)]);
    }
    V& entry_hashed(const K& key, std::uint32_t h) { return entries_[index_hashed(key, h)].second; }
    // The entry number of `key` (of hash `h`, added when new).
    std::size_t index_hashed(const K& key, std::uint32_t h) {
        if (slots_for(entries_.size() + 1) > slots_.size()) rebuild(slots_for(entries_.size() + 1));
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t s = slots_[i];
            if (s == kEmpty) {
                if (entries_.size() >= kMaxEntries) throw std::length_error("hot store key map is full");
                slots_[i] = make_slot(h, static_cast<std::uint32_t>(entries_.size()));
                hashes_.push_back(h);
                entries_.emplace_back(key, V{});
                return entries_.size() - 1;
            }
            if (slot_hash(s) == h && entries_[slot_entry(s)].first == key) return slot_entry(s);
        }
    }
    // As `index_hashed`, entry `guess` tried first: a caller meeting keys in the order the map holds
    // them (one chunk's keys after another's) finds each next to the last without probing the table.
    std::size_t index_guessed(const K& key, std::uint32_t h, std::size_t guess) {
        if (guess < entries_.size() && entries_[guess].first == key) return guess;
        return index_hashed(key, h);
    }
    V& value_at(std::size_t i) { return entries_[i].second; }

    // Empties the map and keeps its room, for a caller that fills it again and again.
    void clear() {
        entries_.clear();
        hashes_.clear();
        std::fill(slots_.begin(), slots_.end(), kEmpty);
    }

    // Drops the entries for which `pred(entry)` holds, keeping the others' order.
    template <class Pred>
    void erase_if(Pred pred) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (pred(std::as_const(entries_[i]))) continue;
            if (kept != i) {
                entries_[kept] = std::move(entries_[i]);
                hashes_[kept] = hashes_[i];
            }
            ++kept;
        }
        if (kept == entries_.size()) return;
        entries_.resize(kept);
        hashes_.resize(kept);
        rebuild(slots_.size());
    }

  private:
    // Entry numbers stay below 0xFFFFFFFF, so no full slot equals `kEmpty`.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static constexpr std::size_t kMaxEntries = 0xFFFFFFFFu;
    static std::uint64_t make_slot(std::uint32_t h, std::uint32_t e) { return (std::uint64_t{h} << 32) | e; }
    static std::uint32_t slot_hash(std::uint64_t s) { return static_cast<std::uint32_t>(s >> 32); }
    static std::uint32_t slot_entry(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
    // At most two thirds of the slots are full: probes stay short, and the table of a chunk's keys is
    // small enough to stay cached while the chunk fills.
    static std::size_t slots_for(std::size_t n) { return n + n / 2; }

    // A table of at least `want` slots (a power of two, at least 16), refilled from the entries.
    void rebuild(std::size_t want) {
        std::size_t n = 16;
        while (n < want) n *= 2;
        slots_.assign(n, kEmpty);
        mask_ = n - 1;
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            std::size_t i = hashes_[e] & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = make_slot(hashes_[e], static_cast<std::uint32_t>(e));
        }
    }

    Hash hash_;
    std::vector<value_type> entries_;
    std::vector<std::uint32_t> hashes_;  // the low bits of each entry's hash, which pick its slot
    std::vector<std::uint64_t> slots_;   // hash bits above, entry number below
    std::size_t mask_ = 0;
};

}  // namespace korvel::common
