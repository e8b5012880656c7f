#pragma once
// The bulk batch, the self-describing columnar form of one named record batch: BULK_INSERT payloads as the
// server reads them and the batches CHANGE_BATCH carries as it writes them. Little-endian throughout.
// Parsing checks the whole structure before it builds anything and returns views into the payload, which
// must outlive the result. All failures are `Protocol` errors. Pure; any thread.
//
//   std::vector<std::uint8_t> bytes = bulk_batch::encode("orders", batch);
//   BulkPayload parsed = bulk_batch::parse(bytes);   // views into `bytes`

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "types/record_batch.h"

namespace korvel::protocol::bulk_batch {

storage::bulk_payload::BulkPayload parse(std::span<const std::uint8_t> payload);

// The bulk batch of `batch` under `name`; `Protocol` for a scale or precision beyond a byte, or a name
// beyond 65535 bytes.
std::vector<std::uint8_t> encode(std::string_view name, const types::RecordBatch& batch);
// The same appended to `out`, for a frame that carries several.
void append(std::vector<std::uint8_t>& out, std::string_view name, const types::RecordBatch& batch);
// What `encode` will take, so the output grows once: fixed widths exactly, variable ones from their stored
// bytes (views are sized by their row count alone and may grow the buffer once more).
std::size_t encoded_size_estimate(std::string_view name, const types::RecordBatch& batch);

}  // namespace korvel::protocol::bulk_batch
