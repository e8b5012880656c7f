#include "protocol/compress.h"

#include "base/error.h"

namespace korvel::protocol::compress {

// Stand-ins until compression lands.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t>) { throw InternalFault("compress: stand-in"); }
std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace korvel::protocol::compress
