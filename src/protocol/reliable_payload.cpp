/*
 * Turns the request payloads of reliable subscriptions into structs, and grants, gaps and change
 * batches into bytes. The decoders pass a shrinking `rest` span along: a field reader checks the
 * size, takes its value from the front and returns the bytes behind it, where the next reader
 * starts. Decoded texts are owned copies, so a request can outlive its payload. The encoders
 * append to a vector in wire order, and a delivery becomes one of two frame types by the
 * alternative its variant holds.
 */
#include "protocol/reliable_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "protocol/bulk_batch.h"
#include "protocol/message_type.h"
#include "protocol/wire_bytes.h"

namespace korvel::protocol::reliable_payload {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

struct U64Read {
    std::uint64_t value = 0;
    Bytes rest;
};

// The size test comes before the load, so a field cut short throws and nothing past the span is
// read. Of 20 bytes, the first 8 become the value and `rest` keeps 12.
U64Read reliable_read_u64(Bytes bytes) {
    if (bytes.size() < 8) throw DbError::protocol("insufficient data for u64 field");
    return {wire::load_le(bytes.data(), 8), bytes.subspan(8)};
}

// Database and table open all three requests.
struct TableNames {
    std::string database;
    std::string table;
    Bytes rest;
};

// The two names are copies, while `rest` still views the payload and is valid only as long as it.
TableNames reliable_read_table(Bytes payload) {
    OwnedStringRead db = read_owned_string(payload);
    OwnedStringRead table = read_owned_string(db.rest);
    return {std::move(db.value), std::move(table.value), table.rest};
}

}  // namespace

U32Read read_u32_field(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) throw DbError::protocol("insufficient data for u32 field");
    return {wire::load_u32(bytes.data()), bytes.subspan(4)};
}

OwnedStringRead read_owned_string(std::span<const std::uint8_t> bytes) {
    // The string reader returns a view into the payload; the copy below detaches the value from
    // it.
    const codec::StringRead read = codec::read_string(bytes);
    return {std::string(read.value), read.rest};
}

ReliableSubscribeRequest decode_reliable_subscribe(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    Bytes rest = names.rest;
    if (rest.empty()) throw DbError::protocol("unexpected end of payload");
    // 9 is the start flag plus the u64 behind it, so `rest[0]` and the read after it are both
    // covered.
    if (rest.size() < 9) throw DbError::protocol("insufficient data for u64 field");

    ReliableSubscribeRequest request;
    request.db = std::move(names.database);
    request.table = std::move(names.table);
    // Only the value 1 sets the flag; another value counts as false and is no error. The sequence
    // is read in both cases, so its 8 bytes must be there even when the flag is 0.
    request.from_sequence = rest[0] == 1;
    const U64Read sequence = reliable_read_u64(rest.subspan(1));
    request.sequence = sequence.value;
    OwnedStringRead bookmark = read_owned_string(sequence.rest);
    if (!bookmark.value.empty()) request.name = std::move(bookmark.value);
    rest = bookmark.rest;

    // The filter is optional: a payload that ends after the name is complete. A filter flag other
    // than 1 means no filter, and bytes after it then reach the trailing check.
    if (!rest.empty()) {
        const bool filtered = rest[0] == 1;
        rest = rest.subspan(1);
        if (filtered) {
            OwnedStringRead column = read_owned_string(rest);
            const U32Read count = read_u32_field(column.rest);
            rest = count.rest;
            // The count alone reserves nothing: each value is read before it takes room.
            storage::pubsub::FilterValues values;
            // Each pass starts where the previous value ended. With a count of 0 the request still
            // gets its column, with no values.
            for (std::uint32_t i = 0; i < count.value; ++i) {
                OwnedStringRead value = read_owned_string(rest);
                values.insert(std::move(value.value));
                rest = value.rest;
            }
            request.filter_column = std::move(column.value);
            request.filter_values = std::move(values);
        }
    }
    if (!rest.empty()) throw DbError::protocol("trailing bytes in SUBSCRIBE payload");
    return request;
}

