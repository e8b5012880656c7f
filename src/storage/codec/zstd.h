#pragma once
// zstd frames of stored chunks. Each thread keeps one compression and one decompression context, made on
// first use and reused for every later chunk of that thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::storage::codec {

// One frame at `level`; `Storage` "zstd compress error: {}" with the library's text on failure.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> src, int level);

// One frame of several byte ranges taken as one input, for a caller whose input is a small head and a large
// body that lives elsewhere (a stored block's header and the value bytes of a client payload): the pieces are
// streamed in order, never joined in memory. `zstd_decompress` undoes it like any other; it declares the
// whole input's size in its header as `zstd_compress` does. The thread also keeps the output room, reused by
// its later calls. Errors as `zstd_compress`.
std::vector<std::uint8_t> zstd_compress_pieces(std::span<const std::span<const std::uint8_t>> pieces, int level);

// Whether a frame's declared content size may size the output at once (frames this system wrote), or the
// output grows only with what the stream yields (frames from clients).
enum class FrameSize { Trusted, Untrusted };

// Undoes a frame (or frames back to back) into at most `max_out` bytes, whether or not the frame header
// carries its content size. Any failure, an output past the bound included, is `Storage`
// "zstd decompress error: {}" with the library's text.
std::vector<std::uint8_t> zstd_decompress(std::span<const std::uint8_t> src, std::size_t max_out,
                                          FrameSize frame_size = FrameSize::Trusted);

class ScratchLease;
// The same into the lease's buffer, which the view points into; nothing is zero-filled. A buffer that
// cannot be had is `ResourceBusy` "out of memory for a decompressed chunk of {} bytes".
std::span<const std::uint8_t> zstd_decompress_into(std::span<const std::uint8_t> src, std::size_t max_out,
                                                   ScratchLease& lease);

}  // namespace korvel::storage::codec
