#pragma once
// The end of the period a date-style partition key names, for TTL expiry: a partition has expired once
// that end plus the table's TTL lies in the past. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/catalog/schema/descriptors.h"

namespace korvel::storage::ttl {

// The last microsecond (since 1970-01-01T00:00:00Z) of the day (YYYYMMDD), month (YYYYMM) or year (YYYY)
// the key names, surrounding white space ignored; none for another partition type, another length, a field
// that is no decimal integer, or an impossible date.
std::optional<std::int64_t> partition_key_to_date(catalog::schema::PartitionType type, std::string_view key);

}  // namespace korvel::storage::ttl
