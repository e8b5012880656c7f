#pragma once
// The per-memtable hash index of REPLACE: key values (one per key column) to the ascending row positions
// holding them. The store keeps one per probed memtable under its `key_index_cache` lock and extends it
// over appended rows; it describes the batch of one `batch_version`. Rows are keyed by their key bytes
// (`types::RowKeys`), read from the column buffers a batch at a time; floats by key equality (-0.0 as 0.0,
// every NaN as one), as the unique indexes write them and the key checks compare, so a REPLACE meets a
// stored row wherever that row is.
// Keys hash with SipHash-1-3 under a random key per map, so crafted key values cannot force collisions.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/memtable/store.h"
#include "types/scalar_value.h"

namespace korvel::storage::memtable {

using KeyTuple = std::vector<types::ScalarValue>;

// Hashes alike whatever `KeyTupleEqual` finds equal. A default-built hasher draws a random key.
class KeyTupleHash {
  public:
    KeyTupleHash();
    KeyTupleHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
    std::size_t operator()(const KeyTuple& key) const noexcept;

  private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

// Over key bytes, as `KeyTupleHash` over tuples. A default-built hasher draws a random key.
class KeyBytesHash {
  public:
    using is_transparent = void;
    KeyBytesHash();
    std::size_t operator()(std::string_view key) const noexcept;

  private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

// Key equality (`value_order::key_equal`), as the unique indexes and the key checks compare: -0.0 equal
// to 0.0, every NaN one value.
struct KeyTupleEqual {
    bool operator()(const KeyTuple& a, const KeyTuple& b) const;
};

using KeyTupleSet = std::unordered_set<KeyTuple, KeyTupleHash, KeyTupleEqual>;
using KeyRowsMap = std::unordered_map<std::string, std::vector<std::uint32_t>, KeyBytesHash, std::equal_to<>>;

// The bytes a tuple is found under in a `KeyRowsMap`.
std::string key_bytes(const KeyTuple& key);

// The keys sought over one list of key columns (positions in the memtable's batch).
struct KeyProbe {
    std::vector<std::uint64_t> key_columns;
    KeyTupleSet key_values;
};

// One memtable's index; owned by the store's cache and touched only under its lock.
class KeyIndex final : public MemtableKeyIndex {
  public:
    MemtableId memtable_id{};
    std::vector<std::vector<std::uint64_t>> key_lists;
    std::vector<KeyRowsMap> maps;
    std::uint64_t built_version = 0;
    std::uint64_t indexed_rows = 0;
};

}  // namespace korvel::storage::memtable
