#include "protocol/codec.h"

#include "base/error.h"

namespace korvel::protocol::codec {

// Stand-ins until the codec lands.
FrameCodec::FrameCodec(std::uint64_t max_message_size)
    : max_message_size_(max_message_size), max_bulk_message_size_(max_message_size) {}
FrameCodec FrameCodec::with_max_bulk_message_size(std::uint64_t) const { return *this; }
FrameCodec FrameCodec::with_compression_threshold(std::uint64_t) const { return *this; }
void FrameCodec::encode(const Frame&, std::vector<std::uint8_t>&) const { throw InternalFault("codec: stand-in"); }
std::optional<Frame> FrameCodec::decode(ReceiveBuffer&) const { throw InternalFault("codec: stand-in"); }
StringRead read_string(std::span<const std::uint8_t>) { throw InternalFault("codec: stand-in"); }
void put_string(std::vector<std::uint8_t>&, std::string_view) { throw InternalFault("codec: stand-in"); }
DecodedValue decode_value(std::span<const std::uint8_t>, types::DataType) { throw InternalFault("codec: stand-in"); }

}  // namespace korvel::protocol::codec
