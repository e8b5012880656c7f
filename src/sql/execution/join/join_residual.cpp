#include "sql/execution/join/join_residual.h"

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/evaluate_predicate.h"

namespace korvel::sql::execution::join_residual {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

constexpr std::string_view kUnsupported =
    "unsupported expression in join residual condition; move it into WHERE or rewrite the join condition";

bool jr_unsupported(const PlanExpr& e) {
    planner::check_walk_stack();
    if (e.is<PlanExpr::Aggregate>() || e.is<PlanExpr::ScalarSubquery>() || e.is<PlanExpr::ExistsSubquery>() ||
        e.is<PlanExpr::InSubquery>() || e.is<PlanExpr::CorrelatedSubquery>() || e.is<PlanExpr::Wildcard>()) {
        return true;
    }
    return e.any_child([](const PlanExpr& c) { return jr_unsupported(c); });
}

// The filter would read an aggregate as a column of the batch and fail on a subquery as an internal
// shape; here both are the condition's own fault, refused before any pair is judged.
void jr_check(const PlanExpr& condition) {
    if (jr_unsupported(condition)) throw DbError::sql(std::string(kUnsupported));
}

// Where the pairs' values come from: pair i is `rows[i]` on the `rows_left` side and `probe` on the other;
// a lone pair (`rows` empty) is `lone` on the `rows_left` side.
struct JrPairs {
    std::span<const std::vector<ScalarValue>> rows;
    std::span<const ScalarValue> probe;
    bool rows_left = true;
    std::size_t left_count = 0;
    std::span<const ScalarValue> lone;

    std::size_t size() const { return rows.empty() ? 1 : rows.size(); }
    // Pair i's value at joined position k; null beyond its list.
    const ScalarValue* at(std::size_t i, std::size_t k) const {
        const bool left = k < left_count;
        const std::size_t p = left ? k : k - left_count;
        const std::span<const ScalarValue> side =
            left != rows_left ? probe : rows.empty() ? lone : std::span<const ScalarValue>(rows[i]);
        return p < side.size() ? &side[p] : nullptr;
    }
};

// Position k's type over pairs [begin, end): its definition's when every value is of that type or NULL;
// the type the values share instead when they share another; none when two types meet, which only a batch
// per pair can hold.
std::optional<DataType> jr_type(const JrPairs& pairs, std::size_t k, DataType def, std::size_t begin,
                                std::size_t end) {
    std::optional<DataType> seen;
    for (std::size_t i = begin; i < end; ++i) {
        const ScalarValue* v = pairs.at(i, k);
        if (v == nullptr || v->is_null()) continue;
        if (seen && *seen != v->data_type()) return std::nullopt;
        seen = v->data_type();
    }
    return seen.value_or(def);
}

// The pairs [begin, end) as one batch; none when two types meet at one position. The batch lives only
// for one evaluation inside this file, so where every value fits its definition it borrows `columns`
// instead of copying them for each probe row.
std::optional<RecordBatch> jr_batch(const JrPairs& pairs, const types::Schema& columns, std::size_t begin,
                                    std::size_t end) {
    const std::size_t n = end - begin;
    std::shared_ptr<types::Schema> changed;
    for (std::size_t k = 0; k < columns.columns.size(); ++k) {
        const std::optional<DataType> t = jr_type(pairs, k, columns.columns[k].data_type, begin, end);
        if (!t) return std::nullopt;
        if (*t == columns.columns[k].data_type) continue;
        if (!changed) changed = std::make_shared<types::Schema>(columns);
        ColumnDef& def = changed->columns[k];
        def.data_type = *t;
        if (*t != DataType::Decimal) def.scale = 0;
    }
    std::shared_ptr<const types::Schema> schema =
        changed ? std::shared_ptr<const types::Schema>(std::move(changed))
                : std::shared_ptr<const types::Schema>(std::shared_ptr<void>(), &columns);
    std::vector<types::ColumnArray> cols;
    cols.reserve(schema->columns.size());
    for (std::size_t k = 0; k < schema->columns.size(); ++k) {
        types::ColumnArray col = types::ColumnArray::with_capacity(schema->columns[k].data_type, n);
        for (std::size_t i = begin; i < end; ++i) {
            const ScalarValue* v = pairs.at(i, k);
            if (v == nullptr || v->is_null()) {
                col.push_null();
            } else {
                col.push_scalar(*v);
            }
        }
        cols.push_back(std::move(col));
    }
    return RecordBatch::try_new_with_rows(std::move(schema), std::move(cols), n);
}

std::vector<std::uint8_t> jr_mask(const PlanExpr& condition, const JrPairs& pairs,
                                  const types::Schema& columns) {
    const std::size_t n = pairs.size();
    if (std::optional<RecordBatch> batch = jr_batch(pairs, columns, 0, n)) {
        std::vector<std::uint8_t> mask = filter::evaluate_predicate(condition, *batch, nullptr);
        mask.resize(n, 0);
        return mask;
    }
    // Values of two types at one position: each pair is its own batch of one row.
    std::vector<std::uint8_t> mask(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<RecordBatch> one = jr_batch(pairs, columns, i, i + 1);
        if (!one) throw InternalFault("a single candidate pair has two types at one position");
        mask[i] = filter::evaluate_predicate(condition, *one, nullptr).at(0);
    }
    return mask;
}

}  // namespace

