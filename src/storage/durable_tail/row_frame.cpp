/*
 * Turns a record batch into one contiguous byte frame and back, with an optional zstd envelope
 * around the frame. Encoding sizes the columns, writes a header and then one block per column;
 * wrapping compresses the result and falls back to the plain frame when that gains nothing.
 * Decoding looks at a flag byte to tell the two forms apart, unwraps if needed, and walks the
 * column blocks against a schema the caller supplies, since the frame holds type tags but no
 * column names. Decompression shares one context per thread, which is reset before each use.
 */
#include "storage/durable_tail/row_frame.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "types/column_array.h"
#include "types/data_type.h"

namespace korvel::storage::durable_tail::row_frame {

// Bitmap words, fixed-width values, vector floats and the patched length fields go through memcpy
// in host order. On a big-endian host they would come out in the other byte order, and stored
// frames would read back as different values.
static_assert(std::endian::native == std::endian::little, "the row frame is copied as little-endian memory");

namespace {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::Schema;

// Counts and lengths in the frame are u32 fields, so sizes are compared with this in 64 bits
// before they are narrowed.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

// A batch the frame cannot hold.
[[noreturn]] void fail_encode(std::string message) {
    throw DbError::internal(std::move(message));
}

// Bytes that do not decode: stored or received, never the encoder's doing.
[[noreturn]] void fail(std::string message) {
    throw DbError::storage(std::move(message));
}

// Appends copy straight into the reserved room: a `resize` would zero-fill it first.
void put_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// ---- encoding

bool any_null_word(const Bitmap& nulls) {
    // Whole words are tested, without regard to the row count. The sizing and the writing of a
    // column both go by this answer, so they agree on whether the words are stored.
    const auto& words = nulls.words();
    return std::any_of(words.begin(), words.end(), [](std::uint64_t w) { return w != 0; });
}

// A column without NULLs costs just a zero length; the decoder takes rows that no stored word
// covers as not NULL. Otherwise the words go out whole: three words give a length of 24 and 24
// bytes.
void write_bitmap(std::vector<std::uint8_t>& out, const Bitmap& nulls) {
    const auto& words = nulls.words();
    if (!any_null_word(nulls)) {
        base::append_u32(out, 0);
        return;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(words.size()) * 8;
    if (bytes > kU32Max) fail_encode("WAL null bitmap length overflow");
    base::append_u32(out, static_cast<std::uint32_t>(bytes));
    put_bytes(out, words.data(), static_cast<std::size_t>(bytes));
}

// Each value becomes a u32 length and its bytes, NULL rows included, so the decoder finds row i by
// walking i slots. Offsets {0, 3, 3, 7} describe three values and produce 4+3, 4+0 and 4+4 bytes,
// 19 in all. Fewer than two offsets mean no values.
void write_var_values(std::vector<std::uint8_t>& out, const types::VarData& data) {
    if (data.offsets.size() < 2) return;
    // Comes before the loop, because the unsigned subtraction and the raw pointer arithmetic there
    // rely on offsets that ascend and stay within the bytes.
    data.check_offsets();
    const std::size_t n = data.len();
    const auto* off = data.offsets.data();
    const std::uint8_t* src = data.bytes.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t len = off[i + 1] - off[i];
        base::append_u32(out, len);
        put_bytes(out, src + off[i], len);
    }
}

// The length field counts floats, not bytes: a row of 3 elements is written as the number 3 and
// then 12 bytes. The decoder multiplies by 4 again.
void write_vector_values(std::vector<std::uint8_t>& out, const types::VectorArray& a) {
    const std::size_t n = a.len();
    for (std::size_t i = 0; i < n; ++i) {
        std::span<const float> row = a.row(i);
        if (row.size() > kU32Max) fail_encode("WAL value length exceeds the u32 frame field");
        base::append_u32(out, static_cast<std::uint32_t>(row.size()));
        put_bytes(out, row.data(), row.size() * sizeof(float));
    }
}

// The bytes `write_column` puts down for the column, so that the frame is reserved once.
std::uint64_t column_frame_size(const ColumnArray& column) {
    return visit_column(
        []<class A>(const A& a) -> std::uint64_t {
            // The lambda is instantiated for each array type that visit_column knows, so the view
            // types need a branch although materialized() is expected to have replaced them.
            if constexpr (std::is_same_v<A, types::ViewBox<types::Gathered>> ||
                          std::is_same_v<A, types::ViewBox<types::DictionaryVarChar>> ||
                          std::is_same_v<A, types::ViewBox<types::RunLength>>) {
                common::unreachable("a materialized column is plain");
            } else {
                // One byte of type tag, four of bitmap length and four of data length. Any change
                // to what write_column emits belongs here too, or the reservation no longer fits.
                std::uint64_t size = 1 + 4 + 4;
                if (any_null_word(a.nulls)) size += static_cast<std::uint64_t>(a.nulls.words().size()) * 8;
                if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                    const auto& off = a.data.offsets;
                    // The difference of the last and first offset is used because offsets need not
                    // start at zero: {10, 13, 17} holds two values and takes 4*2 + 7 = 15 bytes.
                    if (off.size() >= 2) size += 4 * (off.size() - 1) + (off.back() - off.front());
                } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                    if (a.offsets.size() >= 2) {
                        // Vector offsets count elements, so the difference is widened to 64 bits
                        // before it is multiplied by the size of a float.
                        size += 4 * (a.offsets.size() - 1) +
                                std::uint64_t{a.offsets.back() - a.offsets.front()} * sizeof(float);
                    }
                } else {
                    size += a.values.size() * sizeof(typename A::Elem);
                }
                return size;
            }
        },
        column.materialized());
}

