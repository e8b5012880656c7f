/*
 * Shorthand builders that let a test write a plan tree as nested calls: operands come in by value
 * and are moved into the node that is returned. The column builders turn optional values into
 * typed scalars and pass them through ft_column, which appends them one row at a time. Other names
 * are only brought in from the scan and operator test headers.
 */
#pragma once
// Expressions, batches and a scripted child operator for the filter, projection and evaluator tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "operators_test_util.h"
#include "scan_test_util.h"
#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::testing {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Op = BinaryOperator;
using scan::testing::sc_batch;
using scan::testing::sc_bin;
using scan::testing::sc_col;
using scan::testing::sc_def;
using scan::testing::sc_in;
using scan::testing::sc_int;
using scan::testing::sc_int64s;
using scan::testing::sc_ints_of;
using scan::testing::sc_lit;

inline PlanExpr ft_f64(double v) {
    return sc_lit(ScalarValue::float64(v));
}
inline PlanExpr ft_not(PlanExpr e) {
    return PlanExpr::Not{planner::box_expr(std::move(e))};
}
// The bounds are stored as given: nothing here checks that lo is at most hi, so a reversed range
// can be built too.
inline PlanExpr ft_between(PlanExpr e, PlanExpr lo, PlanExpr hi, bool negated = false) {
    return PlanExpr::Between{planner::box_expr(std::move(e)), planner::box_expr(std::move(lo)),
                             planner::box_expr(std::move(hi)), negated};
}
inline PlanExpr ft_call(std::string name, std::vector<PlanExpr> args) {
    return PlanExpr::Function{std::move(name), std::move(args)};
}
inline PlanExpr ft_agg(planner::AggFunc f, PlanExpr arg, bool distinct = false) {
    return planner::AggregateExpr{f, planner::box_expr(std::move(arg)), distinct};
}

// A column of `t` holding the values (each of type `t`, or NULL).
inline ColumnArray ft_column(DataType t, const std::vector<ScalarValue>& values) {
    ColumnArray c = ColumnArray::new_empty(t);
    // A NULL is made again with type `t`, so its own type does not matter; other values are pushed
    // unchanged.
    for (const ScalarValue& v : values) c.push_scalar(v.is_null() ? ScalarValue::null(t) : v);
    return c;
}
inline ColumnArray ft_int32s(const std::vector<std::optional<std::int32_t>>& v) {
    std::vector<ScalarValue> s;
    for (const auto& x : v) s.push_back(ScalarValue::int32(x));
    return ft_column(DataType::Int32, s);
}
// No scale is applied here, so callers pass the stored integer and not the number as displayed.
inline ColumnArray ft_decimals(const std::vector<std::optional<std::int64_t>>& stored) {
    std::vector<ScalarValue> s;
    for (const auto& x : stored) s.push_back(ScalarValue::decimal(x));
    return ft_column(DataType::Decimal, s);
}

// The display text of the `DbError` that `f` throws, or "no error".
inline std::string ft_error(const std::function<void()>& f) {
    // Only DbError becomes text; another exception type leaves the helper and fails the test.
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

using operators::testing::ScriptedChild;

}  // namespace korvel::sql::execution::testing
