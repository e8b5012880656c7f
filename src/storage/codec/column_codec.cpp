/*
 * Turns a row range of a column into plain bytes, and stored blocks back into columns. A block is
 * a u32 byte length, the null bitmap of that length, then a body; a plain body holds values for
 * the non-NULL rows only, so writer and reader must walk the same bitmap in row order to pair
 * values with rows. decode_chunk unpacks a zstd frame if there is one and hands the block to
 * decode_block, which sends an adaptive envelope to decode_adaptive and other bodies to a plain
 * decoder chosen by column type. The plain decoders throw when the body is too short.
 */
#include "storage/codec/column_codec.h"

#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/scratch.h"
#include "storage/codec/type_dispatch.h"
#include "storage/codec/utf8_repair.h"
#include "storage/codec/zstd.h"
#include "types/buffer_pool.h"

namespace korvel::storage::codec::column_codec {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;

namespace {

// The NULL words of rows start .. start + count - 1 of a bitmap, bit j = row start + j.
std::vector<std::uint64_t> range_null_words(const Bitmap& b, std::uint64_t start, std::uint64_t count) {
    std::vector<std::uint64_t> out((count + 63) / 64, 0);
    const auto& w = b.words();
    // Rows past the bitmap's end count as non-NULL: their bits stay zero, while the result is
    // still sized by `count`. Comparing before subtracting keeps b.len() - start from wrapping.
    const std::uint64_t covered = b.len() > start ? std::min<std::uint64_t>(count, b.len() - start) : 0;
    if (covered == 0) return out;
    const std::uint64_t out_words = (covered + 63) / 64;
    // Each output word is stitched from two neighbouring input words unless the range starts on a
    // word boundary. For start = 70, word 0 begins at bit 70, so wi = 1 and sh = 6: the upper 58
    // bits of w[1] move down and the low 6 bits of w[2] fill the top.
    for (std::uint64_t k = 0; k < out_words; ++k) {
        const std::uint64_t bit = start + 64 * k;
        const std::uint64_t wi = bit >> 6;
        const unsigned sh = static_cast<unsigned>(bit & 63);
        std::uint64_t v = wi < w.size() ? w[wi] >> sh : 0;
        // The sh != 0 test is required, since shifting a 64-bit word by 64 is undefined.
        if (sh != 0 && wi + 1 < w.size()) v |= w[wi + 1] << (64 - sh);
        out[k] = v;
    }
    // The last word can carry bits of rows behind the range. They are cleared because callers test
    // whole words for zero and new_plain_block stores the words as they are. With covered = 100,
    // the second word keeps its low 36 bits.
    if (covered % 64 != 0) out[out_words - 1] &= (std::uint64_t{1} << (covered % 64)) - 1;
    return out;
}

// Writes fixed-width values back to back with no gap for a NULL row. A null `null_words` pointer
// means that every row of the range is written; otherwise bit j of word k belongs to row start +
// 64 * k + j.
template <DataType D>
void append_fixed(Bytes& block, const types::FixedArray<D>& col, std::uint64_t start, std::uint64_t count,
                  const std::vector<std::uint64_t>* null_words) {
    using E = types::element_t<D>;
    const E* src = col.values.data() + start;
    auto copy_run = [&](const E* p, std::uint64_t n) {
        // Any non-zero Bool is stored as 1, so equal columns give equal bytes whatever non-zero
        // value is in memory.
        if constexpr (D == DataType::Bool) {
            for (std::uint64_t i = 0; i < n; ++i) block.push_back(p[i] != 0 ? 1 : 0);
        } else {
            append_raw(block, p, n * sizeof(E));
        }
    };
    if (null_words == nullptr) {
        copy_run(src, count);
        return;
    }
    for (std::uint64_t k = 0; k < null_words->size(); ++k) {
        const std::uint64_t base = 64 * k;
        // The last word may stand for fewer than 64 rows: with count = 100 the second pass has n =
        // 36.
        const std::uint64_t n = std::min<std::uint64_t>(64, count - base);
        std::uint64_t nw = (*null_words)[k];
        // A word without NULLs is copied as one run; only words with a NULL pay for a test per
        // row.
        if (nw == 0) {
            copy_run(src + base, n);
            continue;
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            if (((nw >> j) & 1) == 0) copy_run(src + base + j, 1);
        }
    }
}

// Writes a u32 byte length, then the bytes. The value lies between two neighbouring offsets, so
// offsets 3 and 8 give a length of 5.
void append_var(Bytes& block, const types::VarData& data, std::uint64_t row) {
    const std::uint32_t b = data.offsets[row], e = data.offsets[row + 1];
    append_u32(block, e - b);
    append_raw(block, data.bytes.data() + b, e - b);
}

// The prefix counts floats, not bytes: a vector of 3 elements takes 4 + 12 bytes.
// decode_plain_vector reads it the same way.
void append_vector(Bytes& block, std::span<const float> v) {
    append_u32(block, static_cast<std::uint32_t>(v.size()));
    append_raw(block, v.data(), v.size() * 4);
}

bool any_in(const std::vector<std::uint64_t>& words) {
    for (std::uint64_t w : words) {
        if (w != 0) return true;
    }
    return false;
}

}  // namespace

// The bitmap is stored in whole 64-bit words, so 100 rows give 2 words and a length field of 16.
// The words come from the materialized form, the same one append_plain_values reads, so bits and
// values agree.
Bytes new_plain_block(const ColumnArray& column, std::uint64_t start, std::uint64_t count) {
    const ColumnArray& plain = column.materialized();
    const auto words = range_null_words(plain.null_bitmap(), start, count);
    Bytes block;
    block.reserve(4 + words.size() * 8);
    append_u32(block, static_cast<std::uint32_t>(words.size() * 8));
    append_raw(block, words.data(), words.size() * 8);
    return block;
}

void encode_value(Bytes& block, const ColumnArray& column, std::uint64_t row) {
    // Passing include_nulls as true skips building a bitmap for a single row. A NULL row would
    // therefore have its slot's content written as a value.
    append_plain_values(block, column, row, 1, true);
}

void append_plain_values(Bytes& block, const ColumnArray& column, std::uint64_t start, std::uint64_t count,
                         bool include_nulls) {
    const ColumnArray& plain = column.materialized();
    std::vector<std::uint64_t> null_words;
    bool has_nulls = false;
    // When the range turns out to hold no NULL, has_nulls stays false and fixed-width columns go
    // through one bulk copy.
    if (!include_nulls) {
        null_words = range_null_words(plain.null_bitmap(), start, count);
        has_nulls = any_in(null_words);
    }
    // Bits are counted from the start of the range, not of the column. has_nulls is tested first
    // because null_words is empty under include_nulls.
    auto is_null = [&](std::uint64_t j) { return has_nulls && ((null_words[j >> 6] >> (j & 63)) & 1) != 0; };
    types::visit_column(
        [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (requires { arr.values.data(); A::kType; } && !std::is_same_v<A, types::VectorArray>) {
                append_fixed(block, arr, start, count, has_nulls ? &null_words : nullptr);
            } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                for (std::uint64_t j = 0; j < count; ++j) {
                    if (!is_null(j)) append_var(block, arr.data, start + j);
                }
            } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                for (std::uint64_t j = 0; j < count; ++j) {
                    if (!is_null(j)) append_vector(block, arr.row(start + j));
                }
            } else {
                throw InternalFault("append_plain_values: materialized column is a view");
            }
        },
        plain);
}

