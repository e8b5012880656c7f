#pragma once
// Partition keys from partition-column values: the same value gives the same key on every write path, since
// the key names the partition's files and memtables. Pure; any thread. No function here fails: a value
// without a computable key gets the empty key ("0" under Hash and Mod).

#include <cstdint>
#include <optional>
#include <string>

#include "storage/catalog/schema/descriptors.h"
#include "types/scalar_value.h"

namespace korvel::storage::partition_function {

struct PartitionFunction {
    enum class Kind : std::uint8_t { Value, Day, Year, Month, Hash, Mod };
    Kind kind = Kind::Value;
    std::int32_t n = 0;  // buckets of Hash, divisor of Mod
};

// The function of a table's strategy; none for an unpartitioned table.
std::optional<PartitionFunction> from_table(catalog::schema::PartitionType type, std::int32_t param);

// The key of one value. A NULL gets "0" under Hash and Mod and the empty key otherwise.
std::string partition_key_for_value(const PartitionFunction& f, const types::ScalarValue& value);

// The date-style part: YYYYMMDD, YYYYMM or YYYY of the value's calendar date; none when the value has no
// date or `f` is not Day, Month or Year.
std::optional<std::string> date_partition_key(const PartitionFunction& f, const types::ScalarValue& value);

}  // namespace korvel::storage::partition_function
