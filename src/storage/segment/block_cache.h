#pragma once
// `BlockCache`: column-chunk blocks of segment files as the decoders read them (a zstd frame's content, or
// the stored bytes of a chunk that is not a frame), shared by every reader opened with it, under one byte
// budget, least recently used out first. Blocks are keyed by a generation the cache hands a reader at open
// for the file as the reader found it (device, inode, size, modification time, data end): a file that
// changed gets a new generation, and the owner's invalidation by path drops a file's generation and blocks
// outright, so a file rewritten under the same name, or a new file on a reused inode, never meets an old
// block. Any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "types/column_array.h"

namespace korvel::storage::segment {

// Either form of a chunk: its block of bytes, or (a key of `BlockForm::Column`) the column decoded from
// it in plain form, for the readers that fold it where it lies instead of unpacking it again.
struct ChunkBlock {
    std::vector<std::uint8_t> bytes;
    bool crc_checked = false;  // the stored chunk passed its CRC-32 when it was read
    std::shared_ptr<const types::ColumnArray> column;
};
using SharedBlock = std::shared_ptr<const ChunkBlock>;

struct FileFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t data_end = 0;
    bool operator==(const FileFingerprint&) const = default;
};

enum class BlockForm : std::uint8_t { Bytes = 0, Column = 1 };

struct BlockKey {
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    BlockForm form = BlockForm::Bytes;
    auto operator<=>(const BlockKey&) const = default;
};

struct BlockCacheCounters {
    std::uint64_t chunk_reads = 0;    // stored chunks read from files by readers of this cache
    std::uint64_t chunk_decodes = 0;  // zstd frames decompressed by them
    std::uint64_t column_decodes = 0;  // chunks they unpacked into columns (whole or some rows)
    std::uint64_t hits = 0;
    std::uint64_t bytes = 0;   // charged to the blocks held
    std::uint64_t blocks = 0;  // held
    std::uint64_t budget = 0;
};

class BlockCache {
  public:
    // Turns a path into the text invalidations name it by.
    using PathKey = std::function<std::string(const std::filesystem::path&)>;

    BlockCache(std::uint64_t budget, PathKey path_key);
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // A quarter of physical memory.
    static std::uint64_t default_budget();

    // The generation a reader of `path`, opened on the file `fp` describes, keys its blocks under.
    std::uint64_t register_file(const std::filesystem::path& path, const FileFingerprint& fp);
    SharedBlock find(const BlockKey& key);
    // Kept while the key's generation is current and the block fits the budget.
    void insert(const BlockKey& key, SharedBlock block);
    // Drops the generations and blocks of the files registered under the path (in `PathKey` form).
    void invalidate(std::string_view path_key);
    void invalidate_if(const std::function<bool(std::string_view)>& path_matches);
    void clear();
    void set_budget(std::uint64_t bytes);

    void note_read() { reads_.fetch_add(1, std::memory_order_relaxed); }
    void note_decode() { decodes_.fetch_add(1, std::memory_order_relaxed); }
    void note_column_decode() { column_decodes_.fetch_add(1, std::memory_order_relaxed); }
    BlockCacheCounters counters() const;

  private:
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileId&) const = default;
    };
    struct FileIdHash {
        std::size_t operator()(const FileId& id) const { return std::hash<std::uint64_t>()(id.inode * 31 + id.device); }
    };
    struct FileEntry {
        std::uint64_t generation = 0;
        FileFingerprint fingerprint;
        std::string path;
    };
    struct Node {
        BlockKey key;
        SharedBlock block;
        std::uint64_t charge = 0;
    };
    using Lru = std::list<Node>;

    void drop_file_locked(std::unordered_map<FileId, FileEntry, FileIdHash>::iterator it);
    void drop_generation_locked(std::uint64_t generation);
    void evict_locked();

    mutable std::mutex mu_;
    PathKey path_key_;
    std::uint64_t budget_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t next_generation_ = 0;
    std::unordered_map<FileId, FileEntry, FileIdHash> files_;
    std::unordered_map<std::string, FileId> paths_;
    std::unordered_map<std::uint64_t, FileId> live_;  // current generation -> its file
    Lru lru_;                                        // oldest first
    std::map<BlockKey, Lru::iterator> blocks_;       // ordered: a generation's blocks lie together
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> decodes_{0};
    std::atomic<std::uint64_t> column_decodes_{0};
    std::atomic<std::uint64_t> hits_{0};
};

}  // namespace korvel::storage::segment