Bytes plain_block(const ColumnArray& column, std::uint64_t start, std::uint64_t count) {
    Bytes block = new_plain_block(column, start, count);
    append_plain_values(block, column, start, count);
    return block;
}

// decode_block looks for an envelope before it considers the column type, so plain values that
// happen to begin like one would be sent to decode_adaptive. The block must contain its complete
// header, as new_plain_block writes it.
bool plain_block_is_ambiguous(ByteView block) {
    const std::uint32_t n = load_u32(block.data());
    return starts_with_envelope(block.subspan(4 + n));
}

types::VarData varchar_column_from_values(std::vector<std::vector<std::uint8_t>> values) {
    types::VarData out = types::VarData::with_capacity(values.size());
    for (auto& v : values) out.push_bytes(std::move(v));
    return out;
}

// ------------------------------------------------------------------ whole-block decoding

namespace {

template <DataType D>
ColumnArray decode_plain_fixed(ByteView body, std::uint64_t rows, Bitmap nulls) {
    using E = types::element_t<D>;
    constexpr std::size_t W = sizeof(E);
    const std::uint64_t nonnull = nonnull_count(rows, nulls);
    // The row loop fails exactly when the values of the non-NULL rows do not fit; checking first keeps
    // the reservation within what the block holds.
    if (nonnull > body.size() / W) throw read_error_eof();
    const std::uint8_t* src = body.data();
    std::vector<E> values;
    if (nonnull == rows) {
        // Without NULLs the copy below overwrites every element of the pooled buffer, so nothing
        // depends on its earlier content.
        values = types::buffer_pool::take<E>(rows);
        if (rows != 0) std::memcpy(values.data(), src, rows * W);
    } else {
        // resize zero-fills, which gives the NULL rows a defined value; the loop writes only the
        // others.
        values.resize(rows);
        E* dst = values.data();
        const auto& words = nulls.words();
        for (std::uint64_t k = 0; k < words.size(); ++k) {
            const std::uint64_t base = 64 * k;
            const std::uint64_t n = std::min<std::uint64_t>(64, rows - base);
            const std::uint64_t w = words[k];
            if (w == 0) {
                std::memcpy(dst + base, src, n * W);
                src += n * W;
                continue;
            }
            for (std::uint64_t j = 0; j < n; ++j) {
                // A NULL row has no bytes in the body, so src stays put while the row index moves
                // on.
                if ((w >> j) & 1) continue;
                std::memcpy(dst + base + j, src, W);
                src += W;
            }
        }
    }
    return ColumnArray(types::FixedArray<D>{std::move(values), std::move(nulls)});
}

// Closes one row by recording where its bytes end. The size is checked before it is narrowed to 32
// bits, as a wrapped offset would point into earlier rows. A NULL row repeats the previous end and
// so spans zero bytes.
void push_end_offset(types::VarData& data) {
    if (data.bytes.size() > types::kVarDataMaxBytes) {
        throw DbError::storage("variable-width chunk exceeds 4294967295 bytes");
    }
    data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size()));
}

