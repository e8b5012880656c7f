#pragma once
// A parsed bulk batch, the columnar form of BULK_INSERT payloads: the table name, the row count, and per
// column its definition, the values of all rows and the NULL bitmap, as views into the payload, which must
// outlive it. The wire layer's parser (protocol/bulk_batch) builds it; the storage and engine write roads
// read it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/data_type.h"

namespace korvel::storage::bulk_payload {

struct BulkColumn {
    std::string_view name;
    types::DataType data_type = types::DataType::Bool;
    std::uint8_t scale = 0;
    std::uint8_t precision = 0;
    std::span<const std::uint8_t> values;
    // VARCHAR, BLOB, VECTOR: per row the offset of its bytes within `values` (after the length prefix) and
    // their length; none for the fixed-width types.
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> value_ranges;
    std::span<const std::uint8_t> null_bitmap;  // 0 bytes (no NULL) or 8 x ceil(rows / 64)
};

struct BulkPayload {
    std::string_view table;
    std::uint32_t rows = 0;
    std::vector<BulkColumn> columns;
};

}  // namespace korvel::storage::bulk_payload
