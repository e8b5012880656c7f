#pragma once
// The values every unique-index file shares (row locations, watermarks, encoded keys) and the base file: its
// writer, its block-by-block reader and the reader's cache of decoded blocks. Byte layouts and magics live
// in codec.h; a base file is written through `write_base_file`, read through `BaseFileReader`.
//
//   write_base_file(files, dir / "u.keys.kvi", {"db", "t", "u", {"id"}}, [&](BaseFileWriter& w) {
//       for (auto& [key, loc] : sorted_entries) w.add_entry(key, loc);
//       return watermark;
//   });
//   auto base = BaseFileReader::open(files, dir / "u.keys.kvi");
//   for (const RowLocation& loc : base->lookup(index_codec::encode_key(values))) ...

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/buffered_writer.h"
#include "platform/fs.h"
#include "storage/index/unique_key.h"

namespace korvel::storage::index {

namespace fs = std::filesystem;

// An encoded composite key. Held in a std::string for its short-string storage (a one-column integer key is
// 14 bytes); compared as unsigned bytes, which is how std::string compares.
using EncodedKey = std::string;

// Where the row of an indexed key lives: a segment file and the row within it, or, with an empty path, the
// row's position in the batch that is inserting it.
struct RowLocation {
    std::string segment_path;
    std::uint64_t row = 0;

    friend bool operator==(const RowLocation&, const RowLocation&) = default;
    friend auto operator<=>(const RowLocation&, const RowLocation&) = default;
};

struct RowLocationHash {
    std::size_t operator()(const RowLocation& location) const;
};

// How far an index covers its table: the flush epoch it is current with and, per segment, how many of the
// segment's rows are indexed.
struct IndexWatermark {
    std::optional<std::uint64_t> flush_epoch;
    std::map<std::string, std::uint64_t> segment_rows;

    friend bool operator==(const IndexWatermark&, const IndexWatermark&) = default;
};

// The names a base file starts with.
struct BaseFileHeader {
    std::string database;
    std::string table;
    std::string index;
    std::vector<std::string> columns;

    friend bool operator==(const BaseFileHeader&, const BaseFileHeader&) = default;
};

// Entries per block of a base file, and the decoded blocks a file-backed reader keeps.
inline constexpr std::uint32_t kBaseBlockCapacity = 256;
inline constexpr std::size_t kBlockCacheCapacity = 1024;

// One block of a base file as the footer's directory describes it.
struct BlockDirectoryEntry {
    EncodedKey first_key;
    std::uint64_t first_ordinal = 0;  // position of the block's first entry in the whole file
    std::uint32_t entry_count = 0;
    std::uint64_t offset = 0;  // 0, with byte_length 0, for a block held in memory
    std::uint32_t byte_length = 0;

    friend bool operator==(const BlockDirectoryEntry&, const BlockDirectoryEntry&) = default;
};

// Writes the blocks and the footer of a base file to a buffered output that starts at file offset 0. Holds
// one block's bytes, the directory and the path table, whatever the entry count. The output must outlive
// the writer. Not copyable; one thread.
class BaseFileWriter {
  public:
    // Writes the header.
    static BaseFileWriter create(platform::BufferedWriter& out, const BaseFileHeader& header);

    BaseFileWriter(BaseFileWriter&&) = default;
    BaseFileWriter(const BaseFileWriter&) = delete;
    BaseFileWriter& operator=(const BaseFileWriter&) = delete;

    // Entries come in ascending key order, the locations of one key together; the order is not checked.
    void add_entry(std::string_view key, const RowLocation& location);
    // Closes the last block, writes the footer and the trailer and flushes the output. Syncing and naming the
    // file are the caller's (`write_base_file` does both).
    void finish(const IndexWatermark& watermark);

    // Bytes held besides the current block: first keys and path texts, for a build's memory budget.
    std::uint64_t memory_estimate() const { return memory_estimate_; }
    // 56 bytes per block-directory slot, the memory estimate and the room of the block and first-key
    // buffers: what a build charges for the writer.
    std::uint64_t footprint() const {
        return 56 * static_cast<std::uint64_t>(directory_.capacity()) + memory_estimate_ + block_.capacity() +
               first_key_.capacity();
    }
    std::uint64_t total() const { return total_; }

  private:
    explicit BaseFileWriter(platform::BufferedWriter& out) : out_(&out) {}
    void flush_block();
    std::uint64_t path_number(const std::string& path);
    [[gnu::noinline]] std::uint64_t new_path_number(const std::string& path, std::size_t slot);

