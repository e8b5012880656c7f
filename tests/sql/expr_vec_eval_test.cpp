// The vectorised evaluator: which shapes it takes, three-valued results with NULL bitmaps, and text read
// as a date for every physical form of a DATE column.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/execution/expr_vec/expr_vec.h"
#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::expr_vec {
namespace {

using planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Op = parser::BinaryOperator;

PlanExpr vcol(std::uint64_t i) { return PlanExpr::column(i); }
PlanExpr vlit(ScalarValue v) { return PlanExpr::literal(std::move(v)); }
PlanExpr vi64(std::int64_t v) { return vlit(ScalarValue::int64(v)); }
PlanExpr vbin(PlanExpr l, Op op, PlanExpr r) { return PlanExpr::binary(std::move(l), op, std::move(r)); }
// The literal stays VARCHAR and is not turned into a date here, so reading it as one is left to
// the evaluator under test.
PlanExpr vtext(const char* s) { return vlit(ScalarValue::varchar(std::string(s))); }

// Values are appended one scalar at a time, so row i of the column is values[i], and a null scalar
// of the right type becomes a NULL row.
ColumnArray vcolumn(DataType t, const std::vector<ScalarValue>& values) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const auto& v : values) c.push_scalar(v);
    return c;
}

// Columns: 0 a INT64 [NULL, 3, 5, 7]; 1 b INT64 [0, 5, 0, 5]; 2 f FLOAT64 [1, NaN, 6, NULL];
// 3 d DATE [19782, 19783, -1, 0]; 4 t TIME [0, 1, 2, 3]; 5 flag BOOL [true, NULL, false, true].
RecordBatch vec_fixture() {
    // NaN is a stored value and not a NULL in the column, yet the cases expect a comparison with
    // it to be unknown: f = 1 gives N in row 1 as well as in the NULL row 3.
    const double nan = std::nan("");
    // All columns hold four rows and stand in the same order as the schema below; the cases
    // address them by position, so moving one changes what vcol means throughout.
    std::vector<ColumnArray> cols = {
        vcolumn(DataType::Int64, {ScalarValue::null(DataType::Int64), ScalarValue::int64(3), ScalarValue::int64(5),
                                  ScalarValue::int64(7)}),
        vcolumn(DataType::Int64, {ScalarValue::int64(0), ScalarValue::int64(5), ScalarValue::int64(0), ScalarValue::int64(5)}),
        vcolumn(DataType::Float64, {ScalarValue::float64(1), ScalarValue::float64(nan), ScalarValue::float64(6),
                                    ScalarValue::null(DataType::Float64)}),
        vcolumn(DataType::Date, {ScalarValue::date(19782), ScalarValue::date(19783), ScalarValue::date(-1), ScalarValue::date(0)}),
        vcolumn(DataType::Time, {ScalarValue::time(0), ScalarValue::time(1), ScalarValue::time(2), ScalarValue::time(3)}),
        vcolumn(DataType::Bool, {ScalarValue::boolean(true), ScalarValue::null(DataType::Bool), ScalarValue::boolean(false),
                                 ScalarValue::boolean(true)}),
    };
    types::Schema s{{ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64),
                     ColumnDef::make("f", DataType::Float64), ColumnDef::make("d", DataType::Date),
                     ColumnDef::make("t", DataType::Time), ColumnDef::make("flag", DataType::Bool)}};
    return RecordBatch::try_new(s, std::move(cols));
}

// Rows as "1", "0" or "N"; "none" when not vectorisable.
std::string vec_rows(const std::optional<ColumnArray>& c) {
    // A missing result means the evaluator declined the expression, which differs from a result
    // whose rows are all NULL: that one prints as NNNN.
    if (!c) return "none";
    std::string out;
    for (std::size_t i = 0; i < c->len(); ++i) {
        const ScalarValue v = c->scalar(i);
        // Any non-zero value prints as 1, so this suits truth values only; the arithmetic test
        // compares scalars instead.
        out += v.is_null() ? 'N' : (v.as_i64() != 0 ? '1' : '0');
    }
    return out;
}

