// The zone-map test as the scans act on it: pruning drops `NoMatch`, predicate evaluation and the metadata
// aggregates drop a term that answers `AllMatch`, so an `AllMatch` that a row fails returns wrong rows.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/execution/scan/aggregate_meta/grouping.h"

namespace korvel::sql::execution::scan {
namespace {

using aggregate_meta::RangeMatch;
using aggregate_meta::grouping::range_may_match;
using storage::segment::ColumnStats;
using types::DataType;
using types::ScalarValue;

// With the default of no NULLs in ten rows, nothing but the bounds decides the answer, so
// `AllMatch` stays possible.
ColumnStats zs_ints(std::int64_t lo, std::int64_t hi, std::uint64_t nulls = 0, std::uint64_t rows = 10) {
    return ColumnStats{ScalarValue::int64(lo), ScalarValue::int64(hi), nulls, rows};
}

// Each case asks what the bounds prove about `column op constant`. For 1..10 < 2 the row holding 1
// passes and the one holding 10 fails, so the answer is `MayMatch`; against 11 even the highest
// value passes, which gives `AllMatch`; for >= 11 even the highest fails, which gives `NoMatch`. A
// single NULL row turns the `AllMatch` of 5..5 = 5 into `MayMatch`, because that row fails the
// comparison.
TEST(ZoneTest, AnswersByOperatorBoundsAndNulls) {
    const ScalarValue null_int = ScalarValue::null(DataType::Int64);
    // Ten NULLs in ten rows: no row can pass a comparison with a value, so the missing bounds do
    // not matter and the segment can be pruned.
    const ColumnStats all_null{null_int, null_int, 10, 10};
    // Here the null count equals the row count too, 0 and 0, but the answer must be `MayMatch`:
    // equal counts prove "all NULL" only when there are rows.
    const ColumnStats no_bounds{null_int, null_int, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No NULLs among the ten rows, so where a constant such as 5.0 gets `MayMatch` the cause is
    // the float type and not the null count.
    const ColumnStats floats{ScalarValue::float64(1.0), ScalarValue::float64(2.0), 0, 10};
    struct Case {
        const char* name;
        ColumnStats stats;
        ComparisonOp op;
        ScalarValue constant;
        RangeMatch want;
    };
    // Against a NULL constant the strict operators answer `NoMatch`, while `=`, `<=` and `>=`
    // answer `MayMatch`. The `=` form must not prune, since DML uses it for IS NOT NULL and
    // non-NULL rows would be lost. NaN differs: `<=` against it is `NoMatch`, even over integer
    // bounds.
    const std::vector<Case> cases = {
        {"5..5 = 5", zs_ints(5, 5), ComparisonOp::Eq, ScalarValue::int64(5), RangeMatch::AllMatch},
        {"5..5 <= 5", zs_ints(5, 5), ComparisonOp::Lte, ScalarValue::int64(5), RangeMatch::AllMatch},
        {"5..5 >= 5", zs_ints(5, 5), ComparisonOp::Gte, ScalarValue::int64(5), RangeMatch::AllMatch},
        {"5..5 = 6", zs_ints(5, 5), ComparisonOp::Eq, ScalarValue::int64(6), RangeMatch::NoMatch},
        {"5..5 < 5", zs_ints(5, 5), ComparisonOp::Lt, ScalarValue::int64(5), RangeMatch::NoMatch},
        {"5..5 > 5", zs_ints(5, 5), ComparisonOp::Gt, ScalarValue::int64(5), RangeMatch::NoMatch},
        {"5..5 with a NULL row = 5", zs_ints(5, 5, 1), ComparisonOp::Eq, ScalarValue::int64(5),
         RangeMatch::MayMatch},
        {"1..10 < 1", zs_ints(1, 10), ComparisonOp::Lt, ScalarValue::int64(1), RangeMatch::NoMatch},
        {"1..10 < 2", zs_ints(1, 10), ComparisonOp::Lt, ScalarValue::int64(2), RangeMatch::MayMatch},
        {"1..10 < 11", zs_ints(1, 10), ComparisonOp::Lt, ScalarValue::int64(11), RangeMatch::AllMatch},
        {"1..10 >= 10", zs_ints(1, 10), ComparisonOp::Gte, ScalarValue::int64(10), RangeMatch::MayMatch},
        {"1..10 >= 11", zs_ints(1, 10), ComparisonOp::Gte, ScalarValue::int64(11), RangeMatch::NoMatch},
        {"1..10 >= 1", zs_ints(1, 10), ComparisonOp::Gte, ScalarValue::int64(1), RangeMatch::AllMatch},
        {"1..10 > 0", zs_ints(1, 10), ComparisonOp::Gt, ScalarValue::int64(0), RangeMatch::AllMatch},
        // A constant of another type meets the bounds by number, as the kernels compare.
        {"1..10 < 10.5", zs_ints(1, 10), ComparisonOp::Lt, ScalarValue::float64(10.5), RangeMatch::AllMatch},
        {"all NULL = 1", all_null, ComparisonOp::Eq, ScalarValue::int64(1), RangeMatch::NoMatch},
        {"all NULL >= 1", all_null, ComparisonOp::Gte, ScalarValue::int64(1), RangeMatch::NoMatch},
        {"no rows, no bounds < 1", no_bounds, ComparisonOp::Lt, ScalarValue::int64(1), RangeMatch::MayMatch},
        // A NULL constant: `c <= NULL` must not let the aggregates count every row.
        {"1..10 <= NULL", zs_ints(1, 10), ComparisonOp::Lte, null_int, RangeMatch::MayMatch},
        {"1..10 >= NULL", zs_ints(1, 10), ComparisonOp::Gte, null_int, RangeMatch::MayMatch},
        {"1..10 = NULL (IS NOT NULL of DML)", zs_ints(1, 10), ComparisonOp::Eq, null_int, RangeMatch::MayMatch},
        {"1..10 < NULL", zs_ints(1, 10), ComparisonOp::Lt, null_int, RangeMatch::NoMatch},
        {"1..10 > NULL", zs_ints(1, 10), ComparisonOp::Gt, null_int, RangeMatch::NoMatch},
        // NaN compares with nothing.
        {"1.0..2.0 = NaN", floats, ComparisonOp::Eq, ScalarValue::float64(nan), RangeMatch::NoMatch},
        {"1.0..2.0 < NaN", floats, ComparisonOp::Lt, ScalarValue::float64(nan), RangeMatch::NoMatch},
        {"1..10 <= NaN", zs_ints(1, 10), ComparisonOp::Lte, ScalarValue::float64(nan), RangeMatch::NoMatch},
        // Float bounds leave NaN rows out, so a float range never answers for every row.
        {"1.0..2.0 < 5.0", floats, ComparisonOp::Lt, ScalarValue::float64(5.0), RangeMatch::MayMatch},
        {"1.0..2.0 >= 1.0", floats, ComparisonOp::Gte, ScalarValue::float64(1.0), RangeMatch::MayMatch},
        {"1.0..2.0 > 2.0", floats, ComparisonOp::Gt, ScalarValue::float64(2.0), RangeMatch::NoMatch},
        {"FLOAT32 1..1 = 1", ColumnStats{ScalarValue::float32(1.0f), ScalarValue::float32(1.0f), 0, 4},
         ComparisonOp::Eq, ScalarValue::float32(1.0f), RangeMatch::MayMatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(range_may_match(ColumnComparison{c.constant, 0, c.op}, c.stats), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan
