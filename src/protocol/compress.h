#pragma once
// zlib streams (RFC 1950) of frame payloads and change pushes. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel::protocol::compress {

// Inflation stops past this much output; the stream may still end in the step that crosses it.
inline constexpr std::size_t kMaxInflatedBytes = 64 * 1024 * 1024;
// The most output one inflation step produces.
inline constexpr std::size_t kInflateStep = 16 * 1024;

// The input's zlib stream at level 1. `Protocol` "zlib compress error: {}" or "zlib finalize error: {}".
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> input);

// The inflated bytes when the input is at least 8 bytes and exactly one complete, valid zlib stream whose
// output stays within `max_output` (+ one step); none otherwise.
std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> input,
                                                         std::size_t max_output = kMaxInflatedBytes);

}  // namespace korvel::protocol::compress