    platform::BufferedWriter* out_;
    std::vector<std::uint8_t> block_;  // room; the block is its first block_len_ bytes
    std::size_t block_len_ = 0;
    EncodedKey first_key_;
    std::uint32_t block_count_ = 0;
    std::vector<BlockDirectoryEntry> directory_;
    std::vector<std::string> paths_;
    std::unordered_map<std::string, std::uint64_t> path_numbers_;
    // Recently used paths by a cheap hash of their last bytes, with a copy of a short text beside its number
    // so that an entry finds its path number with one comparison and no hashing of the whole text.
    struct RecentPath {
        std::uint32_t size = 0;
        std::uint32_t number = 0;
        char text[56];
    };
    std::unique_ptr<RecentPath[]> recent_paths_ = std::make_unique<RecentPath[]>(256);
    std::uint64_t offset_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t memory_estimate_ = 0;
};

// The crash point between a new base file's sync and its rename.
inline constexpr std::string_view kBaseBeforeRenameStep = "index_base.before_rename";

// Writes a new base file "<final>.tmp" through `fill`, which adds the entries and returns the watermark,
// then syncs it, renames it over `final_path` and syncs the directory. On failure the temporary is removed
// and the old file stays.
void write_base_file(const platform::FileLayer& files, const fs::path& final_path, const BaseFileHeader& header,
                     const std::function<IndexWatermark(BaseFileWriter&)>& fill);

// A decoded block: its entries' keys (each the first key's leading bytes plus the entry's own suffix) and
// locations in file order. Immutable once built; shared by every thread that reads it.
class KeyBlock {
  public:
    std::size_t size() const { return entries_.size(); }
    // The whole key of entry i.
    EncodedKey key(std::size_t i) const;
    void append_key(std::size_t i, std::string& out) const;
    // <0, 0 or >0 as entry i's key sorts before, equal to or after `key` (unsigned bytes).
    int compare_key(std::size_t i, std::string_view key) const;
    // The first entry whose key is not smaller than `key`; size() when there is none.
    std::size_t lower_bound(std::string_view key) const;
    // [lower_bound, end of the entries equal to `key`).
    std::pair<std::size_t, std::size_t> equal_run(std::string_view key) const;
    RowLocation location(std::size_t i) const { return {path(i), entries_[i].row}; }
    const std::string& path(std::size_t i) const { return (*paths_)[entries_[i].path_number]; }
    // Entry i's path as a number into its reader's `paths()`.
    std::uint32_t path_number(std::size_t i) const { return entries_[i].path_number; }
    std::uint64_t row(std::size_t i) const { return entries_[i].row; }

  private:
    friend class BaseFileReader;
    // `shared`: how many leading bytes `key` shares with the first key.
    int compare_from(std::size_t i, std::string_view key, std::size_t shared) const;
    struct Entry {
        std::uint64_t suffix_at;  // into suffixes_
        std::uint64_t row;
        std::uint32_t prefix;  // leading bytes of the first key
        std::uint32_t suffix_len;
        std::uint32_t path_number;
    };
    EncodedKey first_key_;
    std::vector<std::uint8_t> suffixes_;
    std::vector<Entry> entries_;
    std::shared_ptr<const std::vector<std::string>> paths_;
};

using KeyBlockPtr = std::shared_ptr<const KeyBlock>;

// Decoded blocks by block number, least recently used evicted first; `get` and `insert` are O(1). Not
// thread-safe: its owner locks around it. Not copyable.
class BlockCache {
  public:
    explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Null on a miss; a hit becomes the most recently used.
    KeyBlockPtr get(std::uint32_t n);
    // A block already cached under n is replaced without changing its recency; a new one is the most
    // recently used. The least recently used go while the cache holds more than its capacity.
    void insert(std::uint32_t n, KeyBlockPtr block);
    bool contains(std::uint32_t n) const { return slots_.contains(n); }
    std::size_t size() const { return slots_.size(); }
    std::size_t capacity() const { return capacity_; }

