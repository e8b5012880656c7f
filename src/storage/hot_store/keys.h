#pragma once
// The index keys of a hot store: `HotKey`, a small fixed-size value per key (VARCHAR through the store's
// `StringPool`), how a row or a reader's value becomes one, the choice of the hot key column, and the
// indexing of appended rows into a chunk's key maps. Keys are compared for equality only.
//
// Key maps hash with SipHash-1-3 under the store's random key (`HotKeyHash`), so crafted values cannot
// force collisions; no result depends on hash order. Accessors and indexers live for one append and
// belong to its thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "common/flat_key_map.h"
#include "storage/hot_store/row_index.h"
#include "storage/hot_store/string_pool.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::storage::hot_store {

struct HotKey {
    enum class Tag : std::uint8_t { Null = 0, Bool = 1, Int = 2, UInt = 3, Float = 4, Str = 5 };
    Tag tag = Tag::Null;
    std::uint64_t payload = 0;  // 0 for `Null`

    static HotKey null() { return {}; }
    static HotKey boolean(bool v) { return {Tag::Bool, v ? 1u : 0u}; }
    static HotKey integer(std::int64_t v) { return {Tag::Int, static_cast<std::uint64_t>(v)}; }
    static HotKey unsigned_integer(std::uint64_t v) { return {Tag::UInt, v}; }
    // -0.0 keys as 0.0 and every NaN as 0x7FF8000000000000.
    static HotKey floating(double v);
    static HotKey str(std::uint32_t id) { return {Tag::Str, id}; }

    // The lookup form of a reader's value: none for a VARCHAR the pool does not hold (the pool is not
    // changed). `Internal` for BLOB and VECTOR.
    static std::optional<HotKey> from_scalar(const types::ScalarValue& value, const StringPool& pool);

    friend bool operator==(const HotKey&, const HotKey&) = default;
};

using HotKeyPair = std::pair<HotKey, HotKey>;

// Keyed hashing of keys and (key, partition) pairs; one key per store. A key hashes as the words (tag,
// payload), a pair as both keys' words; the state after a leading tag word is kept per tag, so a key
// costs the rounds of its payload only.
class HotKeyHash {
  public:
    HotKeyHash(std::uint64_t k0, std::uint64_t k1);
    std::size_t operator()(const HotKey& k) const noexcept;
    std::size_t operator()(const HotKeyPair& k) const noexcept;
    // The low 32 bits of the hashes of keys[0, n) into `out`, eight keys at a time where the processor
    // has 512-bit vectors.
    void hash_block(const HotKey* keys, std::size_t n, std::uint32_t* out) const noexcept;
    // The same key over byte strings.
    PoolHash bytes_hash() const { return PoolHash(k0_, k1_); }

  private:
    static constexpr std::size_t kTags = 6;

    std::uint64_t k0_;
    std::uint64_t k1_;
    // State word w after the tag word t in after_tag_[w][t]; eight columns, so a vector of tags picks a
    // vector of states.
    std::uint64_t after_tag_[4][8] = {};
};

// A chunk's indexes: key (and key with partition) to ascending chunk offsets.
using KeyRows = ChunkRowIndex<HotKey, HotKeyHash>;
using KeyPartitionRows = ChunkRowIndex<HotKeyPair, HotKeyHash>;

// The hot key column of a HOT table: `hot_index_column`, else the first cluster-key column, found by name
// (ASCII case ignored). None for a table that is not HOT, a name that finds no column, BLOB or VECTOR.
std::optional<std::size_t> hot_key_column(const catalog::schema::TableMeta& meta);

// Keys of the rows of one plain column, for one append. The VARCHAR form remembers the keys of the
// values it met, so a repeated value is interned once.
class HotKeyColumn {
  public:
    // `Internal` "hot store: column type {} is not supported as a cluster-key column" for BLOB, VECTOR
    // and any column not in plain form. Borrows the column, which must outlive the accessor.
    static HotKeyColumn from_column(const types::ColumnArray& column, const HotKeyHash& hash);
    // Row `row` (below the column's rows); interns VARCHAR values (the pool's write lock held).
    HotKey key_at(std::size_t row, StringPool& pool);
    // The keys of rows [start, end) into `out`, the column's type resolved once.
    void keys_into(std::size_t start, std::size_t end, StringPool& pool, HotKey* out);

  private:
    HotKeyColumn(const types::ColumnArray& column, const HotKeyHash& hash);

    const types::ColumnArray* column_;
    types::DataType type_;
    const types::VarCharArray* varchar_ = nullptr;
    // Views into the batch's bytes, which outlive the append.
    std::unordered_map<std::string_view, HotKey, PoolHash> memo_;
};

// The working state with which one append indexes its rows, slice by slice.
class KeyIndexer {
  public:
    // VARCHAR mode without a partition column over a plain VARCHAR key column, else general mode
    // (errors of `HotKeyColumn::from_column`, key column first). Borrows the columns.
    static KeyIndexer create(const types::ColumnArray& key_column, const types::ColumnArray* partition_column,
                             const HotKeyHash& hash);

    // Rows [start, end) of the batch into a chunk's indexes, batch row `start` at chunk offset
    // `first_offset`. The pool's write lock and the chunk's are held.
    void index_batch_rows(StringPool& pool, KeyRows& key_rows, KeyPartitionRows* key_partition_rows,
                          std::size_t start, std::size_t end, std::uint32_t first_offset);

    bool varchar_mode() const { return varchar_ != nullptr; }

  private:
    explicit KeyIndexer(const HotKeyHash& hash);

    const types::VarCharArray* varchar_ = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    std::optional<HotKeyColumn> key_;
    std::optional<HotKeyColumn> partition_;
};

// Every pool id that the indexes' `Str` keys (both members of the pairs) refer to, into `ids`.
void collect_pool_ids(const KeyRows& key_rows, const KeyPartitionRows* key_partition_rows,
                      std::unordered_set<std::uint32_t>& ids);

}  // namespace korvel::storage::hot_store
