/*
 * Decodes the payload of a binary result into a ResultSet with a single batch. The payload is read
 * front to back with one offset, `pos`: column count, each column's metadata, row count, then for
 * each column a length-prefixed section of null flags and one of values, and last an optional
 * timing trailer. Section lengths are checked against the payload before the sections are read.
 * Fixed-width columns are copied in bulk by decode_fixed, the others value by value in
 * decode_variable.
 */
#include "net/client/result_decode.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/wire_bytes.h"
#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::net::client {
namespace {

using protocol::wire::load_le;
using protocol::wire::load_u32;
using types::ColumnArray;
using types::DataType;

// Checked before the count is used to reserve memory, so a corrupt count fails instead of asking
// for a huge allocation.
constexpr std::uint32_t kDecodeMaxColumns = 4096;

static_assert(std::endian::native == std::endian::little, "fixed-width values are copied as they travel");

// Bit j set when j is below the null section's length and its flag is non-zero; `rows` bits.
types::Bitmap decode_null_flags(std::span<const std::uint8_t> flags, std::size_t rows) {
    // One bit per row in 64-bit words, rounded up: 65 rows take two words, 0 rows none.
    std::vector<std::uint64_t> words((rows + 63) / 64, 0);
    // Flags beyond the row count are ignored, and rows beyond the flags count as not null.
    const std::size_t covered = std::min(flags.size(), rows);
    for (std::size_t j = 0; j < covered; ++j) {
        // Row 70 falls into word 1 (70 >> 6), bit 6 (70 & 63).
        if (flags[j] != 0) words[j >> 6] |= std::uint64_t{1} << (j & 63);
    }
    return types::Bitmap::from_words(std::move(words), rows);
}

template <DataType D>
ColumnArray decode_fixed_column(std::span<const std::uint8_t> values, std::size_t rows, types::Bitmap nulls) {
    // `values` must hold at least rows * sizeof(Elem) bytes, which decode_binary_result checks
    // first. NULL rows take up their full width too.
    types::FixedArray<D> out;
    using Elem = typename types::FixedArray<D>::Elem;
    out.values.resize(rows);
    // With no rows the pointers may be null, which memcpy does not allow even for a size of 0.
    if (rows != 0) std::memcpy(out.values.data(), values.data(), rows * sizeof(Elem));
    if constexpr (D == DataType::Bool) {
        // Any non-zero byte becomes 1, so a stored Bool has just one form of true.
        for (auto& v : out.values) v = v != 0 ? 1 : 0;
    }
    out.nulls = std::move(nulls);
    return ColumnArray(std::move(out));
}

// Turns the runtime type into the template argument. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a DataType is added. Variable-width types do
// not arrive: the caller sends them to decode_variable.
ColumnArray decode_fixed(DataType type, std::span<const std::uint8_t> values, std::size_t rows,
                         types::Bitmap nulls) {
    switch (type) {
        case DataType::Bool: return decode_fixed_column<DataType::Bool>(values, rows, std::move(nulls));
        case DataType::Int8: return decode_fixed_column<DataType::Int8>(values, rows, std::move(nulls));
        case DataType::Int16: return decode_fixed_column<DataType::Int16>(values, rows, std::move(nulls));
        case DataType::Int32: return decode_fixed_column<DataType::Int32>(values, rows, std::move(nulls));
        case DataType::Int64: return decode_fixed_column<DataType::Int64>(values, rows, std::move(nulls));
        case DataType::UInt8: return decode_fixed_column<DataType::UInt8>(values, rows, std::move(nulls));
        case DataType::UInt16: return decode_fixed_column<DataType::UInt16>(values, rows, std::move(nulls));
        case DataType::UInt32: return decode_fixed_column<DataType::UInt32>(values, rows, std::move(nulls));
        case DataType::UInt64: return decode_fixed_column<DataType::UInt64>(values, rows, std::move(nulls));
        case DataType::Float32: return decode_fixed_column<DataType::Float32>(values, rows, std::move(nulls));
        case DataType::Float64: return decode_fixed_column<DataType::Float64>(values, rows, std::move(nulls));
        case DataType::Decimal: return decode_fixed_column<DataType::Decimal>(values, rows, std::move(nulls));
        case DataType::Date: return decode_fixed_column<DataType::Date>(values, rows, std::move(nulls));
        case DataType::Time: return decode_fixed_column<DataType::Time>(values, rows, std::move(nulls));
        case DataType::Timestamp: return decode_fixed_column<DataType::Timestamp>(values, rows, std::move(nulls));
        case DataType::Interval: return decode_fixed_column<DataType::Interval>(values, rows, std::move(nulls));
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            break;
    }
    common::unreachable("fixed-width decode of a variable-width type");
}

// A NULL row holds four bytes that are skipped unread; the others are one value of the value codec each.
ColumnArray decode_variable(DataType type, std::span<const std::uint8_t> flags, std::span<const std::uint8_t> values,
                            std::size_t rows) {
    ColumnArray out = ColumnArray::new_empty(type);
    // Offset of the next value. With flags {1, 0} the first row moves it to 4 and the second row's
    // value is read from there.
    std::size_t cursor = 0;
    for (std::size_t j = 0; j < rows; ++j) {
        if (j < flags.size() && flags[j] != 0) {
            out.push_null();
            cursor += 4;
            continue;
        }
        // subspan must not start past the end, so an exhausted section becomes an empty span and
        // decode_value is left to deal with it.
        const std::span<const std::uint8_t> rest = cursor < values.size() ? values.subspan(cursor)
                                                                            : std::span<const std::uint8_t>{};
        protocol::codec::DecodedValue v = protocol::codec::decode_value(rest, type);
        out.push_scalar(v.value);
        cursor += v.consumed;
    }
    return out;
}

}  // namespace

