#pragma once
// The segment manager's four path-keyed caches: open readers of sealed segments (bounded by an estimate of
// their memory, least recently used out first), readers of active segments (bounded by count), parsed
// footers of sealed segments (least recently used out first) and column zones (oldest inserted out first,
// in batches). None is thread-safe on its own: the manager keeps each behind its own mutex and never holds
// two of those mutexes at once. Cached values are shared; dropping an entry never disturbs a holder.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/segment/block_cache.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
class SegmentReader;
struct SegmentFooter;
}  // namespace korvel::storage::segment

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

using SharedReader = std::shared_ptr<const segment::SegmentReader>;
using SharedFooter = std::shared_ptr<const segment::SegmentFooter>;

// A path as the caches compare it: its components ("/" and "\" separate; empty and "." dropped) joined by
// "/", with the hash of that text. Built once per call and handed to every cache the call touches. A text
// already in that form is used where it lies, so the key must not outlive what it was built from; one that
// needs rewriting is rewritten into the key itself (the heap only past `kInlineBytes`). Not copyable.
class CacheKey {
  public:
    static constexpr std::size_t kInlineBytes = 200;

    explicit CacheKey(const fs::path& path) : CacheKey(std::string_view(path.native())) {}
    explicit CacheKey(std::string_view text);
    CacheKey(const CacheKey&) = delete;
    CacheKey& operator=(const CacheKey&) = delete;

    std::string_view text() const { return text_; }
    std::size_t hash() const { return hash_; }
    // No byte above 0x7F: lossy UTF-8 conversion cannot make two such texts equal.
    bool ascii() const { return ascii_; }
    // The last component; empty for the current and the root directory.
    std::string_view file_name() const { return text_.substr(name_at_); }

  private:
    std::string_view text_;
    std::size_t hash_ = 0;
    std::uint32_t name_at_ = 0;
    bool ascii_ = true;
    char inline_[kInlineBytes];
    std::string owned_;
};

struct TextShape {
    bool key_form = false;  // already in the form `CacheKey` gives it
    bool ascii = false;
    std::uint32_t name_at = 0;  // where the text's last component starts (after its last "/")
    std::size_t hash = 0;       // `key_hash` of the text as it is
};
TextShape text_shape(std::string_view text);
// The hash of a key's text, the one every cache map uses. Keyed per process, so path names chosen to
// collide cannot be prepared in advance.
std::size_t key_hash(std::string_view text);
inline bool is_key_form(std::string_view text) { return text_shape(text).key_form; }
// True when `key` is `dir` or lies below it, component by component (both in key form).
bool key_under(std::string_view key, std::string_view dir);

// Deliberately not noexcept: the maps then keep each entry's hash, so a lookup compares hashes before
// path texts and a rehash never hashes a path again.
struct CacheKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return key_hash(text); }
    std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
    std::size_t operator()(const CacheKey& key) const { return key.hash(); }
};
struct CacheKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const std::string& a, const CacheKey& b) const { return a == b.text(); }
    bool operator()(const CacheKey& a, const std::string& b) const { return a.text() == b; }
};
template <class V>
using KeyMap = std::unordered_map<std::string, V, CacheKeyHash, CacheKeyEqual>;

// A recency list of keys in one vector of slots, doubly linked by slot number; freed slots are reused,
// the last freed first, so steady use allocates nothing but key copies.
class SlotList {
  public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    std::uint32_t oldest() const { return oldest_; }
    std::uint32_t newest() const { return newest_; }
    const std::string& key(std::uint32_t slot) const { return nodes_[slot].key; }
    std::uint32_t next(std::uint32_t slot) const { return nodes_[slot].next; }
    // A slot holding `key`, linked at the newest end.
    std::uint32_t push_newest(std::string_view key);
    // Moves the slot to the newest end; nothing when it is the newest already.
    void touch(std::uint32_t slot);
    // Unlinks the slot and frees it for reuse.
    void release(std::uint32_t slot);
    // The keys from the oldest to the newest.
    std::vector<std::string> keys() const;

  private:
    struct Node {
        std::string key;
        std::uint32_t prev = kNone;
        std::uint32_t next = kNone;
    };
    void unlink(std::uint32_t slot);
    void link_newest(std::uint32_t slot);

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_slots_;
    std::uint32_t oldest_ = kNone;
    std::uint32_t newest_ = kNone;
};

