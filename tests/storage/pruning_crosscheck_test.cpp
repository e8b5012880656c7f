// Chunk statistics may only rule a chunk out when the filter kernels select none of its rows: the bounds,
// the value set and the bloom filter are checked against the kernels over every data type and its edge
// values.

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/index/unique_key.h"
#include "storage/segment/bloom.h"
#include "storage/segment/stats.h"
#include "types/array/analytics/constant_compare.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
using types::analytics::CompareOp;
using Mask = std::vector<std::uint8_t>;

// Compares what chunk statistics claim with what the filter kernels select, using the kernels as
// the truth. Edge values of a type become small columns, the statistics writer summarises each
// column, and the bounds, value set, bloom filter or zone test is asked about constants of all
// listed types. A statistic that keeps a chunk needlessly only costs work, but one that drops a
// chunk with a selected row would lose results, so the first test checks that direction alone and
// the later ones tighten it. The last test is separate and covers how unique keys treat NaN and
// signed zeros.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the factory as a function pointer, so one list serves every integer-backed type, including
// dates and decimals. For an unsigned type the minimum is 0, which puts zero in the list twice;
// the duplicate does no harm.
template <class T>
std::vector<ScalarValue> ints(ScalarValue (*make)(std::optional<T>)) {
    return {make(std::numeric_limits<T>::min()), make(std::numeric_limits<T>::max()), make(T{0}), make(T{1}),
            make(std::nullopt)};
}

// The edge values of a type, NULL included.
std::vector<ScalarValue> edges(DataType t) {
    switch (t) {
        case DataType::Bool:
            return {ScalarValue::boolean(false), ScalarValue::boolean(true), ScalarValue::boolean(std::nullopt)};
        case DataType::Int8: return ints<std::int8_t>(&ScalarValue::int8);
        case DataType::Int16: return ints<std::int16_t>(&ScalarValue::int16);
        case DataType::Int32: return ints<std::int32_t>(&ScalarValue::int32);
        case DataType::Int64: return ints<std::int64_t>(&ScalarValue::int64);
        case DataType::UInt8: return ints<std::uint8_t>(&ScalarValue::uint8);
        case DataType::UInt16: return ints<std::uint16_t>(&ScalarValue::uint16);
        case DataType::UInt32: return ints<std::uint32_t>(&ScalarValue::uint32);
        case DataType::UInt64: return ints<std::uint64_t>(&ScalarValue::uint64);
        case DataType::Decimal: return ints<std::int64_t>(&ScalarValue::decimal);
        case DataType::Date: return ints<std::int32_t>(&ScalarValue::date);
        case DataType::Time: return ints<std::int64_t>(&ScalarValue::time);
        case DataType::Timestamp: return ints<std::int64_t>(&ScalarValue::timestamp);
        case DataType::Interval: return ints<std::int64_t>(&ScalarValue::interval);
        case DataType::Float32:
            // The order matters to the zone test, which pairs neighbours: NaN with -0.0, then -0.0
            // with 0.0, and so on. Moving an entry changes which mixed chunks are tried. This list
            // has negative infinity and the Float64 one positive infinity.
            return {ScalarValue::float32(NAN), ScalarValue::float32(-0.0f), ScalarValue::float32(0.0f),
                    ScalarValue::float32(std::numeric_limits<float>::lowest()),
                    ScalarValue::float32(std::numeric_limits<float>::max()),
                    ScalarValue::float32(-std::numeric_limits<float>::infinity()), ScalarValue::float32(1.0f),
                    ScalarValue::float32(std::nullopt)};
        case DataType::Float64:
            return {ScalarValue::float64(kNaN), ScalarValue::float64(-0.0), ScalarValue::float64(0.0),
                    ScalarValue::float64(std::numeric_limits<double>::lowest()),
                    ScalarValue::float64(std::numeric_limits<double>::max()),
                    ScalarValue::float64(std::numeric_limits<double>::infinity()), ScalarValue::float64(1.0),
                    ScalarValue::float64(std::nullopt)};
        case DataType::VarChar:
            return {ScalarValue::varchar(""), ScalarValue::varchar("a"), ScalarValue::varchar("\xff\xff"),
                    ScalarValue::varchar(std::nullopt)};
        case DataType::Blob:
            return {ScalarValue::blob(ScalarValue::Bytes{}), ScalarValue::blob(ScalarValue::Bytes{0}),
                    ScalarValue::blob(ScalarValue::Bytes{255}), ScalarValue::blob(std::nullopt)};
        case DataType::Vector:
            return {ScalarValue::vector(ScalarValue::FloatList{}), ScalarValue::vector(ScalarValue::FloatList{NAN}),
                    ScalarValue::vector(ScalarValue::FloatList{-0.0f, 1.0f}), ScalarValue::vector(std::nullopt)};
    }
    // Reached only by a type without a case above. A new type needs at least two values here,
    // because the zone test reads the first two rows of a chunk made from the whole list.
    return {};
}

constexpr CompareOp kOps[] = {CompareOp::Eq, CompareOp::Neq, CompareOp::Lt,
                              CompareOp::Lte, CompareOp::Gt, CompareOp::Gte};

