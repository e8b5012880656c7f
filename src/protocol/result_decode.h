#pragma once
// The client's reader of the binary result payload (BINARY_RESULT and RESULT_CHUNK bodies) and of the timing
// trailer behind it: the inverse of `protocol::result::encode_batches`. Nothing in the payload is trusted:
// every count and length is checked against the bytes present before it is used. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/client/outcome.h"

namespace korvel::net::client {

// The column definitions, one batch with every row, and the trailer's timings (absent without one); the
// client timings are left empty. Every malformed payload is a `Protocol` error.
ResultSet decode_binary_result(std::span<const std::uint8_t> payload);

// The trailer at `offset`: the full "MXTP" form, the short "MXTM" form, or none. Bytes after it are ignored.
std::optional<ServerTimings> parse_timing_trailer(std::span<const std::uint8_t> payload, std::size_t offset);

}  // namespace korvel::net::client
