// The compiled DECIMAL program over batches of several chunks: scales followed through the tree, a chunk
// computed in 64 bits and again in 128 when a row leaves them, NULL rows from NULL operands, 128-bit
// overflow and a zero modulus, and a constant's sum with a value read inside the multiplication taking it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/execution/base/decimal_eval.h"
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

constexpr std::size_t kRows = 1300;  // past two chunks, into a third
constexpr std::size_t kWideRow = 700;
constexpr std::size_t kNullRow = 5;
constexpr std::int64_t kBig = 4'000'000'000;  // its square leaves 64 bits, its fourth power 128

// a DECIMAL(18,2): row i holds i, the wide row kBig, the NULL row NULL; m INT64: i % 7; u UINT64: the
// largest value at row 3, else i.
types::RecordBatch de_batch() {
    types::ColumnDef a = types::ColumnDef::make("a", DataType::Decimal);
    a.precision = 18;
    a.scale = 2;
    const auto schema = std::make_shared<const types::Schema>(types::Schema{
        {a, types::ColumnDef::make("m", DataType::Int64), types::ColumnDef::make("u", DataType::UInt64)}});
    types::DecimalArray av;
    types::Int64Array mv;
    types::UInt64Array uv;
    av.nulls = types::Bitmap::new_cleared(kRows);
    mv.nulls = types::Bitmap::new_cleared(kRows);
    uv.nulls = types::Bitmap::new_cleared(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        av.values.push_back(i == kWideRow ? kBig : static_cast<std::int64_t>(i));
        mv.values.push_back(static_cast<std::int64_t>(i % 7));
        uv.values.push_back(i == 3 ? std::numeric_limits<std::uint64_t>::max() : i);
    }
    av.nulls.set(kNullRow);
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(av));
    cols.emplace_back(std::move(mv));
    cols.emplace_back(std::move(uv));
    return types::RecordBatch::try_new(schema, std::move(cols));
}

PlanExpr col(std::uint64_t i) { return PlanExpr::column(i); }
PlanExpr lit(std::int64_t v) { return PlanExpr::literal(ScalarValue::int64(v)); }
PlanExpr bin(PlanExpr l, Op op, PlanExpr r) { return PlanExpr::binary(std::move(l), op, std::move(r)); }

__int128 a_of(std::size_t i) { return i == kWideRow ? kBig : static_cast<__int128>(i); }

struct DeCase {
    std::string name;
    PlanExpr expr;
    std::uint32_t scale;
    // The exact value of row i, or none for a NULL row.
    std::function<std::optional<__int128>(std::size_t)> want;
};

TEST(DecimalProgram, RowsMatchTheExactValuesInBothForms) {
    const types::RecordBatch batch = de_batch();
    auto not_null = [](std::size_t i) { return i != kNullRow; };
    std::vector<DeCase> cases;
    cases.push_back({"a + 1 (the constant at scale 2)", bin(col(0), Op::Add, lit(1)), 2,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return a_of(i) + 100;
                     }});
    cases.push_back({"a * 0.5", bin(col(0), Op::Mul, PlanExpr::literal(ScalarValue::float64(0.5))), 3,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return a_of(i) * 5;
                     }});
    // The square leaves 64 bits on the wide row only; the difference comes back within them.
    cases.push_back({"a * a - a * a + m", bin(bin(bin(col(0), Op::Mul, col(0)), Op::Sub, bin(col(0), Op::Mul, col(0))),
                                              Op::Add, col(1)),
                     4, [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return static_cast<__int128>(i % 7) * 10000;
                     }});
    cases.push_back({"a * a", bin(col(0), Op::Mul, col(0)), 4, [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return a_of(i) * a_of(i);
                     }});
    // Past 128 bits on the wide row: NULL there.
    cases.push_back({"a * a * a * a", bin(bin(bin(col(0), Op::Mul, col(0)), Op::Mul, col(0)), Op::Mul, col(0)), 8,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i) || i == kWideRow) return std::nullopt;
                         const __int128 x = a_of(i);
                         return x * x * x * x;
                     }});
    cases.push_back({"a % m (zero modulus NULL)", bin(col(0), Op::Mod, col(1)), 2,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i) || i % 7 == 0) return std::nullopt;
                         return a_of(i) % (static_cast<__int128>(i % 7) * 100);
                     }});
    cases.push_back({"u + m (an unsigned value past 63 bits)", bin(col(2), Op::Add, col(1)), 0,
                     [&](std::size_t i) -> std::optional<__int128> {
                         const __int128 u = i == 3 ? std::numeric_limits<std::uint64_t>::max() : i;
                         return u + static_cast<__int128>(i % 7);
                     }});
    // A constant plus or minus a value, read inside the multiplication that takes it: in vector lanes,
    // past 32 bits on the wide row, and a sum that itself leaves 64 bits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    auto m_of = [](std::size_t i) { return static_cast<__int128>(i % 7); };
    cases.push_back({"m * (1 - a)", bin(col(1), Op::Mul, bin(lit(1), Op::Sub, col(0))), 2,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return m_of(i) * (100 - a_of(i));
                     }});
    cases.push_back({"(a - 1) * (1 + a)", bin(bin(col(0), Op::Sub, lit(1)), Op::Mul, bin(lit(1), Op::Add, col(0))), 4,
                     [&](std::size_t i) -> std::optional<__int128> {
                         if (!not_null(i)) return std::nullopt;
                         return (a_of(i) - 100) * (100 + a_of(i));
                     }});
    // Times 1 the wrapped sum would stand as a value: only the sum's own test finds it.
    cases.push_back({"(min + 3 - m) * 1", bin(bin(lit(kMin + 3), Op::Sub, col(1)), Op::Mul, lit(1)), 0,
                     [&](std::size_t i) -> std::optional<__int128> {
                         return static_cast<__int128>(kMin) + 3 - m_of(i);
                     }});
    cases.push_back({"m * (m + (max - 3))", bin(col(1), Op::Mul, bin(col(1), Op::Add, lit(kMax - 3))), 0,
                     [&](std::size_t i) -> std::optional<__int128> {
                         return m_of(i) * (m_of(i) + kMax - 3);
                     }});
    cases.push_back({"m * (m - 5)", bin(col(1), Op::Mul, bin(col(1), Op::Sub, lit(5))), 0,
                     [&](std::size_t i) -> std::optional<__int128> { return m_of(i) * (m_of(i) - 5); }});
    cases.push_back({"a + 'x' (a text operand)", bin(col(0), Op::Add, PlanExpr::literal(ScalarValue::varchar("x"))), 2,
                     [&](std::size_t) -> std::optional<__int128> { return std::nullopt; }});
    for (const DeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<DecimalValues> v = eval_decimal(c.expr, batch);
        const std::optional<ColumnArray> column = eval_decimal_column(c.expr, batch);
        ASSERT_TRUE(v.has_value());
        ASSERT_TRUE(column.has_value());
        EXPECT_EQ(v->scale, c.scale);
        ASSERT_EQ(v->values.size(), kRows);
        const auto& d = column->as<types::DecimalArray>();
        ASSERT_EQ(d.values.size(), kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::optional<__int128> want = c.want(i);
            ASSERT_EQ(v->null[i] != 0, !want.has_value()) << "row " << i;
            if (want) {
                ASSERT_TRUE(v->values[i] == *want) << "row " << i;
            }
            // The column form stores a value beyond 64 bits as NULL, and 0 under a NULL.
            const bool fits = want && *want == static_cast<std::int64_t>(*want);
            ASSERT_EQ(d.nulls.is_set(i), !fits) << "row " << i;
            ASSERT_EQ(d.values[i], fits ? static_cast<std::int64_t>(*want) : 0) << "row " << i;
        }
    }
}

TEST(DecimalProgram, TakesOnlyArithmeticOverColumnsAndConstants) {
    const types::RecordBatch batch = de_batch();
    EXPECT_FALSE(eval_decimal(bin(col(0), Op::Div, lit(2)), batch).has_value());
    EXPECT_FALSE(eval_decimal(bin(col(0), Op::Add, PlanExpr::literal(ScalarValue::null(DataType::Int64))), batch)
                     .has_value());
    EXPECT_FALSE(eval_decimal(bin(col(0), Op::Add, col(9)), batch).has_value());
    EXPECT_FALSE(eval_decimal(bin(col(0), Op::Lt, lit(2)), batch).has_value());
}

}  // namespace
}  // namespace korvel::sql::execution::expr
