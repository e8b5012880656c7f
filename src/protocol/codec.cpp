/*
 * Frames outgoing messages, takes complete frames off a receive buffer, and reads the strings and
 * typed values inside payloads. Nothing in the header marks a compressed payload: decode
 * recognises one by its first byte and by whether it inflates. Decode returns none until a whole
 * frame has arrived, so it is called again as the buffer fills. The size limits apply to received
 * frames; encode checks only that the length fits its field. The payload readers compare each
 * announced length with the bytes present before they read or allocate by it.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "protocol/compress.h"
#include "protocol/wire_bytes.h"
#include "base/utf8.h"

namespace korvel::protocol::codec {
namespace {

namespace log = common::log;

constexpr std::string_view kCodecTarget = "korvel::protocol::codec";
constexpr std::uint64_t kMaxFramedPayload = std::numeric_limits<std::uint32_t>::max();

}  // namespace

FrameCodec::FrameCodec(std::uint64_t max_message_size)
    : max_message_size_(max_message_size), max_bulk_message_size_(max_message_size) {}

FrameCodec FrameCodec::with_max_bulk_message_size(std::uint64_t value) const {
    FrameCodec c = *this;
    // Bulk loads are never held to less than other messages: with a normal limit of 1000, a value
    // of 500 gives 1000 and 4000 gives 4000.
    c.max_bulk_message_size_ = std::max(max_message_size_, value);
    return c;
}

FrameCodec FrameCodec::with_compression_threshold(std::uint64_t threshold) const {
    FrameCodec c = *this;
    c.compression_threshold_ = threshold;
    return c;
}

FrameCodec FrameCodec::with_max_inflated_size(std::uint64_t bytes) const {
    FrameCodec c = *this;
    c.max_inflated_size_ = bytes;
    return c;
}

void FrameCodec::encode(const Frame& frame, std::vector<std::uint8_t>& send_buffer) const {
    std::span<const std::uint8_t> payload = frame.payload.span();
    // Declared outside the branch because `payload` may become a view into it and is still read by
    // the final copy.
    std::vector<std::uint8_t> compressed;
    // The comparison is strict: at the default threshold a payload of 4096 bytes goes plain and
    // one of 4097 is compressed.
    if (!is_compression_exempt(frame.msg_type) && payload.size() > compression_threshold_) {
        try {
            compressed = compress::zlib_compress(payload);
            log::trace(kCodecTarget, "payload compressed",
                       {{"original", payload.size()}, {"compressed", compressed.size()}});
            payload = compressed;
        } catch (const DbError&) {
            // The frame goes out as given.
        }
    }
    // Measures the payload as it will be sent, after any compression, and before the buffer grows,
    // so a refusal leaves earlier frames intact.
    if (payload.size() > kMaxFramedPayload) {
        throw DbError::protocol(
            fmt::format("payload length {} exceeds the frame length field (max {})", payload.size(), kMaxFramedPayload));
    }
    // Frames queue back to back: with 10 bytes already waiting and a payload of 3, the buffer
    // grows to 20, the header takes bytes 10 to 16 and the payload 17 to 19.
    const std::size_t at = send_buffer.size();
    send_buffer.resize(at + kHeaderSize + payload.size());
    std::uint8_t* out = send_buffer.data() + at;
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = frame.msg_type;
    wire::store_u32(out + 3, static_cast<std::uint32_t>(payload.size()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(out + kHeaderSize, payload.data(), payload.size());
}

std::optional<Frame> FrameCodec::decode(ReceiveBuffer& buffer) const {
    const auto bytes = buffer.readable();
    if (bytes.size() < kHeaderSize) return std::nullopt;
    if (bytes[0] != kMagic0 || bytes[1] != kMagic1) {
        throw DbError::protocol(
            fmt::format("invalid magic: expected [0x01, 0xDB], got [0x{:02X}, 0x{:02X}]", bytes[0], bytes[1]));
    }
    const std::uint8_t type = bytes[2];
    const std::uint64_t n = wire::load_u32(bytes.data() + 3);
    // The limit is compared with the length on the wire; the inflated size has its own bound
    // below.
    const std::uint64_t limit = type == message_type::BULK_INSERT ? max_bulk_message_size_ : max_message_size_;
    if (n > limit) throw DbError::protocol(fmt::format("payload length {} exceeds max {}", n, limit));
    // Nothing is reserved for the announced payload: the buffer grows as its bytes arrive, so a header
    // alone pins no memory.
    if (bytes.size() - kHeaderSize < n) return std::nullopt;

    // The whole payload is present from here on. `bytes` was a view of the buffer before this
    // call, so only the copied `type` and `n` are used afterwards.
    buffer.consume(kHeaderSize);
    SharedBytes payload = buffer.take_front(static_cast<std::size_t>(n));
    // 0x78 is the usual first byte of a zlib stream, but also the letter x. A plain text that
    // starts with x fails to inflate and is kept as it came.
    if (!is_inflation_exempt(type) && payload.size() >= 8 && payload[0] == 0x78) {
        if (auto inflated = compress::zlib_decompress(payload.span(), static_cast<std::size_t>(max_inflated_size_))) {
            payload = SharedBytes(std::move(*inflated));
        }
    }
    return Frame(type, std::move(payload));
}

// For the bytes 02 00 00 00 68 69 21 the length is 2 with 3 bytes remaining, so the value is "hi"
// and the rest is "!". Passing the rest back in reads the next string.
StringRead read_string(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) throw DbError::protocol("insufficient data for length prefix");
    const std::uint64_t len = wire::load_u32(bytes.data());
    const std::size_t remaining = bytes.size() - 4;
    if (len > remaining) throw DbError::protocol(fmt::format("string length {} exceeds remaining data {}", len, remaining));
    const auto text = bytes.subspan(4, static_cast<std::size_t>(len));
    if (auto bad = base::validate_utf8(text)) {
        throw DbError::protocol(fmt::format("invalid UTF-8 in string: {}", bad->message()));
    }
    return {std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
            bytes.subspan(4 + text.size())};
}

void put_string(std::vector<std::uint8_t>& out, std::string_view text) { wire::put_string(out, text); }

DecodedValue decode_value(std::span<const std::uint8_t> bytes, types::DataType type) {
    using types::DataType;
    using types::ScalarValue;
    const auto name = types::data_type_variant_name(type);
    if (types::is_fixed_width(type)) {
        const std::size_t width = types::data_type_fixed_width(type);
        if (bytes.size() < width) throw DbError::protocol(fmt::format("no data for {} param", name));
        // The bytes are loaded as one little-endian integer of `width` bytes, and the type decides
        // how those bits are read.
        return {ScalarValue::from_fixed_bits(type, wire::load_le(bytes.data(), width)), width};
    }
    if (bytes.size() < 4) throw DbError::protocol(fmt::format("no data for {} param", name));
    // Counted in 64 bits: 4 + 4N in 32 bits wraps for N >= 2^30.
    const std::uint64_t count = wire::load_u32(bytes.data());
    // A Vector's prefix counts four-byte elements, the other types' counts bytes: a count of 3
    // consumes 16 bytes for a Vector and 7 for a VarChar.
    const std::uint64_t consumed = type == DataType::Vector ? 4 + 4 * count : 4 + count;
    if (consumed > bytes.size()) throw DbError::protocol(fmt::format("{} param data truncated", name));
    const auto body = bytes.subspan(4, static_cast<std::size_t>(consumed - 4));
    switch (type) {
        case DataType::VarChar:
            if (auto bad = base::validate_utf8(body)) {
                throw DbError::protocol(fmt::format("invalid UTF-8 in VarChar param: {}", bad->message()));
            }
            return {ScalarValue::varchar(std::string(reinterpret_cast<const char*>(body.data()), body.size())),
                    static_cast<std::size_t>(consumed)};
        case DataType::Blob:
            return {ScalarValue::blob(ScalarValue::Bytes(body.begin(), body.end())), static_cast<std::size_t>(consumed)};
        case DataType::Vector: {
            // The count has passed the truncation check, so the allocation is bounded by the bytes
            // received. The copy goes through memcpy because the body may not be aligned for
            // floats.
            ScalarValue::FloatList elements(static_cast<std::size_t>(count));
            if (!body.empty()) std::memcpy(elements.data(), body.data(), body.size());
            return {ScalarValue::vector(std::move(elements)), static_cast<std::size_t>(consumed)};
        }
        // Fixed-width types returned above, so no valid type gets here.
        default:
            break;
    }
    common::unreachable("variable-width value of a fixed-width type");
}

}  // namespace korvel::protocol::codec
