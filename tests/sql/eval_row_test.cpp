// The row evaluator of DML WHERE clauses: errors, three-valued truths, the value forms, and constants
// adapted to the columns they meet.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/row_eval_reference.h"
#include "sql/parser_test_util.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::eval {
namespace {

using parser::testing::expr_of;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// One row per case family: a INT64 7, s VARCHAR 'abc', d DATE 19783 (2024-03-01), u UINT32 5, i8 INT8,
// price DECIMAL(10, 2), big UINT64; `ghost` is in the schema but not in the batch.
struct RowEvalFixture {
    // Holds one column more than the batch: `ghost` is last, so the seven columns before it have
    // the same position in both. Code that walks this list and indexes the batch by the same
    // position would run past its end.
    std::vector<ColumnDef> schema;
    RecordBatch batch;
};

// Builds a one-row batch. The three parameters are the columns whose edge values the tests vary;
// the other values are fixed. `price` is the stored integer, not the amount: 150 means 1.50 and 2
// means 0.02, since the column's scale is 2.
RowEvalFixture row_eval_fixture(std::int8_t i8, std::int64_t price, std::uint64_t big) {
    // Built apart from the other definitions because scale and precision are set after `make`. The
    // scale is what lets a stored 150 equal the constant 1.5.
    ColumnDef price_def = ColumnDef::make("price", DataType::Decimal);
    price_def.scale = 2;
    price_def.precision = 10;
    std::vector<ColumnDef> defs = {ColumnDef::make("a", DataType::Int64),    ColumnDef::make("s", DataType::VarChar),
                                   ColumnDef::make("d", DataType::Date),     ColumnDef::make("u", DataType::UInt32),
                                   ColumnDef::make("i8", DataType::Int8),    price_def,
                                   ColumnDef::make("big", DataType::UInt64)};
    // Paired with `defs` by index in the loop below, so the two lists must keep the same order and
    // length. A definition added without a value here would make the loop read past the end of
    // this array.
    const ScalarValue values[] = {ScalarValue::int64(7),        ScalarValue::varchar(std::string("abc")),
                                  ScalarValue::date(19783),     ScalarValue::uint32(5),
                                  ScalarValue::int8(i8),        ScalarValue::decimal(price),
                                  ScalarValue::uint64(big)};
    std::vector<ColumnArray> cols;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        // Each array takes its type from the definition and gets a single value, so row 0 is the
        // one valid row of the batch.
        cols.push_back(ColumnArray::new_empty(defs[i].data_type));
        cols.back().push_scalar(values[i]);
    }
    // The batch must be built before `ghost` is added. `Schema{defs}` copies the list as it
    // stands, seven definitions for seven arrays, and leaves `defs` intact for the returned
    // schema.
    RecordBatch batch = RecordBatch::try_new(types::Schema{defs}, std::move(cols));
    // Known by name and type but with no array behind it, this column reads as NULL: `ghost IS
    // NULL` is true, and `-ghost` is a NULL of the Int32 given here.
    defs.push_back(ColumnDef::make("ghost", DataType::Int32));
    return {std::move(defs), std::move(batch)};
}

// Evaluates the text as a predicate on row 0 and turns a thrown `DbError` into its message. The
// truth itself is dropped, and the marker text for a normal return cannot match an expected
// message. An exception of another kind passes through and fails the test.
std::string row_eval_error(const RowEvalFixture& f, const char* sql) {
    try {
        eval_predicate(expr_of(sql), f.batch, 0, f.schema);
    } catch (const common::DbError& e) {
        return e.message();
    }
    return "<no error>";
}

// Some refusals go by the form of the expression, others by the type of its value. A bare `d` is
// refused as a column reference, while a CASE yielding the same `d` is evaluated first and then
// refused as a Date. Likewise `a` is refused although it holds 7, a number that would pass as a
// literal.
TEST(RowEvaluator, RefusesWhatCannotBeAPredicate) {
    const RowEvalFixture f = row_eval_fixture(1, 0, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"'x'", "predicate must be boolean or numeric, got VarChar"},
        {"a + 1", "operator Add cannot be used as a boolean predicate"},
        {"a", "column reference cannot be used as a boolean predicate"},
        {"EXISTS (SELECT 1)", "subqueries are not supported in this DML statement's WHERE clause"},
        {"$1 = 1", "unresolved placeholder in expression"},
        {"-a", "unsupported predicate expression in DML statement"},
        {"zz = 1", "column 'zz' not found"},
        {"nosuchfn(a) = 1", "unknown function 'nosuchfn'"},
        {"d", "column reference cannot be used as a boolean predicate"},
        {"CASE WHEN a = 7 THEN d END", "predicate must be boolean or numeric, got Date"},
        {"(NOT a) = 1", "NOT requires a boolean operand, got Int64"},
    };
    for (const auto& [sql, message] : cases) EXPECT_EQ(row_eval_error(f, sql), message) << sql;
}

// A NULL leaves a result unknown only while it could still change it. In `5 IN (1, NULL)` nothing
// matches but the NULL might be 5, so the answer is unknown, and so is its negation. In `1 IN (1,
// NULL)` the match already decides. Values that cannot be compared give a plain false instead:
// `'abc' < 5` is false, and `'abc' NOT BETWEEN 1 AND 5` is therefore true.
TEST(RowEvaluator, ThreeValuedTruths) {
    const RowEvalFixture f = row_eval_fixture(5, 150, 9);
    // `N` is the empty optional, which is not equal to `false`. A predicate that answers false
    // where it should be unknown fails its case, though a WHERE clause would drop the row either
    // way.
    const Truth T = true, F = false, N = std::nullopt;
    // The two `nosuchfn` cases check short-circuiting: that call throws when evaluated, so AND and
    // OR must stop once the left side decides. For the decimal cases, 1.505 is 150.5 in the
    // column's scale and lies between the stored values 150 and 151. The stored 150 is thus less
    // than it and not equal, which makes `<`, `<=` and `<>` true and `=` and `>=` false. The
    // constant 150 becomes 15000, so `price = 150` is false.
    const std::pair<const char*, Truth> cases[] = {
        {"5 IN (1, NULL)", N},
        {"5 NOT IN (1, NULL)", N},
        {"1 IN (1, NULL)", T},
        {"5 NOT IN (1, 2)", T},
        {"CASE a WHEN NULL THEN 1 ELSE 2 END = 2", T},
        {"CASE WHEN a = 1 THEN 1 END = 1", N},
        {"'abc' NOT BETWEEN 1 AND 5", T},
        {"'abc' < 5", F},
        {"a = NULL", N},
        {"a <> NULL", N},
        {"ghost IS NULL", T},
        {"t.a = 7", T},
        // A float meets an integer by number, as the SELECT filter keeps the row: one answer on every road.
        {"a = 7.0", T},
        {"a <> 7.0", F},
        {"a = 7.5", F},
        {"a < 7.5", T},
        {"1 = 0 AND nosuchfn(a) = 1", F},
        {"1 = 1 OR nosuchfn(a) = 1", T},
        {"NULL = 1 AND 1 = 1", N},
        {"NULL = 1 OR 1 = 0", N},
        {"NOT (a = NULL)", N},
        {"s LIKE 'a%'", T},
        {"a LIKE '7'", T},
        {"s NOT LIKE NULL", N},
        {"2.5", T},
        {"0", F},
        {"NULL", N},
        {"abs(a) > 6.5", T},
        {"(a = 7) = (a = 7)", T},
        // Integers of different widths meet by number.
        {"u = 5", T},
        {"i8 = 5", T},
        {"i8 IN (5, 6)", T},
        {"CASE i8 WHEN 5 THEN 1 ELSE 0 END", T},
        // Text against a DATE column is read as a date (its instant's day, rounded down).
        {"d = '2024-03-01'", T},
        {"'2024-03-01 10:00:00' = d", T},
        {"d < '2024-03-02'", T},
        {"d BETWEEN '2024-02-01' AND '2024-03-01'", T},
        {"d IN ('2024-01-01', '2024-03-01')", T},
        {"d = 'garbage'", F},
        {"CASE WHEN a = 7 THEN d END = '2024-03-01'", T},
        {"d > '1969-12-31 12:00:00'", T},
        // Same-type DATE values order by day.
        {"d < d", F},
        {"d <= d", T},
        {"d NOT BETWEEN d AND d", F},
        // A DECIMAL(10, 2) column holding 1.50 meets numbers in its scale.
        {"price = 1.5", T},
        {"price = 150", F},
        {"price > 1", T},
        {"price < 1.505", T},
        {"price > 1.495", T},
        {"price = 1.505", F},
        {"price <> 1.505", T},
        {"price <= 1.505", T},
        {"price >= 1.505", F},
        {"price BETWEEN 1 AND 2", T},
        {"price IN (1.5, 3)", T},
        {"1.5 = price", T},
        {"2 > price", T},
    };
    for (const auto& [sql, want] : cases) EXPECT_EQ(eval_predicate(expr_of(sql), f.batch, 0, f.schema), want) << sql;

    const RowEvalFixture small = row_eval_fixture(5, 2, 9);  // price 0.02
    // The constant must be brought to the column's scale: 1 becomes 100, and the stored 2 is not
    // greater. Comparing the raw 2 with 1 would wrongly keep the row.
    EXPECT_EQ(eval_predicate(expr_of("price > 1"), small.batch, 0, small.schema), false);
    // 0.025 is 2.5 in this scale, with floor 2, which equals the stored value. The answer is still
    // true because the floor is not exact, so a stored value equal to it lies below the constant.
    EXPECT_EQ(eval_predicate(expr_of("price < 0.025"), small.batch, 0, small.schema), true);
}