// Block order is tag, bitmap length, bitmap words, data length, values; decode_plain reads in the
// same order. The tag comes from the column as given, the values from its materialized form.
void write_column(std::vector<std::uint8_t>& out, const ColumnArray& column) {
    out.push_back(types::data_type_tag(column.data_type()));
    const ColumnArray& plain = column.materialized();
    visit_column(
        [&out]<class A>(const A& a) {
            if constexpr (std::is_same_v<A, types::ViewBox<types::Gathered>> ||
                          std::is_same_v<A, types::ViewBox<types::DictionaryVarChar>> ||
                          std::is_same_v<A, types::ViewBox<types::RunLength>>) {
                common::unreachable("a materialized column is plain");
            } else {
                write_bitmap(out, a.nulls);
                // The data length is known only after the values are written, so a zero holds its
                // place. The place is kept as an index, since a pointer would dangle if the vector
                // reallocated.
                const std::size_t at = out.size();
                base::append_u32(out, 0);
                if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                    write_var_values(out, a.data);
                } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                    write_vector_values(out, a);
                } else {
                    put_bytes(out, a.values.data(), a.values.size() * sizeof(typename A::Elem));
                }
                // The four bytes of the length field itself do not count: with the field at 9 and
                // the output ending at 33, the length is 33 - 9 - 4 = 20.
                const std::uint64_t len = out.size() - at - 4;
                if (len > kU32Max) fail_encode("WAL column payload length overflow");
                const auto len32 = static_cast<std::uint32_t>(len);
                std::memcpy(out.data() + at, &len32, 4);
            }
        },
        plain);
}

// ---- decoding

std::string truncated_for(DataType t) {
    return fmt::format("WAL data truncated for {}", types::data_type_variant_name(t));
}

// One column block: its value bytes and the stored bitmap words that the row count can use.
struct Block {
    // Points into the frame being decoded and owns nothing, so a Block must not outlive that
    // buffer.
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    // Copied out of the frame, where the words can start at any byte and so may be misaligned. May
    // hold fewer words than the rows need.
    std::vector<std::uint64_t> words;

