/*
 * Holds blocks in a recency list indexed by an ordered map, and ties them to files through
 * generation numbers. A reader calls `register_file` first and builds its keys with the returned
 * generation. `insert` refuses a generation that is no longer in `live_`, so a reader still
 * holding a dropped one can't bring stale blocks back. The maps, the list and `used_` change
 * together under `mu_`, which the helpers ending in `_locked` expect to be held. Blocks are shared
 * pointers, so one dropped here lives on while a reader has it.
 */
#include "storage/segment/block_cache.h"


#include "platform/system.h"

namespace korvel::storage::segment {

namespace {

// What a held block costs beyond its bytes: the list node, the map node and the holder.
constexpr std::uint64_t kBlockOverhead = 160;

}  // namespace

BlockCache::BlockCache(std::uint64_t budget, PathKey path_key) : path_key_(std::move(path_key)), budget_(budget) {}

std::uint64_t BlockCache::default_budget() { return platform::physical_memory_bytes() / 4; }

std::uint64_t BlockCache::register_file(const std::filesystem::path& path, const FileFingerprint& fp) {
    std::string key = path_key_ ? path_key_(path) : path.native();
    const FileId id{fp.device, fp.inode};
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it != files_.end()) {
        if (it->second.fingerprint == fp && it->second.path == key) return it->second.generation;
        drop_file_locked(it);
    }
    // Another file under the same name (one renamed over it) is no longer what the name reads.
    if (auto p = paths_.find(key); p != paths_.end()) {
        if (auto other = files_.find(p->second); other != files_.end()) drop_file_locked(other);
    }
    // Incremented before use, so numbering starts at 1 and the 0 of a default `BlockKey` matches
    // no registered file.
    const std::uint64_t generation = ++next_generation_;
    live_.emplace(generation, id);
    paths_.insert_or_assign(key, id);
    files_.emplace(id, FileEntry{generation, fp, std::move(key)});
    return generation;
}

SharedBlock BlockCache::find(const BlockKey& key) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return nullptr;
    // Splicing moves the node to the newest end without invalidating the iterator that `blocks_`
    // stores.
    lru_.splice(lru_.end(), lru_, it->second);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return it->second->block;
}

void BlockCache::insert(const BlockKey& key, SharedBlock block) {
    if (!block) return;
    const std::uint64_t charge =
        block->bytes.capacity() + (block->column ? block->column->memory_size() : 0) + kBlockOverhead;
    std::lock_guard lock(mu_);
    // A block charged more than the whole budget would push out the others and then itself, so it
    // is turned away first.
    if (charge > budget_ || !live_.contains(key.generation)) return;
    // A fresh entry has no list position until the assignment below.
    auto [it, fresh] = blocks_.try_emplace(key);
    if (!fresh) {
        // A CRC-tested block replaces one read without the test; otherwise the first stays.
        if (!block->crc_checked || it->second->block->crc_checked) return;
        used_ -= it->second->charge;
        lru_.erase(it->second);
    }
    it->second = lru_.insert(lru_.end(), Node{key, std::move(block), charge});
    used_ += charge;
    evict_locked();
}

void BlockCache::invalidate(std::string_view path_key) {
    std::lock_guard lock(mu_);
    auto p = paths_.find(std::string(path_key));
    if (p == paths_.end()) return;
    if (auto it = files_.find(p->second); it != files_.end()) drop_file_locked(it);
    // The drop may already have erased the entry `p` points at, so this erases by key, which is
    // harmless when it is gone.
    paths_.erase(std::string(path_key));
}

void BlockCache::invalidate_if(const std::function<bool(std::string_view)>& path_matches) {
    std::lock_guard lock(mu_);
    // Collected first because dropping erases from `files_`, which the loop is walking. The
    // predicate runs with the mutex held and must not call back into this cache.
    std::vector<FileId> doomed;
    for (const auto& [id, e] : files_) {
        if (path_matches(e.path)) doomed.push_back(id);
    }
    for (const FileId& id : doomed) {
        if (auto it = files_.find(id); it != files_.end()) drop_file_locked(it);
    }
}

// `next_generation_` is left alone: restarting it would let keys from before the clear match newly
// registered files.
void BlockCache::clear() {
    std::lock_guard lock(mu_);
    files_.clear();
    paths_.clear();
    live_.clear();
    blocks_.clear();
    lru_.clear();
    used_ = 0;
}

void BlockCache::set_budget(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    budget_ = bytes;
    evict_locked();
}

BlockCacheCounters BlockCache::counters() const {
    BlockCacheCounters out;
    out.chunk_reads = reads_.load(std::memory_order_relaxed);
    out.chunk_decodes = decodes_.load(std::memory_order_relaxed);
    out.column_decodes = column_decodes_.load(std::memory_order_relaxed);
    out.hits = hits_.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    out.bytes = used_;
    out.blocks = blocks_.size();
    out.budget = budget_;
    return out;
}

void BlockCache::drop_file_locked(std::unordered_map<FileId, FileEntry, FileIdHash>::iterator it) {
    if (auto p = paths_.find(it->second.path); p != paths_.end() && p->second == it->first) paths_.erase(p);
    drop_generation_locked(it->second.generation);
    files_.erase(it);
}

void BlockCache::drop_generation_locked(std::uint64_t generation) {
    live_.erase(generation);
    // Generation is compared first, and zeros with the default form make the smallest key it can
    // have, so the scan starts at its first block.
    auto from = blocks_.lower_bound(BlockKey{generation, 0, 0, 0});
    auto to = from;
    while (to != blocks_.end() && to->first.generation == generation) {
        used_ -= to->second->charge;
        lru_.erase(to->second);
        ++to;
    }
    blocks_.erase(from, to);
}

void BlockCache::evict_locked() {
    while (used_ > budget_ && !lru_.empty()) {
        // `oldest` refers into the list node, so the node is popped last, after its charge and key
        // have been used.
        const Node& oldest = lru_.front();
        used_ -= oldest.charge;
        blocks_.erase(oldest.key);
        lru_.pop_front();
    }
}

}  // namespace korvel::storage::segment