  private:
    struct Slot {
        KeyBlockPtr block;
        std::list<std::uint32_t>::iterator recency;
    };
    std::size_t capacity_;
    std::list<std::uint32_t> recency_;  // least recently used first
    std::unordered_map<std::uint32_t, Slot> slots_;
};

// What a version 5 base file holds, decoded whole (`index_codec::decode_base_v5`).
struct LegacyBaseImage {
    BaseFileHeader header;
    std::vector<std::string> paths;
    std::vector<BlockDirectoryEntry> directory;  // offsets and byte lengths 0
    std::vector<EncodedKey> keys;                // every entry's key, in file order
    std::vector<KeyTuple> key_values;            // each key decoded
    std::vector<RowLocation> locations;
    std::uint64_t total = 0;
    IndexWatermark watermark;
};

// A base location as the file stores it: a number into the reader's `paths()` and the row.
struct BaseLocation {
    std::uint32_t path = 0;
    std::uint64_t row = 0;
};

// Random access to a base file without loading it: opening checks the header and the footer, a lookup reads
// only the blocks that can hold its key. The file is mapped read-only at open (with pread where it cannot
// be), so a reader keeps reading its own file after a compaction renames a new one over the name; base
// files are never changed in place. Shared by every thread of an index state; any thread may call it.
// Not copyable.
class BaseFileReader {
  public:
    static std::shared_ptr<const BaseFileReader> open(const platform::FileLayer& files, const fs::path& path);
    // Every block held in the cache; no file. `files` is what the segment paths are looked at through.
    static std::shared_ptr<const BaseFileReader> from_decoded_v5(LegacyBaseImage image,
                                                                 const platform::FileLayer& files = {});

    BaseFileReader(const BaseFileReader&) = delete;
    BaseFileReader& operator=(const BaseFileReader&) = delete;

    KeyBlockPtr block(std::uint32_t n) const;
    // The key's locations in file order; empty when the key is absent.
    std::vector<RowLocation> lookup(std::string_view key) const;
    // The same appended to `out` as path numbers: what probes walk without copying a path per location.
    void find(std::string_view key, std::vector<BaseLocation>& out) const;
    // `find` for many keys in ascending byte order: a block the keys share is read once, from where the last
    // key's scan stopped. `take(i, locations)` is called for each key with entries, in key order, and ends
    // the walk by returning true.
    void find_sorted(std::span<const std::string_view> keys,
                     const std::function<bool(std::size_t, std::span<const BaseLocation>)>& take) const;

    bool memory_backed() const { return memory_backed_; }
    const BaseFileHeader& header() const { return header_; }
    const std::vector<BlockDirectoryEntry>& directory() const { return directory_; }
    std::uint32_t block_count() const { return static_cast<std::uint32_t>(directory_.size()); }
    const std::vector<std::string>& paths() const { return *paths_; }
    // The layer the file was opened through, for what looks at the files its paths name.
    const platform::FileLayer& files() const { return files_; }
    const IndexWatermark& watermark() const { return watermark_; }
    std::uint64_t total() const { return total_; }
    bool block_cached(std::uint32_t n) const;
    std::size_t cached_block_count() const;

  private:
    explicit BaseFileReader(std::size_t cache_capacity) : cache_(cache_capacity) {}
    KeyBlockPtr read_block(std::uint32_t n) const;
    // Block n's bytes: a view of the mapping, or read into `buffer`.
    std::span<const std::uint8_t> block_bytes(std::uint32_t n, std::vector<std::uint8_t>& buffer) const;
    // Appends block n's entries equal to `key`.
    void scan_block(std::uint32_t n, std::string_view key, std::vector<BaseLocation>& out) const;
    // The same from byte `from` of the block's bytes on, every entry before it sorting below the key;
    // returns where the first entry above the key starts (the block's end when none is).
    std::size_t scan_block_from(std::span<const std::uint8_t> bytes, std::uint32_t n, std::size_t from,
                                std::string_view key, std::vector<BaseLocation>& out) const;
    // The first block that can hold the key, or the block count when none can.
    std::size_t first_block_for(std::string_view key) const;
    // The same from a cached decoded block; false without one.
    bool cached_probe(std::uint32_t n, std::string_view key, std::vector<BaseLocation>& out) const;

    bool memory_backed_ = false;
    platform::FileLayer files_;
    platform::File file_;      // open while the file is read with pread
    platform::MappedFile map_;  // the whole file, when mapped
    BaseFileHeader header_;
    std::vector<BlockDirectoryEntry> directory_;
    std::shared_ptr<const std::vector<std::string>> paths_;
    IndexWatermark watermark_;
    std::uint64_t total_ = 0;
    mutable std::mutex cache_mu_;
    mutable BlockCache cache_;
    mutable std::atomic<bool> cache_used_{false};  // set once the cache first holds a block
};

}  // namespace korvel::storage::index
