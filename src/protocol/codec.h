#pragma once
// Frames (a seven-byte header: 0x01 0xDB, the message type, the u32 little-endian payload length; then the
// payload), the frame codec that writes and reads them under the size limits and compresses large
// payloads, and the readers and writer of the strings and binary values inside payloads.
// A codec holds only its settings: each connection's reader and writer have their own copy.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/compress.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"
#include "protocol/shared_bytes.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::protocol::codec {

inline constexpr std::uint8_t kMagic0 = 0x01;
inline constexpr std::uint8_t kMagic1 = 0xDB;
inline constexpr std::size_t kHeaderSize = 7;
// Payloads strictly longer than this are compressed unless their type is exempt.
inline constexpr std::uint64_t kDefaultCompressionThreshold = 4096;
// The threshold of a codec that never compresses.
inline constexpr std::uint64_t kNeverCompress = std::numeric_limits<std::uint64_t>::max();

// One message: its type byte and its payload (after inflation, when the receiver inflated it). A decoded
// payload may share the receive buffer's storage.
struct Frame {
    std::uint8_t msg_type = 0;
    SharedBytes payload;

    Frame() = default;
    // An empty payload (PING, PONG, REPL_SEGMENT_GONE).
    explicit Frame(std::uint8_t type) : msg_type(type) {}
    Frame(std::uint8_t type, SharedBytes bytes) : msg_type(type), payload(std::move(bytes)) {}
    Frame(std::uint8_t type, std::vector<std::uint8_t> bytes) : msg_type(type), payload(std::move(bytes)) {}
    // A payload of UTF-8 text (ERROR, LOGIN_FAILED), copied.
    static Frame text(std::uint8_t type, std::string_view text) { return {type, SharedBytes::copy_of(text)}; }
};

class FrameCodec {
  public:
    // Both limits `max_message_size`, threshold 4096.
    explicit FrameCodec(std::uint64_t max_message_size);

    // The bulk limit (BULK_INSERT) becomes the larger of the normal limit and `value`.
    FrameCodec with_max_bulk_message_size(std::uint64_t value) const;
    // Payloads longer than `threshold` are compressed; `kNeverCompress` turns compression off.
    FrameCodec with_compression_threshold(std::uint64_t threshold) const;
    // A received payload inflates only while its output stays within `bytes`; past it the payload is
    // kept as sent (the default bound is `compress::kMaxInflatedBytes`).
    FrameCodec with_max_inflated_size(std::uint64_t bytes) const;

    std::uint64_t max_message_size() const { return max_message_size_; }
    std::uint64_t max_bulk_message_size() const { return max_bulk_message_size_; }
    std::uint64_t compression_threshold() const { return compression_threshold_; }

    // Appends one frame to `send_buffer`, its payload compressed when the rules say so (a compression
    // failure sends it as given). A payload too long for the u32 length field is refused with a
    // `Protocol` error and nothing is appended.
    void encode(const Frame& frame, std::vector<std::uint8_t>& send_buffer) const;

    // One complete frame taken off the front of `buffer`, or none when more bytes are needed (nothing is
    // taken then). Bad magic and an oversized announced length throw `Protocol` errors from the header
    // alone and leave the buffer as it was.
    std::optional<Frame> decode(ReceiveBuffer& buffer) const;

  private:
    std::uint64_t max_message_size_;
    std::uint64_t max_bulk_message_size_;
    std::uint64_t compression_threshold_ = kDefaultCompressionThreshold;
    std::uint64_t max_inflated_size_ = compress::kMaxInflatedBytes;
};

// A u32-length-prefixed UTF-8 string inside a payload, as a view into the input, and the bytes after it.
struct StringRead {
    std::string_view value;
    std::span<const std::uint8_t> rest;
};
// `Protocol` "insufficient data for length prefix", "string length {} exceeds remaining data {}" or
// "invalid UTF-8 in string: {}".
StringRead read_string(std::span<const std::uint8_t> bytes);

// Appends the u32 byte length and the bytes. A string of 2^32 bytes or more is refused with a `Protocol`
// error and nothing is appended.
void put_string(std::vector<std::uint8_t>& out, std::string_view text);

// A non-NULL value of `type` and the number of bytes it took; bytes after those are not looked at.
struct DecodedValue {
    types::ScalarValue value;
    std::size_t consumed = 0;
};
// `Protocol` "no data for {} param", "{} param data truncated" or "invalid UTF-8 in VarChar param: {}".
DecodedValue decode_value(std::span<const std::uint8_t> bytes, types::DataType type);

}  // namespace korvel::protocol::codec