    // Row 70 is bit 6 of word 1. A row beyond the stored words is not NULL, which is how a
    // zero-length bitmap reads.
    bool null(std::uint64_t i) const { return (i >> 6) < words.size() && ((words[i >> 6] >> (i & 63)) & 1u) != 0; }
    bool any_null() const {
        return std::any_of(words.begin(), words.end(), [](std::uint64_t w) { return w != 0; });
    }
    // Called once the rows are known to be there, so the bitmap costs no more than the rows do.
    Bitmap nulls(std::size_t rows) const { return any_null() ? Bitmap::from_words(words, rows) : Bitmap::new_cleared(rows); }
};

// Copies the values that are present and leaves later rows at zero, which is allowed only where
// they are NULL. For Int32 with 12 data bytes and 5 rows, `full` is 3, so rows 3 and 4 must both
// be NULL or decoding fails.
template <DataType D>
ColumnArray decode_fixed(const Block& b, std::uint32_t rows) {
    using E = types::element_t<D>;
    constexpr std::size_t kWidth = sizeof(E);
    const std::size_t full = b.len / kWidth;
    // A NULL slot is skipped without being read, so rows past the data are fine as long as all are NULL;
    // rows the bitmap does not reach are not NULL, which bounds the walk by the bytes present.
    for (std::uint64_t i = full; i < rows; ++i) {
        if ((i >> 6) >= b.words.size() || !b.null(i)) fail(truncated_for(D));
    }
    types::FixedArray<D> a;
    // Sized only after the check above, so a false row count fails before memory is taken for it.
    // The resize also zeroes the rows that the copy does not reach.
    a.values.resize(rows);
    const std::size_t copied = std::min<std::size_t>(rows, full);
    if (copied != 0) std::memcpy(a.values.data(), b.data, copied * kWidth);
    if constexpr (D == DataType::Bool) {
        // Any nonzero stored byte becomes 1, so the array holds just 0 and 1 whatever was stored.
        for (auto& v : a.values) v = v != 0 ? 1 : 0;
    }
    a.nulls = b.nulls(rows);
    if (b.any_null()) {
        // A NULL row holds the zero value, as appending a NULL gives it.
        const auto& words = a.nulls.words();
        for (std::size_t k = 0; k < words.size(); ++k) {
            // `w &= w - 1` clears the lowest set bit, so the loop runs once per NULL. Bit 3 of
            // word 1 resets row 1*64 + 3 = 67.
            for (std::uint64_t w = words[k]; w != 0; w &= w - 1) {
                a.values[k * 64 + static_cast<std::size_t>(std::countr_zero(w))] = E{};
            }
        }
    }
    return ColumnArray(std::move(a));
}

// A NULL row still occupies a length and that many bytes; both are stepped over and the row
// becomes an empty value. Slots "abc" and a NULL "xy" consume 7 and 6 bytes and push the end
// offsets 3 and 3.
template <DataType D>
ColumnArray decode_var(const Block& b, std::uint32_t rows) {
    constexpr std::string_view kName = D == DataType::VarChar ? "VarChar" : "Blob";
    types::VarData v;
    // Each row takes at least its four length bytes, so the data bounds the reservation: a claim
    // of a million rows over 40 bytes reserves 11 offsets, and the loop then fails on the missing
    // slots.
    v.offsets.reserve(std::min<std::size_t>(rows, b.len / 4) + 1);
    v.bytes.reserve(b.len);
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const bool null = b.null(i);
        // `pos` does not pass `b.len`, so this subtraction cannot wrap; the same form is used for
        // the payload below.
        if (b.len - pos < 4) {
            fail(null ? fmt::format("WAL data truncated reading NULL slot for {}", kName) : truncated_for(D));
        }
        const std::uint32_t n = base::load_u32(b.data + pos);
        pos += 4;
        if (b.len - pos < n) {
            fail(null ? fmt::format("WAL data truncated reading NULL slot for {}", kName)
                      : fmt::format("WAL data truncated for {} payload", kName));
        }
        if (!null) {
            // The text check covers VarChar rows that are not NULL. Blob bytes are taken as they
            // are, and the bytes of a NULL slot are not examined.
            if (D == DataType::VarChar && !base::is_valid_utf8(std::span(b.data + pos, n)))
                fail("invalid UTF-8 in WAL");
            v.bytes.insert(v.bytes.end(), b.data + pos, b.data + pos + n);
        }
        pos += n;
        // The cast loses nothing: the kept bytes are part of a block whose length was itself a
        // u32.
        v.offsets.push_back(static_cast<std::uint32_t>(v.bytes.size()));
    }
    if constexpr (D == DataType::VarChar) {
        types::VarCharArray a{std::move(v), b.nulls(rows)};
        return ColumnArray(std::move(a));
    } else {
        types::BlobArray a{std::move(v), b.nulls(rows)};
        return ColumnArray(std::move(a));
    }
}