// Negation yields a typed NULL when the result does not fit. The Int8 -128 would become 128, one
// past the maximum, so it gives NULL, while -127 gives 127. Unsigned columns negate into Int64: 5
// becomes -5, and 2^63 becomes exactly the Int64 minimum. A Date comes back unchanged. Predicates
// used as values give a Bool, with NULL for unknown.
TEST(RowEvaluator, ValuePositionForms) {
    // Its negation lies far below the Int64 minimum, so the expected result is NULL rather than a
    // wrapped number.
    const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::int8_t i8;
        std::int64_t price;
        std::uint64_t big;
        const char* sql;
        // The type matters as much as the value: a NULL of Int8 and a NULL of Int64 are different
        // expectations.
        ScalarValue want;
    };
    const std::vector<Case> cases = {
        {-128, 0, 0, "-i8", ScalarValue::null(DataType::Int8)},
        {-127, 0, 0, "-i8", ScalarValue::int8(127)},
        {1, std::numeric_limits<std::int64_t>::min(), 0, "-price", ScalarValue::null(DataType::Decimal)},
        {1, -5, 0, "-price", ScalarValue::decimal(5)},
        {1, 0, 0, "-u", ScalarValue::int64(-5)},
        {1, 0, std::uint64_t{1} << 63, "-big", ScalarValue::int64(std::numeric_limits<std::int64_t>::min())},
        {1, 0, max_u64, "-big", ScalarValue::null(DataType::Int64)},
        {1, 0, 0, "-d", ScalarValue::date(19783)},
        {1, 0, 0, "-ghost", ScalarValue::null(DataType::Int32)},
        {1, 0, 0, "a BETWEEN 1 AND 5", ScalarValue::boolean(false)},
        {1, 0, 0, "a NOT BETWEEN 1 AND 5", ScalarValue::boolean(true)},
        {1, 0, 0, "a IN (7, 8)", ScalarValue::boolean(true)},
        {1, 0, 0, "NULL LIKE 'a'", ScalarValue::null(DataType::Bool)},
        {1, 0, 0, "ghost IS NULL", ScalarValue::boolean(true)},
        {1, 0, 0, "CASE WHEN a = 1 THEN 1 END", ScalarValue::null(DataType::Bool)},
        {1, 0, 0, "a + 1", ScalarValue::int64(8)},
        {1, 0, 0, "NOT (a = 7)", ScalarValue::boolean(false)},
    };
    for (const Case& c : cases) {
        const RowEvalFixture f = row_eval_fixture(c.i8, c.price, c.big);
        // Compares debug texts, which name the type beside the value, so a right number in the
        // wrong type also fails.
        EXPECT_EQ(eval_value(expr_of(c.sql), f.batch, 0, f.schema).debug(), c.want.debug()) << c.sql;
    }
}