// Gives one byte per row, nonzero where the row is selected, and is the reference that the
// statistics are measured against.
Mask kernel(const ColumnArray& c, CompareOp op, const ScalarValue& k) {
    namespace a = types::analytics;
    switch (op) {
        case CompareOp::Eq: return a::eq_scalar(c, k);
        case CompareOp::Neq: return a::ne_scalar(c, k);
        case CompareOp::Lt: return a::lt_scalar(c, k);
        case CompareOp::Lte: return a::le_scalar(c, k);
        case CompareOp::Gt: return a::gt_scalar(c, k);
        case CompareOp::Gte: return a::ge_scalar(c, k);
    }
    // An empty mask makes any() false and every() true, so an operator without a case would pass
    // the mask checks without testing anything.
    return {};
}

bool any(const Mask& m) {
    for (std::uint8_t b : m) {
        if (b != 0) return true;
    }
    return false;
}

// The type is given apart from the rows, so a chunk of NULLs only is still a column of type t.
ColumnArray column_of(DataType t, const std::vector<ScalarValue>& rows) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const auto& r : rows) c.push_scalar(r);
    return c;
}

// Every chunk made of edge values (each value alone, and all of them), every constant among the edge
// values of every type of the same family, every operator.
TEST(PruningCrossCheck, StatisticsKeepEveryRowTheKernelsSelect) {
    for (DataType t : types::kAllDataTypes) {
        const std::vector<ScalarValue> values = edges(t);
        std::vector<std::vector<ScalarValue>> chunks;
        for (const auto& v : values) chunks.push_back({v});
        chunks.push_back(values);
        std::vector<ScalarValue> constants;
        // Constants are drawn from every type and not just from t, so comparisons across types go
        // through the kernels and the bounds alike.
        for (DataType u : types::kAllDataTypes) {
            for (const auto& v : edges(u)) constants.push_back(v);
        }
        for (const auto& rows : chunks) {
            const ColumnArray c = column_of(t, rows);
            // The last argument is true here, and the bloom filter is dereferenced below without
            // asking whether it is set. The tests that pass false leave the bloom filter alone.
            const ColumnChunkStats s = writer::compute_column_chunk_stats(c, 0, c.len(), true);
            for (const auto& k : constants) {
                for (CompareOp op : kOps) {
                    // Where the kernel selects nothing, keeping and dropping the chunk are both
                    // correct, so there is nothing to check.
                    if (!any(kernel(c, op, k))) continue;
                    SCOPED_TRACE(std::string(types::data_type_variant_name(t)) + " rows " +
                                 std::to_string(rows.size()) + " first " + rows[0].debug() + " constant " +
                                 k.debug() + " op " + std::to_string(static_cast<int>(op)));
                    EXPECT_TRUE(segment_stats::bounds_might_match(s.min, s.max, op, k));
                    // The value set and the bloom filter answer only whether a value may be
                    // present, so they are asked for equality alone, and with a constant of the
                    // column's own type.
                    if (op != CompareOp::Eq || k.data_type() != t) continue;
                    // The value set is optional and a chunk without one is judged by its bounds
                    // and bloom filter.
                    if (s.value_set) {
                        EXPECT_TRUE(segment_stats::value_set_might_contain(*s.value_set, k));
                    }
                    EXPECT_TRUE(bloom::might_contain(*s.bloom, k));
                }
            }
        }
    }
}

// The footer form of a chunk's statistics: NULL bounds when it has no non-NULL value.
ColumnStats footer_stats(const ColumnChunkStats& s, DataType t, std::uint64_t rows) {
    ColumnStats out;
    // Both bounds must be present, otherwise both become typed NULLs; a half-open range is not
    // passed on.
    out.min = s.min && s.max ? *s.min : ScalarValue::null(t);
    out.max = s.min && s.max ? *s.max : ScalarValue::null(t);
    out.null_count = s.null_count;
    out.row_count = rows;
    return out;
}

// True for an empty mask, so callers need a chunk with rows; the zone test's chunks have at least
// two.
bool every(const Mask& m) {
    for (std::uint8_t b : m) {
        if (b == 0) return false;
    }
    return true;
}

