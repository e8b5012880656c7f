#pragma once
// The payloads of reliable subscriptions: RELIABLE_SUBSCRIBE, RELIABLE_ACK and RELIABLE_UNSUBSCRIBE as the
// server reads them; RELIABLE_SUBSCRIBED, CHANGE_BATCH (its batches in the form of protocol/bulk_batch)
// and SEQUENCE_GAP as it writes them. Little-endian throughout. Pure functions; any thread.
//
//   ReliableSubscribeRequest r = decode_reliable_subscribe(frame.payload.span());   // `Protocol` on bad
//   bytes Frame f = encode_reliable_delivery(std::move(push));                            // CHANGE_BATCH or
//   SEQUENCE_GAP

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "storage/pubsub/reliable_push.h"
#include "types/record_batch.h"

namespace korvel::protocol::reliable_payload {

using codec::Frame;
using storage::pubsub::ReliableSubscribeRequest;

// The text of every SEQUENCE_GAP: 55 bytes.
inline constexpr std::string_view kGapText = "committed sequence gap detected; resubscribe from floor";
inline constexpr std::uint8_t kGapCode = 1;

struct ReliableAckRequest {
    std::string database;
    std::string table;
    std::uint64_t sub_id = 0;
    std::uint64_t sequence = 0;
};

struct ReliableUnsubscribeRequest {
    std::string database;
    std::string table;
    std::uint64_t sub_id = 0;
};

struct ReliableSubscribed {
    std::uint64_t sub_id = 0;
    std::uint64_t stream_epoch = 0;
    std::uint64_t granted_from = 0;
    std::uint64_t floor = 0;
};

struct U32Read {
    std::uint32_t value = 0;
    std::span<const std::uint8_t> rest;
};
struct OwnedStringRead {
    std::string value;
    std::span<const std::uint8_t> rest;
};

// The field readers the decoders share; `Protocol` "insufficient data for u32 field" or the string reader's
// errors.
U32Read read_u32_field(std::span<const std::uint8_t> bytes);
OwnedStringRead read_owned_string(std::span<const std::uint8_t> bytes);

// The request's `db`, `table`, `from_sequence`, `sequence`, `name` (none for an empty name) and filter;
// `notifier` and `owner` are left for the caller. `Protocol` errors with the texts of the wire.
ReliableSubscribeRequest decode_reliable_subscribe(std::span<const std::uint8_t> payload);
ReliableAckRequest decode_reliable_ack(std::span<const std::uint8_t> payload);
ReliableUnsubscribeRequest decode_reliable_unsubscribe(std::span<const std::uint8_t> payload);

// The 32 bytes of RELIABLE_SUBSCRIBED.
std::vector<std::uint8_t> encode_reliable_subscribed(const ReliableSubscribed& subscribed);
// A CHANGE_BATCH frame (each batch a bulk batch named by the table) or a SEQUENCE_GAP frame. A batch that
// cannot be encoded fails the whole item with its `Protocol` error.
Frame encode_reliable_delivery(storage::pubsub::ReliablePush delivery);
std::vector<std::uint8_t> encode_sequence_gap(std::uint64_t sub_id, std::uint8_t code, std::uint64_t floor,
                                              std::string_view text);

}  // namespace korvel::protocol::reliable_payload
