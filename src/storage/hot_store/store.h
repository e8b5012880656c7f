#pragma once
// The resident rows of one HOT table: columnar chunks of 65536 rows indexed by the hot key column, the
// oldest dropped first under memory pressure. Contents are published as immutable `HotStoreState` values
// behind one handle; only the open chunk is changed in place, under its own lock.
//
// Owned through shared handles by the manager and by readers; internally synchronised. Lock order,
// outermost first: `append_mu_`, `state_mu_`, the open chunk's lock, `pool_mu_`; the coverage lock is a
// leaf. Writers (append, seal, reclaim) are serialised by `append_mu_` and hold `state_mu_` only to clone
// or swap the handle. Not copyable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/rw_lock.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/string_pool.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::hot_store {

inline constexpr std::uint64_t kHotChunkCapacity = 65536;

using ChunkColumns = std::vector<std::shared_ptr<types::ColumnArray>>;
using KeyCounts = common::FlatKeyMap<HotKey, std::uint64_t, HotKeyHash>;
using KeyPartitionCounts = common::FlatKeyMap<HotKeyPair, std::uint64_t, HotKeyHash>;
using PartitionNameSet = std::unordered_set<std::string, PoolHash, std::equal_to<>>;

// The chunk being filled. Its columns are referenced by this chunk alone while it is open (appends
// extend them in place); readers copy what they take from it.
struct HotChunk {
    ChunkColumns columns;
    KeyRows key_rows;
    std::optional<KeyPartitionRows> key_partition_rows;
    std::uint64_t base_row = 0;
    std::uint64_t rows = 0;

    // One column per schema entry, each with room for `capacity` rows.
    static HotChunk create(const std::vector<types::ColumnDef>& schema, std::uint64_t base_row,
                           std::size_t capacity, bool partitioned, const HotKeyHash& hash);
    // Column sizes plus the indexes' entries and allocated offsets.
    std::uint64_t estimated_bytes() const;
};

// The open chunk with its lock; shared by the states that name it.
struct OpenHotChunk {
    mutable platform::RwLock lock;
    HotChunk chunk;

    explicit OpenHotChunk(HotChunk c) : chunk(std::move(c)) {}
    OpenHotChunk(const OpenHotChunk&) = delete;
    OpenHotChunk& operator=(const OpenHotChunk&) = delete;
};

// A full or trimmed chunk; never changed, so never locked. A sealed chunk shares its columns and indexes
// with the open chunk it was sealed from, which no append touches again; a trimmed one owns fresh ones.
struct SealedHotChunk {
    ChunkColumns columns;
    std::shared_ptr<const KeyRows> key_rows;
    std::shared_ptr<const KeyPartitionRows> key_partition_rows;  // null without a partition column
    std::uint64_t base_row = 0;
    std::uint64_t bytes = 0;  // size estimate when sealed or trimmed
    std::uint32_t rows = 0;
};

// One published version of a store's contents; immutable once published.
struct HotStoreState {
    std::vector<std::shared_ptr<const SealedHotChunk>> sealed;  // oldest first
    KeyCounts key_counts;                                        // over the sealed chunks only
    KeyPartitionCounts key_partition_counts;
    std::shared_ptr<OpenHotChunk> open;
    std::uint64_t first_row = 0;

    explicit HotStoreState(const HotKeyHash& hash) : key_counts(0, hash), key_partition_counts(0, hash) {}

    void add_chunk_counts(const SealedHotChunk& chunk);
    // Removes the chunk's rows below offset `cut` (all rows without one); a count stops at 0.
    void subtract_chunk_counts(const SealedHotChunk& chunk, std::optional<std::uint32_t> cut);
};

// Which partitions a store holds completely.
struct HotCoverage {
    PartitionNameSet partitions;
    bool all_partitions = false;
};

