/*
 * Turns paths into normalized, hashed cache keys and keeps the bounded maps that are looked up by
 * them. A key is checked and hashed first, and rewritten and hashed again only when its text is
 * not yet in key form; lookups then reuse the stored hash. The two caches that evict by recency
 * pair a hash map with a slot list: an entry knows its slot and the slot knows its key, so a hit
 * moves without a search and eviction finds its way back to the entry. Map and list must therefore
 * change together. The zone cache keeps a queue of insertions beside its map under the same rule.
 */
#include "storage/segment_manager/reader_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/hash_seed.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

namespace {

// `memcpy` allows a load from any alignment; the sixteen-byte steps of the hash start wherever the
// text does.
std::uint64_t key_load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The high and low halves of the 128-bit product folded together.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    // Folding lets the upper half of the product reach the low bits: 2^63 times 4 is 2^65, whose
    // halves are 2 and 0, so the result is 2.
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The process's key, taken once: the cache's keys are paths, which a client's table names choose.
struct HashSeed {
    std::uint64_t a, b, c;
};

// The static is set up once, even under concurrent first calls. It must not change afterwards: the
// maps keep hashes computed with it.
const HashSeed& key_hash_seed() {
    static const HashSeed seed = [] {
        const common::HashSeed& k = common::process_hash_seed();
        return HashSeed{k.k0 ^ 0xA0761D6478BD642Full, k.k1 ^ 0xE7037ED1A0B428DBull, k.k2 ^ 0x8EBC6AF09C88C6E3ull};
    }();
    return seed;
}

// Sixteen bytes per multiply; the last sixteen overlap what came before.
inline __attribute__((always_inline)) std::uint64_t text_hash(std::string_view s) {
    const HashSeed& seed = key_hash_seed();
    const std::size_t n = s.size();
    // The length goes in because short texts are padded with zeros: without it, a text and the
    // same text with a zero byte appended would hash alike.
    std::uint64_t h = seed.c ^ n;
    // The running hash enters the next multiply, so the order of the chunks counts.
    auto mix = [&](const char* p) { h = fold_mul(key_load64(p) ^ seed.a ^ h, key_load64(p + 8) ^ seed.b); };
    if (n >= 16) {
        // With 20 bytes, one round takes bytes 0 to 15 and the tail takes 4 to 19; with 32, two
        // rounds end exactly at the end and no tail is needed.
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) mix(s.data() + i);
        if (i < n) mix(s.data() + n - 16);
    } else {
        char chunk[16] = {};
        std::memcpy(chunk, s.data(), n);
        mix(chunk);
    }
    return fold_mul(h ^ seed.c, seed.a ^ n);
}

struct TextForm {
    bool doubled = false;  // a "\", "//" or "/./" somewhere; a relative text counts as if "/" came first
    bool high = false;     // a byte above 0x7F
    std::size_t name_at = 0;
};