// Readers of files not being written, charged 262144 bytes when mapped and their file size when held in
// memory, bounded by max(capacity, 1) x 262144 bytes.
class ReaderCache {
  public:
    static constexpr std::uint64_t kUnitBytes = 262144;

    explicit ReaderCache(std::uint64_t capacity);
    ReaderCache(const ReaderCache&) = delete;
    ReaderCache& operator=(const ReaderCache&) = delete;

    // A hit becomes the most recently used; null on a miss.
    SharedReader get(const CacheKey& key);
    // The cached reader without a change of recency; null on a miss.
    SharedReader peek(const CacheKey& key) const;
    void touch(const CacheKey& key);
    // Returns `reader` whether or not it was cached: a charge above the byte limit caches nothing and
    // evicts nothing. A key already cached gets the new reader and charge but keeps its recency place.
    SharedReader insert(const CacheKey& key, SharedReader reader, std::uint64_t charge);
    void remove(const CacheKey& key);
    void remove_under(std::string_view dir);

    std::uint64_t byte_limit() const { return byte_limit_; }
    std::uint64_t bytes_used() const { return bytes_used_; }
    std::size_t size() const { return entries_.size(); }
    bool contains(const CacheKey& key) const { return entries_.find(key) != entries_.end(); }
    // Keys from the next victim to the most recently used.
    std::vector<std::string> keys_by_recency() const { return order_.keys(); }

    // Read without the cache's mutex: a cache's number, unique in the process, and a count that moves
    // whenever a cached reader leaves or is replaced (never back), so a reader taken from the cache under
    // its mutex is still the cached one while the count reads the same.
    std::uint64_t id() const { return id_; }
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  private:
    struct Entry {
        SharedReader reader;
        std::uint64_t charge = 0;
        std::uint32_t slot = SlotList::kNone;
    };
    void erase(KeyMap<Entry>::iterator it);

    SlotList order_;
    KeyMap<Entry> entries_;
    std::uint64_t byte_limit_;
    std::uint64_t bytes_used_ = 0;
    const std::uint64_t id_;
    std::atomic<std::uint64_t> changes_{0};
};

// Readers of active segments, at most 4 x max(capacity, 1); no recency: a full map gives up any one entry.
class ActiveReaderMap {
  public:
    explicit ActiveReaderMap(std::uint64_t capacity) : bound_(4 * std::max<std::uint64_t>(capacity, 1)) {}
    ActiveReaderMap(const ActiveReaderMap&) = delete;
    ActiveReaderMap& operator=(const ActiveReaderMap&) = delete;

    // Null on a miss.
    SharedReader get(const CacheKey& key) const;
    void insert(const CacheKey& key, SharedReader reader);
    void remove(const CacheKey& key);
    void remove_under(std::string_view dir);
    std::uint64_t bound() const { return bound_; }
    std::size_t size() const { return readers_.size(); }

  private:
    std::uint64_t bound_;
    KeyMap<SharedReader> readers_;
};

// Parsed footers of sealed segments, at most max(capacity, 1), least recently used out first (the same
// slot list as the reader cache, so a hit costs no search).
class SegmentMetaCache {
  public:
    explicit SegmentMetaCache(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}
    SegmentMetaCache(const SegmentMetaCache&) = delete;
    SegmentMetaCache& operator=(const SegmentMetaCache&) = delete;

    // A hit becomes the most recently used; null on a miss.
    SharedFooter get(const CacheKey& key);
    // A key already cached gets the new footer but keeps its place.
    SharedFooter insert(const CacheKey& key, SharedFooter footer);
    void remove(const CacheKey& key);
    void remove_under(std::string_view dir);
    std::size_t size() const { return footers_.size(); }
    std::uint64_t capacity() const { return capacity_; }
    bool contains(const CacheKey& key) const { return footers_.find(key) != footers_.end(); }
    std::vector<std::string> keys_by_recency() const { return order_.keys(); }

  private:
    struct Entry {
        SharedFooter footer;
        std::uint32_t slot = SlotList::kNone;
    };
    void erase(KeyMap<Entry>::iterator it);
    void evict();

    SlotList order_;
    KeyMap<Entry> footers_;
    std::uint64_t capacity_;
};