// An upper bound for the values a stream can describe: the NULL rows plus one per `min_entry` bytes.
std::uint64_t reservation(std::uint64_t rows, const Bitmap& nulls, std::size_t body, std::size_t min_entry) {
    // Keeps a huge row count from reserving memory the body cannot justify: 1000000 rows without
    // NULLs and a 40-byte body with 4-byte entries reserve for 10 values.
    return std::min<std::uint64_t>(rows, popcount_words(nulls) + body / min_entry);
}

// Walks length-prefixed values for the non-NULL rows. pos never exceeds len, so len - pos cannot
// wrap, and comparing a length with the remainder avoids overflow in pos + l.
ColumnArray decode_plain_var(ByteView body, std::uint64_t rows, Bitmap nulls, bool is_text) {
    types::VarData data;
    data.offsets.reserve(reservation(rows, nulls, body.size(), 4) + 1);
    // The body also contains the length prefixes, so its size is enough for all value bytes and
    // the inserts do not reallocate.
    data.bytes.reserve(body.size());
    std::size_t pos = 0;
    const std::size_t len = body.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (!nulls.is_set(r)) {
            if (len - pos < 4) {
                if (is_text) throw DbError::storage("varchar decode: truncated length");
                throw unexpected_eof();
            }
            const std::uint32_t l = load_u32(body.data() + pos);
            pos += 4;
            if (l > len - pos) {
                throw DbError::storage(is_text ? "varchar decode: truncated value" : "blob decode: truncated value");
            }
            data.bytes.insert(data.bytes.end(), body.begin() + pos, body.begin() + pos + l);
            pos += l;
        }
        push_end_offset(data);
    }
    if (is_text) {
        // Only text is repaired, after all rows are in place; Blob bytes stay as stored.
        repair_utf8_values(data);
        return ColumnArray(types::VarCharArray{std::move(data), std::move(nulls)});
    }
    return ColumnArray(types::BlobArray{std::move(data), std::move(nulls)});
}