ReliableAckRequest decode_reliable_ack(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    // Both u64 fields are tested together: with 15 bytes left this throws before the first is
    // read. Bytes after the 16 are not looked at.
    if (names.rest.size() < 16) throw DbError::protocol("insufficient data for u64 field");
    const U64Read sub_id = reliable_read_u64(names.rest);
    const U64Read sequence = reliable_read_u64(sub_id.rest);
    return {std::move(names.database), std::move(names.table), sub_id.value, sequence.value};
}

ReliableUnsubscribeRequest decode_reliable_unsubscribe(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    const U64Read sub_id = reliable_read_u64(names.rest);
    return {std::move(names.database), std::move(names.table), sub_id.value};
}

std::vector<std::uint8_t> encode_reliable_subscribed(const ReliableSubscribed& subscribed) {
    std::vector<std::uint8_t> out;
    // Four u64 fields make exactly 32 bytes, so the vector does not grow while they are written.
    out.reserve(32);
    wire::put_u64(out, subscribed.sub_id);
    wire::put_u64(out, subscribed.stream_epoch);
    wire::put_u64(out, subscribed.granted_from);
    wire::put_u64(out, subscribed.floor);
    return out;
}

std::vector<std::uint8_t> encode_sequence_gap(std::uint64_t sub_id, std::uint8_t code, std::uint64_t floor,
                                              std::string_view text) {
    std::vector<std::uint8_t> out;
    // 21 is 8 for the id, 1 for the code, 8 for the floor and 4 for the text's length. With the 55
    // bytes of `kGapText` the payload is 76 bytes.
    out.reserve(21 + text.size());
    wire::put_u64(out, sub_id);
    out.push_back(code);
    wire::put_u64(out, floor);
    wire::put_string(out, text);
    return out;
}

Frame encode_reliable_delivery(storage::pubsub::ReliablePush delivery) {
    if (auto* gap = std::get_if<storage::pubsub::Gap>(&delivery)) {
        return {codec::message_type::SEQUENCE_GAP,
                encode_sequence_gap(gap->subscription_id, kGapCode, gap->floor, kGapText)};
    }
    auto& change = std::get<storage::pubsub::ChangeBatch>(delivery);
    // The count travels as a u32; without this test the cast below would silently drop its upper
    // bits.
    if (change.batches.size() > kMaxU32) {
        throw DbError::protocol(
            fmt::format("change batch of {} batches exceeds max {}", change.batches.size(), kMaxU32));
    }
    // 28 is three u64 fields and the u32 batch count. This pass also refuses null pointers, which
    // the writing loop relies on when it dereferences each batch.
    std::size_t estimate = 28;
    for (const storage::pubsub::BatchPtr& batch : change.batches) {
        if (!batch) throw InternalFault("change batch holds an empty batch pointer");
        estimate += 4 + bulk_batch::encoded_size_estimate(change.table, *batch);
    }
    std::vector<std::uint8_t> out;
    out.reserve(estimate);
    wire::put_u64(out, change.subscription_id);
    wire::put_u64(out, change.first_seq);
    wire::put_u64(out, change.last_seq);
    wire::put_u32(out, static_cast<std::uint32_t>(change.batches.size()));
    // Each batch is written in place behind its length, filled in once the batch is there.
    for (const storage::pubsub::BatchPtr& batch : change.batches) {
        // An offset is kept, not a pointer, because appending the batch may move the vector's
        // storage. For a first batch of 100 bytes `length_at` is 28 and the size afterwards 132,
        // so 132 - 28 - 4 = 100 is stored at 28.
        const std::size_t length_at = out.size();
        wire::put_u32(out, 0);
        bulk_batch::append(out, change.table, *batch);
        const std::size_t length = out.size() - length_at - 4;
        if (length > kMaxU32) {
            throw DbError::protocol(fmt::format("bulk batch of {} bytes exceeds max {}", length, kMaxU32));
        }
        wire::store_u32(out.data() + length_at, static_cast<std::uint32_t>(length));
    }
    return {codec::message_type::CHANGE_BATCH, std::move(out)};
}

}  // namespace korvel::protocol::reliable_payload