// A column's segment-wide minimum and maximum with its statistics counters.
struct ColumnZone {
    types::ScalarValue min;
    types::ScalarValue max;
    std::uint64_t null_count = 0;
    std::uint64_t row_count = 0;
};

// Answers (a zone or none) per (segment, segment column number), evicted oldest inserted first: reaching
// 16384 entries drops the oldest down to 8192 before the next new key goes in. Lookups change nothing.
class ZoneMapCache {
  public:
    static constexpr std::size_t kHighWater = 16384;
    static constexpr std::size_t kLowWater = 8192;

    ZoneMapCache() = default;
    ZoneMapCache(const ZoneMapCache&) = delete;
    ZoneMapCache& operator=(const ZoneMapCache&) = delete;

    // None when the key is not cached; otherwise the cached answer.
    std::optional<std::optional<ColumnZone>> get(const CacheKey& key, std::uint64_t column) const;
    // A key already cached gets the new answer but keeps its place.
    void insert(const CacheKey& key, std::uint64_t column, std::optional<ColumnZone> zone);
    // Every column of one segment, or of every segment under a directory; the rest keep their order.
    void remove(const CacheKey& key);
    void remove_under(std::string_view dir);
    std::size_t size() const { return zones_.size(); }
    // (path, column) from the oldest to the newest.
    std::vector<std::pair<std::string, std::uint64_t>> keys_by_age() const;

  private:
    struct ZoneKey {
        std::string path;
        std::size_t hash = 0;  // of `path`
        std::uint64_t column = 0;
    };
    struct ZoneProbe {
        std::string_view path;
        std::size_t hash = 0;
        std::uint64_t column = 0;
    };
    struct ZoneKeyHash {
        using is_transparent = void;
        static std::size_t mix(std::size_t h, std::uint64_t c) { return h ^ (c * 0x9E3779B97F4A7C15ull); }
        std::size_t operator()(const ZoneKey& k) const { return mix(k.hash, k.column); }
        std::size_t operator()(const ZoneProbe& k) const { return mix(k.hash, k.column); }
    };
    struct ZoneKeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.column == b.column && std::string_view(a.path) == std::string_view(b.path);
        }
    };
    template <class Pred>
    void remove_if(Pred pred);

    std::deque<ZoneKey> order_;
    std::unordered_map<ZoneKey, std::optional<ColumnZone>, ZoneKeyHash, ZoneKeyEqual> zones_;
};

// Counts of the invalidations of cache keys, one per stripe of the key hashes. Read before a file is opened
// and again under a cache's mutex before what was read goes in, an unchanged count proves no invalidation
// of the key came in between: a reader opened before one is never cached after it. A stripe shared by two
// keys costs at most a skipped insertion. Any thread.
class InvalidationEpochs {
  public:
    static constexpr std::size_t kStripes = 256;

    std::uint64_t of(const CacheKey& key) const { return stripes_[key.hash() % kStripes].load(); }
    // Before the caches drop the key.
    void bump(const CacheKey& key) { stripes_[key.hash() % kStripes].fetch_add(1); }
    // Before the caches drop every key under a directory.
    void bump_all() {
        for (std::atomic<std::uint64_t>& s : stripes_) s.fetch_add(1);
    }

  private:
    std::array<std::atomic<std::uint64_t>, kStripes> stripes_{};
};

// The four caches of one manager, each with its mutex; taken one at a time, after a table's active-writers
// mutex when both are needed, and never while a file is opened or read.
struct SegmentCaches {
    explicit SegmentCaches(std::uint64_t capacity) : active(capacity), readers(capacity), meta(capacity) {}
    SegmentCaches(const SegmentCaches&) = delete;
    SegmentCaches& operator=(const SegmentCaches&) = delete;

    std::mutex active_mu;
    ActiveReaderMap active;
    std::mutex readers_mu;
    ReaderCache readers;
    std::mutex meta_mu;
    SegmentMetaCache meta;
    std::mutex zones_mu;
    ZoneMapCache zones;
    InvalidationEpochs epochs;
    // Decompressed chunks of the readers the manager opens; dropped with the other caches by path.
    std::shared_ptr<segment::BlockCache> blocks;
};

}  // namespace korvel::storage::segment_manager
