#pragma once
// Point reads of a hot store: the rows of one key value (and partition value), found through the
// chunks' key indexes, filtered by the pushed conditions, as one batch of the projected columns. Small
// results are gather views over sealed chunks (no value copied); larger ones are copied once. Many
// candidate rows without a limit are evaluated chunk by chunk on the data-parallel pool, in chunk order.
//
//   HotReadRequest req{.key_value = ScalarValue::int64(7), .newest_first = true, .limit = 3};
//   std::optional<RecordBatch> rows = read_hot_store(*store, req);
//
// Any thread; a read holds the store's state lock for reading throughout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/hot_store/keys.h"
#include "storage/hot_store/predicates.h"
#include "storage/hot_store/store.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::hot_store {

struct HotReadRequest {
    types::ScalarValue key_value;
    std::optional<types::ScalarValue> partition_value;
    // Schema positions in output order; none: every column.
    std::optional<std::vector<std::size_t>> projection;
    // Rows below this position (0: the oldest resident row) are not returned.
    std::uint64_t from_position = 0;
    bool newest_first = false;
    std::optional<std::uint64_t> limit;
    std::vector<EqualityCondition> equality_conditions;
    std::vector<ComparisonCondition> comparison_conditions;
};

// The read interface over one chunk, open (seen under its read lock) or sealed.
struct HotChunkView {
    std::uint64_t base_row = 0;
    std::uint64_t rows = 0;
    const ChunkColumns* columns = nullptr;
    const KeyRows* key_rows = nullptr;
    const KeyPartitionRows* key_partition_rows = nullptr;
    bool open = false;

    static HotChunkView of(const HotChunk& chunk);
    static HotChunkView of(const SealedHotChunk& chunk);
    // The key's (the pair's) rows in this chunk, or none; valid while the view's chunk is unchanged.
    std::optional<HotRowList> rows_for_key(const HotKey& key) const;
    std::optional<HotRowList> rows_for_key_partition(const HotKey& key, const HotKey& partition) const;
};

// The index keys of a lookup; none when no row can match: a value the pool does not hold, a BLOB or
// VECTOR value, and a NULL or NaN value (equality holds for no such row).
std::optional<std::pair<HotKey, std::optional<HotKey>>> resolve_lookup_keys(
    const HotStore& store, const types::ScalarValue& key_value, const std::optional<types::ScalarValue>& partition_value);

// Whether the chunk's index holds the key (the pair, with a partition).
bool contains_key(const HotChunkView& chunk, const HotKey& key, const std::optional<HotKey>& partition);

// None when the key occurs nowhere in the store, cannot occur in it, or the projection names a column
// beyond the schema; otherwise the selected rows in visiting order (possibly none). Never throws.
std::optional<types::RecordBatch> read_hot_store(const HotStore& store, const HotReadRequest& request);

}  // namespace korvel::storage::hot_store
