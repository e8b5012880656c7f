#pragma once
// The fingerprint a prepared SELECT keeps of the schemas it was planned against.

#include <cstdint>

#include "sql/planner/context.h"

namespace korvel::sql::execution::engine {

// SipHash-1-3 under zero keys over the names in byte order, each followed by 0xFF and then per column
// its name, 0xFF, its type tag and its scale (i32 little-endian): insertion order and nullability do
// not count.
std::uint64_t prepared_schema_fingerprint(const planner::TableSchemaMap& schemas);

}  // namespace korvel::sql::execution::engine
