#pragma once
// Expressions, batches and a scripted child operator for the filter, projection and evaluator tests.

#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/execution/operators/operator.h"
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

inline PlanExpr ft_col(std::uint64_t i) {
    return PlanExpr::column(i);
}
inline PlanExpr ft_lit(ScalarValue v) {
    return PlanExpr::literal(std::move(v));
}
inline PlanExpr ft_i64(std::int64_t v) {
    return ft_lit(ScalarValue::int64(v));
}
inline PlanExpr ft_f64(double v) {
    return ft_lit(ScalarValue::float64(v));
}
inline PlanExpr ft_bin(PlanExpr l, Op op, PlanExpr r) {
    return PlanExpr::binary(std::move(l), op, std::move(r));
}
inline PlanExpr ft_not(PlanExpr e) {
    return PlanExpr::Not{planner::box_expr(std::move(e))};
}
inline PlanExpr ft_in(PlanExpr e, std::vector<ScalarValue> values, bool negated = false) {
    return PlanExpr::In{planner::box_expr(std::move(e)), std::move(values), negated};
}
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

inline ColumnDef ft_def(std::string name, DataType t, std::int32_t scale = 0) {
    ColumnDef d = ColumnDef::make(std::move(name), t);
    d.scale = scale;
    return d;
}

// A column of `t` holding the values (each of type `t`, or NULL).
inline ColumnArray ft_column(DataType t, const std::vector<ScalarValue>& values) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const ScalarValue& v : values) c.push_scalar(v.is_null() ? ScalarValue::null(t) : v);
    return c;
}
inline ColumnArray ft_int32s(const std::vector<std::optional<std::int32_t>>& v) {
    std::vector<ScalarValue> s;
    for (const auto& x : v) s.push_back(ScalarValue::int32(x));
    return ft_column(DataType::Int32, s);
}
inline ColumnArray ft_int64s(const std::vector<std::optional<std::int64_t>>& v) {
    std::vector<ScalarValue> s;
    for (const auto& x : v) s.push_back(ScalarValue::int64(x));
    return ft_column(DataType::Int64, s);
}
inline ColumnArray ft_decimals(const std::vector<std::optional<std::int64_t>>& stored) {
    std::vector<ScalarValue> s;
    for (const auto& x : stored) s.push_back(ScalarValue::decimal(x));
    return ft_column(DataType::Decimal, s);
}

inline RecordBatch ft_batch(std::vector<ColumnDef> defs, std::vector<ColumnArray> columns) {
    return RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(columns));
}

// Column `c` of every row as a signed integer (NULL as none).
inline std::vector<std::optional<std::int64_t>> ft_ints(const RecordBatch& b, std::size_t c) {
    std::vector<std::optional<std::int64_t>> out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(b.columns()[c].int_at(r));
    return out;
}

// A child that hands out the batches it was given, then the end; it records the IN filters offered.
class ScriptedChild final : public operators::Operator {
  public:
    explicit ScriptedChild(std::vector<RecordBatch> batches, bool takes_filters = false)
        : batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())),
          takes_filters_(takes_filters) {}

    std::optional<RecordBatch> next_batch() override {
        ++pulls_;
        if (batches_.empty()) return std::nullopt;
        RecordBatch b = std::move(batches_.front());
        batches_.pop_front();
        return b;
    }
    bool push_in_list_filter(operators::InListFilter filter) override {
        offered_.push_back(std::move(filter));
        return takes_filters_;
    }

    std::size_t pulls() const { return pulls_; }
    const std::vector<operators::InListFilter>& offered() const { return offered_; }

  private:
    std::deque<RecordBatch> batches_;
    bool takes_filters_;
    std::size_t pulls_ = 0;
    std::vector<operators::InListFilter> offered_;
};

}  // namespace korvel::sql::execution::testing
