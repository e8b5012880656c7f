#include "protocol/receive_buffer.h"

#include "base/error.h"

namespace korvel::protocol::codec {

// Stand-in until the buffer lands.
std::span<std::uint8_t> ReceiveBuffer::prepare(std::size_t) { throw InternalFault("ReceiveBuffer: stand-in"); }
void ReceiveBuffer::commit(std::size_t) { throw InternalFault("ReceiveBuffer: stand-in"); }
void ReceiveBuffer::append(std::span<const std::uint8_t>) { throw InternalFault("ReceiveBuffer: stand-in"); }
SharedBytes ReceiveBuffer::take_front(std::size_t) { throw InternalFault("ReceiveBuffer: stand-in"); }
void ReceiveBuffer::consume(std::size_t) { throw InternalFault("ReceiveBuffer: stand-in"); }
void ReceiveBuffer::after_consume() {}

}  // namespace korvel::protocol::codec
