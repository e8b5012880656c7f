/*
 * Encodes replies as a message type plus a payload. Payloads are built front to back, with the
 * timings last, so a row count or result keeps the same layout with or without them. Most builders
 * move a byte vector into the frame; the overload for encoded bytes shares one array with its
 * owner instead. The size check works on a payload without its timings and keeps room for them, so
 * it belongs before append_timings.
 */
#include "net/handler_replies.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/message_type.h"
#include "protocol/result.h"
#include "protocol/wire_bytes.h"

namespace korvel::net {

namespace message_type = protocol::codec::message_type;
using protocol::wire::put_u64;
using protocol::put_timings;

std::vector<Frame> one_reply(Frame frame) {
    // Pushed by move: a braced initializer list would copy the frame and its payload.
    std::vector<Frame> out;
    out.push_back(std::move(frame));
    return out;
}

Frame error_frame(std::string_view text) { return Frame::text(message_type::ERROR, text); }

Frame error_frame_for(const DbError& error) { return error_frame(error.client_text()); }

Frame ok_count_frame(std::uint64_t value) {
    std::vector<std::uint8_t> payload;
    payload.reserve(8);
    put_u64(payload, value);
    return {message_type::OK, std::move(payload)};
}

Frame ok_frame(std::uint64_t rows, const ServerTimings& timings) {
    std::vector<std::uint8_t> payload;
    payload.reserve(8 + kTimingsSize);
    put_u64(payload, rows);
    put_timings(payload, timings);
    return {message_type::OK, std::move(payload)};
}

Frame login_ok_frame(std::string_view session_id) { return Frame::text(message_type::LOGIN_OK, session_id); }

Frame login_failed_frame(std::string_view reason) { return Frame::text(message_type::LOGIN_FAILED, reason); }

Frame append_timings(const Frame& frame, const ServerTimings& timings) {
    std::vector<std::uint8_t> payload;
    payload.reserve(frame.payload.size() + kTimingsSize);
    payload.insert(payload.end(), frame.payload.data(), frame.payload.data() + frame.payload.size());
    put_timings(payload, timings);
    return {frame.msg_type, std::move(payload)};
}

Frame binary_result_frame(std::span<const types::ColumnDef> columns, std::span<const types::RecordBatch> batches,
                          const ServerTimings& timings) {
    std::vector<std::uint8_t> payload = protocol::result::encode_batches(columns, batches, kTimingsSize);
    put_timings(payload, timings);
    return {message_type::BINARY_RESULT, std::move(payload)};
}

Frame binary_result_frame(std::span<const std::uint8_t> encoded, const ServerTimings& timings) {
    // The bytes and their owner in one allocation: every kept constant answer is sent this way.
    const std::size_t size = encoded.size() + kTimingsSize;
    // The array starts uninitialized, so the two writes below must fill it together: with 100
    // encoded bytes, 0 to 99 are the result and 100 to 127 the timings.
    std::shared_ptr<std::uint8_t[]> bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!encoded.empty()) std::memcpy(bytes.get(), encoded.data(), encoded.size());
    protocol::store_timings(bytes.get() + encoded.size(), timings);
    const std::span<const std::uint8_t> view(bytes.get(), size);
    return {message_type::BINARY_RESULT, protocol::SharedBytes(std::move(bytes), view)};
}

Frame check_response_size(std::uint64_t max_message_size, Frame frame) {
    const std::uint64_t limit = std::min<std::uint64_t>(max_message_size, std::numeric_limits<std::uint32_t>::max());
    // Without the test a limit below the timings size would wrap to a huge number; with it, just
    // an empty payload passes. A limit of 1048576 allows 1048548 bytes.
    const std::uint64_t allowed = limit < kTimingsSize ? 0 : limit - kTimingsSize;
    if (frame.payload.size() <= allowed) return frame;
    throw DbError::resource_busy(fmt::format(
        "query response exceeded maximum message size of {} MB; add filters or LIMIT", limit / 1048576));
}

}  // namespace korvel::net
