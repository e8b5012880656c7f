// Every hand-written order, bound and probe of the storage layer against the one value order
// (types/value_order.h) on the values where orders part: both zeros, NaNs of several payloads and signs,
// the infinities, NULL, the empty string and prefixes, bytes from 0x80 up, vectors with zeros and NaNs.
// The sorts and merges must order as `total_order` does, the writers' bounds and value sets follow it,
// and every probe finds each spelling that equality (SQL or key) takes as the stored value.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/compaction/clustered_sort.h"
#include "storage/index/codec.h"
#include "storage/segment/bloom.h"
#include "storage/segment/stats.h"
#include "storage/segment_writer/row_group.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/compare_scalars.h"
#include "types/record_batch.h"
#include "types/value_order.h"

namespace korvel::storage {
namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
namespace vo = types::value_order;

constexpr double kXcInf = std::numeric_limits<double>::infinity();
constexpr float kXcInfF = std::numeric_limits<float>::infinity();

ScalarValue xc_f64(std::uint64_t bits) { return ScalarValue::float64(std::bit_cast<double>(bits)); }
ScalarValue xc_f32(std::uint32_t bits) { return ScalarValue::float32(std::bit_cast<float>(bits)); }
float xc_nan_f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
ScalarValue xc_vec(std::vector<float> v) { return ScalarValue::vector(std::move(v)); }
ScalarValue xc_blob(std::vector<std::uint8_t> b) { return ScalarValue::blob(std::move(b)); }

struct AwkwardColumn {
    const char* name;
    DataType type;
    std::vector<ScalarValue> values;
};

std::vector<AwkwardColumn> awkward_columns() {
    return {
        {"float64",
         DataType::Float64,
         {ScalarValue::float64(1.5), ScalarValue::float64(-0.0), ScalarValue::null(DataType::Float64),
          xc_f64(0x7FF8000000000000ull), ScalarValue::float64(0.0), xc_f64(0xFFF8000000000000ull),
          ScalarValue::float64(-kXcInf), xc_f64(0x7FF0000000000001ull), ScalarValue::float64(kXcInf),
          ScalarValue::float64(-1.5), xc_f64(0x7FF8000000000123ull), ScalarValue::float64(4.9e-324),
          ScalarValue::float64(std::numeric_limits<double>::lowest()), ScalarValue::float64(1e300)}},
        {"float32",
         DataType::Float32,
         {ScalarValue::float32(-0.0f), ScalarValue::float32(2.5f), xc_f32(0xFFC00000u), ScalarValue::float32(0.0f),
          ScalarValue::null(DataType::Float32), ScalarValue::float32(-kXcInfF), xc_f32(0x7FC00001u),
          ScalarValue::float32(kXcInfF), ScalarValue::float32(-2.5f), xc_f32(0x7F800001u)}},
        {"int64",
         DataType::Int64,
         {ScalarValue::int64(0), ScalarValue::int64(std::numeric_limits<std::int64_t>::max()), ScalarValue::int64(-1),
          ScalarValue::null(DataType::Int64), ScalarValue::int64(std::numeric_limits<std::int64_t>::min()),
          ScalarValue::int64(1)}},
        {"int8", DataType::Int8, {ScalarValue::int8(-1), ScalarValue::int8(127), ScalarValue::int8(-128), ScalarValue::int8(0)}},
        {"uint64",
         DataType::UInt64,
         {ScalarValue::uint64(1ull << 63), ScalarValue::uint64(0), ScalarValue::uint64(~0ull),
          ScalarValue::null(DataType::UInt64), ScalarValue::uint64(1)}},
        {"uint32", DataType::UInt32, {ScalarValue::uint32(0x80000000u), ScalarValue::uint32(7), ScalarValue::uint32(~0u)}},
        {"date", DataType::Date, {ScalarValue::date(-1), ScalarValue::date(19000), ScalarValue::null(DataType::Date), ScalarValue::date(0)}},
        {"bool", DataType::Bool, {ScalarValue::boolean(true), ScalarValue::null(DataType::Bool), ScalarValue::boolean(false)}},
        {"varchar",
         DataType::VarChar,
         {ScalarValue::varchar("ab"), ScalarValue::varchar(""), ScalarValue::varchar("\xC3\xA9"),
          ScalarValue::null(DataType::VarChar), ScalarValue::varchar("abc"), ScalarValue::varchar("\x7F"),
          ScalarValue::varchar("a"), ScalarValue::varchar("\xEF\xBF\xBF"), ScalarValue::varchar("z")}},
        {"blob",
         DataType::Blob,
         {xc_blob({0x80}), xc_blob({}), xc_blob({0, 0}), xc_blob({0xFF}), ScalarValue::null(DataType::Blob),
          xc_blob({0}), xc_blob({0x7F}), xc_blob({0xFF, 0})}},
        {"vector",
         DataType::Vector,
         {xc_vec({1.0f}), xc_vec({-0.0f}), xc_vec({xc_nan_f(0x7FC00000u)}), xc_vec({}), xc_vec({0.0f}),
          xc_vec({-1.0f}), xc_vec({1.0f, 0.0f}), ScalarValue::null(DataType::Vector), xc_vec({1.0f, -0.0f}),
          xc_vec({xc_nan_f(0xFFC00001u)}), xc_vec({1.0f, xc_nan_f(0x7FC00000u)}), xc_vec({-2.0f}),
          xc_vec({10.0f}), xc_vec({9.0f}), xc_vec({kXcInfF})}},
    };
}

ColumnArray xc_column(const AwkwardColumn& c) {
    ColumnArray out = ColumnArray::with_capacity(c.type, c.values.size());
    for (const ScalarValue& v : c.values) out.push_scalar(v);
    return out;
}

bool xc_is_nan(const ScalarValue& v) {
    if (v.is_null() || !types::is_float(v.data_type())) return false;
    const double d = v.as_f64();
    return d != d;
}

// The bounds the writers keep under the value order: the least and greatest non-NULL values, NaN left
// out of float bounds unless it is all there is.
std::optional<std::pair<ScalarValue, ScalarValue>> expected_bounds(const std::vector<ScalarValue>& values) {
    std::optional<std::pair<ScalarValue, ScalarValue>> out, nan;
    for (const ScalarValue& v : values) {
        if (v.is_null()) continue;
        auto& slot = xc_is_nan(v) ? nan : out;
        if (!slot) {
            slot.emplace(v, v);
            continue;
        }
        if (vo::total_order(v, slot->first) < 0) slot->first = v;
        if (vo::total_order(v, slot->second) > 0) slot->second = v;
    }
    return out ? out : nan;
}

std::string xc_text(const ScalarValue& v) { return v.debug(); }

// Sorts and merges: the radix images, the cell and scalar comparisons of the cluster sort and its merge,
// the one order of two values (`types::compare_scalars`), pair by pair; then a whole sort.
TEST(ValueOrderCrosscheck, SortsAndMergesOrderAsTheValueOrder) {
    for (const AwkwardColumn& c : awkward_columns()) {
        SCOPED_TRACE(c.name);
        const ColumnArray col = xc_column(c);
        std::vector<std::uint64_t> images;
        const bool has_images = compaction::clustered::sort_key_images(col, images);
        EXPECT_EQ(has_images, types::is_fixed_width(c.type));
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            for (std::size_t j = 0; j < c.values.size(); ++j) {
                const ScalarValue& a = c.values[i];
                const ScalarValue& b = c.values[j];
                SCOPED_TRACE(xc_text(a) + " against " + xc_text(b));
                const std::weak_ordering want = vo::total_order(a, b);
                EXPECT_EQ(compaction::clustered::compare_cluster_keys(col, i, col, j), want);
                EXPECT_EQ(types::compare_scalars(a, b, types::nulls_last), want);
                if (!a.is_null() && !b.is_null()) {
                    EXPECT_EQ(types::compare_scalars(a, b, types::nulls_first), want);
                    if (has_images) {
                        EXPECT_EQ(vo::order_of(images[i], images[j]), want);
                    }
                }
            }
        }
        // Enough rows, shuffled, for the radix and bucket paths; ties keep their row order.
        std::vector<std::size_t> pick;
        for (std::size_t r = 0; r < 3000; ++r) pick.push_back(r % c.values.size());
        std::shuffle(pick.begin(), pick.end(), std::mt19937_64(7));
        ColumnArray many = ColumnArray::with_capacity(c.type, pick.size());
        for (std::size_t p : pick) many.push_scalar(c.values[p]);
        const auto batch = types::RecordBatch::try_new(types::Schema{{types::ColumnDef::make("k", c.type)}}, {many});
        std::vector<std::uint32_t> order(pick.size());
        std::iota(order.begin(), order.end(), 0u);
        compaction::clustered::sort_by_cluster_key(order, batch, std::vector<std::uint64_t>{0});
        for (std::size_t k = 1; k < order.size(); ++k) {
            const auto o = vo::total_order(c.values[pick[order[k - 1]]], c.values[pick[order[k]]]);
            ASSERT_TRUE(o < 0 || (o == 0 && order[k - 1] < order[k])) << "at " << k;
        }
    }
}