// A literal on the left must give the same rows as the mirrored comparison, and an operand of an
// unsuitable type must make the whole expression none rather than give a partial answer.
TEST(ExprVec, ComparisonsAndConnectivesAreThreeValued) {
    const RecordBatch b = vec_fixture();
    struct Case {
        const char* name;
        PlanExpr e;
        const char* rows;
    };
    // Take a > 1 as N111 and b > 1 as 0101. AND gives 0101, because false decides row 0 despite
    // the NULL; OR gives N111, because false leaves row 0 unknown. For dates, 2024-03-01 is day
    // 19783, so equality picks row 1, and noon on 1969-12-31 floors to day -1, which picks row 2.
    // Text that is no date equals no row and gives 0, not NULL. The same kind of text against a
    // TIME column is declined.
    const std::vector<Case> cases = {
        {"a > 5", vbin(vcol(0), Op::Gt, vi64(5)), "N001"},
        {"5 < a", vbin(vi64(5), Op::Lt, vcol(0)), "N001"},
        {"a <= 5", vbin(vcol(0), Op::Lte, vi64(5)), "N110"},
        {"5 >= a", vbin(vi64(5), Op::Gte, vcol(0)), "N110"},
        {"a <> 5", vbin(vcol(0), Op::Neq, vi64(5)), "N101"},
        {"a = NULL", vbin(vcol(0), Op::Eq, vlit(ScalarValue::null(DataType::Int64))), "NNNN"},
        {"f = 1", vbin(vcol(2), Op::Eq, vlit(ScalarValue::float64(1))), "1N0N"},
        {"f <> 1", vbin(vcol(2), Op::Neq, vlit(ScalarValue::float64(1))), "0N1N"},
        {"f < a", vbin(vcol(2), Op::Lt, vcol(0)), "none"},
        {"a < b", vbin(vcol(0), Op::Lt, vcol(1)), "N100"},
        {"a > b", vbin(vcol(0), Op::Gt, vcol(1)), "N011"},
        {"a <= b", vbin(vcol(0), Op::Lte, vcol(1)), "N100"},
        {"(a > 1) AND (b > 1)", vbin(vbin(vcol(0), Op::Gt, vi64(1)), Op::And, vbin(vcol(1), Op::Gt, vi64(1))), "0101"},
        {"(a > 1) OR (b > 1)", vbin(vbin(vcol(0), Op::Gt, vi64(1)), Op::Or, vbin(vcol(1), Op::Gt, vi64(1))), "N111"},
        {"(a > 4) OR (b > 1)", vbin(vbin(vcol(0), Op::Gt, vi64(4)), Op::Or, vbin(vcol(1), Op::Gt, vi64(1))), "N111"},
        {"(a > 4) AND flag", vbin(vbin(vcol(0), Op::Gt, vi64(4)), Op::And, vcol(5)), "N001"},
        {"flag OR (a > 4)", vbin(vcol(5), Op::Or, vbin(vcol(0), Op::Gt, vi64(4))), "1N11"},
        {"a AND flag", vbin(vcol(0), Op::And, vcol(5)), "none"},
        {"NOT flag", PlanExpr::Not{parser::make_box<PlanExpr>(vcol(5))}, "0N10"},
        {"NOT a", PlanExpr::Not{parser::make_box<PlanExpr>(vcol(0))}, "none"},
        {"a IS NULL", PlanExpr::IsNull{parser::make_box<PlanExpr>(vcol(0))}, "1000"},
        {"a + 1 IS NOT NULL", PlanExpr::IsNotNull{parser::make_box<PlanExpr>(vbin(vcol(0), Op::Add, vi64(1)))}, "0111"},
        {"column beyond the batch", vbin(vcol(9), Op::Gt, vi64(1)), "none"},
        {"beyond under AND", vbin(vbin(vcol(9), Op::Gt, vi64(1)), Op::And, vcol(5)), "none"},
        {"5 = 5", vbin(vi64(5), Op::Eq, vi64(5)), "none"},
        {"a > 5 AND c IN", vbin(vcol(0), Op::Like, vi64(5)), "none"},
        // Text against a DATE column: the floor of its instant's day.
        {"d = '2024-03-01'", vbin(vcol(3), Op::Eq, vtext("2024-03-01")), "0100"},
        {"d = 'garbage'", vbin(vcol(3), Op::Eq, vtext("garbage")), "0000"},
        {"d = '1969-12-31 12:00:00'", vbin(vcol(3), Op::Eq, vtext("1969-12-31 12:00:00")), "0010"},
        {"'2024-03-01' <= d", vbin(vtext("2024-03-01"), Op::Lte, vcol(3)), "0100"},
        {"t = '10:00:00'", vbin(vcol(4), Op::Eq, vtext("10:00:00")), "none"},
    };
    // Comparing the whole string checks the number of rows as well as their values, and the name
    // identifies the case when it fails.
    for (const Case& c : cases) EXPECT_EQ(vec_rows(eval_expr(c.e, b)), c.rows) << c.name;
}