// Follows decode_var slot by slot, but lengths and offsets count floats, and the elements go into
// one flat array shared by all rows.
ColumnArray decode_vector(const Block& b, std::uint32_t rows) {
    types::VectorArray a;
    a.offsets.reserve(std::min<std::size_t>(rows, b.len / 4) + 1);
    a.elements.reserve(b.len / 4);
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const bool null = b.null(i);
        if (b.len - pos < 4) {
            fail(null ? "WAL data truncated reading NULL slot for Vector" : truncated_for(DataType::Vector));
        }
        // Held in 64 bits so that `n * 4` cannot wrap: in 32 bits a count of 0x40000001 would give
        // 4 and pass the length check.
        const std::uint64_t n = base::load_u32(b.data + pos);
        pos += 4;
        if (b.len - pos < n * 4) {
            fail(null ? "WAL data truncated reading NULL slot for Vector" : "WAL data truncated for Vector payload");
        }
        if (!null) {
            const std::size_t at = a.elements.size();
            a.elements.resize(at + n);
            // memcpy is used because floats in the frame may be misaligned. It is skipped for an
            // empty vector, where the destination pointer may be null.
            if (n != 0) std::memcpy(a.elements.data() + at, b.data + pos, n * 4);
        }
        pos += n * 4;
        a.offsets.push_back(static_cast<std::uint32_t>(a.elements.size()));
    }
    a.nulls = b.nulls(rows);
    return ColumnArray(std::move(a));
}

// Turns the runtime type into a template argument. There is no default case, so a compiler that
// warns about incomplete switches can point out a data type added without a decoder.
ColumnArray decode_values(DataType t, const Block& b, std::uint32_t rows) {
    switch (t) {
        case DataType::Bool: return decode_fixed<DataType::Bool>(b, rows);
        case DataType::Int8: return decode_fixed<DataType::Int8>(b, rows);
        case DataType::Int16: return decode_fixed<DataType::Int16>(b, rows);
        case DataType::Int32: return decode_fixed<DataType::Int32>(b, rows);
        case DataType::Int64: return decode_fixed<DataType::Int64>(b, rows);
        case DataType::UInt8: return decode_fixed<DataType::UInt8>(b, rows);
        case DataType::UInt16: return decode_fixed<DataType::UInt16>(b, rows);
        case DataType::UInt32: return decode_fixed<DataType::UInt32>(b, rows);
        case DataType::UInt64: return decode_fixed<DataType::UInt64>(b, rows);
        case DataType::Float32: return decode_fixed<DataType::Float32>(b, rows);
        case DataType::Float64: return decode_fixed<DataType::Float64>(b, rows);
        case DataType::Decimal: return decode_fixed<DataType::Decimal>(b, rows);
        case DataType::Date: return decode_fixed<DataType::Date>(b, rows);
        case DataType::Time: return decode_fixed<DataType::Time>(b, rows);
        case DataType::Timestamp: return decode_fixed<DataType::Timestamp>(b, rows);
        case DataType::Interval: return decode_fixed<DataType::Interval>(b, rows);
        case DataType::VarChar: return decode_var<DataType::VarChar>(b, rows);
        case DataType::Blob: return decode_var<DataType::Blob>(b, rows);
        case DataType::Vector: return decode_vector(b, rows);
    }
    common::unreachable("every data type is decoded");
}

