#pragma once
// Bytes from the system's random source (getrandom), for salts, tokens and hash keys. Any thread.

#include <cstdint>
#include <span>

namespace korvel::platform {

// Fills `out`; an `InternalFault` when the source cannot deliver.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace korvel::platform
