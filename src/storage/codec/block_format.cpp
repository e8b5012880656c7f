/*
 * Splits a column block into its null bitmap and body, and supplies the limits, counts and error
 * values that chunk decoders share. read_block_header checks the row count before it allocates and
 * the stored length before it copies, then builds a bitmap in which a set bit marks a NULL row.
 * nonnull_count turns such a bitmap into the number of values a payload has to deliver. Nothing
 * here keeps state between calls.
 */
#include "storage/codec/block_format.h"

#include <cerrno>

#include <fmt/format.h>

namespace korvel::storage::codec {

// The check confines the cast to the enumerators 0 to 7, on which the switches below depend: any
// other value would reach their unreachable call.
ColumnEncoding column_encoding_from_u8(std::uint8_t byte) {
    if (byte > 7) throw DbError::storage(fmt::format("unknown encoding type: {}", byte));
    return static_cast<ColumnEncoding>(byte);
}

std::string_view column_encoding_name(ColumnEncoding kind) {
    switch (kind) {
        case ColumnEncoding::Plain: return "Plain";
        case ColumnEncoding::Rle: return "Rle";
        case ColumnEncoding::Dictionary: return "Dictionary";
        case ColumnEncoding::Delta: return "Delta";
        case ColumnEncoding::DeltaOfDelta: return "DeltaOfDelta";
        case ColumnEncoding::BitPacked: return "BitPacked";
        case ColumnEncoding::GorillaXor: return "GorillaXor";
        case ColumnEncoding::DeltaRle: return "DeltaRle";
    }
    common::unreachable("column encoding byte out of range");
}

bool column_encoding_raw_eligible(ColumnEncoding kind) {
    switch (kind) {
        case ColumnEncoding::Plain:
        case ColumnEncoding::Dictionary:
        case ColumnEncoding::Delta: return false;
        case ColumnEncoding::Rle:
        case ColumnEncoding::DeltaOfDelta:
        case ColumnEncoding::BitPacked:
        case ColumnEncoding::GorillaXor:
        case ColumnEncoding::DeltaRle: return true;
    }
    common::unreachable("column encoding byte out of range");
}

// Builds the error without throwing it; the caller writes the throw.
DbError unexpected_eof() { return DbError::io(common::SystemError{EIO, "failed to fill whole buffer"}); }

DbError read_error_eof() { return DbError::storage("read error: failed to fill whole buffer"); }

void check_chunk_rows(std::uint64_t rows) {
    // The limit itself is allowed: 16384 rows pass and 16385 throw.
    if (rows > kMaxChunkRows) {
        throw DbError::storage(
            fmt::format("column chunk row count {} exceeds the row group limit of {}", rows, kMaxChunkRows));
    }
}

void chunk_out_of_memory(std::size_t block_bytes, std::uint64_t rows) {
    throw DbError::resource_busy(
        fmt::format("out of memory decoding a column chunk of {} bytes and {} rows", block_bytes, rows));
}

BlockHeader read_block_header(ByteView block, std::uint64_t rows) {
    check_chunk_rows(rows);
    if (block.size() < 4) throw unexpected_eof();
    const std::uint32_t n = load_u32(block.data());
    // The size is at least 4 here, so the subtraction cannot wrap, whereas adding 4 to a large
    // 32-bit `n` could.
    if (n > block.size() - 4) throw DbError::storage("null bitmap length exceeds column block");
    const std::uint64_t word_count = (rows + 63) / 64;
    std::vector<std::uint64_t> words(word_count, 0);
    // Missing words stay zero, meaning no NULLs, and extra bytes are ignored, though the body
    // still starts after all `n` bytes. With 100 rows and n = 8, one of two words is stored and
    // rows 64 to 99 are non-NULL.
    const std::uint64_t stored = std::min<std::uint64_t>(n / 8, word_count);
    if (stored > 0) std::memcpy(words.data(), block.data() + 4, stored * 8);
    // Bits past the last row are cleared so that every count over the words counts NULL rows only.
    if (stored == word_count && (rows % 64) != 0) words.back() &= (std::uint64_t{1} << (rows % 64)) - 1;
    return BlockHeader{types::Bitmap::from_words(std::move(words), rows), block.subspan(4 + n)};
}

std::uint64_t popcount_words(const types::Bitmap& nulls) {
    std::uint64_t count = 0;
    for (std::uint64_t w : nulls.words()) count += static_cast<std::uint64_t>(std::popcount(w));
    return count;
}

std::uint64_t nonnull_count(std::uint64_t rows, const types::Bitmap& nulls) {
    const std::uint64_t set = popcount_words(nulls);
    return set >= rows ? 0 : rows - set;
}

}  // namespace korvel::storage::codec