// The bulk path reads the values from payload bytes: the column's fixed-width slots little-endian, text
// with its ranges, and a NULL bitmap of 8-byte words.
struct XcBulk {
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> nulls;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

XcBulk xc_bulk(const AwkwardColumn& c) {
    XcBulk out;
    const std::size_t n = c.values.size();
    out.nulls.assign(8 * ((n + 63) / 64), 0);
    const std::size_t width = types::data_type_fixed_width(c.type);
    for (std::size_t r = 0; r < n; ++r) {
        const ScalarValue& v = c.values[r];
        if (v.is_null()) out.nulls[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
        if (c.type == DataType::VarChar) {
            const std::string s = v.is_null() ? std::string() : v.as_string();
            out.ranges.emplace_back(out.values.size(), s.size());
            out.values.insert(out.values.end(), s.begin(), s.end());
            continue;
        }
        std::uint64_t raw = 0;
        if (!v.is_null()) {
            if (c.type == DataType::Float32) {
                raw = std::bit_cast<std::uint32_t>(v.as_f32());
            } else if (c.type == DataType::Float64) {
                raw = std::bit_cast<std::uint64_t>(v.as_f64());
            } else if (c.type == DataType::Bool) {
                raw = v.as_bool() ? 1 : 0;
            } else {
                raw = v.as_u64();
            }
        }
        for (std::size_t b = 0; b < width; ++b) out.values.push_back(static_cast<std::uint8_t>(raw >> (8 * b)));
    }
    return out;
}

// The writers' bounds and value sets, in the row order given and reversed (the loops keep the first of
// equal values), against the bounds and the ascending order of the value order.
TEST(ValueOrderCrosscheck, WriterBoundsAndValueSetsFollowTheValueOrder) {
    for (AwkwardColumn c : awkward_columns()) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reversed ? ", reversed" : ""));
            if (reversed) std::reverse(c.values.begin(), c.values.end());
            const ColumnArray col = xc_column(c);
            const auto want = expected_bounds(c.values);
            const auto check_bounds = [&](const char* who, const ScalarValue& min, const ScalarValue& max) {
                SCOPED_TRACE(who);
                ASSERT_TRUE(want);
                EXPECT_EQ(vo::total_order(min, want->first), std::weak_ordering::equivalent) << xc_text(min);
                EXPECT_EQ(vo::total_order(max, want->second), std::weak_ordering::equivalent) << xc_text(max);
            };