#if defined(__SSE2__)
// `bad` and `high` gather over all chunks, while `slashes` keeps only the last chunk's matches,
// which is enough to find the last "/" in the usual case.
inline __attribute__((always_inline)) TextForm text_form(std::string_view s) {
    const std::size_t n = s.size();
    const __m128i slash = _mm_set1_epi8('/'), dot = _mm_set1_epi8('.'), backslash = _mm_set1_epi8('\\');
    __m128i bad = _mm_setzero_si128(), high = _mm_setzero_si128(), slashes = _mm_setzero_si128();
    // `v` sixteen bytes, `p1` and `p2` the bytes one and two before each of them.
    auto check = [&](__m128i v, __m128i p1, __m128i p2) {
        const __m128i sl = _mm_cmpeq_epi8(v, slash);
        // A "/" is bad right after another "/", or after a "." that itself follows a "/". So
        // "a//b" and "a/./b" are caught, while "a../b" passes because the byte two before its
        // slash is a ".".
        const __m128i after = _mm_or_si128(_mm_cmpeq_epi8(p1, slash),
                                           _mm_and_si128(_mm_cmpeq_epi8(p1, dot), _mm_cmpeq_epi8(p2, slash)));
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_and_si128(sl, after)));
        // Only the top bit of each byte is read at the end, so the raw bytes can be gathered
        // without a comparison.
        high = _mm_or_si128(high, v);
        slashes = sl;
    };
    auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Holds an imagined "/" in its last byte for a relative text; the shifts in `check_first`
    // bring it to just before the first byte. That is how "./a" is caught. An absolute text gets
    // zeros, or its own leading "/" would count as doubled.
    const __m128i before = !s.empty() && s.front() == '/' ? _mm_setzero_si128() : _mm_slli_si128(slash, 15);
    auto check_first = [&](__m128i v) {
        check(v, _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(before, 15)),
              _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(before, 14)));
    };
    std::size_t base = 0;  // where the last chunk checked starts
    if (n >= 16) {
        check_first(load(s.data()));
        std::size_t i = 16;
        // Starting at 16 keeps the loads one and two bytes back inside the text.
        for (; i + 16 <= n; i += 16) {
            const char* p = s.data() + i;
            check(load(p), load(p - 1), load(p - 2));
            base = i;
        }
        if (i < n) {
            // The last sixteen bytes. Their first was checked already, so the byte two before it may be
            // left out (it can lie before the text).
            const char* p = s.data() + n - 16;
            const __m128i p1 = load(p - 1);
            check(load(p), p1, _mm_slli_si128(p1, 1));
            base = n - 16;
        }
    } else {
        // Zero bytes match nothing.
        char chunk[16] = {};
        std::memcpy(chunk, s.data(), n);
        check_first(load(chunk));
    }
    TextForm f{_mm_movemask_epi8(bad) != 0, _mm_movemask_epi8(high) != 0, 0};
    if (const auto m = static_cast<std::uint32_t>(_mm_movemask_epi8(slashes)); m != 0) {
        // The highest set bit is the last "/", and the name starts one past it. For "/db/t1" bits
        // 0 and 3 are set, the mask is 9 with 28 leading zeros, and 0 + 32 - 28 gives 4, the "t".
        f.name_at = base + 32 - static_cast<std::size_t>(std::countl_zero(m));
    } else {
        // A last component longer than a chunk.
        for (std::size_t k = base; k > 0; --k) {
            if (s[k - 1] == '/') {
                f.name_at = k;
                break;
            }
        }
    }
    return f;
}
#else
// Must give the same answers as the vector version. `p1` and `p2` are the previous two bytes, and
// `p1` starts as the imagined "/" of a relative text.
inline __attribute__((always_inline)) TextForm text_form(std::string_view s) {
    TextForm f;
    char p1 = !s.empty() && s.front() == '/' ? '\0' : '/', p2 = '\0';
    for (std::size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        f.doubled |= c == '\\' || (c == '/' && (p1 == '/' || (p1 == '.' && p2 == '/')));
        f.high |= static_cast<unsigned char>(c) >= 0x80;
        if (c == '/') f.name_at = k + 1;
        p2 = p1;
        p1 = c;
    }
    return f;
}
#endif

}  // namespace

TextShape text_shape(std::string_view s) {
    static_assert(std::endian::native == std::endian::little);
    const std::size_t n = s.size();
    const TextForm f = text_form(s);
    const auto hash = static_cast<std::size_t>(text_hash(s));
    const auto name_at = static_cast<std::uint32_t>(f.name_at);
    // Decided before the trailing test, which would index before an empty text and would reject
    // "/" for ending in a slash.
    if (n == 0 || s == "/") return {true, true, name_at, hash};
    // "a/b/", "a/b/." and "." need a rewrite; "a/b." and "a/.." do not, since their last dot does
    // not stand alone as a component.
    const bool trailing = s[n - 1] == '/' || (s[n - 1] == '.' && (n == 1 || s[n - 2] == '/'));
    return {!f.doubled && !trailing, !f.high, name_at, hash};
}

// Shares `text_hash` with `text_shape`, so a key's stored hash matches the one the maps compute
// from their own strings.
std::size_t key_hash(std::string_view text) {
    return text_hash(text);
}

CacheKey::CacheKey(std::string_view text) {
    const TextShape shape = text_shape(text);
    ascii_ = shape.ascii;
    if (shape.key_form) {
        text_ = text;
        hash_ = shape.hash;
        name_at_ = shape.name_at;
        return;
    }
    // The rewritten text is never longer than the original.
    char* out = inline_;
    if (text.size() > kInlineBytes) {
        owned_.resize(text.size());
        out = owned_.data();
    }
    std::size_t len = 0;
    segment::path_text::for_each_path_component(text, [&](std::string_view part) {
        if (part == "/") {
            out[len++] = '/';
            return;
        }
        // No separator goes before the first component or straight after the root. "/a//b/" grows
        // as "/", "/a", "/a/b", and the name offset ends at 3.
        if (len > 0 && !(len == 1 && out[0] == '/')) out[len++] = '/';
        name_at_ = static_cast<std::uint32_t>(len);
        part.copy(out + len, part.size());
        len += part.size();
    });
    // The root has no name: an offset of 1 makes `file_name` empty instead of "/".
    if (len == 1 && out[0] == '/') name_at_ = 1;
    // The view now points into this object's own storage, so a bytewise copy would still refer to
    // the first key's buffer.
    text_ = std::string_view(out, len);
    // The hash in `shape` belongs to the text as it was given and would miss entries stored under
    // the rewritten one.
    hash_ = key_hash(text_);
}

