#include "storage/segment_manager/reader_cache.h"

#include <algorithm>

#include "common/fnv1a.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment_manager {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

CacheKey CacheKey::of(const fs::path& path) {
    const std::string& text = path.native();
    CacheKey key;
    key.text.reserve(text.size());
    if (!text.empty() && is_separator(text.front())) key.text.push_back('/');
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        const std::string_view part(text.data() + i, j - i);
        if (!part.empty() && part != ".") {
            if (!key.text.empty() && key.text != "/") key.text.push_back('/');
            key.text.append(part);
        }
        i = j;
    }
    key.hash = common::fnv1a::hash64(key.text);
    return key;
}

bool key_under(std::string_view key, std::string_view dir) {
    if (key.size() < dir.size() || key.substr(0, dir.size()) != dir) return false;
    if (key.size() == dir.size() || dir.empty()) return true;
    return dir.back() == '/' || key[dir.size()] == '/';
}

std::size_t CacheKeyHash::operator()(const std::string& text) const {
    return common::fnv1a::hash64(text);
}

// ---- SlotList

std::uint32_t SlotList::push_newest(std::string key) {
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
        nodes_[slot].key = std::move(key);
    } else {
        slot = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{std::move(key)});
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
        const std::uint32_t slot = order_.push_newest(key.text);
        entries_.emplace(key.text, Entry{reader, charge, slot});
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

std::optional<std::string> ReaderCache::oldest_key() const {
    if (order_.oldest() == SlotList::kNone) return std::nullopt;
    return order_.key(order_.oldest());
}

// ---- ActiveReaderMap

SharedReader ActiveReaderMap::get(const CacheKey& key) const {
    auto it = readers_.find(key);
    return it == readers_.end() ? nullptr : it->second;
}

void ActiveReaderMap::insert(const CacheKey& key, SharedReader reader) {
    if (readers_.size() >= bound_) readers_.erase(readers_.begin());
    readers_.insert_or_assign(key.text, std::move(reader));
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
        const std::uint32_t slot = order_.push_newest(key.text);
        footers_.emplace(key.text, Entry{footer, slot});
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
    auto it = zones_.find(ZoneKey{key.text, key.hash, column});
    if (it == zones_.end()) return std::nullopt;
    return it->second;
}

void ZoneMapCache::insert(const CacheKey& key, std::uint64_t column, std::optional<ColumnZone> zone) {
    ZoneKey k{key.text, key.hash, column};
    auto it = zones_.find(k);
    if (it != zones_.end()) {
        it->second = std::move(zone);
        return;
    }
    order_.push_back(k);
    if (zones_.size() >= kHighWater) {
        while (zones_.size() > kLowWater && !order_.empty()) {
            zones_.erase(order_.front());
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
    remove_if([&](const std::string& path) { return path == key.text; });
}

void ZoneMapCache::remove_under(std::string_view dir) {
    remove_if([&](const std::string& path) { return key_under(path, dir); });
}

}  // namespace korvel::storage::segment_manager