class HotStore {
  public:
    // Both memory limits take `memory_limit_bytes`. Keys and pool strings hash under a fresh random key.
    HotStore(std::vector<types::ColumnDef> schema, std::size_t key_column, std::optional<std::size_t> partition_column,
             std::uint64_t memory_limit_bytes);
    HotStore(const HotStore&) = delete;
    HotStore& operator=(const HotStore&) = delete;

    // Appends every row of a batch in schema order. On any error the store is as it was: `Internal` for a
    // wrong column count, a missing key or partition column or a column of another type ("cannot extend
    // {} with {}"), `ResourceBusy` past the hard limit, the key accessor's error for an unusable key type.
    void append_batch(const types::RecordBatch& batch);
    // Drops the oldest `rows` resident rows (fewer when fewer are held); how many were dropped.
    std::uint64_t reclaim_prefix(std::uint64_t rows);

    std::shared_ptr<const HotStoreState> snapshot() const;

    // Readers: `f(const HotStoreState&)` with the state lock held for reading for the whole call, and
    // `f(const StringPool&)` under the pool's read lock. Neither may take the same lock again.
    template <class F>
    decltype(auto) read_state(F&& f) const {
        std::shared_lock lock(state_mu_);
        return f(static_cast<const HotStoreState&>(*state_));
    }
    template <class F>
    decltype(auto) read_pool(F&& f) const {
        std::shared_lock lock(pool_mu_);
        return f(static_cast<const StringPool&>(pool_));
    }

    const std::vector<types::ColumnDef>& schema() const { return schema_; }
    std::size_t key_column() const { return key_column_; }
    std::optional<std::size_t> partition_column() const { return partition_column_; }
    std::uint64_t chunk_capacity() const { return kHotChunkCapacity; }
    const HotKeyHash& key_hash() const { return hash_; }

    std::uint64_t resident_rows() const { return resident_rows_.load(std::memory_order_acquire); }
    std::uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_acquire); }
    std::uint64_t soft_limit_bytes() const { return soft_limit_bytes_; }
    std::uint64_t hard_limit_bytes() const { return hard_limit_bytes_; }

    void clear_coverage();
    void mark_partition_covered(std::string name);
    void mark_all_covered();
    bool covers_partition(const std::optional<std::string>& name) const;
    HotCoverage coverage_snapshot() const;
    void restore_coverage(HotCoverage coverage);

  private:
    struct Seeds {
        std::uint64_t k0, k1;
    };
    HotStore(Seeds seeds, std::vector<types::ColumnDef> schema, std::size_t key_column,
             std::optional<std::size_t> partition_column, std::uint64_t memory_limit_bytes);

    HotChunk new_chunk(std::uint64_t base_row) const;
    void publish(std::shared_ptr<const HotStoreState> next);
    void seal_open_chunk();
    void recount_bytes();
    // Indexes of rows 0.. of a chunk's columns, built afresh (the pool's write lock taken inside).
    void index_chunk_rows(const ChunkColumns& columns, KeyRows& key_rows, std::optional<KeyPartitionRows>& pairs);
    // A copy of rows [cut, rows) of a chunk with its own indexes and size estimate.
    std::pair<HotChunk, std::uint64_t> trimmed(const ChunkColumns& columns, std::uint64_t base_row,
                                               std::uint64_t rows, std::uint64_t cut);

    HotKeyHash hash_;
    std::optional<std::size_t> partition_column_;
    std::vector<types::ColumnDef> schema_;
    std::size_t key_column_;

    mutable platform::RwLock state_mu_;
    std::shared_ptr<const HotStoreState> state_;
    mutable platform::RwLock pool_mu_;
    StringPool pool_;

    std::atomic<std::uint64_t> resident_rows_{0};
    std::atomic<std::uint64_t> used_bytes_{0};
    mutable platform::RwLock coverage_mu_;
    PartitionNameSet covered_partitions_;
    std::uint64_t soft_limit_bytes_;
    std::uint64_t hard_limit_bytes_;
    std::mutex append_mu_;
    std::atomic<bool> all_partitions_covered_{false};
};

}  // namespace korvel::storage::hot_store
