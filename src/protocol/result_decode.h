#pragma once
// The reader of the binary result payload (BINARY_RESULT and RESULT_CHUNK bodies) and of the timing trailer
// behind it: the inverse of `encode_batches`. Nothing in the payload is trusted: every count and length is
// checked against the bytes present before it is used. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/server_timings.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::protocol::result {

// Every batch's schema holds `columns`.
struct DecodedResult {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
    std::optional<ServerTimings> server;
};

// The column definitions, one batch with every row, and the trailer's timings (absent without one). Every
// malformed payload is a `Protocol` error.
DecodedResult decode_binary_result(std::span<const std::uint8_t> payload);

}  // namespace korvel::protocol::result
