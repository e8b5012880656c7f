#pragma once
// The bulk batch's reader: BULK_INSERT payloads as the server takes them. Parsing checks the whole
// structure before it builds anything and returns views into the payload, which must outlive the result.
// All failures are `Protocol` errors. Pure; any thread.
//
//   BulkPayload parsed = bulk_batch::parse(plain);   // views into `plain`

#include <cstdint>
#include <span>

#include "storage/bulk_payload/bulk_payload.h"

namespace korvel::protocol::bulk_batch {

storage::bulk_payload::BulkPayload parse(std::span<const std::uint8_t> payload);

}  // namespace korvel::protocol::bulk_batch
