// Splitting a bulk batch by partition key (the shared split of `partition_split`) into the active-segment
// appends of its partitions.

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/partition/partition_function.h"
#include "storage/partition/partition_split.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {

// Hands a bulk batch to the caller's `append`, whole or split by partition key. An unpartitioned
// table or a batch without rows gives one call with an empty key; otherwise the split calls back
// with a key and the rows that belong to it. Both publish flags pass through unchanged, and the
// result is the sum of what the calls returned.
std::uint64_t SegmentManager::append_batch_partitioned(std::string_view database, std::string_view table,
                                                       const catalog::schema::TableMeta& meta,
                                                       types::RecordBatch batch, bool publish_meta, bool publish_rows,
                                                       const PartitionAppend& append) {
    using catalog::schema::PartitionType;
    if (meta.partition_type == PartitionType::None || meta.partition_key_idx < 0)
        return append(database, table, "", std::move(batch), publish_meta, publish_rows);
    // Negative indexes have already returned above, so the cast cannot wrap.
    const auto idx = static_cast<std::size_t>(meta.partition_key_idx);
    // Tested before the empty-batch return, so a batch lacking the partition column is refused
    // even with no rows.
    if (idx >= batch.columns().size()) throw InternalFault("partitioned table must expose its partition column");
    if (batch.num_rows() == 0) return append(database, table, "", std::move(batch), publish_meta, publish_rows);

    // Day, Year, Month, Hash and Mod as stored; anything else routes by value.
    const partition_function::PartitionFunction function =
        partition_function::from_table(meta.partition_type, meta.partition_param)
            .value_or(partition_function::PartitionFunction{partition_function::PartitionFunction::Kind::Value, 0});
    std::uint64_t total = 0;
    partition_split::split_batch(function, idx, std::move(batch), [&](std::string_view key, types::RecordBatch part) {
        total += append(database, table, key, std::move(part), publish_meta, publish_rows);
    });
    return total;
}

}  // namespace korvel::storage::segment_manager
