#pragma once
// The columnar bulk-insert payload sent by clients: the table name, the row count, and per column its
// definition, the values of all rows and the NULL bitmap. Parsing checks the whole structure before it
// builds anything and returns views into the payload, which must outlive the result. All failures are
// `Protocol` errors.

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

BulkPayload parse(std::span<const std::uint8_t> payload);

// A name of `length` bytes at `pos`, which must be valid UTF-8; advances `pos`.
std::string_view read_str(std::span<const std::uint8_t> payload, std::size_t& pos, std::size_t length);

}  // namespace korvel::storage::bulk_payload