// The order of the operands matters: a literal on the left is taken for addition, where the sides
// can be swapped, but declined for subtraction and division, where swapping would change the
// result.
TEST(ExprVec, ArithmeticShapes) {
    const RecordBatch b = vec_fixture();
    EXPECT_FALSE(eval_expr(vbin(vi64(5), Op::Sub, vcol(0)), b));
    EXPECT_FALSE(eval_expr(vbin(vi64(5), Op::Div, vcol(0)), b));
    const auto minus = eval_expr(vbin(vcol(0), Op::Sub, vi64(5)), b);
    ASSERT_TRUE(minus);
    // Row 1 holds 3, so 3 - 5 gives -2; the opposite order would give 2. The NULL in row 0 must
    // stay NULL through the arithmetic.
    EXPECT_EQ(minus->scalar(1), ScalarValue::int64(-2));
    EXPECT_TRUE(minus->is_null(0));
    const auto plus = eval_expr(vbin(vi64(5), Op::Add, vcol(0)), b);
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->scalar(3), ScalarValue::int64(12));
    // A computed column serves as the left operand of another operation: in row 3, 7 * 2 + 5 gives
    // 19.
    const auto both = eval_expr(vbin(vbin(vcol(0), Op::Mul, vi64(2)), Op::Add, vcol(1)), b);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->scalar(3), ScalarValue::int64(19));
    const auto copy = eval_expr(vcol(1), b);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->scalar(1), ScalarValue::int64(5));
    // A literal alone has no column to take its row count from, and the evaluator declines it,
    // while the bare column above is taken.
    EXPECT_FALSE(eval_expr(vi64(1), b));
}

// The same days are laid out as a plain array, as a view through row indexes and as run lengths,
// and the text has to be read as a day for all three. The results count logical rows, not stored
// values.
TEST(ExprVec, TextMeetsDateColumnsInEveryForm) {
    const ColumnArray plain = vcolumn(DataType::Date, {ScalarValue::date(19782), ScalarValue::date(19783),
                                                       ScalarValue::date(19783), ScalarValue::date(19784)});
    // The indexes pick rows 1 and 3 of the plain column, so the view holds days 19783 and 19784,
    // and equality with 2024-03-01 gives 1, 0.
    const ColumnArray gathered =
        types::gather_view(plain, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 3}));
    // A run is a value and its length: 19783 twice and 19784 once, which makes the three rows
    // passed as the last argument. A mask with one entry per run would be too short for the
    // expectation below.
    const ColumnArray runs = ColumnArray::new_run_length({{19783, 2}, {19784, 1}}, DataType::Date, types::Bitmap(), 3);
    const ScalarValue day = ScalarValue::varchar(std::string("2024-03-01"));
    EXPECT_EQ(compare_column_literal(plain, 0, day), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(compare_column_literal(gathered, 0, day), (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(compare_column_literal(runs, 3, day), (std::vector<std::uint8_t>{0, 0, 1}));
    // A timestamp is compared as an instant and not by its day: the text means midnight, which is
    // 0, so a value of 1 does not match although it falls on the same date.
    const ColumnArray stamps = vcolumn(DataType::Timestamp, {ScalarValue::timestamp(0), ScalarValue::timestamp(1)});
    EXPECT_EQ(compare_column_literal(stamps, 0, ScalarValue::varchar(std::string("1970-01-01"))),
              (std::vector<std::uint8_t>{1, 0}));
    // An operator code that is not supported gives no mask at all, so a caller can tell it from a
    // comparison that matched no row.
    EXPECT_FALSE(compare_column_literal(plain, 6, day));
}

}  // namespace
}  // namespace korvel::sql::execution::expr_vec
