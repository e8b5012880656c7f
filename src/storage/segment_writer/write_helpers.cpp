/*
 * Joins table directory paths, refuses writes to a removed table, and derives row count, NULL
 * count, minimum and maximum of bulk columns from their payload bytes. For the statistics,
 * bulk_column_stats counts NULLs from the bitmap, presets both bounds to NULL scalars and then
 * picks a scan: integer slots, a value by value fold, or variable-length ranges. The integer scan
 * can decline a column, which then goes to the fold. A scan that finds no usable value leaves the
 * preset bounds alone, so missing bounds need no error path.
 */
#include "storage/segment_writer/write_helpers.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment_writer/bulk_decode.h"

namespace korvel::storage::segment_manager {

std::filesystem::path join_table_dir(const std::filesystem::path& data_dir, std::string_view db,
                                     std::string_view table) {
    return data_dir / std::filesystem::path(std::string(db)) / std::filesystem::path(std::string(table));
}

namespace helpers {

// Tests the state only at the moment of the call, so a writer has to call it after its wait has
// ended; an earlier check says nothing about a removal during the wait.
void ensure_table_not_removed(const TableState& state, std::string_view db, std::string_view table) {
    if (state.removed()) {
        throw DbError::storage(fmt::format("table '{}.{}' was removed while a write was waiting", db, table));
    }
}

}  // namespace helpers
}  // namespace korvel::storage::segment_manager

// ---- statistics of bulk columns

namespace korvel::storage::segment_manager::helpers {

using bulk_payload::BulkColumn;
using types::DataType;
using types::ScalarValue;

namespace {

// Number of running minima and maxima kept side by side. With n = 35, two blocks cover slots 0 to
// 31 and the last three slots are folded in one at a time.
constexpr std::size_t kStatLanes = 16;

// Min and max of n little-endian slots of T. Lanes of fixed length keep the loop free of a scalar
// remainder inside the hot part, which is what lets the vectoriser take it; the AVX2 and AVX-512 clones give
// 64-bit lanes a vector compare.
// A clone's resolver runs while the program is being relocated, before a sanitizer's runtime is up, and
// an instrumented resolver crashes there: sanitizer builds keep the default clone only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KORVEL_STATS_CLONES
#else
#define KORVEL_STATS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// Needs n >= 1, because the first slot is read unconditionally to seed every lane, and n *
// sizeof(T) readable bytes at p. NULLs are not looked at, so this is for columns without a bitmap.
template <class T>
KORVEL_STATS_CLONES std::pair<T, T> stats_slot_min_max(const std::uint8_t* p, std::size_t n) {
    T lo[kStatLanes], hi[kStatLanes];
    T first;
    std::memcpy(&first, p, sizeof(T));
    for (std::size_t l = 0; l < kStatLanes; ++l) lo[l] = hi[l] = first;
    std::size_t i = 0;
    for (; i + kStatLanes <= n; i += kStatLanes) {
        for (std::size_t l = 0; l < kStatLanes; ++l) {
            T v;
            // Copied rather than read through a T pointer, since payload bytes need not be aligned
            // for T.
            std::memcpy(&v, p + (i + l) * sizeof(T), sizeof(T));
            lo[l] = v < lo[l] ? v : lo[l];
            hi[l] = v > hi[l] ? v : hi[l];
        }
    }
    // The remainder goes into lane 0 only; the reduction below merges it with the other lanes.
    for (; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        lo[0] = v < lo[0] ? v : lo[0];
        hi[0] = v > hi[0] ? v : hi[0];
    }
    T mn = lo[0], mx = hi[0];
    for (std::size_t l = 1; l < kStatLanes; ++l) {
        mn = lo[l] < mn ? lo[l] : mn;
        mx = hi[l] > mx ? hi[l] : mx;
    }
    return {mn, mx};
}

// Bits run from the lowest up: row 10 is bit 2 of byte 1, and a set bit means NULL. A row past the
// bitmap is not NULL, so an empty bitmap means no NULLs at all.
bool stats_row_null(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && ((bitmap[byte] >> (row % 8)) & 1) != 0;
}

// The same over the non-NULL rows only; none when every row is NULL.
template <class T>
std::optional<std::pair<T, T>> stats_slot_min_max_nulls(const std::uint8_t* p, std::uint64_t n,
                                                        std::span<const std::uint8_t> bitmap) {
    std::optional<std::pair<T, T>> out;
    for (std::uint64_t r = 0; r < n; ++r) {
        if (stats_row_null(bitmap, r)) continue;
        T v;
        std::memcpy(&v, p + r * sizeof(T), sizeof(T));
        // The first non-NULL value seeds both bounds, so no sentinel is needed that a real value
        // could equal.
        if (!out) {
            out.emplace(v, v);
        } else {
            out->first = v < out->first ? v : out->first;
            out->second = v > out->second ? v : out->second;
        }
    }
    return out;
}

// Lays the raw slot out as little-endian bytes and sends it through the decoder used for stored
// values, so the bound gets the column's own scalar type. The result is dereferenced unchecked: t
// must be a fixed-width type that decodes from eight bytes.
ScalarValue stats_scalar(DataType t, std::uint64_t raw) {
    std::uint8_t bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    return *read_bulk_fixed_value(std::span<const std::uint8_t>(bytes, 8), 0, t);
}

// Scans the slots as T and stores the bounds. The caller must already have shown that rows *
// sizeof(T) bytes are present, as nothing here checks the length.
template <class T>
bool stats_fast(const BulkColumn& c, std::uint64_t rows, segment::ColumnStats& out) {
    const std::uint8_t* p = c.values.data();
    std::optional<std::pair<T, T>> mm;
    if (c.null_bitmap.empty()) {
        if (rows > 0) mm = stats_slot_min_max<T>(p, static_cast<std::size_t>(rows));
    } else {
        mm = stats_slot_min_max_nulls<T>(p, rows, c.null_bitmap);
    }
    // Without a non-NULL value the preset bounds stay. This still counts as handled; false would
    // send the column through the slower fold.
    if (!mm) return true;
    // Signed values are widened with their sign, and the low bytes keep the original slot: Int16
    // -2 becomes 0xFFFFFFFFFFFFFFFE, whose first two little-endian bytes are FE FF.
    auto raw = [](T v) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        } else {
            return static_cast<std::uint64_t>(v);
        }
    };
    out.min = stats_scalar(c.data_type, raw(mm->first));
    out.max = stats_scalar(c.data_type, raw(mm->second));
    return true;
}