bool key_under(std::string_view key, std::string_view dir) {
    // The empty key is the current directory: every relative path lies below it, no absolute one.
    if (dir.empty()) return key.empty() || key.front() != '/';
    // A shared prefix is not enough: "db/t10" starts with "db/t1", but the byte after the prefix
    // is "0", not "/", so the last test turns it down.
    if (key.size() < dir.size() || key.substr(0, dir.size()) != dir) return false;
    if (key.size() == dir.size()) return true;
    // In key form only the root ends in "/", and there the separator is already part of the
    // prefix.
    return dir.back() == '/' || key[dir.size()] == '/';
}

// ---- SlotList

std::uint32_t SlotList::push_newest(std::string_view key) {
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
        nodes_[slot].key.assign(key);
    } else {
        // Slots are known by number, so they stay valid when the vector grows and moves its nodes;
        // references to keys do not.
        slot = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{std::string(key)});
    }
    link_newest(slot);
    return slot;
}

void SlotList::touch(std::uint32_t slot) {
    if (slot == newest_) return;
    unlink(slot);
    link_newest(slot);
}

// The slot must be linked. Releasing it twice would put it on the free list twice and later give
// it to two keys. Clearing also empties a key reference the caller still holds, so map lookups
// come first.
void SlotList::release(std::uint32_t slot) {
    unlink(slot);
    nodes_[slot].key.clear();
    free_slots_.push_back(slot);
}

std::vector<std::string> SlotList::keys() const {
    std::vector<std::string> out;
    for (std::uint32_t s = oldest_; s != kNone; s = nodes_[s].next) out.push_back(nodes_[s].key);
    return out;
}

// A missing neighbour means the slot was at that end of the list, so the end itself is moved
// instead of the neighbour's link.
void SlotList::unlink(std::uint32_t slot) {
    Node& n = nodes_[slot];
    (n.prev == kNone ? oldest_ : nodes_[n.prev].next) = n.next;
    (n.next == kNone ? newest_ : nodes_[n.next].prev) = n.prev;
    n.prev = n.next = kNone;
}

// Expects an unlinked slot. In an empty list it becomes the oldest as well as the newest.
void SlotList::link_newest(std::uint32_t slot) {
    Node& n = nodes_[slot];
    n.prev = newest_;
    n.next = kNone;
    (newest_ == kNone ? oldest_ : nodes_[newest_].next) = slot;
    newest_ = slot;
}

// ---- ReaderCache

ReaderCache::ReaderCache(std::uint64_t capacity)
    : byte_limit_(std::max<std::uint64_t>(capacity, 1) * kUnitBytes), id_(next_cache_manager_id()) {}

SharedReader ReaderCache::peek(const CacheKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.reader;
}

SharedReader ReaderCache::get(const CacheKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.touch(it->second.slot);
    return it->second.reader;
}

void ReaderCache::touch(const CacheKey& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) order_.touch(it->second.slot);
}

SharedReader ReaderCache::insert(const CacheKey& key, SharedReader reader, std::uint64_t charge) {
    if (charge > byte_limit_) return reader;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // A replacement is not a use: the key keeps its place.
        bytes_used_ -= it->second.charge;
        // Counted although the key stays cached: whoever holds the old reader must learn that it
        // is no longer the cached one.
        changes_.fetch_add(1, std::memory_order_release);
        it->second.reader = reader;
        it->second.charge = charge;
    } else {
        const std::uint32_t slot = order_.push_newest(key.text());
        entries_.emplace(std::string(key.text()), Entry{reader, charge, slot});
    }
    bytes_used_ += charge;
    // With a limit of 524288, a third reader charged 262144 brings the total to 786432, and one
    // eviction ends the loop. A replaced key that is still the oldest may itself go; the caller
    // gets its reader all the same.
    while (bytes_used_ > byte_limit_ && order_.oldest() != SlotList::kNone) {
        // The lookup has to hit, because `erase` uses the iterator unchecked.
        erase(entries_.find(order_.key(order_.oldest())));
    }
    return reader;
}

// The map entry goes last, since its charge and slot number are read from it first.
void ReaderCache::erase(KeyMap<Entry>::iterator it) {
    changes_.fetch_add(1, std::memory_order_release);
    bytes_used_ -= it->second.charge;
    order_.release(it->second.slot);
    entries_.erase(it);
}

void ReaderCache::remove(const CacheKey& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) erase(it);
}

void ReaderCache::remove_under(std::string_view dir) {
    // Keys are copied out first: erasing inside the loop would invalidate the iterator it stands
    // on.
    std::vector<std::string> doomed;
    for (const auto& [k, e] : entries_) {
        if (key_under(k, dir)) doomed.push_back(k);
    }
    for (const std::string& k : doomed) erase(entries_.find(k));
}

// ---- ActiveReaderMap

SharedReader ActiveReaderMap::get(const CacheKey& key) const {
    auto it = readers_.find(key);
    return it == readers_.end() ? nullptr : it->second;
}

