/*
 * Turns the raw bytes of bulk columns into column arrays, single scalars, record batches or
 * integer sums. Fixed-width rows sit at row times width, while variable-length rows are packed
 * behind 4-byte length prefixes, so finding one means knowing the lengths before it; the ranges
 * passed between these functions hold the result of that walk. decode_bulk_column tries a
 * whole-column copy first and otherwise builds the array row by row through bulk_column_value,
 * which does its own bounds checks. No state is kept between calls.
 */
#include "storage/segment_writer/bulk_decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "storage/segment/path_text.h"
#include "storage/segment_writer/row_group.h"

namespace korvel::storage::segment_manager::helpers {

using bulk_payload::BulkColumn;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

namespace {

// A set bit means NULL, counted from the lowest bit of each byte: row 10 is bit 2 of byte 1. Rows
// past the end of a short or empty bitmap count as non-NULL.
bool row_is_null(const BulkColumn& c, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    if (byte >= c.null_bitmap.size()) return false;
    return (c.null_bitmap[byte] >> (row % 8)) & 1;
}

// Bits at or past `rows` are not looked at, so padding in the last byte cannot turn off the fast
// paths.
bool any_null(const BulkColumn& c, std::uint64_t rows) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (row_is_null(c, r)) return true;
    }
    return false;
}

// Does no bounds check: the caller must already know that `at + width` lies inside `p`, since a
// subspan past the end is undefined behaviour.
std::uint64_t read_le(std::span<const std::uint8_t> p, std::uint64_t at, unsigned width) {
    return base::load_le(p.subspan(static_cast<std::size_t>(at), width).data(), width);
}

std::uint32_t read_u32(std::span<const std::uint8_t> p, std::uint64_t at) {
    return static_cast<std::uint32_t>(read_le(p, at, 4));
}

// Goes in row order because a value's start is known only once the length before it has been read.
// A NULL row takes no bytes, not even a prefix, so `p` stays put. Rows "abc", NULL, "de" give (4,
// 3), (0, 0), (11, 2).
VariableRanges walk_ranges(const BulkColumn& c, std::uint64_t rows) {
    VariableRanges out;
    out.reserve(static_cast<std::size_t>(rows));
    const std::uint64_t size = c.values.size();
    std::uint64_t p = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (row_is_null(c, r)) {
            out.emplace_back(0, 0);
            continue;
        }
        // `size < 4` is tested first because `size - 4` would wrap for a shorter payload and let
        // any `p` through.
        if (size < 4 || p > size - 4) {
            throw DbError::protocol(fmt::format("bulk column '{}' variable length prefix truncated", c.name));
        }
        const std::uint64_t n = read_u32(c.values, p);
        // The check above keeps this subtraction from wrapping. Passing it leaves `p` at or below
        // `size` for the next row: with 10 bytes and `p` at 0, `n` may be at most 6.
        if (n > size - p - 4) {
            throw DbError::protocol(fmt::format("bulk column '{}' variable data truncated", c.name));
        }
        out.emplace_back(p + 4, n);
        p += 4 + n;
    }
    return out;
}

ScalarValue variable_value(DataType t, std::span<const std::uint8_t> bytes) {
    switch (t) {
        case DataType::VarChar: {
            std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!segment::path_text::is_valid_utf8(s)) throw DbError::protocol("invalid utf8 in bulk varchar");
            return ScalarValue::varchar(std::string(s));
        }
        case DataType::Blob:
            return ScalarValue::blob(ScalarValue::Bytes(bytes.begin(), bytes.end()));
        // Any type other than VarChar and Blob is read as little-endian 32-bit floats: 12 bytes
        // give 3 elements, 0 bytes an empty vector, and 10 bytes are refused.
        default: {
            if (bytes.size() % 4 != 0) {
                throw DbError::protocol("bulk vector payload length must be a multiple of 4");
            }
            ScalarValue::FloatList v(bytes.size() / 4);
            for (std::size_t i = 0; i < v.size(); ++i) {
                v[i] = std::bit_cast<float>(read_u32(bytes, i * 4));
            }
            return ScalarValue::vector(std::move(v));
        }
    }
}

// The payload must be exactly `rows` elements long, because the copy takes its length from the
// payload and not from the array. The result has no NULLs, so the caller must have ruled them out.
template <class A>
ColumnArray copy_fixed(std::span<const std::uint8_t> payload, std::uint64_t rows) {
    A a;
    a.values.resize(static_cast<std::size_t>(rows));
    // With no rows either pointer may be null, which memcpy does not allow even for a length of
    // zero.
    if (rows != 0) std::memcpy(a.values.data(), payload.data(), payload.size());
    a.nulls = types::Bitmap::new_cleared(static_cast<std::size_t>(rows));
    return ColumnArray(std::move(a));
}

