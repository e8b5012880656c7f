/*
 * Builds small plan expressions by hand and checks the type that infer_expr_type gives them
 * against one schema, without evaluating a row. The ty_ helpers make expressions from column
 * positions, typing_input makes the schema those positions index, and the single test walks a
 * table of expressions with their expected types. Enumerators of Col double as column positions,
 * so the enum and the type list in typing_input must keep the same order. The columns after the
 * enumerated ones stand for aggregate outputs and are found by name rather than by position.
 */
#include "sql/planner/expr_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/planner/plan.h"

namespace korvel::sql::execution {
namespace {

using planner::AggFunc;
using planner::AggregateExpr;
using planner::BinaryOperator;
using planner::box_expr;
using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// One column per type the cases combine, then aggregate outputs as a plan above an aggregation sees them.
enum Col : std::uint64_t { I64, U64, I32, U32, U8, I16, I8, F32, F64, Dec, Date, Ts, Iv, Text, Flag };

// Yields nineteen columns: fifteen plain ones at the positions Col names, then four whose names
// matter. A new plain type has to go in at the same place in both lists, or the cases after it
// silently read a neighbour's type.
types::Schema typing_input() {
    types::Schema s;
    // Position i here must hold the type that the i-th enumerator of Col stands for; Dec is 9, for
    // example, so DataType::Decimal sits at index 9.
    const DataType order[] = {DataType::Int64,    DataType::UInt64,  DataType::Int32, DataType::UInt32,
                              DataType::UInt8,    DataType::Int16,   DataType::Int8,  DataType::Float32,
                              DataType::Float64,  DataType::Decimal, DataType::Date,  DataType::Timestamp,
                              DataType::Interval, DataType::VarChar, DataType::Bool};
    // The size is read before the push, so the names run from c0 to c14 and none of them can be
    // taken for an aggregate's output.
    for (DataType t : order) s.columns.push_back(ColumnDef::make("c" + std::to_string(s.columns.size()), t));
    s.columns.push_back(ColumnDef::make("summary", DataType::VarChar));  // "sum" without "(": no output
    // The case differs from the lower-case calls in the test's labels, and the type differs from
    // INT64, the answer when no column is found, so a hit can be told from the fallback.
    s.columns.push_back(ColumnDef::make("SUM(a)", DataType::Decimal));
    s.columns.push_back(ColumnDef::make("COUNT(*)", DataType::UInt32));
    // An aggregate is matched by its function and the opening bracket, so the DISTINCT inside does
    // not keep a plain min from finding this column.
    s.columns.push_back(ColumnDef::make("min(DISTINCT x)", DataType::Date));
    return s;
}

PlanExpr ty_col(std::uint64_t i) {
    return PlanExpr::column(i);
}
PlanExpr ty_lit(ScalarValue v) {
    return PlanExpr::literal(std::move(v));
}
PlanExpr ty_bin(std::uint64_t l, BinaryOperator op, std::uint64_t r) {
    return PlanExpr::binary(ty_col(l), op, ty_col(r));
}
PlanExpr ty_agg(AggFunc f, PlanExpr arg) {
    return AggregateExpr{f, box_expr(std::move(arg)), false};
}
PlanExpr ty_call(std::string name, std::vector<PlanExpr> args) {
    return PlanExpr::Function{std::move(name), std::move(args)};
}
// The WHEN conditions are all the BOOL column, which none of the CASE cases expects as a result,
// so a condition folded into the type by mistake would show up. The operand is left unset, which
// makes this the searched form of CASE.
PlanExpr ty_case(std::vector<PlanExpr> thens, std::optional<PlanExpr> otherwise) {
    PlanExpr::Case c;
    for (PlanExpr& t : thens) c.when_clauses.emplace_back(ty_col(Flag), std::move(t));
    // With no ELSE the clause keeps its default state; the inference then has only the THEN
    // results to fold.
    if (otherwise) c.else_clause = box_expr(std::move(*otherwise));
    return c;
}

// One table covers all the rules because each case needs only an expression and a type. An
// aggregate here is typed by looking for its output column in the input schema, not by its
// argument: sum over a VARCHAR column still gives DECIMAL, the type of SUM(a).
TEST(ExprType, EachExpressionKindFollowsItsRule) {
    const types::Schema input = typing_input();
    // Only result_type is filled in: the subquery case expects that type to be handed on
    // unchanged.
    planner::CorrelatedSubqueryPlan scalar_text;
    scalar_text.result_type = DataType::VarChar;
    struct Case {
        const char* what;
        PlanExpr e;
        DataType want;
    };
    // Arithmetic folds from the inside out: INT8 + INT16 gives INT16, and that times FLOAT32 gives
    // FLOAT32. Division gives FLOAT64 even for two INT32 or a DECIMAL operand, while the remainder
    // of two INT32 stays INT32. Two operands of the same type keep it, as DATE + DATE does, but
    // DATE + INT32 gives INT32. INT64 is the answer where no rule yields a type, as for a column
    // index of 99, BOOL + VARCHAR, an empty CASE or a wildcard.
    const Case cases[] = {
        {"column", ty_col(Ts), DataType::Timestamp},
        {"column beyond the schema", ty_col(99), DataType::Int64},
        {"NULL literal keeps its type", ty_lit(ScalarValue::null(DataType::Date)), DataType::Date},
        {"literal", ty_lit(ScalarValue::uint16(3)), DataType::UInt16},
        // promotion through arithmetic
        {"INT64 + UINT64", ty_bin(I64, BinaryOperator::Add, U64), DataType::UInt64},
        {"INT32 * UINT32", ty_bin(I32, BinaryOperator::Mul, U32), DataType::UInt32},
        {"UINT8 - INT16", ty_bin(U8, BinaryOperator::Sub, I16), DataType::Int16},
        {"INT64 + FLOAT32", ty_bin(I64, BinaryOperator::Add, F32), DataType::Float32},
        {"DECIMAL + FLOAT64", ty_bin(Dec, BinaryOperator::Add, F64), DataType::Decimal},
        {"DECIMAL * INT8", ty_bin(Dec, BinaryOperator::Mul, I8), DataType::Decimal},
        {"INT32 / INT32", ty_bin(I32, BinaryOperator::Div, I32), DataType::Float64},
        {"DECIMAL / INT64", ty_bin(Dec, BinaryOperator::Div, I64), DataType::Float64},
        {"INT32 % INT32", ty_bin(I32, BinaryOperator::Mod, I32), DataType::Int32},
        {"DATE + DATE", ty_bin(Date, BinaryOperator::Add, Date), DataType::Date},
        {"DATE + INT32", ty_bin(Date, BinaryOperator::Add, I32), DataType::Int32},
        {"TIMESTAMP - INTERVAL", ty_bin(Ts, BinaryOperator::Sub, Iv), DataType::Int64},
        {"VARCHAR + VARCHAR", ty_bin(Text, BinaryOperator::Add, Text), DataType::VarChar},
        {"VARCHAR + INT32", ty_bin(Text, BinaryOperator::Add, I32), DataType::Int32},
        {"BOOL + BOOL", ty_bin(Flag, BinaryOperator::Add, Flag), DataType::Bool},
        {"BOOL + VARCHAR", ty_bin(Flag, BinaryOperator::Add, Text), DataType::Int64},
        {"nested", PlanExpr::binary(ty_bin(I8, BinaryOperator::Add, I16), BinaryOperator::Mul, ty_col(F32)),
         DataType::Float32},
        // truth values
        {"a = b", ty_bin(I64, BinaryOperator::Eq, Text), DataType::Bool},
        {"a AND b", ty_bin(Flag, BinaryOperator::And, Flag), DataType::Bool},
        {"NOT x", PlanExpr::Not{box_expr(ty_col(Flag))}, DataType::Bool},
        {"x IS NULL", PlanExpr::IsNull{box_expr(ty_col(I64))}, DataType::Bool},
        {"x IS NOT NULL", PlanExpr::IsNotNull{box_expr(ty_col(I64))}, DataType::Bool},
        {"x IN (1, 2)",
         PlanExpr::In{box_expr(ty_col(I64)), {ScalarValue::int64(1), ScalarValue::int64(2)}, false},
         DataType::Bool},
        {"x BETWEEN 1 AND 2",
         PlanExpr::Between{box_expr(ty_col(I64)), box_expr(ty_lit(ScalarValue::int64(1))),
                           box_expr(ty_lit(ScalarValue::int64(2))), false},
         DataType::Bool},
        {"x LIKE 'a%'", PlanExpr::Like{box_expr(ty_col(Text)), "a%", false}, DataType::Bool},
        // aggregates by output column name
        {"count(*) finds COUNT(*)", ty_agg(AggFunc::Count, PlanExpr::Wildcard{}), DataType::UInt32},
        {"sum(a) skips summary", ty_agg(AggFunc::Sum, ty_col(I64)), DataType::Decimal},
        {"sum(b) takes sum(a)'s column", ty_agg(AggFunc::Sum, ty_col(Text)), DataType::Decimal},
        {"min finds min(DISTINCT x)", ty_agg(AggFunc::Min, ty_col(I64)), DataType::Date},
        {"avg without a column", ty_agg(AggFunc::Avg, ty_col(F64)), DataType::Int64},
        // CASE folds its results only
        {"CASE 1 ELSE 2.5", ty_case({ty_lit(ScalarValue::int64(1))}, ty_lit(ScalarValue::float64(2.5))),
         DataType::Float64},
        {"CASE INT8, INT16 without ELSE", ty_case({ty_col(I8), ty_col(I16)}, std::nullopt), DataType::Int16},
        {"CASE 'x' ELSE 'y'", ty_case({ty_lit(ScalarValue::varchar("x"))}, ty_lit(ScalarValue::varchar("y"))),
         DataType::VarChar},
        {"CASE with only ELSE", ty_case({}, ty_col(Dec)), DataType::Decimal},
        {"CASE with nothing", ty_case({}, std::nullopt), DataType::Int64},
        // functions over their argument types
        {"upper", ty_call("Upper", {ty_col(Text)}), DataType::VarChar},
        {"abs", ty_call("ABS", {ty_col(I32)}), DataType::Float64},
        {"coalesce(INT32, VARCHAR)", ty_call("coalesce", {ty_col(I32), ty_col(Text)}), DataType::VarChar},
        {"ifnull(UINT8, INT8)", ty_call("ifnull", {ty_col(U8), ty_col(I8)}), DataType::Int64},
        {"coalesce()", ty_call("coalesce", {}), DataType::Int64},
        {"cast takes its second argument",
         ty_call("cast", {ty_col(I64), ty_lit(ScalarValue::null(DataType::Float32))}), DataType::Float32},
        {"unknown name takes its first argument", ty_call("nullif", {ty_col(Date), ty_col(I64)}),
         DataType::Date},
        {"function of an expression", ty_call("nullif", {ty_bin(I32, BinaryOperator::Add, U32)}),
         DataType::UInt32},
        // the rest
        {"correlated subquery",
         PlanExpr::CorrelatedSubquery{planner::make_box<planner::CorrelatedSubqueryPlan>(scalar_text)},
         DataType::VarChar},
        {"wildcard", PlanExpr::Wildcard{}, DataType::Int64},
    };
    for (const Case& c : cases) {
        // The comparison below prints two types only, so the label is what identifies the failing
        // case. EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(infer_expr_type(c.e, input), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution
