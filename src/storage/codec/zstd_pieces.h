#pragma once
// One zstd frame of several byte ranges taken as one input, for a caller whose input is a small head and a
// large body that lives elsewhere (a stored block's header and the value bytes of a client payload): the
// pieces are streamed in order, never joined in memory. Readers undo the frame with `zstd_decompress` like
// any other; it declares the whole input's size in its header as `zstd_compress` does. Each thread keeps
// its own context and output room, both reused by its later calls.

#include <cstdint>
#include <span>
#include <vector>

namespace korvel::storage::codec {

// The frame of the pieces back to back at `level`; `Storage` "zstd compress error: {}" with the library's
// text on failure.
std::vector<std::uint8_t> zstd_compress_pieces(std::span<const std::span<const std::uint8_t>> pieces, int level);

}  // namespace korvel::storage::codec
