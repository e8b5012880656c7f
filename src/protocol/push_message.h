#pragma once
// The bytes of a change push: the event's rows as one result payload, zlib-compressed past the threshold,
// behind each subscription's head (subscription id u64, sequence u64, topic length u32, topic). The change
// hub is given `push_encoder()` and encodes each event's payload once. Pure; any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sql/execution/change_events/push_sink.h"
#include "types/record_batch.h"

namespace korvel::protocol::push_message {

// The encoded batch, compressed when it is longer than `compress_threshold` and compression works.
std::vector<std::uint8_t> event_payload(const types::RecordBatch& batch, std::uint64_t compress_threshold);

// One subscription's message: its head, then the event's payload.
std::vector<std::uint8_t> encode(std::uint64_t sub_id, std::uint64_t seq, std::string_view topic,
                                 std::span<const std::uint8_t> payload);

// The hub's encoder over the two functions above; one shared instance.
std::shared_ptr<const sql::execution::change_events::PushEncoder> push_encoder();

}  // namespace korvel::protocol::push_message
