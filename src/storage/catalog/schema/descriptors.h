/*
 * Declares plain value records and two enums, each with a write and read pair over a caller's
 * json::Writer or json::Reader. A writer emits one complete JSON value and a reader consumes one,
 * so TableMeta can place them after a key or inside an array. Columns are referred to by name, and
 * the TTL rule also caches a position.
 */
#pragma once
// The partition, TTL and index descriptors that a table's metadata record carries, with their JSON forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/catalog/record_json.h"

namespace korvel::storage::catalog::schema {

// The table's partitioning scheme; the column is `TableMeta::partition_key`, the number for Hash and Mod
// `TableMeta::partition_param`.
enum class PartitionType : std::uint8_t { None, Value, Day, Year, Month, Hash, Mod };

// The values index the name table in descriptors.cpp, so the order here and there must agree.
enum class SecondaryIndexType : std::uint8_t { Bloom, MinMax, Set };

// The names returned are exactly the ones the JSON holds.
std::string_view variant_name(PartitionType t);
std::string_view variant_name(SecondaryIndexType t);

// The bookkeeping of one partition.
struct PartitionInfo {
    std::string key;
    std::int64_t row_count = 0;
    std::int32_t segment_count = 0;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
    friend bool operator==(const PartitionInfo&, const PartitionInfo&) = default;
};

// The table's time-to-live rule.
struct TtlInfo {
    std::string column;
    std::int64_t duration_secs = 0;
    // Position of column in the table's column list, -1 when unknown; it goes stale when columns
    // move.
    std::int32_t column_idx = -1;
    friend bool operator==(const TtlInfo&, const TtlInfo&) = default;
};

struct UniqueIndexMeta {
    std::string name;
    std::vector<std::string> columns;
    friend bool operator==(const UniqueIndexMeta&, const UniqueIndexMeta&) = default;
};

struct SecondaryIndexMeta {
    std::string name;
    std::vector<std::string> columns;
    // Also the type taken when a stored index names none.
    SecondaryIndexType index_type = SecondaryIndexType::Bloom;
    friend bool operator==(const SecondaryIndexMeta&, const SecondaryIndexMeta&) = default;
};

// Readers return a record by value.
void write_partition_type(json::Writer& w, PartitionType t);
PartitionType read_partition_type(json::Reader& r);
void write_secondary_index_type(json::Writer& w, SecondaryIndexType t);
SecondaryIndexType read_secondary_index_type(json::Reader& r);

void write_partition_info(json::Writer& w, const PartitionInfo& p);
PartitionInfo read_partition_info(json::Reader& r);
void write_ttl_info(json::Writer& w, const TtlInfo& t);
TtlInfo read_ttl_info(json::Reader& r);
void write_unique_index(json::Writer& w, const UniqueIndexMeta& u);
UniqueIndexMeta read_unique_index(json::Reader& r);
void write_secondary_index(json::Writer& w, const SecondaryIndexMeta& s);
SecondaryIndexMeta read_secondary_index(json::Reader& r);

}  // namespace korvel::storage::catalog::schema
