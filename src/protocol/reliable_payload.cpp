#include "protocol/reliable_payload.h"

#include "base/error.h"

namespace korvel::protocol::reliable_payload {

namespace {
[[noreturn]] void unbuilt() { throw DbError::protocol("reliable subscription payloads are not supported yet"); }
}  // namespace

U32Read read_u32_field(std::span<const std::uint8_t>) { unbuilt(); }
OwnedStringRead read_owned_string(std::span<const std::uint8_t>) { unbuilt(); }
ReliableSubscribeRequest decode_reliable_subscribe(std::span<const std::uint8_t>) { unbuilt(); }
ReliableAckRequest decode_reliable_ack(std::span<const std::uint8_t>) { unbuilt(); }
ReliableUnsubscribeRequest decode_reliable_unsubscribe(std::span<const std::uint8_t>) { unbuilt(); }
std::vector<std::uint8_t> encode_reliable_subscribed(const ReliableSubscribed&) { unbuilt(); }
Frame encode_reliable_delivery(storage::pubsub::ReliablePush) { unbuilt(); }
std::vector<std::uint8_t> encode_sequence_gap(std::uint64_t, std::uint8_t, std::uint64_t, std::string_view) { unbuilt(); }
std::vector<std::uint8_t> encode_bulk_batch(std::string_view, const types::RecordBatch&) { unbuilt(); }

}  // namespace korvel::protocol::reliable_payload
