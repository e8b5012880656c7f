#include "storage/segment_manager/reader_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/segment/reader.h"

namespace korvel::storage::segment_manager {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

TextShape text_shape(std::string_view s) {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // 0x80 in each byte of x equal to the byte b, exactly (no borrow between bytes).
    auto equal_bytes = [](std::uint64_t x, char b) {
        const std::uint64_t t = x ^ (kOnes * static_cast<unsigned char>(b));
        return ~(((t & kLow7) + kLow7) | t | kLow7);
    };
    const std::size_t n = s.size();
    // Eight bytes at a time, hashed on the way: a "\", "//" or "/./" anywhere rules the form out; a
    // relative text counts as if a separator came first, so a leading "./" does too.
    std::uint64_t all = 0, bad = 0, dot = 0, h = n * kMul;
    std::uint64_t slash = !s.empty() && s.front() == '/' ? 0 : (std::uint64_t{0x80} << 56);
    auto step = [&](std::uint64_t w) {
        h = (std::rotl(h, 23) ^ w) * kMul;
        all |= w;
        const std::uint64_t sl = equal_bytes(w, '/'), dt = equal_bytes(w, '.');
        const std::uint64_t sl1 = (sl << 8) | (slash >> 56), sl2 = (sl << 16) | (slash >> 48);
        const std::uint64_t dt1 = (dt << 8) | (dot >> 56);
        bad |= equal_bytes(w, '\\') | (sl & sl1) | (sl & dt1 & sl2);
        slash = sl;
        dot = dt;
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        step(w);
    }
    if (i < n) {
        // The tail assembled in a register (zero bytes match nothing): a short copy through memory
        // would stall the load that follows it.
        std::uint64_t w = 0;
        for (std::size_t k = 0; i + k < n; ++k) w |= std::uint64_t{static_cast<unsigned char>(s[i + k])} << (8 * k);
        step(w);
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    if (n == 0 || s == "/") return {true, true, static_cast<std::size_t>(h)};
    const bool trailing = s[n - 1] == '/' || (s[n - 1] == '.' && (n == 1 || s[n - 2] == '/'));
    return {bad == 0 && !trailing, (all & kHigh) == 0, static_cast<std::size_t>(h)};
}

std::size_t key_hash(std::string_view text) {
    return text_shape(text).hash;
}

CacheKey::CacheKey(std::string_view text) {
    const TextShape shape = text_shape(text);
    ascii_ = shape.ascii;
    hash_ = shape.hash;
    if (shape.key_form) {
        text_ = text;
    } else {
        owned_.reserve(text.size());
        if (!text.empty() && is_separator(text.front())) owned_.push_back('/');
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && is_separator(text[i])) ++i;
            std::size_t j = i;
            while (j < text.size() && !is_separator(text[j])) ++j;
            const std::string_view part = text.substr(i, j - i);
            if (!part.empty() && part != ".") {
                if (!owned_.empty() && owned_ != "/") owned_.push_back('/');
                owned_.append(part);
            }
            i = j;
        }
        text_ = owned_;
        hash_ = key_hash(owned_);
    }
}

bool key_under(std::string_view key, std::string_view dir) {
    // The empty key is the current directory: every relative path lies below it, no absolute one.
    if (dir.empty()) return key.empty() || key.front() != '/';
    if (key.size() < dir.size() || key.substr(0, dir.size()) != dir) return false;
    if (key.size() == dir.size()) return true;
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

void SlotList::unlink(std::uint32_t slot) {
    Node& n = nodes_[slot];
    (n.prev == kNone ? oldest_ : nodes_[n.prev].next) = n.next;
    (n.next == kNone ? newest_ : nodes_[n.next].prev) = n.prev;
    n.prev = n.next = kNone;
}

void SlotList::link_newest(std::uint32_t slot) {
    Node& n = nodes_[slot];
    n.prev = newest_;
    n.next = kNone;
    (newest_ == kNone ? oldest_ : nodes_[newest_].next) = slot;
    newest_ = slot;
}

// ---- ReaderCache

ReaderCache::ReaderCache(std::uint64_t capacity)
    : byte_limit_(std::max<std::uint64_t>(capacity, 1) * kUnitBytes) {}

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
        it->second.reader = reader;
        it->second.charge = charge;
    } else {
        const std::uint32_t slot = order_.push_newest(key.text());
        entries_.emplace(std::string(key.text()), Entry{reader, charge, slot});
    }
    bytes_used_ += charge;
    while (bytes_used_ > byte_limit_ && order_.oldest() != SlotList::kNone) {
        erase(entries_.find(order_.key(order_.oldest())));
    }
    return reader;
}

void ReaderCache::erase(KeyMap<Entry>::iterator it) {
    bytes_used_ -= it->second.charge;
    order_.release(it->second.slot);
    entries_.erase(it);
}

void ReaderCache::remove(const CacheKey& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) erase(it);
}

void ReaderCache::remove_under(std::string_view dir) {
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
    order_.push_back(k);
    if (zones_.size() >= kHighWater) {
        while (zones_.size() > kLowWater && !order_.empty()) {
            const ZoneKey& victim = order_.front();
            auto v = zones_.find(ZoneProbe{victim.path, victim.hash, victim.column});
            if (v != zones_.end()) zones_.erase(v);
            order_.pop_front();
        }
    }
    zones_.emplace(std::move(k), std::move(zone));
}

template <class Pred>
void ZoneMapCache::remove_if(Pred pred) {
    std::erase_if(zones_, [&](const auto& entry) { return pred(entry.first.path); });
    std::erase_if(order_, [&](const ZoneKey& k) { return pred(k.path); });
}

void ZoneMapCache::remove(const CacheKey& key) {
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