ColumnArray decode_plain_vector(ByteView body, std::uint64_t rows, Bitmap nulls) {
    // Rows go straight into the one element buffer: no list per row.
    types::VectorArray out;
    out.offsets.reserve(reservation(rows, nulls, body.size(), 4) + 1);
    out.elements.reserve(body.size() / 4);
    std::size_t pos = 0;
    const std::size_t len = body.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (nulls.is_set(r)) {
            out.offsets.push_back(static_cast<std::uint32_t>(out.elements.size()));
            continue;
        }
        if (len - pos < 4) throw unexpected_eof();
        // Held in 64 bits so that 4 * c cannot wrap: a count of 0x40000001 would give 4 in 32-bit
        // arithmetic and pass the length check.
        const std::uint64_t c = load_u32(body.data() + pos);
        pos += 4;
        if (4 * c > len - pos) throw DbError::storage("vector decode: truncated value");
        const std::size_t at = out.elements.size();
        out.elements.resize(at + c);
        if (c > 0) std::memcpy(out.elements.data() + at, body.data() + pos, 4 * c);
        pos += 4 * c;
        // Vector offsets count elements, not bytes.
        out.offsets.push_back(static_cast<std::uint32_t>(out.elements.size()));
    }
    out.nulls = std::move(nulls);
    return ColumnArray(std::move(out));
}

}  // namespace

ColumnArray decode_block(ByteView block, std::uint64_t rows, const types::ColumnDef& column, bool keep_dictionary,
                         bool keep_runs) {
    return guard_chunk_memory(block.size(), rows, [&]() -> ColumnArray {
        BlockHeader h = read_block_header(block, rows);
        // This test must precede the type switch, since an envelope can hold a column of a type
        // that also has a plain decoder.
        if (starts_with_envelope(h.body)) {
            return decode_adaptive(h.body, rows, column, std::move(h.nulls), keep_dictionary, keep_runs);
        }
        switch (column.data_type) {
            case DataType::VarChar: return decode_plain_var(h.body, rows, std::move(h.nulls), true);
            case DataType::Blob: return decode_plain_var(h.body, rows, std::move(h.nulls), false);
            case DataType::Vector: return decode_plain_vector(h.body, rows, std::move(h.nulls));
            default:
                return with_fixed_type(column.data_type, [&](auto tag) {
                    return decode_plain_fixed<decltype(tag)::value>(h.body, rows, std::move(h.nulls));
                });
        }
    });
}

ColumnArray decode_chunk(ByteView chunk, std::uint64_t rows, const types::ColumnDef& column, bool keep_dictionary,
                         bool keep_runs, std::size_t max_block) {
    if (!is_zstd_frame(chunk)) return decode_block(chunk, rows, column, keep_dictionary, keep_runs);
    check_chunk_rows(rows);
    // The decompressed block lies in the leased buffer, so the lease has to live until
    // decode_block has returned.
    ScratchLease lease(ScratchSlot::Block);
    const ByteView block = zstd_decompress_into(chunk, max_block, lease);
    return decode_block(block, rows, column, keep_dictionary, keep_runs);
}

ColumnArray decode_chunk_selected(ByteView chunk, std::uint64_t rows, const types::ColumnDef& column,
                                  std::span<const std::uint64_t> positions, std::size_t max_block) {
    if (!is_zstd_frame(chunk)) return decode_selected(chunk, rows, column, positions);
    // The row count is checked before any decompression work is spent on the frame.
    check_chunk_rows(rows);
    ScratchLease lease(ScratchSlot::Block);
    const ByteView block = zstd_decompress_into(chunk, max_block, lease);
    return decode_selected(block, rows, column, positions);
}

}  // namespace korvel::storage::codec::column_codec