// Values are stored little-endian, as this machine holds them.
std::optional<ColumnArray> fast_fixed(DataType t, std::span<const std::uint8_t> payload, std::uint64_t rows) {
    switch (t) {
        case DataType::Bool: return copy_fixed<types::BoolArray>(payload, rows);
        case DataType::Int8: return copy_fixed<types::Int8Array>(payload, rows);
        case DataType::Int16: return copy_fixed<types::Int16Array>(payload, rows);
        case DataType::Int32: return copy_fixed<types::Int32Array>(payload, rows);
        case DataType::Int64: return copy_fixed<types::Int64Array>(payload, rows);
        case DataType::UInt8: return copy_fixed<types::UInt8Array>(payload, rows);
        case DataType::UInt16: return copy_fixed<types::UInt16Array>(payload, rows);
        case DataType::UInt32: return copy_fixed<types::UInt32Array>(payload, rows);
        case DataType::UInt64: return copy_fixed<types::UInt64Array>(payload, rows);
        case DataType::Float32: return copy_fixed<types::Float32Array>(payload, rows);
        case DataType::Float64: return copy_fixed<types::Float64Array>(payload, rows);
        case DataType::Decimal: return copy_fixed<types::DecimalArray>(payload, rows);
        case DataType::Date: return copy_fixed<types::DateArray>(payload, rows);
        case DataType::Time: return copy_fixed<types::TimeArray>(payload, rows);
        case DataType::Timestamp: return copy_fixed<types::TimestampArray>(payload, rows);
        case DataType::Interval: return copy_fixed<types::IntervalArray>(payload, rows);
        // Not an error: decode_bulk_column then builds the column row by row.
        default: return std::nullopt;
    }
}

// `raw` arrives zero-extended, so the narrow signed types need their sign restored: an Int8 byte
// 0xFF is 255 until the cast makes it -1.
std::int64_t slot_as_i64(DataType t, std::uint64_t raw) {
    switch (t) {
        case DataType::Int8: return static_cast<std::int8_t>(raw);
        case DataType::Int16: return static_cast<std::int16_t>(raw);
        case DataType::Int32:
        case DataType::Date: return static_cast<std::int32_t>(raw);
        default: return static_cast<std::int64_t>(raw);  // unsigned narrow values are zero-extended already
    }
}

}  // namespace

std::optional<VariableRanges> bulk_variable_ranges(const BulkColumn& column, std::uint64_t rows) {
    if (types::is_fixed_width(column.data_type)) return std::nullopt;
    // Returned as carried, compared with neither `rows` nor the payload; whoever uses a range has
    // to check it.
    if (column.value_ranges) return *column.value_ranges;
    return walk_ranges(column, rows);
}

std::optional<ScalarValue> read_bulk_fixed_value(std::span<const std::uint8_t> payload, std::uint64_t offset,
                                                 DataType t) {
    const unsigned width = static_cast<unsigned>(types::data_type_fixed_width(t));
    // The offset is compared first so that the subtraction cannot wrap. In a 10-byte payload a
    // 4-byte slot at offset 8 has only 2 bytes left and gives none.
    if (width == 0 || offset > payload.size() || payload.size() - offset < width) return std::nullopt;
    return ScalarValue::from_fixed_bits(t, read_le(payload, offset, width));
}

ScalarValue bulk_column_value(const BulkColumn& column, std::uint64_t row, const VariableRanges* ranges) {
    const DataType t = column.data_type;
    // Comes before any lookup, so a NULL row succeeds even when the payload ends before its slot.
    if (row_is_null(column, row)) return ScalarValue::null(t);
    if (types::is_fixed_width(t)) {
        const std::uint64_t width = types::data_type_fixed_width(t);
        // A wrapped product would land on a low offset and return another row's value.
        if (row > std::numeric_limits<std::uint64_t>::max() / width) {
            throw DbError::protocol("bulk column offset overflow");
        }
        auto v = read_bulk_fixed_value(column.values, row * width, t);
        if (!v) throw DbError::protocol(fmt::format("bulk column '{}' row {} is truncated", column.name, row));
        return std::move(*v);
    }
    std::pair<std::uint64_t, std::uint64_t> range;
    const VariableRanges* given = ranges ? ranges : (column.value_ranges ? &*column.value_ranges : nullptr);
    if (given) {
        if (row >= given->size()) throw DbError::protocol(fmt::format("bulk column '{}' row {} not found", column.name, row));
        range = (*given)[static_cast<std::size_t>(row)];
    } else {
        // Walks all rows up to this one on each call, so a caller reading many rows should pass
        // `ranges` to avoid quadratic work.
        range = walk_ranges(column, row + 1).back();
    }
    // Ranges handed in were checked by the payload reader; a bad one still must not read past the payload.
    if (range.first > column.values.size() || range.second > column.values.size() - range.first) {
        throw DbError::protocol(fmt::format("bulk column '{}' variable data truncated", column.name));
    }
    return variable_value(t, column.values.subspan(range.first, range.second));
}