            const segment::ColumnChunkStats s = segment::writer::compute_column_chunk_stats(col, 0, col.len(), false);
            ASSERT_TRUE(s.min && s.max);
            check_bounds("chunk statistics", *s.min, *s.max);

            const auto chunk = segment_manager::active_writer::encode_column_chunk(col, 0, col.len(), 1, c.type);
            check_bounds("active segment chunk", chunk.stats.min, chunk.stats.max);
            ASSERT_TRUE(chunk.value_set);
            EXPECT_TRUE(std::is_sorted(chunk.value_set->begin(), chunk.value_set->end(),
                                       [](const auto& a, const auto& b) { return vo::total_order(a, b) < 0; }));

            if (c.type == DataType::Blob || c.type == DataType::Vector) continue;  // no bulk bounds
            const XcBulk bytes = xc_bulk(c);
            bulk_payload::BulkColumn bulk;
            bulk.name = "k";
            bulk.data_type = c.type;
            bulk.values = bytes.values;
            bulk.null_bitmap = bytes.nulls;
            if (c.type == DataType::VarChar) bulk.value_ranges = bytes.ranges;
            const auto stats = segment_manager::helpers::bulk_column_stats(std::span(&bulk, 1), c.values.size());
            check_bounds("bulk statistics", stats.front().min, stats.front().max);
        }
    }
}

// A probe for a constant must find a stored value whenever the two are equal, as SQL compares them
// (-0.0 = 0.0, vectors element by element) or as keys do (every NaN one value); and two values give one
// index key exactly when they are key-equal.
TEST(ValueOrderCrosscheck, ProbesFindEverySpellingOfAnEqualValue) {
    for (const AwkwardColumn& c : awkward_columns()) {
        SCOPED_TRACE(c.name);
        for (const ScalarValue& stored : c.values) {
            const ColumnArray one = xc_column({c.name, c.type, {stored}});
            const segment::ColumnChunkStats s = segment::writer::compute_column_chunk_stats(one, 0, 1, true);
            for (const ScalarValue& probe : c.values) {
                SCOPED_TRACE(xc_text(stored) + " probed by " + xc_text(probe));
                const ScalarValue key_a[] = {stored};
                const ScalarValue key_b[] = {probe};
                EXPECT_EQ(index::index_codec::encode_key(key_a) == index::index_codec::encode_key(key_b),
                          vo::key_equal(stored, probe));
                if (stored.is_null() || probe.is_null()) continue;
                if (!vo::ieee_equal(stored, probe) && !vo::key_equal(stored, probe)) continue;
                ASSERT_TRUE(s.bloom && s.value_set);
                EXPECT_TRUE(segment::bloom::might_contain(*s.bloom, probe));
                EXPECT_TRUE(segment::segment_stats::value_set_might_contain(*s.value_set, probe));
            }
        }
    }
}

}  // namespace
}  // namespace korvel::storage