void ActiveReaderMap::insert(const CacheKey& key, SharedReader reader) {
    if (readers_.size() >= bound_) readers_.erase(readers_.begin());
    // Looked up only after the eviction, which may have dropped this very key.
    auto it = readers_.find(key);
    if (it != readers_.end()) {
        it->second = std::move(reader);
    } else {
        readers_.emplace(std::string(key.text()), std::move(reader));
    }
}

void ActiveReaderMap::remove(const CacheKey& key) {
    auto it = readers_.find(key);
    if (it != readers_.end()) readers_.erase(it);
}

void ActiveReaderMap::remove_under(std::string_view dir) {
    std::erase_if(readers_, [&](const auto& entry) { return key_under(entry.first, dir); });
}

// ---- SegmentMetaCache

SharedFooter SegmentMetaCache::get(const CacheKey& key) {
    auto it = footers_.find(key);
    if (it == footers_.end()) return nullptr;
    order_.touch(it->second.slot);
    return it->second.footer;
}

SharedFooter SegmentMetaCache::insert(const CacheKey& key, SharedFooter footer) {
    auto it = footers_.find(key);
    if (it != footers_.end()) {
        it->second.footer = footer;
    } else {
        const std::uint32_t slot = order_.push_newest(key.text());
        footers_.emplace(std::string(key.text()), Entry{footer, slot});
    }
    // A new key was just linked as newest and the capacity is at least 1, so it cannot be the one
    // evicted.
    evict();
    return footer;
}

void SegmentMetaCache::evict() {
    while (footers_.size() > capacity_ && order_.oldest() != SlotList::kNone) {
        erase(footers_.find(order_.key(order_.oldest())));
    }
}

void SegmentMetaCache::erase(KeyMap<Entry>::iterator it) {
    order_.release(it->second.slot);
    footers_.erase(it);
}

void SegmentMetaCache::remove(const CacheKey& key) {
    auto it = footers_.find(key);
    if (it != footers_.end()) erase(it);
}

void SegmentMetaCache::remove_under(std::string_view dir) {
    std::vector<std::string> doomed;
    for (const auto& [k, e] : footers_) {
        if (key_under(k, dir)) doomed.push_back(k);
    }
    for (const std::string& k : doomed) erase(footers_.find(k));
}

// ---- ZoneMapCache

std::optional<std::optional<ColumnZone>> ZoneMapCache::get(const CacheKey& key, std::uint64_t column) const {
    // The probe borrows the key's text and hash, so a lookup copies no path. An empty outer
    // optional is a miss; an empty inner one is a cached answer that there is no zone.
    auto it = zones_.find(ZoneProbe{key.text(), key.hash(), column});
    if (it == zones_.end()) return std::nullopt;
    return it->second;
}

void ZoneMapCache::insert(const CacheKey& key, std::uint64_t column, std::optional<ColumnZone> zone) {
    auto it = zones_.find(ZoneProbe{key.text(), key.hash(), column});
    if (it != zones_.end()) {
        it->second = std::move(zone);
        return;
    }
    ZoneKey k{std::string(key.text()), key.hash(), column};
    // Queued before the trim but at the far end. At 16384 entries the loop drops the 8192 oldest
    // and stops before reaching it, and the map then holds 8193.
    order_.push_back(k);
    if (zones_.size() >= kHighWater) {
        while (zones_.size() > kLowWater && !order_.empty()) {
            // A reference into the queue, so the pop has to come after its last use.
            const ZoneKey& victim = order_.front();
            auto v = zones_.find(ZoneProbe{victim.path, victim.hash, victim.column});
            if (v != zones_.end()) zones_.erase(v);
            order_.pop_front();
        }
    }
    zones_.emplace(std::move(k), std::move(zone));
}

// Both containers must lose the same keys. One left in the queue would, if inserted again, be
// evicted by its old position instead of its new one.
template <class Pred>
void ZoneMapCache::remove_if(Pred pred) {
    std::erase_if(zones_, [&](const auto& entry) { return pred(entry.first.path); });
    std::erase_if(order_, [&](const ZoneKey& k) { return pred(k.path); });
}

void ZoneMapCache::remove(const CacheKey& key) {
    // Matches on the path alone, whatever the column, so it walks all entries instead of probing
    // by hash.
    remove_if([&](const std::string& path) { return path == key.text(); });
}

void ZoneMapCache::remove_under(std::string_view dir) {
    remove_if([&](const std::string& path) { return key_under(path, dir); });
}

std::vector<std::pair<std::string, std::uint64_t>> ZoneMapCache::keys_by_age() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(order_.size());
    for (const ZoneKey& k : order_) out.emplace_back(k.path, k.column);
    return out;
}

}  // namespace korvel::storage::segment_manager
