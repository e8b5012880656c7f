/*
 * Checks how ProjectExec turns input batches and a list of expressions into output columns, with
 * their names, types and stored values. Several tests go through pj_project, which runs a
 * projection over one batch and requires that it then ends; those that look at buffers or at more
 * than one batch build the operator themselves. The planner functions that give an output column's
 * definition and decimal scale are also called directly. Decimal results are compared as stored
 * integers, so 150 at scale 2 stands for 1.50.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "correlated_test_util.h"
#include "filter_test_util.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/operators/project.h"
#include "sql/planner/output_column.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace execution::testing;
using Rows = std::vector<std::optional<std::int64_t>>;
using Aliases = std::vector<std::optional<std::string>>;

// The one output batch of a projection over one input batch.
RecordBatch pj_project(const RecordBatch& input, std::vector<PlanExpr> exprs, Aliases aliases = {},
                       std::shared_ptr<subquery_runtime::SubqueryRegistry> registry = nullptr) {
    // An empty list means no alias for any column; it grows to one empty entry per expression, and
    // this has to happen before exprs is moved from.
    if (aliases.empty()) aliases.resize(exprs.size());
    ProjectExec p(std::move(exprs), std::move(aliases), input.schema(),
                  std::make_unique<ScriptedChild>(std::vector<RecordBatch>{input}), std::move(registry));
    std::optional<RecordBatch> out = p.next_batch();
    // gtest's ASSERT macros need a function returning void, so a missing batch is reported by
    // throwing.
    if (!out) throw std::runtime_error("no batch");
    EXPECT_FALSE(p.next_batch());
    return std::move(*out);
}

// a, b, c INT64 with a default on c.
RecordBatch pj_abc() {
    ColumnDef c = sc_def("c", DataType::Int64);
    c.default_value = types::DefaultValue::literal(ScalarValue::int64(9));
    c.nullable = false;
    return sc_batch({sc_def("a", DataType::Int64), sc_def("b", DataType::Int64), c},
                    {sc_int64s({1, 2}), sc_int64s({3, 4}), sc_int64s({5, 6})});
}

TEST(ProjectExec, PlainColumnsAreSelectedWithoutEvaluation) {
    const RecordBatch in = pj_abc();
    // Buffer addresses tell a moved column from a copied one: a_data belongs to in, which outlives
    // the whole test, and same_data to a copy that the projection may consume.
    const std::int64_t* a_data = in.columns()[0].as<types::Int64Array>().values.data();
    RecordBatch same = in;
    const std::int64_t* same_data = same.columns()[0].as<types::Int64Array>().values.data();
    {
        // Every column in place: the input's columns themselves, renamed only.
        std::vector<RecordBatch> batches;
        // Moved in with push_back because a braced initializer list would copy the batch, and the
        // address taken above would no longer belong to the one projected.
        batches.push_back(std::move(same));
        ProjectExec p({sc_col(0), sc_col(1), sc_col(2)}, {std::nullopt, "bee", std::nullopt}, in.schema(),
                      std::make_unique<ScriptedChild>(std::move(batches)));
        const RecordBatch out = *p.next_batch();
        EXPECT_EQ(out.columns()[0].as<types::Int64Array>().values.data(), same_data);
        EXPECT_EQ(out.schema().columns[1].name, "bee");
        // Without an alias the column is expected to keep the input's definition. pj_abc gives c a
        // default and makes it not nullable, so it is more than a bare INT64 definition.
        ColumnDef c = in.schema().columns[2];
        EXPECT_EQ(out.schema().columns[2], c);
    }
    const RecordBatch ca = pj_project(in, {sc_col(2), sc_col(0)});
    EXPECT_EQ(sc_ints_of(ca, 0), (Rows{5, 6}));
    EXPECT_EQ(sc_ints_of(ca, 1), (Rows{1, 2}));
    EXPECT_NE(ca.columns()[1].as<types::Int64Array>().values.data(), a_data);
    // One input column feeds two outputs, each with its own alias. The second must hold the values
    // too, so the first may not simply take them away.
    const RecordBatch aa = pj_project(in, {sc_col(0), sc_col(0)}, {"x", "y"});
    EXPECT_EQ(aa.schema().columns[0].name, "x");
    EXPECT_EQ(sc_ints_of(aa, 1), (Rows{1, 2}));
}

TEST(ProjectExec, ColumnsThatMovedAreFoundByName) {
    const types::Schema planned = pj_abc().schema();
    // The batch holds (c, a) with a now INT32.
    const RecordBatch moved =
        sc_batch({planned.columns[2], sc_def("a", DataType::Int32)}, {sc_int64s({5}), ft_int32s({1})});
    // The expressions use positions of the planned schema (a, b, c). In the batch a sits at 1 and
    // c at 0, so reading by position would return 5 for a, and position 2 would not exist. Found
    // by name, a gives 1 and c + 1 gives 6.
    ProjectExec p({sc_col(0), sc_bin(sc_col(2), Op::Add, sc_int(1))}, {std::nullopt, std::nullopt}, planned,
                  std::make_unique<ScriptedChild>(std::vector<RecordBatch>{moved, moved}));
    // The same layout comes twice, so whatever the first batch sets up has to hold for the next
    // one too.
    for (int k = 0; k < 2; ++k) {
        const RecordBatch out = *p.next_batch();
        // The type follows the batch: a was planned as INT64 but arrives as INT32.
        EXPECT_EQ(out.schema().columns[0].data_type, DataType::Int32);
        EXPECT_EQ(sc_ints_of(out, 0), (Rows{1}));
        EXPECT_EQ(sc_ints_of(out, 1), (Rows{6}));
    }
}

TEST(ProjectExec, ComputedColumnsAreNamedExpr) {
    const RecordBatch out =
        pj_project(pj_abc(), {sc_bin(sc_col(0), Op::Add, sc_col(1)), sc_bin(sc_col(0), Op::Gt, sc_int(1)),
                              sc_bin(sc_col(0), Op::Mul, sc_col(1))});
    ASSERT_EQ(out.schema().columns.size(), 3u);
    EXPECT_EQ(sc_ints_of(out, 2), (Rows{3, 8}));
    for (const ColumnDef& d : out.schema().columns) EXPECT_EQ(d.name, "expr");
    EXPECT_EQ(sc_ints_of(out, 0), (Rows{4, 6}));
    // Row 1 has a = 2, and 2 > 1 comes out as a boolean value, not as an integer 1.
    EXPECT_EQ(out.columns()[1].scalar(1), ScalarValue::boolean(true));
    // No expressions still yield a batch, one without columns; pj_project would throw if there
    // were none.
    EXPECT_EQ(pj_project(pj_abc(), {}).schema().columns.size(), 0u);
}

TEST(ProjectExec, AggregateOutputsKeepTheirDefinitions) {
    ColumnDef count = sc_def("COUNT(*)", DataType::Int64);
    count.nullable = false;
    const types::Schema schema{{sc_def("g", DataType::Int32), count, sc_def("sum(x)", DataType::Decimal, 3)}};
    // The count finds its column in the schema and takes that definition whole, so it stays not
    // nullable.
    EXPECT_EQ(planner::output_column_def(ft_agg(planner::AggFunc::Count, PlanExpr::Wildcard{}), schema,
                                         std::nullopt),
              count);
    // The alias replaces the name only; scale 3 still comes from the schema's sum(x) column.
    const ColumnDef sum = planner::output_column_def(ft_agg(planner::AggFunc::Sum, sc_col(0)), schema, "s");
    EXPECT_EQ(sum.name, "s");
    EXPECT_EQ(sum.scale, 3);
    // The schema has no column for a maximum. The result is then INT64, even though column 0, the
    // argument, is INT32.
    EXPECT_EQ(
        planner::output_column_def(ft_agg(planner::AggFunc::Max, sc_col(0)), schema, std::nullopt).data_type,
        DataType::Int64);
}

TEST(ProjectExec, DecimalExpressionsAreExact) {
    // price DECIMAL(10,2): 1.50, 0.02, NULL; big DECIMAL(20,10): 1.5, 4 and 0.
    const RecordBatch in =
        sc_batch({sc_def("price", DataType::Decimal, 2), sc_def("big", DataType::Decimal, 10)},
                 {ft_decimals({150, 2, std::nullopt}), ft_decimals({15'000'000'000, 40'000'000'000, 0})});
    const PlanExpr price = sc_col(0);
    struct Case {
        const char* what;
        PlanExpr e;
        DataType type;
        std::int32_t scale;
        Rows stored;
    };
    // A product adds the scales: 150 * 150 = 22500 at scale 4 is 2.25. A sum keeps the larger one:
    // 0.5 becomes 50 at scale 2, and 150 + 50 = 200. The literal 1.5 counts as 15 at scale 1, so
    // 150 * 15 = 2250 at scale 3. Modulo zero and text that is not a number give NULL in each row
    // instead of an error, and the column stays DECIMAL with scale 2.
    const Case cases[] = {
        {"price * 2", sc_bin(price, Op::Mul, sc_int(2)), DataType::Decimal, 2, {300, 4, std::nullopt}},
        {"price * price", sc_bin(price, Op::Mul, price), DataType::Decimal, 4, {22500, 4, std::nullopt}},
        {"price + 0.5", sc_bin(price, Op::Add, ft_f64(0.5)), DataType::Decimal, 2, {200, 52, std::nullopt}},
        {"price * 1.5", sc_bin(price, Op::Mul, ft_f64(1.5)), DataType::Decimal, 3, {2250, 30, std::nullopt}},
        {"price % 0",
         sc_bin(price, Op::Mod, sc_int(0)),
         DataType::Decimal,
         2,
         {std::nullopt, std::nullopt, std::nullopt}},
        {"price + 'abc'",
         sc_bin(price, Op::Add, sc_lit(ScalarValue::varchar("abc"))),
         DataType::Decimal,
         2,
         {std::nullopt, std::nullopt, std::nullopt}},
        // 1.5 * 1.5 = 2.25 at scale 20, cut to 18; 4 * 4 = 16 is beyond 64 bits there.
        {"big * big",
         sc_bin(sc_col(1), Op::Mul, sc_col(1)),
         DataType::Decimal,
         18,
         {2'250'000'000'000'000'000, std::nullopt, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RecordBatch out = pj_project(in, {c.e});
        EXPECT_EQ(out.schema().columns[0].data_type, c.type);
        EXPECT_EQ(out.schema().columns[0].scale, c.scale);
        EXPECT_EQ(sc_ints_of(out, 0), c.stored);
    }
    // Division leaves the decimal type even when the divisor is an integer, which agrees with
    // "price / 2" having no decimal scale in DecimalScalesOfExpressions.
    const RecordBatch half = pj_project(in, {sc_bin(price, Op::Div, sc_int(2))});
    EXPECT_EQ(half.schema().columns[0].data_type, DataType::Float64);
}

TEST(ProjectExec, ACaseOverADecimalColumnScalesItsIntegers) {
    // k is 1 in the first row and 0 in the second, so one row takes the decimal branch and the
    // other the integer ELSE.
    const auto over = [](std::int32_t scale) {
        return sc_batch({sc_def("d", DataType::Decimal, scale), sc_def("k", DataType::Int64)},
                        {ft_decimals({125, 7}), sc_int64s({1, 0})});
    };
    PlanExpr::Case c;
    c.when_clauses = {{sc_bin(sc_col(1), Op::Eq, sc_int(1)), sc_col(0)}};
    c.else_clause = planner::box_expr(sc_int(3));
    const RecordBatch out = pj_project(over(2), {PlanExpr(c)});
    EXPECT_EQ(out.schema().columns[0].name, "expr");
    EXPECT_EQ(out.schema().columns[0].scale, 2);
    // Both branches must share the scale of d. The stored 125 passes as it is, and the integer 3
    // becomes 3 * 100 = 300.
    EXPECT_EQ(sc_ints_of(out, 0), (Rows{125, 300}));
    // The largest power of ten that fits a signed 64-bit integer is 10^18, so a scale of 19 is
    // refused with an error.
    EXPECT_EQ(ft_error([&] { pj_project(over(19), {PlanExpr(c)}); }), "SQL error: invalid decimal scale 19");
    // The literal 10^17 fits in 64 bits, but at scale 2 it becomes 10^19, above the maximum of
    // about 9.22 * 10^18. Here that is an error, whereas the overflowing product big * big gives
    // NULL.
    c.else_clause = planner::box_expr(sc_int(100'000'000'000'000'000));
    EXPECT_EQ(ft_error([&] { pj_project(over(2), {PlanExpr(c)}); }),
              "SQL error: decimal projection value overflow");
}

TEST(ProjectExec, DecimalScalesOfExpressions) {
    const types::Schema s{{sc_def("price", DataType::Decimal, 2), sc_def("n", DataType::Int64)}};
    struct Case {
        const char* what;
        PlanExpr e;
        std::optional<std::uint32_t> scale;
    };
    // An empty scale means that the expression is not a decimal. The INT64 column n has none by
    // itself, yet next to price it leaves the scale at 2. The loop below multiplies ten factors of
    // scale 2, which would add up to 20 and is held at 18.
    const Case cases[] = {
        {"a DECIMAL column", sc_col(0), 2},
        {"another column", sc_col(1), std::nullopt},
        {"a float literal", ft_f64(2.25), 2},
        {"an integer literal", sc_int(7), 0},
        {"price - n", sc_bin(sc_col(0), Op::Sub, sc_col(1)), 2},
        {"price / 2", sc_bin(sc_col(0), Op::Div, sc_int(2)), std::nullopt},
        {"price * price * price * price * price * price * price * price * price * price",
         [] {
             PlanExpr e = sc_col(0);
             for (int k = 0; k < 9; ++k) e = sc_bin(std::move(e), Op::Mul, sc_col(0));
             return e;
         }(),
         18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(planner::decimal_scale(c.e, s), c.scale);
    }
    EXPECT_EQ(planner::fraction_digits(0.5), 1u);
    // Small values count their digits as written out in full, 0.0000001, and not as in the
    // exponent form.
    EXPECT_EQ(planner::fraction_digits(1e-7), 7u);
    EXPECT_EQ(planner::fraction_digits(3.0), 0u);
    // Widening 0.1f to double gives about 0.10000000149, so the digits beyond the first come from
    // the float's rounding; the count comes out as 9 although the full value has more.
    EXPECT_EQ(planner::fraction_digits(static_cast<double>(0.1f)), 9u);
}

TEST(ProjectExec, ACorrelatedSubqueryInTheSelectListReachesTheRegistry) {
    // s(k, v) = (1, 42), (2, 43); the subquery reads a of each row.
    auto registry = subquery_runtime::SubqueryRegistry::create();
    const std::uint64_t id = ct_register_table(
        *registry, "s", sc_batch({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64)},
                                 {sc_int64s({1, 2}), sc_int64s({42, 43})}));
    // The final {0} names outer column a as the value for the question mark. Row a = 1 therefore
    // finds v = 42, and a = 2 finds 43.
    const PlanExpr correlated =
        ct_subquery(id, {planner::CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0});
    const RecordBatch out = pj_project(pj_abc(), {correlated}, {}, registry);
    EXPECT_EQ(sc_ints_of(out, 0), (Rows{42, 43}));
    // pj_project passes a null registry by default. The projection then fails with an SQL error
    // and does not produce NULL for the subquery.
    EXPECT_EQ(ft_error([&] { pj_project(pj_abc(), {correlated}); }),
              "SQL error: correlated subquery cannot be evaluated in this context (no subquery registry); "
              "correlated subqueries are only supported in SELECT queries");
}

}  // namespace
}  // namespace korvel::sql::execution::operators
