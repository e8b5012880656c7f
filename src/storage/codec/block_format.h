#pragma once
// Bytes of one column chunk. A block is [u32 L][L bytes: null bitmap words, little-endian][body]; the body
// is either the plain values of the non-NULL rows or the adaptive envelope "MXE1", a kind byte and the
// kind's payload. A stored chunk is the block itself or one zstd frame whose content is the block.

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/little_endian.h"
#include "types/bitmap.h"

namespace korvel::storage::codec {

static_assert(std::endian::native == std::endian::little, "the chunk layouts are read by plain loads");

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// "MXE1", the u32 0x3145584D.
inline constexpr std::uint8_t kEnvelopeMagic[4] = {0x4D, 0x58, 0x45, 0x31};
// Magic and kind byte in front of every adaptive payload.
inline constexpr std::size_t kEnvelopeHeaderLen = 5;
// 28 B5 2F FD, the u32 0xFD2FB528.
inline constexpr std::uint8_t kZstdFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The largest block a stored chunk may decompress to (64 MiB).
inline constexpr std::size_t kMaxChunkBlockBytes = 67108864;
// Rows of one chunk, at most: the row-group limit. Every decoder refuses a larger count before it sizes
// anything by it, whichever path (scan, bulk, index) hands it the count.
inline constexpr std::uint64_t kMaxChunkRows = 16384;

// The kind byte of an adaptive block.
enum class ColumnEncoding : std::uint8_t {
    Plain = 0,
    Rle = 1,
    Dictionary = 2,
    Delta = 3,
    DeltaOfDelta = 4,
    BitPacked = 5,
    GorillaXor = 6,
    DeltaRle = 7,
};

// Throws `Storage` "unknown encoding type: {}" for a byte above 7.
ColumnEncoding column_encoding_from_u8(std::uint8_t byte);
// The variant name ("BitPacked"), as the trace line and the messages spell it.
std::string_view column_encoding_name(ColumnEncoding kind);
// Whether a block of this kind may be stored without compression.
bool column_encoding_raw_eligible(ColumnEncoding kind);

// The `Io` error of a fixed-size read past the end of its input.
DbError unexpected_eof();
// `Storage` "read error: failed to fill whole buffer".
DbError read_error_eof();

// `Storage` "column chunk row count {} exceeds the row group limit of 16384" above `kMaxChunkRows`.
void check_chunk_rows(std::uint64_t rows);

// `ResourceBusy` "out of memory decoding a column chunk of {} bytes and {} rows".
[[noreturn]] void chunk_out_of_memory(std::size_t block_bytes, std::uint64_t rows);

namespace detail {
inline thread_local int chunk_guard_depth = 0;
}  // namespace detail

// Runs a decode, turning an allocation failure into `chunk_out_of_memory`: the sizes a decoder allocates
// are proved against its input, but a legal chunk can still meet a full heap. The outermost guard of a
// thread names the chunk, so a block decode reports the block, not the envelope inside it.
template <class F>
decltype(auto) guard_chunk_memory(std::size_t block_bytes, std::uint64_t rows, F&& decode) {
    if (detail::chunk_guard_depth > 0) return decode();
    struct Depth {
        Depth() { ++detail::chunk_guard_depth; }
        ~Depth() { --detail::chunk_guard_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth;
    try {
        return decode();
    } catch (const std::bad_alloc&) {
        chunk_out_of_memory(block_bytes, rows);
    }
}

// True when the body (the bytes after the bitmap) is taken for an adaptive envelope.
inline bool starts_with_envelope(ByteView body) {
    return body.size() >= 4 && std::memcmp(body.data(), kEnvelopeMagic, 4) == 0;
}
// True when a stored chunk is a zstd frame rather than a raw block.
inline bool is_zstd_frame(ByteView chunk) {
    return chunk.size() >= 4 && std::memcmp(chunk.data(), kZstdFrameMagic, 4) == 0;
}

using base::append_u32;
using base::append_u64;
using base::load_u16;
using base::load_u32;
using base::load_u64;

inline void append_raw(Bytes& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// The bitmap and the body of a block, as every reader builds them.
struct BlockHeader {
    types::Bitmap nulls;  // `rows` bits; words past the stored ones are zero, bits past `rows` clear
    ByteView body;        // the bytes after the bitmap
};

// Splits a block: the row check above, `Io` end of input under 4 bytes, `Storage` "null bitmap length
// exceeds column block" when L runs past the block. The bitmap takes the first min(L div 8, ceil(rows/64)) stored words.
BlockHeader read_block_header(ByteView block, std::uint64_t rows);

// Number of set bits over all words of a bitmap.
std::uint64_t popcount_words(const types::Bitmap& nulls);
// rows minus the set bits of `nulls`, 0 when that would be negative.
std::uint64_t nonnull_count(std::uint64_t rows, const types::Bitmap& nulls);

}  // namespace korvel::storage::codec
