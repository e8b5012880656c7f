#pragma once
// Dropping the segments of partitions that cannot hold a matching row, by the partition key each
// partitioned segment carries in its file name, before any segment is opened: from an equality or an IN
// list on the partition column, or a time range on it for a table partitioned by day, month or year.
// Segments whose name carries no key are always kept. Pure; never fails, never reads files; any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/partition/partition_function.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::scan::scan_executor {

// The survivors of `segments`, in listing order.
std::vector<std::filesystem::path> prune_partitions(std::vector<std::filesystem::path> segments,
                                                    const ScanSpec& spec,
                                                    const storage::catalog::schema::TableMeta& meta);

// The keys that files of the partitions of `values` carry, in value order; values without a key are left
// out. A VALUE key is taken of the value in the partition column's type (files are named from stored
// values), so a constant that does not convert has none; day, month and year keys come from the date.
// Hash and Mod give none: their keys cannot be bounded by a value.
std::vector<std::string> partition_keys_of_values(std::span<const types::ScalarValue> values,
                                                  const storage::catalog::schema::TableMeta& meta);

// The keys among `keys` within [start, end] under the date function `f` (bytewise, inclusive). A present
// bound without a key keeps every key.
std::vector<std::string> partition_keys_in_range(const storage::partition_function::PartitionFunction& f,
                                                 std::span<const std::string> keys,
                                                 const std::optional<types::ScalarValue>& start,
                                                 const std::optional<types::ScalarValue>& end);

}  // namespace korvel::sql::execution::scan::scan_executor