ColumnArray decode_bulk_column(const BulkColumn& column, std::uint64_t rows) {
    const DataType t = column.data_type;
    // For a variable-length column without its own ranges this walks every prefix, so a truncated
    // one fails before a row is built, and the row loop below reuses the result.
    const std::optional<VariableRanges> ranges = bulk_variable_ranges(column, rows);
    const bool nulls = any_null(column, rows);
    if (!nulls && types::is_fixed_width(t)) {
        const std::uint64_t width = types::data_type_fixed_width(t);
        // copy_fixed relies on this exact match. Any other size goes to the row loop, which
        // ignores trailing bytes and throws at the first row that does not fit.
        if (rows <= std::numeric_limits<std::uint64_t>::max() / width && column.values.size() == rows * width) {
            if (auto c = fast_fixed(t, column.values, rows)) return std::move(*c);
        }
    }
    // Needs one carried range per row; ranges that had to be walked go through the row loop
    // instead.
    if (!nulls && t == DataType::VarChar && column.value_ranges && column.value_ranges->size() == rows) {
        std::uint64_t max_end = 0, total = 0;
        for (const auto& [start, len] : *column.value_ranges) {
            // A wrapped end would look small and pass the check below, so it is clamped to the
            // maximum instead.
            const std::uint64_t end = len > std::numeric_limits<std::uint64_t>::max() - start
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : start + len;
            max_end = std::max(max_end, end);
            total += len;
        }
        // The furthest end stands for all ranges, which lets the next loop slice the payload
        // without checking again.
        if (max_end > column.values.size()) throw DbError::protocol("bulk varchar ranges exceed column payload");
        types::VarCharArray a;
        a.data.bytes.reserve(static_cast<std::size_t>(total));
        for (const auto& [start, len] : *column.value_ranges) {
            std::string_view s(reinterpret_cast<const char*>(column.values.data() + start), len);
            if (!segment::path_text::is_valid_utf8(s)) throw DbError::protocol("invalid utf8 in bulk varchar");
            a.data.push_str(s);
        }
        a.nulls = types::Bitmap::new_cleared(static_cast<std::size_t>(rows));
        return ColumnArray(std::move(a));
    }
    ColumnArray out = ColumnArray::with_capacity(t, static_cast<std::size_t>(rows));
    const VariableRanges* r = ranges ? &*ranges : nullptr;
    for (std::uint64_t row = 0; row < rows; ++row) {
        if (row_is_null(column, row)) {
            out.push_null();
        } else {
            out.push_scalar(bulk_column_value(column, row, r));
        }
    }
    return out;
}

types::RecordBatch decode_bulk_payload(const bulk_payload::BulkPayload& payload,
                                       const std::vector<types::ColumnDef>& schema) {
    std::vector<ColumnArray> columns;
    columns.reserve(payload.columns.size());
    // Every column is decoded with the same row count; the first one to throw ends the whole
    // batch.
    for (const BulkColumn& c : payload.columns) columns.push_back(decode_bulk_column(c, payload.rows));
    return types::RecordBatch::try_new(types::Schema{schema}, std::move(columns));
}

std::int64_t bulk_column_integer_sum(std::uint64_t rows, const BulkColumn& column) {
    const DataType t = column.data_type;
    if (!active_writer::is_summed_type(t)) return 0;
    const std::uint64_t width = types::data_type_fixed_width(t);
    if (rows > std::numeric_limits<std::uint64_t>::max() / width) return 0;
    const unsigned w = static_cast<unsigned>(width);
    // Summed unsigned because overflow then wraps, where signed overflow would be undefined.
    std::uint64_t sum = 0;
    // With an empty bitmap and a payload covering all rows, neither per-row check is needed.
    const bool walk = !column.null_bitmap.empty() || column.values.size() < rows * width;
    if (!walk && width == 8) {
        // Whole 8-byte slots, none NULL: a plain loop the compiler vectorises (the slot is the value).
        const std::uint8_t* p = column.values.data();
        for (std::uint64_t r = 0; r < rows; ++r) {
            std::uint64_t v = 0;
            // Copied rather than dereferenced, as the bytes need not be 8-byte aligned. Signed and
            // unsigned slots add up to the same bits.
            std::memcpy(&v, p + r * 8, 8);
            sum += v;
        }
        return static_cast<std::int64_t>(sum);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (walk) {
            if (row_is_null(column, r)) continue;
            // A slot that does not fit adds nothing. The `min` keeps the subtraction from
            // wrapping: with 10 bytes and width 4, row 2 has 2 bytes left and row 3 has 0, so both
            // are skipped.
            if (column.values.size() - std::min<std::uint64_t>(column.values.size(), r * width) < width) continue;
        }
        sum += static_cast<std::uint64_t>(slot_as_i64(t, read_le(column.values, r * width, w)));
    }
    return static_cast<std::int64_t>(sum);
}

}  // namespace korvel::storage::segment_manager::helpers
