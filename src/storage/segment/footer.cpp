/*
 * Encodes a segment's footer and decodes it at three depths: a full parse, an index that leaves
 * row-group entries undecoded but notes their positions and checksums, and a walk that only finds
 * where the delete section begins. The writers lay down a head, one entry per row group and a tail
 * ending in a CRC-32 of what precedes its marker. Entries carry no length, so each decoder must
 * step over exactly the fields encode_row_group_entry writes, in the same order. Stored counts
 * only cap reservations together with the bytes left, and row counts are judged after the checksum
 * step.
 */
#include "storage/segment/footer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <zlib.h>

#include "storage/codec/crc32.h"
#include "base/utf8.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/format.h"

namespace korvel::storage::segment {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Returned and not thrown, so that the scalar readers can put its message inside their own "read
// tag" error.
DbError fill_buffer_error() {
    return DbError::io(common::SystemError{EIO, "failed to fill whole buffer"});
}

// ---- cursor

void FooterCursor::fail_short() {
    // The cursor goes to the end before the throw, so code that catches the error finds nothing
    // left to read and cannot resume in the middle of a field.
    to_end();
    throw fill_buffer_error();
}

// The length is tested before the position moves, so a corrupt length cannot carry the cursor past
// the buffer. The result views the footer's own memory and is valid only as long as that memory;
// callers that keep the bytes copy them.
std::span<const std::uint8_t> FooterCursor::read_bytes(std::size_t n) {
    if (remaining() < n) {
        to_end();
        throw fill_buffer_error();
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// The try_ readers give none where the plain readers fail. A short one also uses up what is left:
// with 3 bytes remaining, try_read_u32 returns none and leaves the cursor at the end, so the
// fields after it come out as absent too instead of being read from the leftover bytes.
std::optional<std::uint8_t> FooterCursor::try_read_u8() {
    if (remaining() < 1) return (to_end(), std::nullopt);
    return read_u8();
}
std::optional<std::uint32_t> FooterCursor::try_read_u32() {
    if (remaining() < 4) return (to_end(), std::nullopt);
    return read_u32();
}
std::optional<std::uint64_t> FooterCursor::try_read_u64() {
    if (remaining() < 8) return (to_end(), std::nullopt);
    return read_u64();
}

// Only looks: the cursor stays in front of the marker, so an optional section that is absent costs
// nothing and the next reader starts at the same byte.
bool FooterCursor::at_marker(std::uint32_t marker) const {
    if (remaining() < 4) return false;
    return base::load_u32(bytes_.data() + pos_) == marker;
}

// ---- strings

void append_string(std::vector<std::uint8_t>& out, std::string_view s) {
    // The length is a byte count in a u32 and no terminator follows; read_footer_string and the
    // VarChar case of read_scalar_binary rely on this form.
    append_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

namespace {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    // Pure ASCII is settled by one pass without early exit and copied as it is, which spares the
    // validator and the second buffer.
    bool ascii = true;
    for (std::uint8_t b : bytes) ascii &= b < 0x80;
    if (ascii || !base::validate_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    base::append_utf8_lossy(out, bytes);
    return std::string(out.begin(), out.end());
}

}  // namespace

// ---- scalars

void write_scalar_binary(const ScalarValue& v, std::vector<std::uint8_t>& out) {
    // The tag byte holds the type in its low bits and NULL in kScalarNullBit. A NULL is therefore
    // one byte that still names its type, and no value follows. Integers are cut to their own
    // width, so an Int8 of -1 is stored as 0xFF and the reader's signed cast restores it.
    const std::uint8_t tag = types::data_type_tag(v.data_type());
    if (v.is_null()) {
        out.push_back(static_cast<std::uint8_t>(kScalarNullBit | tag));
        return;
    }
    out.push_back(tag);
    switch (v.data_type()) {
        case DataType::Bool:
            append_u8(out, v.as_bool() ? 1 : 0);
            return;
        case DataType::Int8:
        case DataType::UInt8:
            append_u8(out, static_cast<std::uint8_t>(v.as_u64()));
            return;
        case DataType::Int16:
        case DataType::UInt16:
            append_u16(out, static_cast<std::uint16_t>(v.as_u64()));
            return;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Date:
            append_u32(out, static_cast<std::uint32_t>(v.as_u64()));
            return;
        case DataType::Float32:
            // Floats travel as their bit patterns, which keeps negative zero and NaN payloads as
            // they were.
            append_u32(out, std::bit_cast<std::uint32_t>(v.as_f32()));
            return;
        case DataType::Float64:
            append_u64(out, std::bit_cast<std::uint64_t>(v.as_f64()));
            return;
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            append_u64(out, v.as_u64());
            return;
        case DataType::VarChar:
            append_string(out, v.as_string());
            return;
        case DataType::Blob:
            append_u32(out, static_cast<std::uint32_t>(v.as_bytes().size()));
            append_bytes(out, v.as_bytes());
            return;
        case DataType::Vector:
            // The count is in floats, not bytes; both the reader and the skippers multiply it by
            // 4.
            append_u32(out, static_cast<std::uint32_t>(v.as_vector().size()));
            for (float f : v.as_vector()) append_u32(out, std::bit_cast<std::uint32_t>(f));
            return;
    }
}

ScalarValue read_scalar_binary(FooterCursor& c) {
    // A missing tag is reported as a storage error that names the step, unlike the plain I/O error
    // a short read_bytes gives.
    if (c.at_end()) throw DbError::storage(fmt::format("read tag: {}", fill_buffer_error().message()));
    const std::uint8_t byte = c.read_u8();
    const std::uint8_t tag = byte & static_cast<std::uint8_t>(~kScalarNullBit);
    // The range test comes before the cast, so the switch below sees only declared types. The NULL
    // bit has already been masked off, and a NULL with a bad tag is refused as well.
    if (tag < 1 || tag > types::kDataTypeCount)
        throw DbError::storage(fmt::format("bad scalar tag: {}", tag));
    const auto t = static_cast<DataType>(tag);
    if (byte & kScalarNullBit) return ScalarValue::null(t);
    switch (t) {
        case DataType::Bool:
            return ScalarValue::boolean(c.read_u8() != 0);
        case DataType::Int8:
            return ScalarValue::int8(static_cast<std::int8_t>(c.read_u8()));
        case DataType::UInt8:
            return ScalarValue::uint8(c.read_u8());
        case DataType::Int16:
            return ScalarValue::int16(static_cast<std::int16_t>(c.read_u16()));
        case DataType::UInt16:
            return ScalarValue::uint16(c.read_u16());
        case DataType::Int32:
            return ScalarValue::int32(static_cast<std::int32_t>(c.read_u32()));
        case DataType::UInt32:
            return ScalarValue::uint32(c.read_u32());
        case DataType::Date:
            return ScalarValue::date(static_cast<std::int32_t>(c.read_u32()));
        case DataType::Float32:
            return ScalarValue::float32(std::bit_cast<float>(c.read_u32()));
        case DataType::Float64:
            return ScalarValue::float64(std::bit_cast<double>(c.read_u64()));
        case DataType::Int64:
            return ScalarValue::int64(static_cast<std::int64_t>(c.read_u64()));
        case DataType::UInt64:
            return ScalarValue::uint64(c.read_u64());
        case DataType::Decimal:
            return ScalarValue::decimal(static_cast<std::int64_t>(c.read_u64()));
        case DataType::Time:
            return ScalarValue::time(static_cast<std::int64_t>(c.read_u64()));
        case DataType::Timestamp:
            return ScalarValue::timestamp(static_cast<std::int64_t>(c.read_u64()));
        case DataType::Interval:
            return ScalarValue::interval(static_cast<std::int64_t>(c.read_u64()));
        case DataType::VarChar: {
            std::uint32_t len = c.read_u32();
            if (c.remaining() < len) {
                c.to_end();
                throw DbError::storage("scalar varchar: truncated value");
            }
            return ScalarValue::varchar(utf8_lossy(c.read_bytes(len)));
        }
        case DataType::Blob: {
            std::uint32_t len = c.read_u32();
            if (c.remaining() < len) {
                c.to_end();
                throw DbError::storage("scalar blob: truncated value");
            }
            auto b = c.read_bytes(len);
            return ScalarValue::blob(ScalarValue::Bytes(b.begin(), b.end()));
        }
        case DataType::Vector: {
            std::uint64_t count = c.read_u32();
            // Tested before the reserve, so a corrupt count cannot ask for gigabytes. The division
            // gives the whole floats that fit: with 10 bytes left that is 2, and a count of 3 is
            // refused.
            if (c.remaining() / 4 < count) {
                c.to_end();
                throw DbError::storage("scalar vector: truncated value");
            }
            ScalarValue::FloatList v;
            v.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) v.push_back(std::bit_cast<float>(c.read_u32()));
            return ScalarValue::vector(std::move(v));
        }
    }
    common::unreachable("scalar tag checked above");
}

// Makes the same checks and raises the same messages as read_scalar_binary but builds no value.
// The two must consume equal numbers of bytes for each type, or the index and the full parse would
// disagree on where the next field starts.
void skip_scalar_binary(FooterCursor& c) {
    if (c.at_end()) throw DbError::storage(fmt::format("read tag: {}", fill_buffer_error().message()));
    const std::uint8_t byte = c.read_u8();
    const std::uint8_t tag = byte & static_cast<std::uint8_t>(~kScalarNullBit);
    if (tag < 1 || tag > types::kDataTypeCount)
        throw DbError::storage(fmt::format("bad scalar tag: {}", tag));
    if (byte & kScalarNullBit) return;
    switch (static_cast<DataType>(tag)) {
        case DataType::Bool:
        case DataType::Int8:
        case DataType::UInt8:
            return c.skip(1);
        case DataType::Int16:
        case DataType::UInt16:
            return c.skip(2);
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Date:
        case DataType::Float32:
            return c.skip(4);
        case DataType::Float64:
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            return c.skip(8);
        case DataType::VarChar:
        case DataType::Blob: {
            std::uint32_t len = c.read_u32();
            if (c.remaining() < len) {
                c.to_end();
                throw DbError::storage(static_cast<DataType>(tag) == DataType::VarChar
                                           ? "scalar varchar: truncated value"
                                           : "scalar blob: truncated value");
            }
            return c.skip(len);
        }
        case DataType::Vector: {
            std::uint64_t count = c.read_u32();
            if (c.remaining() / 4 < count) {
                c.to_end();
                throw DbError::storage("scalar vector: truncated value");
            }
            return c.skip(static_cast<std::size_t>(count * 4));
        }
    }
    common::unreachable("scalar tag checked above");
}

namespace {

// Value bytes of a non-NULL scalar by tag byte: 0 for a bad tag, 0xFF for a u32-counted value.
constexpr std::array<std::uint8_t, 128> kScalarWidth = [] {
    // Indexed by the low seven bits of a tag byte, so 128 slots cover each possible index and the
    // lookup needs no bounds test. Slots outside the declared types keep the zero set here.
    std::array<std::uint8_t, 128> w{};
    for (int tag = 1; tag <= types::kDataTypeCount; ++tag) {
        switch (static_cast<DataType>(tag)) {
            case DataType::Bool:
            case DataType::Int8:
            case DataType::UInt8:
                w[tag] = 1;
                break;
            case DataType::Int16:
            case DataType::UInt16:
                w[tag] = 2;
                break;
            case DataType::Int32:
            case DataType::UInt32:
            case DataType::Date:
            case DataType::Float32:
                w[tag] = 4;
                break;
            case DataType::VarChar:
            case DataType::Blob:
            case DataType::Vector:
                w[tag] = 0xFF;
                break;
            default:
                // A type added to the enum lands here and counts as 8 bytes. If it has another
                // width it needs a case of its own, matching those in write_scalar_binary,
                // read_scalar_binary and skip_scalar_binary.
                w[tag] = 8;
        }
    }
    return w;
}();

}  // namespace

// Walks the scalars with a raw pointer and stops, without consuming it, at the first one it cannot
// settle. The cursor is then moved over the finished ones, and skip_scalar_binary takes the rest,
// so a damaged scalar raises its usual error from the usual place.
void skip_scalars(FooterCursor& c, std::uint64_t count) {
    const std::uint8_t* const base = c.bytes().data();
    const std::uint8_t* p = base + c.position();
    const std::uint8_t* const end = base + c.size();
    std::uint64_t i = 0;
    for (; i < count; ++i) {
        if (p == end) break;
        const std::uint8_t tag = *p & 0x7F;
        const std::uint8_t width = kScalarWidth[tag];
        if (width == 0) break;
        if (*p & kScalarNullBit) {
            ++p;
            continue;
        }
        // Bytes after the tag. The subtraction cannot wrap because p == end has already left the
        // loop.
        const auto left = static_cast<std::uint64_t>(end - p) - 1;
        if (width != 0xFF) {
            if (left < width) break;
            p += 1 + width;
            continue;
        }
        if (left < 4) break;
        std::uint32_t len = 0;
        std::memcpy(&len, p + 1, 4);
        // Widened before the multiplication: the largest u32 count times 4 does not fit in 32
        // bits.
        const std::uint64_t bytes = tag == types::data_type_tag(DataType::Vector) ? std::uint64_t{len} * 4 : len;
        if (left - 4 < bytes) break;
        // Tag and length take 5 bytes, so the VarChar "abc" advances the pointer by 8.
        p += 5 + bytes;
    }
    c.skip(static_cast<std::size_t>(p - (base + c.position())));
    // Whatever stopped the fast path is reported exactly as a scalar read reports it.
    for (; i < count; ++i) skip_scalar_binary(c);
}

// ---- encoding

namespace {

std::uint64_t now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives 0 instead of a huge number after the cast to unsigned.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The smallest result is 18 bytes, two NULL tags and two u64 counts; the readers' reservations
// divide by that figure. read_column_stats takes the four fields in this order.
void write_column_stats(const ColumnStats& s, std::vector<std::uint8_t>& out) {
    write_scalar_binary(s.min, out);
    write_scalar_binary(s.max, out);
    append_u64(out, s.null_count);
    append_u64(out, s.row_count);
}

}  // namespace

namespace meta {

// The head encoder casts precision and scale to one byte without looking, so a scale of 256 would
// be stored as 0. The encoding functions do not call this check themselves; it has to run before
// them.
void check_footer_columns(const std::vector<ColumnDef>& columns) {
    for (const ColumnDef& c : columns) {
        if (c.data_type != types::DataType::Decimal) continue;
        if (c.precision < 0 || c.precision > 255 || c.scale < 0 || c.scale > 255) {
            throw DbError::storage(fmt::format(
                "DECIMAL column {} has precision {} and scale {}; a segment stores each as 0 to 255", c.name,
                c.precision, c.scale));
        }
    }
}

namespace {

void encode_footer_head(std::vector<std::uint8_t>& out, const std::vector<ColumnDef>& columns,
                        std::uint64_t total_rows, std::uint32_t group_count, std::string_view label,
                        const std::vector<ColumnStats>& segment_stats) {
    // Read once, so the created and modified times of a new footer are equal. The fields up to the
    // group count have fixed widths: the count starts at byte 4 + 4 + 8 + 8 = 24, the offset
    // find_deleted_count_offset begins from.
    const std::uint64_t now = now_secs();
    append_u32(out, kSegmentMagic);
    append_u32(out, kFooterVersion);
    append_u64(out, 0);
    append_u64(out, total_rows);
    append_u32(out, group_count);
    append_u64(out, now);
    append_u64(out, now);

    append_string(out, label);
    append_u32(out, static_cast<std::uint32_t>(columns.size()));
    for (const ColumnDef& c : columns) {
        append_string(out, c.name);
        // Tag, nullable, scale, precision: read_columns picks these four bytes up by index, so
        // their order is part of the format.
        append_u8(out, types::data_type_tag(c.data_type));
        append_u8(out, c.nullable ? 1 : 0);
        append_u8(out, static_cast<std::uint8_t>(c.scale));
        append_u8(out, static_cast<std::uint8_t>(c.precision));
        append_u32(out, c.column_id);
    }

    // An empty list is written as a zero flag and nothing else; the reader gives an empty list
    // back for it.
    if (segment_stats.empty()) {
        append_u8(out, 0);
    } else {
        append_u8(out, 1);
        append_u32(out, static_cast<std::uint32_t>(segment_stats.size()));
        for (const ColumnStats& s : segment_stats) write_column_stats(s, out);
    }

}

void encode_footer_tail_fields(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> delete_bitmap,
                               std::uint64_t deleted_count) {
    // The first byte written here is the position find_deleted_count_offset returns. The marker
    // and checksum are left to the caller, because encode_footer_parts still has to work out a
    // checksum that spans separate buffers.
    append_u64(out, deleted_count);
    append_u32(out, static_cast<std::uint32_t>(delete_bitmap.size()));
    append_bytes(out, delete_bitmap);
}

void encode_footer_tail(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> delete_bitmap,
                        std::uint64_t deleted_count) {
    encode_footer_tail_fields(out, delete_bitmap, deleted_count);
    // Covers the whole of `out`, so the buffer must start at the footer's first byte. It is taken
    // before the marker is appended, because the decoder also stops its checksum at the marker.
    const std::uint32_t crc = codec::crc32(out);
    append_u32(out, kFooterCrcMarker);
    append_u32(out, crc);
}

}  // namespace

// Writes one row group. The per-column lists go out without a count, since the decoder takes n
// from the footer's column list; chunk_lens, the other length lists, stats, blooms and value_sets
// must each hold n elements, or the fields after them shift.
void encode_row_group_entry(const RowGroupMeta& g, std::size_t n, std::vector<std::uint8_t>& out) {
    append_u64(out, g.offset);
    append_u64(out, g.byte_len);
    append_u64(out, g.row_count);
    for (auto v : g.chunk_lens) append_u64(out, v);
    for (auto v : g.compressed_lens) append_u64(out, v);
    for (auto v : g.uncompressed_lens) append_u64(out, v);
    for (const ColumnStats& s : g.stats) write_column_stats(s, out);
    for (const auto& b : g.blooms) {
        if (!b) {
            append_u8(out, 0);
            continue;
        }
        append_u8(out, 1);
        // The length covers the two words that follow as well as the bits, because read_bloom_body
        // takes them all as one piece.
        append_u32(out, static_cast<std::uint32_t>(bloom::kBodyHeaderSize + b->bits.size()));
        append_u64(out, b->num_bits);
        append_u64(out, b->num_hashes);
        append_bytes(out, b->bits);
    }
    append_u32(out, kValueSetsMarker);
    for (const auto& vs : g.value_sets) {
        if (!vs) {
            append_u8(out, 0);
            continue;
        }
        append_u8(out, 1);
        append_u32(out, static_cast<std::uint32_t>(vs->size()));
        for (const ScalarValue& v : *vs) write_scalar_binary(v, out);
    }
    // Sums and checksums are optional. A list whose size is not n is left out together with its
    // marker, never written in part, and the decoders tell its absence by the missing marker.
    if (g.sums.size() == n) {
        append_u32(out, kColumnSumsMarker);
        append_u32(out, static_cast<std::uint32_t>(n));
        for (auto v : g.sums) append_u64(out, v);
    }
    if (g.crcs.size() == n) {
        append_u32(out, kColumnCrcsMarker);
        append_u32(out, static_cast<std::uint32_t>(n));
        for (auto v : g.crcs) append_u32(out, v);
    }
}

std::vector<std::uint8_t> encode_footer(const std::vector<ColumnDef>& columns, std::uint64_t total_rows,
                                        const std::vector<RowGroupMeta>& row_groups,
                                        std::span<const std::uint8_t> delete_bitmap,
                                        std::uint64_t deleted_count, std::string_view label,
                                        const std::vector<ColumnStats>& segment_stats) {
    std::vector<std::uint8_t> out;
    out.reserve(4096);
    encode_footer_head(out, columns, total_rows, static_cast<std::uint32_t>(row_groups.size()), label, segment_stats);
    for (const RowGroupMeta& g : row_groups) encode_row_group_entry(g, columns.size(), out);
    encode_footer_tail(out, delete_bitmap, deleted_count);
    return out;
}

// Builds a footer around entries that are already encoded, so groups written earlier need no
// second encoding. `entries` must be the output of encode_row_group_entry for exactly group_count
// groups with these columns, placed end to end; nothing here verifies it. It must not view `out`,
// which is cleared first.
void encode_footer_from_entries(const std::vector<ColumnDef>& columns, std::uint64_t total_rows,
                                std::uint32_t group_count, std::span<const std::uint8_t> entries,
                                std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count,
                                std::string_view label, const std::vector<ColumnStats>& segment_stats,
                                std::vector<std::uint8_t>& out) {
    out.clear();
    // Grown by half again, so a footer that grows with every call moves to new memory only now and then.
    const std::size_t need = entries.size() + 4096;
    // The extra 4096 is an allowance for head and tail, not a limit; the vector still grows while
    // appending. With a capacity of 8192 and a need of 9000, 12288 bytes are reserved.
    if (out.capacity() < need) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
    encode_footer_head(out, columns, total_rows, group_count, label, segment_stats);
    append_bytes(out, entries);
    encode_footer_tail(out, delete_bitmap, deleted_count);
}

// Produces the bytes before and after the entries without touching the entries. Written as head,
// entries, tail, the parts form one footer with a valid checksum. entries_crc must be the CRC-32
// of exactly the entries_len bytes that will stand between them; with another length the combined
// value no longer matches.
void encode_footer_parts(const std::vector<ColumnDef>& columns, std::uint64_t total_rows, std::uint32_t group_count,
                         std::uint64_t entries_len, std::uint32_t entries_crc,
                         std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count,
                         std::string_view label, const std::vector<ColumnStats>& segment_stats, FooterParts& out) {
    out.head.clear();
    out.tail.clear();
    encode_footer_head(out.head, columns, total_rows, group_count, label, segment_stats);
    encode_footer_tail_fields(out.tail, delete_bitmap, deleted_count);
    // The checksum of head plus entries is computed from the two separate checksums and the
    // entries' length, so the cost does not grow with a reread of the entries. The tail is added
    // while it holds only its fields, before the marker goes in.
    std::uint32_t crc = codec::crc32_concat(codec::crc32(out.head), entries_crc, entries_len);
    crc = codec::crc32_update(crc, out.tail);
    append_u32(out.tail, kFooterCrcMarker);
    append_u32(out.tail, crc);
}

std::vector<std::uint8_t> encode_footer_from_entries(const std::vector<ColumnDef>& columns, std::uint64_t total_rows,
                                                     std::uint32_t group_count,
                                                     std::span<const std::uint8_t> entries,
                                                     std::span<const std::uint8_t> delete_bitmap,
                                                     std::uint64_t deleted_count, std::string_view label,
                                                     const std::vector<ColumnStats>& segment_stats) {
    std::vector<std::uint8_t> out;
    encode_footer_from_entries(columns, total_rows, group_count, entries, delete_bitmap, deleted_count, label,
                               segment_stats, out);
    return out;
}

}  // namespace meta

// ---- parsing

namespace reader {

// read_bytes refuses a length beyond the footer before any string is allocated, so a corrupt
// length costs nothing.
std::string read_footer_string(FooterCursor& c) {
    std::uint32_t len = c.read_u32();
    return utf8_lossy(c.read_bytes(len));
}

namespace {

// Smallest encoding of a column entry: empty name (4), four bytes, column_id.
constexpr std::size_t kMinColumnEntry = 12;

void check_magic(FooterCursor& c) {
    // Two size tests, in this order: a buffer long enough for the magic but not for the fixed
    // fields is first tested for the right magic, so foreign data is reported as such and not as a
    // short read.
    if (c.size() < 4) throw fill_buffer_error();
    std::uint32_t magic = c.read_u32();
    if (magic != kSegmentMagic) {
        throw DbError::storage(
            fmt::format("invalid segment magic: {:08X}, expected {:08X}", magic, kSegmentMagic));
    }
    if (c.size() < kFooterFixedSize) throw fill_buffer_error();
}

std::vector<ColumnDef> read_columns(FooterCursor& c) {
    std::uint32_t n = c.read_u32();
    std::vector<ColumnDef> columns;
    // The stored count is not believed: with 120 bytes left at most 10 columns are reserved, even
    // if it says four billion. The loop then ends with a short-read error at the first column that
    // is not there.
    columns.reserve(std::min<std::size_t>(n, c.remaining() / kMinColumnEntry));
    for (std::uint32_t i = 0; i < n; ++i) {
        ColumnDef col;
        col.name = read_footer_string(c);
        auto four = c.read_bytes(4);
        col.column_id = c.read_u32();
        col.data_type = types::data_type_from_u8(four[0]);
        col.nullable = four[1] != 0;
        col.scale = four[2];
        col.precision = four[3];
        columns.push_back(std::move(col));
    }
    return columns;
}

// A failed scalar becomes a NULL of type Int64, and the cursor stays where the failure left it:
// one byte further after a bad tag, at the end after a truncated value.
ScalarValue lenient_scalar(FooterCursor& c) {
    try {
        return read_scalar_binary(c);
    } catch (const DbError&) {
        return ScalarValue::null(DataType::Int64);
    }
}

// Segment statistics never fail a parse: short reads take defaults, and nothing is materialised past the
// footer's end, however large the stored count.
std::vector<ColumnStats> read_segment_stats_lenient(FooterCursor& c) {
    std::vector<ColumnStats> out;
    auto flag = c.try_read_u8();
    // A missing flag, or one other than 1, means no statistics; only the flag byte is consumed.
    if (!flag || *flag != 1) return out;
    std::uint64_t count = c.try_read_u32().value_or(0);
    // The added one leaves room for a last entry cut short, which is still kept with default
    // values.
    out.reserve(std::min<std::uint64_t>(count, c.remaining() / 18 + 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (c.at_end()) break;
        ColumnStats s;
        s.min = lenient_scalar(c);
        s.max = lenient_scalar(c);
        s.null_count = c.try_read_u64().value_or(0);
        s.row_count = c.try_read_u64().value_or(0);
        out.push_back(std::move(s));
    }
    return out;
}

ColumnStats read_column_stats(FooterCursor& c) {
    ColumnStats s;
    s.min = read_scalar_binary(c);
    s.max = read_scalar_binary(c);
    s.null_count = c.read_u64();
    s.row_count = c.read_u64();
    return s;
}

// The body of a present bloom: its length checked against the footer, the acceptance rule applied.
std::optional<BloomFilter> read_bloom_body(FooterCursor& c, bool keep) {
    // Held in 64 bits so that adding the u32 length to the position is compared with the footer
    // size without wrapping.
    std::uint64_t len = c.read_u32();
    std::uint64_t at = c.position();
    if (at + len < at) throw DbError::storage("invalid bloom filter length");
    if (at + len > c.size()) {
        throw DbError::storage(fmt::format(
            "invalid bloom filter length: {} at footer offset {} (footer size {})", len, at, c.size()));
    }
    auto body = c.read_bytes(static_cast<std::size_t>(len));
    // The body has been consumed by now, so an index or an offset walk passes the bloom with its
    // length checked but its content not interpreted.
    if (!keep) return std::nullopt;
    return BloomFilter::from_footer_bytes(body);
}

void read_u64_list(FooterCursor& c, std::size_t n, std::vector<std::uint64_t>& out) {
    out.reserve(std::min(n, c.remaining() / 8));
    for (std::size_t i = 0; i < n; ++i) out.push_back(c.read_u64());
}

// Decodes one entry, field for field in the order encode_row_group_entry writes it. `n` must be
// the column count the entry was written with. Each list keeps one element per column, so an index
// into it is a column index.
RowGroupMeta read_row_group(FooterCursor& c, std::size_t n) {
    RowGroupMeta g;
    g.offset = c.read_u64();
    g.byte_len = c.read_u64();
    g.row_count = c.read_u64();
    read_u64_list(c, n, g.chunk_lens);
    read_u64_list(c, n, g.compressed_lens);
    read_u64_list(c, n, g.uncompressed_lens);
    // Two tag bytes and two u64 at least per entry, one flag byte per bloom.
    g.stats.reserve(std::min(n, c.remaining() / 18));
    for (std::size_t i = 0; i < n; ++i) g.stats.push_back(read_column_stats(c));
    g.blooms.reserve(std::min(n, c.remaining()));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t flag = c.read_u8();
        // A bloom that is absent still takes a slot, which keeps the later columns' blooms at
        // their own index.
        g.blooms.push_back(flag == 1 ? read_bloom_body(c, true) : std::nullopt);
    }
    g.value_sets = footer_ext::parse_value_sets(c, n);
    g.sums = footer_ext::parse_column_sums(c, n);
    g.crcs = footer_ext::parse_column_crcs(c, n);
    return g;
}

// deleted_count and the bitmap; returns the bitmap bytes.
std::span<const std::uint8_t> read_delete_section(FooterCursor& c, std::uint64_t& deleted_count) {
    // A footer that ends before this section reads as zero deletions and an empty bitmap. A length
    // that is present but larger than what remains throws, since a shortened bitmap would bring
    // deleted rows back. The returned bytes view the footer.
    deleted_count = c.try_read_u64().value_or(0);
    std::uint64_t len = c.try_read_u32().value_or(0);
    if (c.remaining() < len) {
        throw DbError::storage(fmt::format("delete bitmap length {} exceeds remaining footer bytes", len));
    }
    return c.read_bytes(static_cast<std::size_t>(len));
}

// Row counts held to the writer's bound, gathered group by group: the first group over the bound and the
// sum of those before it.
struct RowTally {
    std::uint64_t sum = 0;
    std::optional<std::pair<std::size_t, std::uint64_t>> over;

    void add(std::size_t g, std::uint64_t rows) {
        // Only the first group over the bound is remembered, so the error names the earliest one.
        if (over) return;
        if (rows > kMaxRowGroupRows) {
            over.emplace(g, rows);
            return;
        }
        sum += rows;  // at most 2^32 groups of 2^14 rows: no wrap
    }
    // A group over the bound is refused whatever `total` says; the comparison with the footer's
    // total is made only for RowTotal::Checked. Both decoders call this after their checksum step,
    // so a mismatched checksum is reported before a strange row count that it may explain.
    void check(std::uint64_t total_rows, RowTotal total) const {
        if (over) {
            throw DbError::storage(
                fmt::format("segment row group {} claims {} rows, more than the {} a row group holds",
                            over->first, over->second, kMaxRowGroupRows));
        }
        if (total == RowTotal::Checked && sum != total_rows) {
            throw DbError::storage(
                fmt::format("segment row groups hold {} rows but the footer's total is {}", sum, total_rows));
        }
    }
};

// Every reader sizes its columns from a group's row count, so a count is held to what a writer can produce
// before anything trusts it.
void check_row_counts(const SegmentFooter& f, RowTotal total) {
    RowTally tally;
    for (std::size_t g = 0; g < f.row_groups.size(); ++g) tally.add(g, f.row_groups[g].row_count);
    tally.check(f.total_rows, total);
}

// `read_row_group` without building the entry: the same reads in the same order, keeping what the index
// holds.
void index_row_group(FooterCursor& c, std::size_t n, FooterIndex& out, RowTally& tally) {
    FooterIndex::Group g;
    // These positions cut the footer into entries: one entry ends where the next begins, and the
    // last ends at groups_end. checksum_entries depends on that.
    g.entry_at = c.position();
    g.offset = c.read_u64();
    c.skip(8);
    const std::uint64_t rows = c.read_u64();
    tally.add(out.groups.size(), rows);
    // The index field is 32 bits wide, so a larger count is clamped. Such a count never reaches a
    // caller: the tally has seen the full value and makes index_footer throw.
    g.row_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, UINT32_MAX));
    // One flat list for the whole footer: the length for column i of group g is at g * n + i.
    for (std::size_t i = 0; i < n; ++i) out.chunk_lens.push_back(c.read_u64());
    // Passes the compressed and uncompressed lengths, 8 bytes each per column; with 3 columns that
    // is 48 bytes.
    c.skip(16 * n);
    for (std::size_t i = 0; i < n; ++i) {
        skip_scalars(c, 2);
        c.skip(16);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (c.read_u8() == 1) (void)read_bloom_body(c, false);
    }
    footer_ext::skip_value_sets(c, n);
    (void)footer_ext::skip_column_sums(c, n);
    g.has_crcs = footer_ext::append_column_crcs(c, n, out.crcs) ? 1 : 0;
    // Zeros fill the place of a group without checksums, so crcs keeps n values per group and g *
    // n still finds the right ones. has_crcs tells the filler from real values.
    if (!g.has_crcs) out.crcs.resize(out.crcs.size() + n, 0);
    out.groups.push_back(g);
}

// Footers below this size are checksummed on the calling thread.
constexpr std::uint64_t kParallelCrcBytes = 1 << 20;
constexpr std::size_t kMaxCrcPieces = 16;

// The running checksums around every entry, and the CRC-32 of footer bytes [0, upto). Runs of entries are
// checksummed from zero on their own threads and joined by CRC combination, which is exact.
std::uint32_t checksum_entries(std::span<const std::uint8_t> footer, FooterIndex& f, std::uint64_t upto,
                               const ParallelFor& parallel) {
    auto& gs = f.groups;
    // Without row groups the head runs up to groups_end, and the loops below have nothing to do.
    const std::uint64_t first = gs.empty() ? f.groups_end : gs.front().entry_at;
    const auto entry_end = [&](std::size_t g) { return g + 1 < gs.size() ? gs[g + 1].entry_at : f.groups_end; };
    // Records the running checksum before and after each entry. In the threaded case a run starts
    // from zero, so these values are not checksums of the footer's prefix; what holds in both
    // cases is that updating entry_crc with the entry's bytes gives end_crc.
    const auto run = [&](std::size_t from, std::size_t to, std::uint32_t crc) {
        for (std::size_t g = from; g < to; ++g) {
            gs[g].entry_crc = crc;
            crc = codec::crc32_update(crc, footer.subspan(gs[g].entry_at, entry_end(g) - gs[g].entry_at));
            gs[g].end_crc = crc;
        }
        return crc;
    };
    std::uint32_t crc = codec::crc32(footer.first(static_cast<std::size_t>(first)));
    // Splitting needs a usable `parallel` and at least 1 MiB of entries. A piece consists of whole
    // entries, so there are never more pieces than groups.
    const std::size_t pieces = parallel && f.groups_end - first >= kParallelCrcBytes
                                   ? std::min(kMaxCrcPieces, gs.size())
                                   : 1;
    if (pieces <= 1) {
        crc = run(0, gs.size(), crc);
    } else {
        std::vector<std::uint32_t> piece_crc(pieces);
        // Splits the groups as evenly as integers allow: of 20 groups in 16 pieces, piece 0 takes
        // group 0 and piece 3 takes groups 3 and 4. With no more pieces than groups, none is
        // empty, so gs[bound(p)] exists.
        const auto bound = [&](std::size_t p) { return gs.size() * p / pieces; };
        // Each piece writes its own slot and its own groups, so no lock is needed. `parallel` must
        // not return before all pieces are done, because the joining loop reads their results and
        // the lambda refers to locals.
        parallel(pieces, [&](std::size_t p) { piece_crc[p] = run(bound(p), bound(p + 1), 0); });
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::uint64_t from = gs[bound(p)].entry_at;
            const std::uint64_t to = bound(p + 1) < gs.size() ? gs[bound(p + 1)].entry_at : f.groups_end;
            // Pieces are joined in file order, each with its length in bytes; combination depends
            // on both.
            crc = static_cast<std::uint32_t>(
                ::crc32_combine64(crc, piece_crc[p], static_cast<z_off64_t>(to - from)));
        }
    }
    return codec::crc32_update(crc, footer.subspan(static_cast<std::size_t>(f.groups_end),
                                                   static_cast<std::size_t>(upto - f.groups_end)));
}

}  // namespace

// Reads the same layout as parse_footer in one pass, but leaves the row-group entries encoded and
// notes where they start; parse_row_group_entry can decode one later. Passing an empty `parallel`
// keeps the checksum on the calling thread.
FooterIndex index_footer(std::span<const std::uint8_t> footer, RowTotal total, const ParallelFor& parallel) {
    FooterCursor c(footer);
    check_magic(c);
    FooterIndex f;
    // Passes the version and the reserved word; the 16 bytes skipped further down are the two
    // timestamps, followed by the label.
    c.skip(12);
    f.total_rows = c.read_u64();
    const std::uint32_t row_group_count = c.read_u32();
    c.skip(16);
    c.skip(c.read_u32());
    f.columns = read_columns(c);
    f.segment_stats = read_segment_stats_lenient(c);

    const std::size_t n = f.columns.size();
    // An entry has at least three u64 fields and three more per column. With 2 columns that is 9
    // words, so a footer of 7200 bytes reserves at most 100 groups, whatever count it stores.
    const std::uint64_t per_entry_words = 3 * std::max<std::uint64_t>(n, 1) + 3;
    const std::size_t reserve = static_cast<std::size_t>(
        std::min<std::uint64_t>(row_group_count, (footer.size() / 8) / per_entry_words));
    f.groups.reserve(reserve);
    f.chunk_lens.reserve(reserve * n);
    f.crcs.reserve(reserve * n);
    RowTally tally;
    for (std::uint32_t i = 0; i < row_group_count; ++i) index_row_group(c, n, f, tally);
    f.groups_end = c.position();

    auto bitmap = read_delete_section(c, f.deleted_count);
    f.delete_bitmap.assign(bitmap.begin(), bitmap.end());
    (void)footer_ext::parse_tail_entries(c);
    const bool has_checksum = c.at_marker(kFooterCrcMarker);
    // Runs even when there is no marker, because the groups need their running checksums anyway;
    // in that case it stops at groups_end and the result is not compared.
    const std::uint32_t computed = checksum_entries(footer, f, has_checksum ? c.position() : f.groups_end, parallel);
    if (has_checksum) {
        c.skip(4);
        if (c.read_u32() != computed) throw DbError::storage("segment footer checksum mismatch");
    }
    // Unread bytes mean that the layout was misread or something was appended, so the footer is
    // refused and not accepted in part.
    if (!c.at_end()) {
        throw DbError::storage(fmt::format("trailing bytes after segment footer: parsed {}, footer size {}",
                                           c.position(), footer.size()));
    }
    tally.check(f.total_rows, total);
    return f;
}

// `entry` must be exactly one entry's bytes, and `columns` the column count of the footer it came
// from, since an entry stores neither. Leftover bytes are refused, which catches a slice that is
// too long.
RowGroupMeta parse_row_group_entry(std::span<const std::uint8_t> entry, std::size_t columns) {
    FooterCursor c(entry);
    RowGroupMeta g = read_row_group(c, columns);
    if (!c.at_end()) throw DbError::storage("row-group entry longer than its fields");
    return g;
}

SegmentFooter parse_footer(std::span<const std::uint8_t> footer, RowTotal total) {
    FooterCursor c(footer);
    check_magic(c);
    SegmentFooter f;
    f.version = c.read_u32();
    f.reserved = c.read_u64();
    f.total_rows = c.read_u64();
    f.row_group_count = c.read_u32();
    f.created_secs = c.read_u64();
    f.modified_secs = c.read_u64();
    f.label = read_footer_string(c);
    f.columns = read_columns(c);
    f.segment_stats = read_segment_stats_lenient(c);

    const std::size_t n = f.columns.size();
    const std::uint64_t per_entry_words = 3 * std::max<std::uint64_t>(n, 1) + 3;
    // Same cap as in index_footer. It only limits the reservation; the loop still demands as many
    // groups as the footer states.
    f.row_groups.reserve(std::min<std::uint64_t>(f.row_group_count, (footer.size() / 8) / per_entry_words));
    for (std::uint32_t i = 0; i < f.row_group_count; ++i) f.row_groups.push_back(read_row_group(c, n));

    auto bitmap = read_delete_section(c, f.deleted_count);
    f.delete_bitmap.assign(bitmap.begin(), bitmap.end());
    f.tail_entries = footer_ext::parse_tail_entries(c);
    // Has to come right after the tail entries, when the cursor stands at the checksum marker if
    // there is one.
    footer_ext::verify_footer_checksum(c);
    if (!c.at_end()) {
        throw DbError::storage(fmt::format("trailing bytes after segment footer: parsed {}, footer size {}",
                                           c.position(), footer.size()));
    }
    check_row_counts(f, total);
    return f;
}

// Returns the offset, counted from the footer's first byte, at which the deleted count begins. It
// walks the variable-length parts because no stored field gives that position. Neither the magic
// nor the checksum is looked at here, so the result means something only for a footer known to be
// whole.
std::uint64_t find_deleted_count_offset(std::span<const std::uint8_t> footer) {
    if (footer.size() < kFooterFixedSize) throw fill_buffer_error();
    FooterCursor c(footer, 24);
    const std::uint32_t row_group_count = c.read_u32();
    c.skip(16);
    (void)read_footer_string(c);
    const std::uint32_t n = c.read_u32();
    for (std::uint32_t i = 0; i < n; ++i) {
        c.skip(c.read_u32());
        // The four one-byte fields and the column_id, after the name.
        c.skip(8);
    }
    auto flag = c.try_read_u8();
    if (flag && *flag == 1) {
        std::uint64_t count = c.try_read_u32().value_or(0);
        // Read strictly, unlike in the parsers: a default taken in place of a damaged scalar would
        // leave the cursor at a meaningless position, and the returned offset depends on it.
        for (std::uint64_t i = 0; i < count; ++i) (void)read_column_stats(c);
    }
    for (std::uint32_t g = 0; g < row_group_count; ++g) {
        // The group's offset, byte length and row count, 8 bytes each; three lists of n lengths
        // follow.
        c.skip(24);
        for (int list = 0; list < 3; ++list) {
            for (std::uint32_t i = 0; i < n; ++i) c.skip(8);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            skip_scalar_binary(c);
            skip_scalar_binary(c);
            c.skip(16);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            if (c.read_u8() == 1) (void)read_bloom_body(c, false);
        }
        // Value sets, sums and checksums belong to the entry, so the walk must pass them before
        // the next group, or the delete section, begins.
        footer_ext::skip_row_group_extensions(c, n);
    }
    return c.position();
}

}  // namespace reader
}  // namespace korvel::storage::segment
