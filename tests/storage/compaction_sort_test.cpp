// The cluster-key order: NULLs last, NaN after numbers, bytes unsigned, ties by row index, and the
// grouped, the fixed-width and the general path giving one permutation; the scalar form used by merge
// heads agrees with the cell form used by the sort.

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "storage/compaction/clustered_sort.h"
#include "types/column_views.h"
#include "types/compare_scalars.h"

namespace korvel::storage::compaction::clustered {
namespace {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Checks the order that sort_by_cluster_key gives to row indexes, first against hand-written
// permutations and then against independent ways of reaching the same answer. The helpers turn
// scalars into columns and columns into a batch with generated names, and sorted_order sorts the
// row indexes of that batch by a list of column positions. Random and large inputs compare the
// sort's different paths with each other and with a stable sort built on compare_cluster_keys. The
// last test ties that cell comparison to the scalar comparison used when merging.
RecordBatch sort_batch(std::vector<ColumnArray> cols) {
    types::Schema schema;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        schema.columns.push_back(ColumnDef::make("c" + std::to_string(i), cols[i].data_type()));
    }
    return RecordBatch::try_new(std::move(schema), std::move(cols));
}

ColumnArray sort_column(DataType t, const std::vector<ScalarValue>& values) {
    ColumnArray c = ColumnArray::with_capacity(t, values.size());
    for (const auto& v : values) c.push_scalar(v);
    return c;
}

// Starts from the identity and returns a permutation: element k is the row that belongs at place
// k. For the values 3, 1 the result is {1, 0}. The batch itself is not rearranged.
std::vector<std::uint32_t> sorted_order(const RecordBatch& b, std::vector<std::uint64_t> key) {
    std::vector<std::uint32_t> order(b.num_rows());
    std::iota(order.begin(), order.end(), 0u);
    sort_by_cluster_key(order, b, key);
    return order;
}

TEST(CompactionClusteredSortTest, OrdersSingleKeysByTypeWithNullsLastAndStableTies) {
    const auto i64 = [](std::optional<std::int64_t> v) { return ScalarValue::int64(v); };
    const auto u64 = [](std::optional<std::uint64_t> v) { return ScalarValue::uint64(v); };
    const auto str = [](std::optional<std::string> v) { return ScalarValue::varchar(std::move(v)); };
    const auto f64 = [](std::optional<double> v) { return ScalarValue::float64(v); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        DataType type;
        std::vector<ScalarValue> values;
        std::vector<std::uint32_t> expected;
    };
    // Several cases catch one specific mistake. The largest uint64 read as signed would be -1 and
    // sort before 1. The byte 0xc3 read as a signed char would be negative and sort before "z". In
    // the float case -0.0 and 0.0 are equal, so rows 3 and 4 stay in index order, followed by 2.0,
    // the two NaN rows 1 and 5, and the null in row 0.
    const std::vector<Case> cases = {
        {"int64 sign", DataType::Int64, {i64(1), i64(-1)}, {1, 0}},
        {"int64 nulls last, ties in input order", DataType::Int64, {i64(std::nullopt), i64(5), i64(5), i64(std::nullopt), i64(2)}, {4, 1, 2, 0, 3}},
        {"uint64 full range", DataType::UInt64, {u64(18446744073709551615ull), u64(1)}, {1, 0}},
        {"varchar prefixes", DataType::VarChar, {str("b"), str("ab"), str("a")}, {2, 1, 0}},
        {"varchar high bytes after ascii", DataType::VarChar, {str("\xc3\xa9"), str("z"), str(std::nullopt), str("z")}, {1, 3, 0, 2}},
        {"float nan after numbers, before null", DataType::Float64, {f64(std::nullopt), f64(nan), f64(2.0), f64(-0.0), f64(0.0), f64(nan)}, {3, 4, 2, 1, 5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordBatch b = sort_batch({sort_column(c.type, c.values)});
        EXPECT_EQ(sorted_order(b, {0}), c.expected);
    }
}

TEST(CompactionClusteredSortTest, KeyBeyondTheBatchOrEmptyKeyKeepsTheOrder) {
    RecordBatch b = sort_batch({sort_column(DataType::Int64, {ScalarValue::int64(3), ScalarValue::int64(1)})});
    EXPECT_EQ(sorted_order(b, {}), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(sorted_order(b, {7}), (std::vector<std::uint32_t>{0, 1}));
    // A position outside the batch is skipped, not treated as the end of the key, so column 0
    // still decides here.
    EXPECT_EQ(sorted_order(b, {7, 0}), (std::vector<std::uint32_t>{1, 0}));
}

// The same random keys as a plain VARCHAR (grouped path), a dictionary VARCHAR (general path) and
// fixed-width leading keys (pair path): one permutation.
TEST(CompactionClusteredSortTest, GroupedFixedAndGeneralPathsAgreeOnRandomKeys) {
    std::mt19937_64 rng(7);
    const std::size_t n = 5000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ScalarValue> text, floats, ints;
    std::vector<std::uint32_t> codes;
    types::VarData dict;
    // Six distinct texts over 5000 rows leave long runs of equal leading keys, so the later key
    // columns and the row index have real work to do. The empty string must also stay distinct
    // from a null.
    const std::vector<std::string> words = {"", "a", "ab", "b", "\xc3\xa9t\xc3\xa9", "zz"};
    for (const auto& w : words) dict.push_str(w);
    types::Bitmap text_nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = rng();
        const bool null_text = r % 11 == 0;
        const std::uint32_t code = static_cast<std::uint32_t>((r >> 8) % words.size());
        text.push_back(null_text ? ScalarValue::varchar(std::nullopt) : ScalarValue::varchar(words[code]));
        // A null row still gets a valid code, so the dictionary column is right only if the null
        // bitmap is consulted before the code.
        codes.push_back(code);
        if (null_text) text_nulls.set(i);
        const std::uint64_t f = (r >> 16) % 9;
        // Of the nine values of f, 0 becomes null and 1 becomes NaN. The rest map through f % 4 to
        // -1.5, -0.5, 0.5 or 1.5; f = 6, for example, gives 2 - 1.5 = 0.5.
        floats.push_back(f == 0 ? ScalarValue::float64(std::nullopt)
                                : f == 1 ? ScalarValue::float64(nan)
                                         : ScalarValue::float64(static_cast<double>(f % 4) - 1.5));
        ints.push_back((r >> 24) % 13 == 0 ? ScalarValue::int64(std::nullopt)
                                           : ScalarValue::int64(static_cast<std::int64_t>((r >> 32) % 7) - 3));
    }
    ColumnArray dict_col(types::DictionaryVarChar{codes, dict, text_nulls, {}});
    RecordBatch b = sort_batch({sort_column(DataType::VarChar, text), std::move(dict_col),
                                sort_column(DataType::Float64, floats), sort_column(DataType::Int64, ints)});
    // Columns 0 and 1 hold the same texts in different forms, so swapping one for the other in the
    // key must not change the permutation.
    const auto grouped = sorted_order(b, {0, 2, 3});
    EXPECT_EQ(grouped, sorted_order(b, {1, 2, 3}));
    const auto by_float = sorted_order(b, {2, 3, 0});
    EXPECT_EQ(by_float, sorted_order(b, {2, 3, 1}));
    // Agreement between two paths would not reveal a row that both lost or repeated, so the
    // indexes are also checked to be exactly 0 to n - 1.
    std::vector<std::uint32_t> seen = by_float;
    std::sort(seen.begin(), seen.end());
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(seen, all);
    // Every adjacent pair is in order by the cell comparison, ties by index.
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t a = by_float[i - 1];
        const std::uint32_t c = by_float[i];
        // The columns are compared in the order of the key {2, 3, 0}, and a later one is consulted
        // only while the earlier ones are equal.
        std::weak_ordering o = compare_cluster_keys(b.columns()[2], a, b.columns()[2], c);
        if (o == 0) o = compare_cluster_keys(b.columns()[3], a, b.columns()[3], c);
        if (o == 0) o = compare_cluster_keys(b.columns()[0], a, b.columns()[0], c);
        ASSERT_TRUE(o < 0 || (o == 0 && a < c)) << i;
    }
}

// Inputs large enough for the pool's bucketed pair sort, against a stable sort by the cell comparison:
// wide and narrow key ranges, one far outlier that piles every other key into one bucket, all keys equal,
// and floats with NaN; a second key settles equal leading keys. Also on one core, from rows out of order.
TEST(CompactionClusteredSortTest, LargeFixedWidthKeysMatchTheCellOrder) {
    const std::size_t n = 200000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        DataType type;
        std::function<ScalarValue(std::uint64_t, std::size_t)> value;
    };
    const std::vector<Case> cases = {
        {"random int64 with nulls", DataType::Int64,
         [](std::uint64_t r, std::size_t) {
             return r % 17 == 0 ? ScalarValue::int64(std::nullopt) : ScalarValue::int64(static_cast<std::int64_t>(r));
         }},
        {"narrow range", DataType::Int64,
         [](std::uint64_t r, std::size_t) { return ScalarValue::int64(static_cast<std::int64_t>(r % 1000) - 500); }},
        {"one far outlier", DataType::UInt64,
         [](std::uint64_t r, std::size_t i) { return ScalarValue::uint64(i == 7 ? UINT64_MAX : r % 100000); }},
        {"all equal", DataType::Int32, [](std::uint64_t, std::size_t) { return ScalarValue::int32(4); }},
        {"floats with nan", DataType::Float64,
         [nan](std::uint64_t r, std::size_t) {
             // Values run from -250 to 250 in steps of one eighth, which a double holds exactly,
             // so equal keys are truly equal. Every multiple of 13 becomes NaN.
             return ScalarValue::float64(r % 13 == 0 ? nan : static_cast<double>(static_cast<std::int64_t>(r % 4001) - 2000) / 8);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding inside the loop gives each case the same random sequence, whatever cases run
        // before it.
        std::mt19937_64 rng(3);
        std::vector<ScalarValue> lead, second;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = rng();
            lead.push_back(c.value(r, i));
            // Just five values, so many rows tie on both columns. In the all-equal case about
            // 40000 rows share each value and depend on the row index alone.
            second.push_back(ScalarValue::int64(static_cast<std::int64_t>((r >> 40) % 5)));
        }
        RecordBatch b = sort_batch({sort_column(c.type, lead), sort_column(DataType::Int64, second)});
        for (const std::vector<std::uint64_t>& key : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 1}}) {
            std::vector<std::uint32_t> expected(n);
            std::iota(expected.begin(), expected.end(), 0u);
            // The reference starts in row order and the sort is stable, so rows with equal keys
            // keep ascending indexes. That is the tie rule the tested sort has to reproduce.
            std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t x, std::uint32_t y) {
                for (std::uint64_t k : key) {
                    const auto o = compare_cluster_keys(b.columns()[k], x, b.columns()[k], y);
                    if (o != 0) return o < 0;
                }
                return false;
            });
            EXPECT_EQ(sorted_order(b, key), expected) << key.size() << " key columns";
            {
                // One core takes the radix path; rows handed over out of order still tie by row index.
                tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
                // The limit lasts as long as the control object, so it covers this sort and the
                // reversed one below, and ends with the block before the next key is tried.
                EXPECT_EQ(sorted_order(b, key), expected) << key.size() << " key columns, one core";
                std::vector<std::uint32_t> reversed(n);
                // Filling from the back yields n - 1 down to 0. A sort that merely kept the
                // incoming order of ties would return them descending, so matching the reference
                // proves that ties go by row index.
                std::iota(reversed.rbegin(), reversed.rend(), 0u);
                sort_by_cluster_key(reversed, b, key);
                EXPECT_EQ(reversed, expected) << key.size() << " key columns, one core, rows reversed";
            }
        }
    }
}

// Merge heads compare scalars; the sort compares cells: both must agree or merged runs come out of order.
TEST(CompactionClusteredSortTest, ScalarHeadOrderAgreesWithCellOrder) {
    // NaN, both zeros and a null are the values where two comparisons most easily differ. Each
    // pair is tried in both directions and each value against itself, 36 comparisons in all, so
    // NaN must also equal itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ScalarValue> values = {ScalarValue::float64(nan), ScalarValue::float64(-0.0),
                                             ScalarValue::float64(0.0), ScalarValue::float64(-7.5),
                                             ScalarValue::float64(std::nullopt), ScalarValue::float64(1e300)};
    const ColumnArray col = sort_column(DataType::Float64, values);
    for (std::size_t a = 0; a < values.size(); ++a) {
        for (std::size_t b = 0; b < values.size(); ++b) {
            // The scalar comparison is told where nulls go, while the cell comparison takes no
            // such argument and must place them last by itself.
            EXPECT_EQ(types::compare_scalars(values[a], values[b], types::nulls_last),
                      compare_cluster_keys(col, a, col, b)) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace korvel::storage::compaction::clustered