// The decompression context of this thread, made on first use.
struct ThreadDecompressor {
    // Creation can fail and leave null here, which fresh_decompressor checks; ZSTD_freeDCtx
    // accepts null.
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~ThreadDecompressor() { ZSTD_freeDCtx(ctx); }
};

[[noreturn]] void fail_decompression(const char* why) {
    fail(fmt::format("WAL decompression failed: {}", why));
}

// This thread's context, reset for a new frame.
ZSTD_DCtx* fresh_decompressor() {
    // Initialised once per thread and freed when the thread ends. If creation failed, the null
    // stays, and every later decompression on that thread fails too.
    thread_local ThreadDecompressor holder;
    if (holder.ctx == nullptr) fail_decompression("cannot create a decompression context");
    // An earlier call may have stopped in the middle of a frame, through an error or because it
    // wanted only a prefix. Without the reset its leftover state would be applied to the new
    // input.
    ZSTD_DCtx_reset(holder.ctx, ZSTD_reset_session_only);
    return holder.ctx;
}

// At most `capacity` bytes out of the zstd frames in `src`. The buffer grows with what the frames really
// produce, so a false length in the envelope reserves nothing.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> src, std::size_t capacity) {
    // An empty result is not accepted as a frame: check_unwrapped_head then rejects it as too
    // short.
    if (src.empty()) return {};
    ZSTD_DCtx* ctx = fresh_decompressor();
    // One byte past the capacity tells an output that does not fit from one that fills it exactly.
    const std::size_t limit = capacity + 1;
    // The first guess is 32 times the input but at least 64 KiB, cut to the limit. 1,000
    // compressed bytes start with 65,536, 10,000 with 320,000, and a capacity of 500 gives 501.
    std::vector<std::uint8_t> out(std::min(limit, std::max<std::size_t>(std::size_t{64} << 10, src.size() * 32)));
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    for (;;) {
        const std::size_t ret = ZSTD_decompressStream(ctx, &ob, &in);
        if (ZSTD_isError(ret)) fail_decompression(ZSTD_getErrorName(ret));
        // Tested before the end of input, so a frame that finishes with one byte too many is
        // refused as well.
        if (ob.pos > capacity) fail_decompression(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
        // A return of 0 means one zstd frame is complete and flushed. With input left over, the
        // loop goes on to the next frame.
        if (in.pos == in.size && ret == 0) break;
        // A full buffer here is smaller than `limit`, because output that reached the limit has
        // already failed above, so the resize does grow it.
        if (ob.pos == ob.size) {
            out.resize(std::min(limit, out.size() * 2));
            // The resize may move the buffer, so the pointer is taken again; `ob.pos` is an offset
            // and stays valid.
            ob.dst = out.data();
            ob.size = out.size();
            continue;
        }
        // All input is used and there was room for more output, yet the frame is not finished: the
        // compressed data was cut short.
        if (in.pos == in.size) fail_decompression(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
    out.resize(ob.pos);
    return out;
}

// The body must hold a full header, because the counts at offsets 5 and 9 are read unchecked;
// open_payload or check_unwrapped_head has made sure of that. Columns are matched to the schema by
// position.
std::vector<ColumnArray> decode_plain(std::span<const std::uint8_t> body, const Schema& schema, std::string_view source) {
    const std::uint32_t columns = base::load_u32(body.data() + 5);
    const std::size_t expected = schema.columns.size();
    // recovery::check_tail_schema recognises this error by the text "column count mismatch", so
    // changing the wording would stop recovery from setting such a tail aside.
    if (columns != expected) fail(fmt::format("WAL column count mismatch: {} vs {}", columns, expected));
    const std::uint32_t rows = base::load_u32(body.data() + 9);
    // Rounds up to whole words: 64 rows need 1, 65 rows need 2. The sum is widened first so that a
    // row count near the u32 limit does not wrap.
    const std::uint64_t words_needed = (static_cast<std::uint64_t>(rows) + 63) / 64;

    std::vector<ColumnArray> arrays;
    arrays.reserve(expected);
    const std::uint8_t* p = body.data();
    const std::size_t size = body.size();
    std::size_t pos = kRowFrameHeaderSize;
    for (std::size_t c = 0; c < expected; ++c) {
        if (pos >= size) fail("WAL data truncated at column header");
        // Read by another type the values would come back as other values, not as an error.
        const DataType stored = types::stored_data_type(p[pos]);
        const DataType wanted = schema.columns[c].data_type;
        // The location appears in the message only when the caller passed a source.
        if (stored != wanted) {
            fail(fmt::format("WAL column type mismatch{}{}: column {} ('{}') is stored as {}, the schema has {}",
                             source.empty() ? "" : " in ", source, c, schema.columns[c].name,
                             types::data_type_sql_name(stored), types::data_type_sql_name(wanted)));
        }
        pos += 1;
        if (size - pos < 4) fail("WAL data truncated at bitmap len");
        const std::uint32_t bitmap_len = base::load_u32(p + pos);
        pos += 4;
        Block block;
        if (bitmap_len != 0) {
            if (size - pos < bitmap_len) fail("WAL data truncated at bitmap data");
            // Words beyond the row count are dropped, and an incomplete last word is not used.
            // With 10 rows and a bitmap of 24 bytes one word is kept, while `pos` still moves on
            // by all 24.
            const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(bitmap_len / 8, words_needed));
            block.words.resize(kept);
            if (kept != 0) std::memcpy(block.words.data(), p + pos, kept * 8);
            pos += bitmap_len;
        }
        if (size - pos < 4) fail("WAL data truncated at data len");
        const std::uint32_t data_len = base::load_u32(p + pos);
        pos += 4;
        if (size - pos < data_len) fail("WAL data truncated at column data");
        block.data = p + pos;
        block.len = data_len;
        pos += data_len;
        arrays.push_back(decode_values(schema.columns[c].data_type, block, rows));
    }
    return arrays;
}

// The compressed bytes of an envelope and the plain length it declares.
struct Envelope {
    std::span<const std::uint8_t> compressed;
    // A declared length, used as the ceiling for decompression and not as a size to allocate.
    std::uint32_t plain_len = 0;
};

// Checks the outer header; none for a plain frame.
std::optional<Envelope> open_payload(std::span<const std::uint8_t> payload) {
    // The smallest header is 4 bytes of magic, 1 of flags and two u32 fields, 13 in all, so the
    // reads at offsets 5 and 9 are in bounds from here on.
    if (payload.size() <= 12) fail("WAL data too short");
    if (base::load_u32(payload.data()) != kRowFrameMagic) fail("WAL data: invalid magic");
    // Both forms share this header shape. Offset 5 holds the column count of a plain frame or the
    // plain length of an envelope, offset 9 the row count or the compressed length.
    if ((payload[4] & kEnvelopeFlag) == 0) return std::nullopt;
    const std::uint32_t plain_len = base::load_u32(payload.data() + 5);
    const std::uint32_t compressed_len = base::load_u32(payload.data() + 9);
    if (payload.size() - kRowFrameHeaderSize < compressed_len) fail("WAL compressed data truncated");
    return Envelope{payload.subspan(kRowFrameHeaderSize, compressed_len), plain_len};
}

// The header of the frame an envelope held.
void check_unwrapped_head(std::span<const std::uint8_t> plain) {
    // The outer checks say nothing about the decompressed bytes, so size and magic are tested
    // again before anyone reads the counts.
    if (plain.size() < kRowFrameHeaderSize) fail("WAL payload too short");
    if (base::load_u32(plain.data()) != kRowFrameMagic) fail("WAL payload: invalid magic");
}

std::vector<ColumnArray> decode_payload(std::span<const std::uint8_t> payload, const Schema& schema,
                                       std::string_view source) {
    const std::optional<Envelope> envelope = open_payload(payload);
    if (!envelope) return decode_plain(payload, schema, source);
    // `plain` has to live until decode_plain returns, because the blocks point into it. The
    // finished arrays hold copies.
    std::vector<std::uint8_t> plain = decompress(envelope->compressed, envelope->plain_len);
    check_unwrapped_head(plain);
    return decode_plain(plain, schema, source);
}

// The first `n` bytes the zstd frames in `src` decompress to; fewer when they hold fewer.
std::vector<std::uint8_t> decompress_prefix(std::span<const std::uint8_t> src, std::size_t n) {
    ZSTD_DCtx* ctx = fresh_decompressor();
    std::vector<std::uint8_t> out(n);
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos < ob.size) {
        const std::size_t ret = ZSTD_decompressStream(ctx, &ob, &in);
        if (ZSTD_isError(ret)) fail_decompression(ZSTD_getErrorName(ret));
        // With the input used up, the loop ends if the frame is complete or the decoder left room
        // unfilled, as it then has nothing more to give. A short result is not an error here; the
        // caller checks the size.
        if (in.pos == in.size && (ret == 0 || ob.pos < ob.size)) break;
    }
    out.resize(ob.pos);
    return out;
}

}  // namespace