std::optional<ServerTimings> parse_timing_trailer(std::span<const std::uint8_t> payload, std::size_t offset) {
    // Keeps the subtraction below from wrapping.
    if (offset > payload.size()) return std::nullopt;
    const std::size_t left = payload.size() - offset;
    const std::uint8_t* p = payload.data() + offset;
    auto magic_is = [&](std::string_view magic) { return std::memcmp(p, magic.data(), magic.size()) == 0; };
    // The longer form is tried first, and its length is tested before its magic, so memcmp does
    // not run on too short a rest.
    if (left >= protocol::kTimingsSize && magic_is(protocol::kTimingsMagic)) {
        return ServerTimings{.total = protocol::timing_from_micros(load_le(p + 4, 8)),
                             .execution = protocol::timing_from_micros(load_le(p + 12, 8)),
                             .assembly = protocol::timing_from_micros(load_le(p + 20, 8))};
    }
    if (left >= protocol::kShortTimingsSize && magic_is(protocol::kShortTimingsMagic)) {
        // The short form carries the total alone; the other two fields keep their defaults.
        return ServerTimings{.total = protocol::timing_from_micros(load_le(p + 4, 8))};
    }
    return std::nullopt;
}

ResultSet decode_binary_result(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    const std::uint8_t* base = payload.data();
    if (n < 4) throw DbError::protocol("binary result payload too short");
    const std::uint32_t c = load_u32(base);
    if (c > kDecodeMaxColumns) {
        throw DbError::protocol(
            fmt::format("binary result column count {} exceeds the maximum of {}", c, kDecodeMaxColumns));
    }
    ResultSet out;
    out.columns.reserve(c);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < c; ++i) {
        const protocol::codec::StringRead name = protocol::codec::read_string(payload.subspan(pos));
        if (name.rest.size() < 3) throw DbError::protocol("truncated binary column metadata");
        types::ColumnDef def = types::ColumnDef::make(std::string(name.value), types::data_type_from_u8(name.rest[0]));
        def.scale = name.rest[1];
        def.precision = name.rest[2];
        out.columns.push_back(std::move(def));
        // Length prefix, name, then one byte each for type, scale and precision: a first column
        // named "id" moves pos from 4 to 4 + 4 + 2 + 3 = 13.
        pos += 4 + name.value.size() + 3;
    }
    if (pos + 4 > n) throw DbError::protocol("binary result missing row count");
    const std::uint32_t r = load_u32(base + pos);
    pos += 4;
    // Bounds the row count by the payload size before columns are sized or looped over by it.
    if (r > n) {
        throw DbError::protocol(
            fmt::format("binary result row count {} is inconsistent with payload size {}", r, n));
    }

    std::vector<ColumnArray> columns;
    columns.reserve(c);
    for (const types::ColumnDef& def : out.columns) {
        if (pos + 4 > n) throw DbError::protocol("binary result missing null bitmap length");
        const std::size_t m = load_u32(base + pos);
        // The last 4 is the length field of the values, read next.
        if (pos + 4 + m + 4 > n) throw DbError::protocol("binary result null bitmap truncated");
        const std::size_t t = load_u32(base + pos + 4 + m);
        if (pos + 8 + m + t > n) throw DbError::protocol("binary result column data truncated");
        const std::span<const std::uint8_t> flags = payload.subspan(pos + 4, m);
        const std::span<const std::uint8_t> values = payload.subspan(pos + 8 + m, t);
        if (types::is_fixed_width(def.data_type)) {
            const std::size_t width = types::data_type_fixed_width(def.data_type);
            // The product is formed in 64 bits so that it cannot overflow 32; three Int64 rows
            // need 24 bytes. A longer section is accepted and its tail ignored.
            if (std::uint64_t{r} * width > t) throw DbError::protocol("binary result column data truncated");
            columns.push_back(decode_fixed(def.data_type, values, r, decode_null_flags(flags, r)));
        } else {
            columns.push_back(decode_variable(def.data_type, flags, values, r));
        }
        // Advances by the declared lengths, not by what the decoders consumed, so bytes left over
        // in a section do not shift the next column.
        pos += 8 + m + t;
    }
    out.server = parse_timing_trailer(payload, pos);
    // Pushed even for 0 rows, so a decoded result has exactly one batch.
    out.batches.push_back(types::RecordBatch::try_new(types::Schema{out.columns}, std::move(columns)));
    return out;
}

}  // namespace korvel::net::client
