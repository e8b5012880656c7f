/*
 * Checks how a condition is judged over a left and a right row joined into one, following SQL's
 * three-valued logic: a pair joins when the condition is true, not when it is false or unknown.
 * Cases go through eval_predicate as a single pair and, where both rows are complete, through
 * eval_pairs among forty candidates, so both roads have to agree. Other tests look at the values
 * behind the verdict, at values whose type differs from their column's, and at the errors for
 * refused expressions. Positions run across both rows, so the left width, 2 here, tells where to
 * split.
 */
#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "sql/execution/join/join_residual.h"

namespace korvel::sql::execution::testing {
namespace {

namespace jr = join_residual;
using scan::testing::sc_and;
using scan::testing::sc_is_null;
using scan::testing::sc_like;

// The joined row is (l0, l1 | r0, r1): positions 0 and 1 on the left, 2 and 3 on the right.
struct ResidualCase {
    const char* name;
    PlanExpr condition;
    // Either row may be short or empty when the condition doesn't read the absent positions, or
    // when reading past the end is the point of the case.
    std::vector<ScalarValue> left;
    std::vector<ScalarValue> right;
    // Carries the scales too: a decimal value is built from its stored integer alone, so its
    // definition decides which number it means.
    std::vector<ColumnDef> columns;
    // False stands for a false and for an unknown condition alike; ValuesOfConditions tells the
    // two apart.
    bool joins;
};

// Only l1 and r1 take a scale, so cases that compare two DECIMAL columns put them at positions 1
// and 3.
std::vector<ColumnDef> jr_defs(DataType l0, DataType l1, DataType r0, DataType r1, std::int32_t l1_scale = 0,
                               std::int32_t r1_scale = 0) {
    return {sc_def("l0", l0), sc_def("l1", l1, l1_scale), sc_def("r0", r0), sc_def("r1", r1, r1_scale)};
}

// Taking an optional lets i64({}) stand for an INT64 NULL.
ScalarValue i64(std::optional<std::int64_t> v) {
    return ScalarValue::int64(v);
}
// Takes the unscaled integer: 150 is 1.50 in a column of scale 2, and 15 is 1.5 at scale 1.
ScalarValue dec(std::int64_t stored) {
    return ScalarValue::decimal(stored);
}

PlanExpr jr_or(PlanExpr l, PlanExpr r) {
    return sc_bin(std::move(l), Op::Or, std::move(r));
}
// The NULL is typed BOOL, so AND, OR and NOT receive an unknown truth and not a NULL number, which
// is a case of its own below.
PlanExpr jr_null_bool() {
    return sc_lit(ScalarValue::null(DataType::Bool));
}
PlanExpr jr_bool(bool b) {
    return sc_lit(ScalarValue::boolean(b));
}

TEST(JoinResidual, MeansWhatWhereMeans) {
    const auto ints = jr_defs(DataType::Int64, DataType::Int64, DataType::Int64, DataType::Int64);
    // In the first three cases this key matches, 1 = 1, so the second conjunct alone decides.
    const PlanExpr keys = sc_bin(sc_col(0), Op::Eq, sc_col(2));
    const PlanExpr y_gt = sc_bin(sc_col(1), Op::Gt, sc_col(3));
    std::vector<ResidualCase> cases;
    // NULL > 0 is unknown, and true AND unknown stays unknown, so the pair is dropped.
    cases.push_back({"x = x AND l.y > r.y, l.y NULL",
                     sc_and(keys, y_gt),
                     {i64(1), i64({})},
                     {i64(1), i64(0)},
                     ints,
                     false});
    // NOT of unknown is still unknown. Folding the comparison to false before the NOT would
    // wrongly join this pair.
    cases.push_back({"NOT (l.y > r.y), l.y NULL",
                     sc_and(keys, ft_not(y_gt)),
                     {i64(1), i64({})},
                     {i64(1), i64(0)},
                     ints,
                     false});
    // The counterpart with a real value: -1 > 0 is false, so its NOT is true.
    cases.push_back({"NOT (l.y > r.y), l.y smaller",
                     sc_and(keys, ft_not(y_gt)),
                     {i64(1), i64(-1)},
                     {i64(1), i64(0)},
                     ints,
                     true});
    // TRUE settles an OR whatever the other side is, even when the NULL comes first.
    cases.push_back({"NULL OR TRUE", jr_or(jr_null_bool(), jr_bool(true)), {}, {}, ints, true});
    // FALSE doesn't settle an OR, so the inner result is unknown and NOT leaves it so.
    cases.push_back(
        {"NOT (NULL OR FALSE)", ft_not(jr_or(jr_null_bool(), jr_bool(false))), {}, {}, ints, false});
    // FALSE settles an AND, so the inner result is plainly false and NOT makes it true.
    cases.push_back(
        {"NOT (NULL AND FALSE)", ft_not(sc_and(jr_null_bool(), jr_bool(false))), {}, {}, ints, true});
    const std::vector<ScalarValue> one_null{i64(1), i64({})};
    // 2 = 1 is false and 2 = NULL is unknown; with no match found, the NULL in the list keeps the
    // answer unknown.
    cases.push_back({"2 IN (1, NULL)", sc_in(sc_col(1), one_null), {i64(0), i64(2)}, {}, ints, false});
    // The NULL might have been a 2, so NOT IN can't be true either. The next case drops the NULL
    // and does join.
    cases.push_back(
        {"2 NOT IN (1, NULL)", sc_in(sc_col(1), one_null, true), {i64(0), i64(2)}, {}, ints, false});
    cases.push_back(
        {"2 NOT IN (1, 3)", sc_in(sc_col(1), {i64(1), i64(3)}, true), {i64(0), i64(2)}, {}, ints, true});
    // A match settles IN at once, and the NULL beside it no longer matters.
    cases.push_back({"1 IN (1, NULL)", sc_in(sc_col(1), one_null), {i64(0), i64(1)}, {}, ints, true});
    cases.push_back(
        {"NULL NOT IN (1)", sc_in(sc_col(1), {i64(1)}, true), {i64(0), i64({})}, {}, ints, false});
    // 20 >= NULL is unknown but 20 <= 10 is false, so the range test is false and its negation
    // true.
    cases.push_back({"20 NOT BETWEEN NULL AND 10",
                     ft_between(sc_col(1), sc_lit(i64({})), sc_int(10), true),
                     {i64(0), i64(20)},
                     {},
                     ints,
                     true});
    // Here 5 <= 10 holds, which leaves the unknown lower bound to decide; the negation is unknown
    // as well.
    cases.push_back({"5 NOT BETWEEN NULL AND 10",
                     ft_between(sc_col(1), sc_lit(i64({})), sc_int(10), true),
                     {i64(0), i64(5)},
                     {},
                     ints,
                     false});
    cases.push_back({"5 BETWEEN 1 AND 10",
                     ft_between(sc_col(1), sc_int(1), sc_int(10)),
                     {i64(0), i64(5)},
                     {},
                     ints,
                     true});

    const auto text = jr_defs(DataType::Int64, DataType::Int64, DataType::VarChar, DataType::Int64);
    const std::vector<ScalarValue> n_left{i64(1), i64(0)};
    const std::vector<ScalarValue> s_right{ScalarValue::varchar("a"), i64(0)};
    // Neq is in the list on purpose: values that can't be compared aren't thereby different, so
    // even <> must not join them.
    for (const Op op : {Op::Lt, Op::Lte, Op::Gte, Op::Neq, Op::Eq}) {
        cases.push_back(
            {"INT64 against VARCHAR", sc_bin(sc_col(0), op, sc_col(2)), n_left, s_right, text, false});
    }

    cases.push_back({"l.a + 1 = r.b",
                     sc_bin(sc_bin(sc_col(0), Op::Add, sc_int(1)), Op::Eq, sc_col(2)),
                     {i64(1), i64(0)},
                     {i64(2), i64(0)},
                     ints,
                     true});
    cases.push_back({"abs(l.a) = r.b",
                     sc_bin(ft_call("abs", {sc_col(0)}), Op::Eq, sc_col(2)),
                     {i64(-2), i64(0)},
                     {i64(2), i64(0)},
                     ints,
                     true});
    // With no branch taken the CASE yields NULL. Its only result is TRUE, so taking the branch by
    // mistake would show up as a join.
    cases.push_back({"CASE without ELSE, no WHEN holds",
                     PlanExpr::Case{{}, {{jr_bool(false), jr_bool(true)}}, {}},
                     {},
                     {},
                     ints,
                     false});
    // A number is no truth: WHERE keeps no row for it, and neither does ON.
    cases.push_back({"bare non-NULL integer column", sc_col(1), {i64(0), i64(7)}, {}, ints, false});
    // -1 > 0 is false, and abs(5) gives the number 5, which must not count as true inside an OR.
    cases.push_back({"l.y > 0 OR abs(r.y), both false as truths",
                     jr_or(sc_bin(sc_col(1), Op::Gt, sc_int(0)), ft_call("abs", {sc_col(3)})),
                     {i64(0), i64(-1)},
                     {i64(0), i64(5)},
                     ints,
                     false});
    // The value is 0 so that reading it as false would turn the NOT into true and join the pair.
    cases.push_back({"NOT of a number is unknown",
                     ft_not(sc_col(1)),
                     {i64(0), i64(0)},
                     {i64(0), i64(0)},
                     ints,
                     false});
    cases.push_back({"bare NULL integer column", sc_col(1), {i64(0), i64({})}, {}, ints, false});
    // The right row has one value, so position 3 lies beyond its end although the schema defines a
    // column there.
    cases.push_back({"a position past the row reads NULL",
                     sc_is_null(sc_col(3)),
                     {i64(0), i64(0)},
                     {i64(0)},
                     ints,
                     true});
    cases.push_back({"LIKE", sc_like(sc_col(2), "a%"), n_left, s_right, text, true});

    // Keys that SQL equality meets across types.
    const auto mixed = jr_defs(DataType::UInt64, DataType::Int64, DataType::Int64, DataType::Float64);
    cases.push_back({"UINT64 5 = INT64 5",
                     sc_bin(sc_col(0), Op::Eq, sc_col(2)),
                     {ScalarValue::uint64(5), i64(5)},
                     {i64(5), ScalarValue::float64(5.0)},
                     mixed,
                     true});
    cases.push_back({"INT64 5 = FLOAT64 5.0",
                     sc_bin(sc_col(1), Op::Eq, sc_col(3)),
                     {ScalarValue::uint64(5), i64(5)},
                     {i64(5), ScalarValue::float64(5.0)},
                     mixed,
                     true});

    // DECIMAL columns compare at their scales: l1 DECIMAL(10,2), r1 DECIMAL(10,1).
    const auto decs = jr_defs(DataType::Int64, DataType::Decimal, DataType::Int64, DataType::Decimal, 2, 1);
    // The stored integers 150 and 15 differ; they are equal only once both are brought to one
    // scale.
    cases.push_back({"1.50 = 1.5",
                     sc_bin(sc_col(1), Op::Eq, sc_col(3)),
                     {i64(0), dec(150)},
                     {i64(0), dec(15)},
                     decs,
                     true});
    cases.push_back({"1.50 > 1.4",
                     sc_bin(sc_col(1), Op::Gt, sc_col(3)),
                     {i64(0), dec(150)},
                     {i64(0), dec(14)},
                     decs,
                     true});
    // Both sides store the integer 5, so comparing without the scale would wrongly find 0.05 equal
    // to 5.
    cases.push_back({"0.05 = INT64 5",
                     sc_bin(sc_col(1), Op::Eq, sc_col(2)),
                     {i64(0), dec(5)},
                     {i64(5), dec(0)},
                     decs,
                     false});
    // The decimal stands on the right here, so its scale has to be applied on that side too: 500
    // at scale 2 is 5.
    cases.push_back({"5.00 = INT64 5",
                     sc_bin(sc_col(2), Op::Eq, sc_col(1)),
                     {i64(0), dec(500)},
                     {i64(5), dec(0)},
                     decs,
                     true});
    // The scale has to survive the arithmetic: 1.50 + 1 is 2.50, which meets 25 at scale 1.
    cases.push_back({"1.50 + 1 = 2.5",
                     sc_bin(sc_bin(sc_col(1), Op::Add, sc_int(1)), Op::Eq, sc_col(3)),
                     {i64(0), dec(150)},
                     {i64(0), dec(25)},
                     decs,
                     true});
    cases.push_back(
        {"1.50 IN (1.5)", sc_in(sc_col(1), {ScalarValue::float64(1.5)}), {i64(0), dec(150)}, {}, decs, true});
    // Each bound is read at its own column's scale; as bare integers, 150 would lie above the
    // upper bound 15.
    cases.push_back({"1.50 BETWEEN 1.5 AND 1.5 (column bounds)",
                     ft_between(sc_col(1), sc_col(3), sc_col(3)),
                     {i64(0), dec(150)},
                     {i64(0), dec(15)},
                     decs,
                     true});

    for (const ResidualCase& c : cases) {
        SCOPED_TRACE(c.name);
        const types::Schema columns{c.columns};
        EXPECT_EQ(jr::eval_predicate(c.condition, c.left, c.right, 2, columns), c.joins);
        // The same pair among many candidates of one probe row (enough to be judged as one batch), from
        // either side, beside pairs of NULLs: judged together, each answers as alone.
        if (c.left.size() != 2 || c.right.size() != 2) continue;
        // Each NULL carries its column's type, so the batch still holds one type per position.
        const std::vector<ScalarValue> null_left = {ScalarValue::null(c.columns[0].data_type),
                                                    ScalarValue::null(c.columns[1].data_type)};
        const std::vector<ScalarValue> null_right = {ScalarValue::null(c.columns[2].data_type),
                                                     ScalarValue::null(c.columns[3].data_type)};
        const std::uint8_t j = c.joins ? 1 : 0;
        // The expected answer for a NULL row comes from the single-pair road and isn't assumed to
        // be false, because a condition such as IS NULL may hold for it.
        const std::uint8_t lone_left = jr::eval_predicate(c.condition, null_left, c.right, 2, columns) ? 1 : 0;
        const std::uint8_t lone_right = jr::eval_predicate(c.condition, c.left, null_right, 2, columns) ? 1 : 0;
        std::vector<std::vector<ScalarValue>> lefts, rights;
        std::vector<std::uint8_t> want_lefts, want_rights;
        // NULL rows sit at 1, 4, 7 and so on up to 37, so a result written to the wrong index
        // breaks the pattern.
        for (std::size_t i = 0; i < 40; ++i) {
            lefts.push_back(i % 3 == 1 ? null_left : c.left);
            want_lefts.push_back(i % 3 == 1 ? lone_left : j);
            rights.push_back(i % 3 == 1 ? null_right : c.right);
            want_rights.push_back(i % 3 == 1 ? lone_right : j);
        }
        // The flag says which side the candidates are on: true puts them left with the probe row
        // on the right, false the reverse.
        EXPECT_EQ(jr::eval_pairs(c.condition, lefts, c.right, true, 2, columns), want_lefts);
        EXPECT_EQ(jr::eval_pairs(c.condition, rights, c.left, false, 2, columns), want_rights);
    }
}

// Checks the value itself and its type, since a verdict alone can't tell NULL from false.
TEST(JoinResidual, ValuesOfConditions) {
    const types::Schema columns{jr_defs(DataType::Int64, DataType::Int64, DataType::Int64, DataType::Int64)};
    const std::vector<ScalarValue> left{i64(1), i64({})};
    const std::vector<ScalarValue> right{i64(1), i64(0)};
    // A comparison with NULL is the BOOL NULL, and so is NOT of it.
    EXPECT_EQ(jr::eval_expr(ft_not(sc_bin(sc_col(1), Op::Gt, sc_col(3))), left, right, 2, columns),
              ScalarValue::null(DataType::Bool));
    EXPECT_EQ(
        jr::eval_expr(sc_and(sc_bin(sc_col(0), Op::Eq, sc_col(2)), sc_bin(sc_col(1), Op::Gt, sc_col(3))),
                      left, right, 2, columns),
        ScalarValue::null(DataType::Bool));
    // The NULL of a CASE without a taken branch has the type of its results, INT64 here.
    EXPECT_EQ(jr::eval_expr(PlanExpr::Case{{}, {{jr_bool(false), sc_int(1)}}, {}}, left, right, 2, columns),
              ScalarValue::null(DataType::Int64));
    // Position 9 lies beyond the four columns of the schema, so no definition gives a type; the
    // result is an INT64 NULL.
    EXPECT_EQ(jr::eval_expr(sc_col(9), left, right, 2, columns), ScalarValue::null(DataType::Int64));

    EXPECT_EQ(jr::compare(i64(1), Op::Lte, ScalarValue::varchar("a")), ScalarValue::null(DataType::Bool));
    EXPECT_EQ(jr::compare(i64({}), Op::Eq, i64({})), ScalarValue::null(DataType::Bool));
    // Add isn't a comparison, and compare answers it with the BOOL NULL instead of failing.
    EXPECT_EQ(jr::compare(i64(1), Op::Add, i64(1)), ScalarValue::null(DataType::Bool));
    EXPECT_EQ(jr::compare(ScalarValue::varchar("ab"), Op::Lt, ScalarValue::varchar("b")),
              ScalarValue::boolean(true));
    // The last argument holds the scales of the left and right value; it is left empty for a side
    // that isn't a decimal, as in the next check.
    EXPECT_EQ(jr::compare(dec(150), Op::Eq, dec(15), {2, 1}), ScalarValue::boolean(true));
    EXPECT_EQ(jr::compare(dec(5), Op::Eq, i64(5), {2, {}}), ScalarValue::boolean(false));
}

// A value read as the value it is, whatever its column's definition says, on both roads: among many
// candidates of one probe row those whose values share another type are judged together, and values of
// two types at one position each alone.
TEST(JoinResidual, ValuesOfAnotherTypeThanTheirColumn) {
    const types::Schema columns{jr_defs(DataType::Int64, DataType::Int64, DataType::Int64, DataType::Int64)};
    const std::vector<ScalarValue> probe{i64(0), i64(0)};
    struct Case {
        const char* name;
        PlanExpr condition;
        // Values at position 1 of the candidate rows, with the expected verdicts in joins at the
        // same index.
        std::vector<ScalarValue> l1;
        std::vector<std::uint8_t> joins;
    };
    // Against = 7 this gives 1, 0, 0, 0: a match, two unknowns for the text and the NULL, and a
    // plain mismatch.
    const std::vector<ScalarValue> mixed{i64(7), ScalarValue::varchar("a"), i64({}), i64(8)};
    const Case cases[] = {
        {"FLOAT64 values of an INT64 column",
         sc_bin(sc_col(1), Op::Gt, sc_lit(ScalarValue::float64(6.5))),
         {ScalarValue::float64(7.5), ScalarValue::float64(6.0), i64({})},
         {1, 0, 0}},
        {"INT64 and VARCHAR at one position", sc_bin(sc_col(1), Op::Eq, sc_int(7)), mixed, {1, 0, 0, 0}},
        {"NULL among them", sc_is_null(sc_col(1)), mixed, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One copy gives three or four candidates, ten copies give thirty or forty, so the same
        // values are checked in a small and a large set.
        for (const std::size_t copies : {1, 10}) {
            std::vector<std::vector<ScalarValue>> rows;
            std::vector<std::uint8_t> want;
            for (std::size_t k = 0; k < copies; ++k) {
                for (std::size_t i = 0; i < c.l1.size(); ++i) {
                    rows.push_back({i64(0), c.l1[i]});
                    want.push_back(c.joins[i]);
                }
            }
            EXPECT_EQ(jr::eval_pairs(c.condition, rows, probe, true, 2, columns), want) << rows.size();
        }
    }
}

// Unsupported expressions must fail even where their value couldn't change the answer; otherwise
// the error would depend on the data.
TEST(JoinResidual, RefusesWhatOnlyWhereCanEvaluate) {
    const types::Schema columns{jr_defs(DataType::Int64, DataType::Int64, DataType::Int64, DataType::Int64)};
    const std::vector<ScalarValue> row{i64(1), i64(1)};
    const std::string unsupported =
        "unsupported expression in join residual condition; move it into WHERE or rewrite the join condition";
    // The left side of the OR already holds, yet the aggregate on its right still fails.
    const PlanExpr with_agg =
        jr_or(jr_bool(true), sc_bin(ft_agg(planner::AggFunc::Sum, sc_col(0)), Op::Gt, sc_int(1)));
    EXPECT_NE(ft_error([&] { jr::eval_predicate(with_agg, row, row, 2, columns); }).find(unsupported),
              std::string::npos);
    EXPECT_NE(
        ft_error([&] { jr::eval_predicate(PlanExpr::Wildcard{}, row, row, 2, columns); }).find(unsupported),
        std::string::npos);
    // Among many candidates too, and where a branch that is never taken holds it.
    const std::vector<std::vector<ScalarValue>> many(40, row);
    EXPECT_NE(ft_error([&] { jr::eval_pairs(with_agg, many, row, true, 2, columns); }).find(unsupported),
              std::string::npos);
    // The WHEN is constantly false, so the aggregate under it would go unnoticed if only taken
    // branches were checked.
    const PlanExpr untaken =
        PlanExpr::Case{{}, {{jr_bool(false), ft_agg(planner::AggFunc::Sum, sc_col(0))}}, {}};
    EXPECT_NE(ft_error([&] { jr::eval_predicate(untaken, row, row, 2, columns); }).find(unsupported),
              std::string::npos);
    // An unknown function is reported by its name, not with the general message about unsupported
    // expressions.
    EXPECT_NE(ft_error([&] {
                  jr::eval_predicate(ft_call("no_such_fn", {sc_col(0)}), row, row, 2, columns);
              }).find("unknown function 'no_such_fn'"),
              std::string::npos);
}

}  // namespace
}  // namespace korvel::sql::execution::testing
