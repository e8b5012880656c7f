// Conditions that narrow a mask in one typed loop: comparisons of signed integer columns with integer
// constants, alone and under AND, with NULL rows and constants at the edges of the column's type.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "sql/execution/expr/narrow.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::expr {
namespace {

using planner::PlanExpr;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
using Op = parser::BinaryOperator;

// INT64's minimum marks a NULL row in the value lists, so no list can hold it as a real number;
// INT8's minimum, -128, stays usable.
constexpr std::int64_t kNull = std::numeric_limits<std::int64_t>::min();

template <class A>
ColumnArray nt_column(const std::vector<std::int64_t>& v) {
    A a;
    a.nulls = types::Bitmap::new_cleared(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A NULL row still stores a 0, which keeps values and null bits in step. Real values are
        // cast with no range check, so they must fit the element type: 300 in an Int8Array would
        // become 44.
        a.values.push_back(static_cast<typename A::Elem>(v[i] == kNull ? 0 : v[i]));
        if (v[i] == kNull) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

bool nt_holds(Op op, std::int64_t x, std::int64_t c) {
    switch (op) {
        case Op::Eq:
            return x == c;
        case Op::Neq:
            return x != c;
        case Op::Lt:
            return x < c;
        case Op::Gt:
            return x > c;
        case Op::Lte:
            return x <= c;
        // The default stands for Gte. An operator that is no comparison would also be answered as
        // >=, so callers pass just the six comparisons.
        default:
            return x >= c;
    }
}

// The patterns repeated past two 64-row blocks of the loop and into its tail.
std::vector<std::int64_t> nt_repeated(const std::vector<std::int64_t>& pattern) {
    // Ten pattern rows times 15 give 150: two blocks of 64 and a tail of 22. As 10 does not divide
    // 64, each block starts at a different place in the pattern.
    std::vector<std::int64_t> out;
    for (int k = 0; k < 15; ++k) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

TEST(NarrowByComparison, FilterMasksMatchTheComparisonsRowByRow) {
    const std::vector<std::int64_t> a = nt_repeated({-128, -1, 0, 1, 5, kNull, 127, 5, kNull, 100});
    // Paired with a by position, so both patterns need the same length. Position 2 is NULL only in
    // b, positions 5 and 8 only in a.
    const std::vector<std::int64_t> b = nt_repeated({5, 5, kNull, 4, 6, 5, 0, -3, 5, 99});
    const auto schema = std::make_shared<const types::Schema>(types::Schema{
        {types::ColumnDef::make("a", DataType::Int8), types::ColumnDef::make("b", DataType::Int64)}});
    std::vector<ColumnArray> cols;
    cols.push_back(nt_column<types::Int8Array>(a));
    cols.push_back(nt_column<types::Int64Array>(b));
    const types::RecordBatch batch = types::RecordBatch::try_new(schema, std::move(cols));
    const Op ops[] = {Op::Eq, Op::Neq, Op::Lt, Op::Gt, Op::Lte, Op::Gte};
    // Constants beyond INT8 compare by number, not by a wrapped INT8.
    const std::int64_t constants[] = {5, -128, 127, 300, -300};
    for (const Op op : ops) {
        for (const std::int64_t k : constants) {
            SCOPED_TRACE(std::string(parser::variant_name(op)) + " " + std::to_string(k));
            const PlanExpr alone =
                PlanExpr::binary(PlanExpr::column(0), op, PlanExpr::literal(ScalarValue::int64(k)));
            // The constant on the left reads mirrored; the second conjunct narrows the first's mask.
            const PlanExpr both = PlanExpr::binary(
                alone, Op::And,
                PlanExpr::binary(PlanExpr::literal(ScalarValue::int32(5)), op, PlanExpr::column(1)));
            std::vector<std::uint8_t> want_alone, want_both;
            for (std::size_t i = 0; i < a.size(); ++i) {
                // A NULL row wants 0 even under Neq. With Lt and 300, the rows 100 and 127 are
                // kept; a constant wrapped to 44 would lose them.
                const bool x = a[i] != kNull && nt_holds(op, a[i], k);
                want_alone.push_back(x ? 1 : 0);
                // The constant comes first: Lt asks 5 < b, which holds for 6 and 99; read
                // unmirrored it would hold for 4, 0 and -3.
                want_both.push_back(x && b[i] != kNull && nt_holds(op, 5, b[i]) ? 1 : 0);
            }
            EXPECT_EQ(filter::evaluate_predicate(alone, batch, nullptr), want_alone);
            EXPECT_EQ(filter::evaluate_predicate(both, batch, nullptr), want_both);
        }
    }
}

TEST(NarrowByComparison, TakesOnlySignedIntegersAgainstIntegerConstants) {
    EXPECT_TRUE(narrows(nt_column<types::Int32Array>({1}), ScalarValue::int64(1)));
    // An unsigned constant is taken when its value fits INT64, as 7 does; the largest UINT64 does
    // not.
    EXPECT_TRUE(narrows(nt_column<types::Int64Array>({1}), ScalarValue::uint64(7)));
    EXPECT_FALSE(narrows(nt_column<types::Int64Array>({1}),
                         ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_FALSE(narrows(nt_column<types::Int64Array>({1}), ScalarValue::null(DataType::Int64)));
    EXPECT_FALSE(narrows(nt_column<types::Int64Array>({1}), ScalarValue::float64(1.0)));
    // The constant is the one taken with INT32 above, so from here on the column's type alone
    // decides the refusal.
    EXPECT_FALSE(narrows(nt_column<types::UInt64Array>({1}), ScalarValue::int64(1)));
    EXPECT_FALSE(narrows(nt_column<types::DecimalArray>({1}), ScalarValue::int64(1)));
    EXPECT_FALSE(narrows(nt_column<types::DateArray>({1}), ScalarValue::int64(1)));
}

}  // namespace
}  // namespace korvel::sql::execution::expr