// Raw slots compared as their type: signed or unsigned integers of the slot's width.
bool stats_integer_slots(const BulkColumn& c, std::uint64_t rows, segment::ColumnStats& out) {
    const std::uint64_t width = types::data_type_fixed_width(c.data_type);
    // Width 0 is tested first because it would be a divisor, and the division catches a product
    // that would wrap. Ten Int32 rows need 40 bytes; with only 36 this returns false and the fold
    // takes whichever slots do fit.
    if (width == 0 || rows > std::numeric_limits<std::uint64_t>::max() / width ||
        c.values.size() < rows * width) {
        return false;
    }
    // Each T must be as wide as data_type_fixed_width says: the length check above uses that
    // width, while the scan steps by sizeof(T).
    switch (c.data_type) {
        case DataType::Int8:
            return stats_fast<std::int8_t>(c, rows, out);
        case DataType::UInt8:
            return stats_fast<std::uint8_t>(c, rows, out);
        case DataType::Int16:
            return stats_fast<std::int16_t>(c, rows, out);
        case DataType::UInt16:
            return stats_fast<std::uint16_t>(c, rows, out);
        case DataType::Int32:
        case DataType::Date:
            return stats_fast<std::int32_t>(c, rows, out);
        case DataType::UInt32:
            return stats_fast<std::uint32_t>(c, rows, out);
        case DataType::UInt64:
            return stats_fast<std::uint64_t>(c, rows, out);
        // These types are ordered by their signed 64-bit slot, so comparing the integers is enough
        // and a scalar is built only for the two winners.
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            return stats_fast<std::int64_t>(c, rows, out);
        default:
            return false;
    }
}

// Float32 widens to double exactly, so order and NaN survive and one comparison serves both float
// types. Any type other than Float32 is read as Float64.
double stats_float(const ScalarValue& v) {
    return v.data_type() == DataType::Float32 ? double{v.as_f32()} : v.as_f64();
}

// Value by value: BOOL, floats (a NaN only when nothing else is there) and short value bytes.
void stats_fold_fixed(const BulkColumn& c, std::uint64_t rows, segment::ColumnStats& out) {
    const std::uint64_t width = types::data_type_fixed_width(c.data_type);
    std::optional<ScalarValue> lo, hi, nan;
    const bool floats = types::is_float(c.data_type);
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (stats_row_null(c.null_bitmap, r)) continue;
        // Stops before r * width could wrap round to a wrong offset.
        if (r > std::numeric_limits<std::uint64_t>::max() / width) break;
        std::optional<ScalarValue> v = read_bulk_fixed_value(c.values, r * width, c.data_type);
        if (!v) continue;
        // NaN compares false with everything, so as the first value it would stay in both bounds
        // and hide all later ones. It is set aside and used only if no other value turns up.
        if (floats && std::isnan(stats_float(*v))) {
            if (!nan) nan = std::move(v);
            continue;
        }
        if (!lo) {
            lo = *v;
            hi = std::move(v);
            continue;
        }
        if (floats) {
            if (stats_float(*v) < stats_float(*lo)) lo = *v;
            if (stats_float(*v) > stats_float(*hi)) hi = *v;
        } else {
            if (v->partial_cmp(*lo) == std::weak_ordering::less) lo = *v;
            if (v->partial_cmp(*hi) == std::weak_ordering::greater) hi = *v;
        }
    }
    if (!lo && nan) lo = hi = nan;
    if (lo) {
        out.min = std::move(*lo);
        out.max = std::move(*hi);
    }
}

// Finds the smallest and largest string by unsigned byte order. Ranges already held by the column
// are used as they are; otherwise the payload is walked once to find them.
void stats_varchar(const BulkColumn& c, std::uint64_t rows, segment::ColumnStats& out) {
    std::optional<VariableRanges> walked;
    const VariableRanges* ranges = c.value_ranges ? &*c.value_ranges : nullptr;
    if (!ranges) {
        try {
            walked = bulk_variable_ranges(c, rows);
        } catch (const DbError&) {
            return;  // no bounds for a column whose values cannot be found
        }
        ranges = &*walked;
    }
    std::optional<std::string_view> lo, hi;
    const std::uint64_t size = c.values.size();
    // There may be fewer ranges than rows; the rows beyond them add nothing to the bounds.
    const std::uint64_t n = std::min<std::uint64_t>(rows, ranges->size());
    for (std::uint64_t r = 0; r < n; ++r) {
        if (stats_row_null(c.null_bitmap, r)) continue;
        const auto [start, len] = (*ranges)[static_cast<std::size_t>(r)];
        // Testing start first keeps size - start from wrapping. With size 10, start 8 and len 4,
        // the 4 exceeds the remaining 2 and the value is passed by.
        if (start > size || len > size - start) continue;
        // The candidates are views into the payload; only the two winners are copied into strings
        // at the end.
        const std::string_view s(reinterpret_cast<const char*>(c.values.data() + start),
                                 static_cast<std::size_t>(len));
        if (!lo || s < *lo) lo = s;
        if (!hi || s > *hi) hi = s;
    }
    if (lo) {
        out.min = ScalarValue::varchar(std::string(*lo));
        out.max = ScalarValue::varchar(std::string(*hi));
    }
}

}  // namespace

// Counts set bits by words, then bytes, then a masked last byte. For 77 rows and a 10-byte bitmap,
// full is 9: one word, one single byte, and the low five bits of byte 9.
std::uint64_t bulk_null_count(std::span<const std::uint8_t> bitmap, std::uint64_t rows) {
    const std::uint64_t full = std::min<std::uint64_t>(rows / 8, bitmap.size());
    std::uint64_t n = 0;
    std::uint64_t i = 0;
    for (; i + 8 <= full; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bitmap.data() + i, 8);
        n += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < full; ++i) n += static_cast<std::uint64_t>(std::popcount(bitmap[i]));
    // The mask drops bits past the last row. A bitmap shorter than rows / 8 bytes has already been
    // counted whole, and its missing rows count as not NULL.
    if (rows % 8 != 0 && full < bitmap.size() && full == rows / 8) {
        const auto mask = static_cast<std::uint8_t>((1u << (rows % 8)) - 1);
        n += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(bitmap[full] & mask)));
    }
    return n;
}

std::vector<segment::ColumnStats> bulk_column_stats(std::span<const BulkColumn> columns, std::uint64_t rows) {
    std::vector<segment::ColumnStats> out;
    out.reserve(columns.size());
    for (const BulkColumn& c : columns) {
        segment::ColumnStats s;
        s.row_count = rows;
        s.null_count = bulk_null_count(c.null_bitmap, rows);
        const DataType t = c.data_type;
        const bool no_bounds = t == DataType::Blob || t == DataType::Vector;
        // Set before any scan, so a column that is all NULL or has no readable value ends with
        // typed NULL bounds.
        s.min = ScalarValue::null(no_bounds ? DataType::Int64 : t);
        s.max = s.min;
        if (!no_bounds && s.null_count < rows) {
            if (t == DataType::VarChar) {
                // The order of the tests below matters: BOOL and floats must reach the fold
                // without trying the integer scan, and a false from that scan leads to the fold as
                // well.
                stats_varchar(c, rows, s);
            } else if (t == DataType::Bool || types::is_float(t) || !stats_integer_slots(c, rows, s)) {
                stats_fold_fixed(c, rows, s);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace korvel::storage::segment_manager::helpers