ScalarValue eval_expr(const PlanExpr& e, std::span<const ScalarValue> left,
                      std::span<const ScalarValue> right, std::size_t left_count,
                      const types::Schema& columns) {
    jr_check(e);
    const JrPairs pairs{{}, right, true, left_count, left};
    const std::optional<RecordBatch> batch = jr_batch(pairs, columns, 0, 1);
    if (!batch) throw InternalFault("a single candidate pair has two types at one position");
    return filter::evaluate_expr(e, *batch, nullptr).at(0);
}

bool eval_predicate(const PlanExpr& condition, std::span<const ScalarValue> left,
                    std::span<const ScalarValue> right, std::size_t left_count,
                    const types::Schema& columns) {
    jr_check(condition);
    return jr_mask(condition, JrPairs{{}, right, true, left_count, left}, columns).at(0) != 0;
}

bool batch_condition(const PlanExpr& condition) {
    return !jr_unsupported(condition);
}

std::vector<std::uint8_t> eval_pairs(const PlanExpr& condition,
                                     std::span<const std::vector<ScalarValue>> rows,
                                     std::span<const ScalarValue> probe, bool rows_left,
                                     std::size_t left_count, const types::Schema& columns) {
    if (rows.empty()) return {};
    jr_check(condition);
    return jr_mask(condition, JrPairs{rows, probe, rows_left, left_count}, columns);
}

ScalarValue compare(const ScalarValue& a, BinaryOperator op, const ScalarValue& b, OperandScales scales) {
    if (!parser::is_comparison(op)) return ScalarValue::null(DataType::Bool);
    const auto def = [](const char* name, const ScalarValue& v, std::optional<std::uint32_t> scale,
                        std::optional<std::uint32_t> other) {
        ColumnDef d = ColumnDef::make(name, v.data_type());
        if (v.data_type() == DataType::Decimal) {
            d.scale = static_cast<std::int32_t>(scale.value_or(other.value_or(0)));
            d.precision = 18;
        }
        return d;
    };
    const types::Schema columns{
        {def("a", a, scales.left, scales.right), def("b", b, scales.right, scales.left)}};
    const ScalarValue left[] = {a};
    const ScalarValue right[] = {b};
    const JrPairs pairs{{}, right, true, 1, left};
    const std::optional<RecordBatch> batch = jr_batch(pairs, columns, 0, 1);
    if (!batch) throw InternalFault("a single candidate pair has two types at one position");
    const PlanExpr e = PlanExpr::binary(PlanExpr::column(0), op, PlanExpr::column(1));
    return filter::evaluate_expr(e, *batch, nullptr).at(0);
}

}  // namespace korvel::sql::execution::join_residual