// The zone test over the same chunks and constants: `NoMatch` only where the kernel selects no row (and
// for a non-NULL constant exactly where the bounds test says so), `AllMatch` only where it selects every
// row. Chunks of one value twice and of two neighbouring values give ranges that `AllMatch` can hold for.
TEST(PruningCrossCheck, ZoneTestAgreesWithTheKernels) {
    // The position in this array is the code handed to zone_match, so 0 is Eq, 1 is Lt and 4 is
    // Gte. Reordering it would compare one operator's kernel with another's zone test. Neq has no
    // code here.
    constexpr CompareOp kZoneOps[] = {CompareOp::Eq, CompareOp::Lt, CompareOp::Lte, CompareOp::Gt, CompareOp::Gte};
    // Counted because the AllMatch check runs only when the zone test gives that answer; without
    // the final count a zone test that never gave it would pass.
    std::size_t all_matches = 0;
    for (DataType t : types::kAllDataTypes) {
        const std::vector<ScalarValue> values = edges(t);
        std::vector<std::vector<ScalarValue>> chunks;
        for (const auto& v : values) chunks.push_back({v, v});
        // For Int32 one of these pairs is {0, 1}. Against the constant INT32_MIN with Gt both rows
        // are selected, so AllMatch is a correct answer there, while Eq with 1 selects one row and
        // forbids it.
        for (std::size_t i = 0; i + 1 < values.size(); ++i) chunks.push_back({values[i], values[i + 1]});
        chunks.push_back(values);
        std::vector<ScalarValue> constants;
        for (DataType u : types::kAllDataTypes) {
            for (const auto& v : edges(u)) constants.push_back(v);
        }
        for (const auto& rows : chunks) {
            const ColumnArray c = column_of(t, rows);
            const ColumnStats z = footer_stats(writer::compute_column_chunk_stats(c, 0, c.len(), false), t, c.len());
            for (const auto& k : constants) {
                for (std::uint8_t code = 0; code < 5; ++code) {
                    const CompareOp op = kZoneOps[code];
                    SCOPED_TRACE(std::string(types::data_type_variant_name(t)) + " first " + rows[0].debug() +
                                 " second " + rows[1].debug() + " constant " + k.debug() + " code " +
                                 std::to_string(code));
                    const Mask m = kernel(c, op, k);
                    const RangeMatch r = segment_stats::zone_match(z, code, k);
                    if (r == RangeMatch::NoMatch) {
                        EXPECT_FALSE(any(m));
                    }
                    if (r == RangeMatch::AllMatch) {
                        EXPECT_TRUE(every(m));
                        ++all_matches;
                    }
                    // Exact agreement with the bounds test is asked only where both have real
                    // input. For a NULL constant, NULL bounds or a chunk of NULLs only, the mask
                    // checks above are the whole requirement.
                    if (!k.is_null() && !z.min.is_null() && z.null_count != z.row_count) {
                        EXPECT_EQ(r == RangeMatch::NoMatch,
                                  !segment_stats::bounds_might_match(z.min, z.max, op, k));
                    }
                }
            }
        }
    }
    EXPECT_GT(all_matches, 0u);
}

// NaN, -0.0 and 0.0 in one chunk: the bounds keep the chunk exactly when a kernel selects a row.
TEST(PruningCrossCheck, NaNAndSignedZerosPruneExactlyAsTheKernelsSelect) {
    for (DataType t : {DataType::Float32, DataType::Float64}) {
        // Constants and rows are written once as doubles and narrowed for Float32, so both widths
        // run the same cases.
        const auto f = [t](double v) {
            return t == DataType::Float32 ? ScalarValue::float32(static_cast<float>(v)) : ScalarValue::float64(v);
        };
        const ColumnArray c = column_of(t, {f(kNaN), f(-0.0), f(0.0)});
        const ColumnChunkStats s = writer::compute_column_chunk_stats(c, 0, c.len(), false);
        for (const ScalarValue& k : {f(0.0), f(-0.0), f(kNaN), f(1.0), f(-1.0), ScalarValue::int32(0),
                                     ScalarValue::float64(std::nullopt)}) {
            for (CompareOp op : kOps) {
                SCOPED_TRACE(k.debug() + " op " + std::to_string(static_cast<int>(op)));
                // Equality is stricter than the first test: a chunk kept for nothing fails as
                // well. With the constant 1.0, Lt selects both zeros and the chunk must stay,
                // while Gt selects nothing, NaN included, and the chunk must go.
                EXPECT_EQ(segment_stats::bounds_might_match(s.min, s.max, op, k), any(kernel(c, op, k)));
            }
        }
        // A chunk of NaN only: `<>` selects every row, nothing else selects any.
        const ColumnArray nans = column_of(t, {f(kNaN)});
        const ColumnChunkStats n = writer::compute_column_chunk_stats(nans, 0, nans.len(), false);
        for (CompareOp op : kOps) {
            EXPECT_EQ(segment_stats::bounds_might_match(n.min, n.max, op, f(1.0)), any(kernel(nans, op, f(1.0))));
        }
    }
}

// Two NaN keys collected into one set are one key, while a NaN key still collides with nothing.
TEST(UniqueKeySet, NaNKeysAreOneKeyButCollideWithNothing) {
    index::KeySet keys;
    keys.insert({ScalarValue::float64(kNaN)});
    // A NaN with a different bit pattern, so keys compared by their raw bits would count it as a
    // second key.
    keys.insert({ScalarValue::float64(std::bit_cast<double>(0x7ff8000000000001ull))});
    keys.insert({ScalarValue::float64(0.0)});
    keys.insert({ScalarValue::float64(-0.0)});
    // Four inserts leave two keys, one for the NaNs and one for the zeros. Collision is a separate
    // question: the zeros collide, yet a NaN does not collide even with itself.
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_FALSE(index::keys_collide({ScalarValue::float64(kNaN)}, {ScalarValue::float64(kNaN)}));
    EXPECT_TRUE(index::keys_collide({ScalarValue::float64(0.0)}, {ScalarValue::float64(-0.0)}));
}

}  // namespace
}  // namespace korvel::storage::segment