// ---- Compressor

std::optional<Compressor> Compressor::create() {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (ctx == nullptr) return std::nullopt;
    // The level is a lasting parameter of the context, so each later ZSTD_compress2 call uses it.
    // On failure the context is freed here, as no Compressor owns it yet.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kCompressionLevel))) {
        ZSTD_freeCCtx(ctx);
        return std::nullopt;
    }
    return Compressor(ctx);
}

// The source is left with a null context: its destructor then frees nothing and its compress
// returns none.
Compressor::Compressor(Compressor&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Compressor& Compressor::operator=(Compressor&& other) noexcept {
    // On self-assignment the context would be freed and then kept as a dangling pointer.
    if (this != &other) {
        if (ctx_ != nullptr) ZSTD_freeCCtx(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Compressor::~Compressor() {
    if (ctx_ != nullptr) ZSTD_freeCCtx(ctx_);
}

// None covers a moved-from compressor and any zstd error, including a `dst` that is too small. The
// caller can then keep its uncompressed bytes.
std::optional<std::size_t> Compressor::compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    if (ctx_ == nullptr) return std::nullopt;
    const std::size_t n = ZSTD_compress2(ctx_, dst.data(), dst.size(), src.data(), src.size());
    if (ZSTD_isError(n)) return std::nullopt;
    return n;
}

// ---- the four operations

std::vector<std::uint8_t> encode_row_frame(const RecordBatch& batch) {
    const auto& columns = batch.columns();
    if (columns.size() > kU32Max) fail_encode("WAL column count overflow");
    // A batch without columns is written with zero rows, without asking it for a row count.
    const std::uint64_t rows = columns.empty() ? 0 : batch.num_rows();
    if (rows > kU32Max) fail_encode("WAL row count overflow");

    std::uint64_t size = kRowFrameHeaderSize;
    // Only the reservation depends on this sum. One Int32 column of three rows without NULLs takes
    // 13 + 9 + 12 = 34 bytes.
    for (const ColumnArray& column : columns) size += column_frame_size(column);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    base::append_u32(out, kRowFrameMagic);
    // A zero flag byte marks a plain frame; wrap_payload puts kEnvelopeFlag at the same place.
    out.push_back(0);
    base::append_u32(out, static_cast<std::uint32_t>(columns.size()));
    base::append_u32(out, static_cast<std::uint32_t>(rows));
    for (const ColumnArray& column : columns) write_column(out, column);
    return out;
}

// Takes the frame by value so that it can hand the same bytes back when compression fails or does
// not shrink them. Readers accept either form, so the caller need not know which one it got.
std::vector<std::uint8_t> wrap_payload(Compressor& compressor, std::vector<std::uint8_t> frame) {
    if (frame.size() > kU32Max) fail_encode("WAL payload length overflow");
    // Room for the header and zstd's worst case, with the compressed bytes written behind the
    // header so that they need no second copy.
    std::vector<std::uint8_t> out(kRowFrameHeaderSize + ZSTD_compressBound(frame.size()));
    auto compressed = compressor.compress(frame, std::span(out).subspan(kRowFrameHeaderSize));
    if (!compressed || *compressed >= frame.size()) return frame;
    const auto plain_len = static_cast<std::uint32_t>(frame.size());
    const auto compressed_len = static_cast<std::uint32_t>(*compressed);
    const std::uint32_t magic = kRowFrameMagic;
    std::memcpy(out.data(), &magic, 4);
    out[4] = kEnvelopeFlag;
    std::memcpy(out.data() + 5, &plain_len, 4);
    std::memcpy(out.data() + 9, &compressed_len, 4);
    // Cuts off the unused part of the worst-case room, so the payload ends with its last
    // compressed byte.
    out.resize(kRowFrameHeaderSize + *compressed);
    return out;
}

std::vector<std::uint8_t> encode_compressed_payload(const RecordBatch& batch) {
    std::vector<std::uint8_t> frame = encode_row_frame(batch);
    std::optional<Compressor> compressor = Compressor::create();
    if (!compressor) {
        // wrap_payload makes this check on the other path; it is repeated here so that both paths
        // hold to the same length limit.
        if (frame.size() > kU32Max) fail_encode("WAL payload length overflow");
        return frame;
    }
    return wrap_payload(*compressor, std::move(frame));
}

RecordBatch decode_row_frame(std::span<const std::uint8_t> payload, std::shared_ptr<const Schema> schema) {
    // The schema is dereferenced here, so it must not be null, and it is moved only after decoding
    // is done.
    std::vector<ColumnArray> columns = decode_payload(payload, *schema, {});
    return RecordBatch::try_new(std::move(schema), std::move(columns));
}

std::vector<ColumnArray> decode_row_frame_columns(std::span<const std::uint8_t> payload, const Schema& schema,
                                                  std::string_view source) {
    return decode_payload(payload, schema, source);
}

RecordBatch decode_row_frame(std::span<const std::uint8_t> payload, std::span<const types::ColumnDef> schema) {
    // Copies the column definitions, so the batch does not depend on the caller's span staying
    // alive.
    auto shared = std::make_shared<const Schema>(Schema{std::vector<types::ColumnDef>(schema.begin(), schema.end())});
    return decode_row_frame(payload, std::move(shared));
}

std::uint32_t row_frame_rows(std::span<const std::uint8_t> payload) {
    const std::optional<Envelope> envelope = open_payload(payload);
    if (!envelope) return base::load_u32(payload.data() + 9);
    // Only the header is decompressed, which keeps counting cheap for large frames. The result is
    // the count the header declares; the column blocks are not checked against it.
    const std::vector<std::uint8_t> head = decompress_prefix(envelope->compressed, kRowFrameHeaderSize);
    check_unwrapped_head(head);
    return base::load_u32(head.data() + 9);
}

}  // namespace korvel::storage::durable_tail::row_frame