// A number is true unless it equals zero. Negative zero equals zero and is false; NaN equals
// nothing, zero included, and is true. NULL is unknown whatever its type, even VarChar, whose
// non-NULL values are refused as predicates. A timestamp has no truth and throws.
TEST(RowEvaluator, ScalarTruthOfValues) {
    EXPECT_EQ(scalar_truth(ScalarValue::float64(-0.0)), false);
    EXPECT_EQ(scalar_truth(ScalarValue::float64(std::numeric_limits<double>::quiet_NaN())), true);
    EXPECT_EQ(scalar_truth(ScalarValue::decimal(0)), false);
    EXPECT_EQ(scalar_truth(ScalarValue::null(DataType::VarChar)), std::nullopt);
    EXPECT_THROW(scalar_truth(ScalarValue::timestamp(1)), common::DbError);
}

}  // namespace
}  // namespace korvel::sql::execution::eval

namespace korvel::sql::execution::eval {
namespace {

// The constant is multiplied by 10^scale and rounded toward negative infinity, with a flag telling
// whether anything was cut off. So -1.25 at scale 1 is -12.5 and gives -13, not -12, and -0.005 at
// scale 2 is -0.5 and gives -1. Ordering stored integers against the floor relies on this
// direction for negative numbers too.
TEST(DecimalConstant, FloorInTheScaleAndWhetherExact) {
    struct Case {
        ScalarValue number;
        std::int32_t scale;
        // Empty when the scalar gives no such constant: NaN, text, or a value that is already a
        // decimal.
        std::optional<std::pair<std::int64_t, bool>> want;  // floor, exact
    };
    const std::vector<Case> cases = {
        {ScalarValue::float64(1.505), 2, std::pair{std::int64_t{150}, false}},
        {ScalarValue::float64(1.5), 2, std::pair{std::int64_t{150}, true}},
        {ScalarValue::float64(-0.005), 2, std::pair{std::int64_t{-1}, false}},
        {ScalarValue::float64(-1.25), 1, std::pair{std::int64_t{-13}, false}},
        {ScalarValue::float64(1.5e-7), 2, std::pair{std::int64_t{0}, false}},
        {ScalarValue::float64(1e15), 2, std::pair{std::int64_t{100000000000000000}, true}},
        {ScalarValue::float32(0.25f), 2, std::pair{std::int64_t{25}, true}},
        {ScalarValue::int64(-3), 2, std::pair{std::int64_t{-300}, true}},
        {ScalarValue::uint8(7), 0, std::pair{std::int64_t{7}, true}},
        {ScalarValue::float64(std::numeric_limits<double>::quiet_NaN()), 2, std::nullopt},
        {ScalarValue::decimal(5), 2, std::nullopt},
        {ScalarValue::varchar(std::string("1")), 2, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = decimal_constant(c.number, c.scale);
        // Stops the test on a mismatch, so past this line both sides are present or both are
        // empty, and the `continue` covers the empty pair.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.number.debug();
        if (!got) continue;
        EXPECT_EQ(static_cast<std::int64_t>(got->floor), c.want->first) << c.number.debug();
        EXPECT_EQ(got->exact, c.want->second) << c.number.debug();
    }
    // At scale 2 this is 1e302, far beyond Int64. It must still give a constant that ranks above
    // the largest stored decimal; a wrapped or missing floor would turn `price < 1e300` around.
    const auto huge = decimal_constant(ScalarValue::float64(1e300), 2);
    ASSERT_TRUE(huge);
    EXPECT_EQ(compare_stored_decimal(std::numeric_limits<std::int64_t>::max(), *huge), std::weak_ordering::less);
}

}  // namespace
}  // namespace korvel::sql::execution::eval
