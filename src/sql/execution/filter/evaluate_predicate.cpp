#include "sql/execution/filter/evaluate_predicate.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/eval/row_eval.h"
#include "sql/execution/expr_vec/expr_vec.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/functions/registry.h"
#include "sql/execution/helpers/value_compare.h"

namespace korvel::sql::execution::filter {

namespace {

using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Op = parser::BinaryOperator;
using Truth = eval::Truth;

bool ep_is_nan(const ScalarValue& v) {
    const DataType t = v.data_type();
    return !v.is_null() && (t == DataType::Float32 || t == DataType::Float64) && std::isnan(v.as_f64());
}

bool ep_is_comparison(Op op) {
    return op == Op::Eq || op == Op::Neq || op == Op::Lt || op == Op::Gt || op == Op::Lte || op == Op::Gte;
}

const ColumnDef* ep_column_def(const PlanExpr& e, const RecordBatch& batch) {
    const auto* c = e.as_if<PlanExpr::Column>();
    if (c == nullptr || c->index >= batch.schema().columns.size()) return nullptr;
    return &batch.schema().columns[c->index];
}

bool ep_is_decimal_column(const PlanExpr& e, const RecordBatch& batch) {
    const ColumnDef* d = ep_column_def(e, batch);
    return d != nullptr && d->data_type == DataType::Decimal;
}

bool ep_is_decimal_operand(const PlanExpr& e, const RecordBatch& batch) {
    if (const auto* l = e.as_if<PlanExpr::Literal>()) return l->value.data_type() == DataType::Decimal;
    return ep_is_decimal_column(e, batch);
}

// A DECIMAL column compared with a number of another type: the kernels compare its stored integer, the
// row path puts the number in the column's scale first.
bool ep_needs_scaled_compare(const PlanExpr& e, const RecordBatch& batch) {
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        if (ep_is_comparison(b->op)) {
            const bool l = ep_is_decimal_column(*b->left, batch);
            const bool r = ep_is_decimal_column(*b->right, batch);
            if ((l && !ep_is_decimal_operand(*b->right, batch)) ||
                (r && !ep_is_decimal_operand(*b->left, batch)))
                return true;
        }
        return ep_needs_scaled_compare(*b->left, batch) || ep_needs_scaled_compare(*b->right, batch);
    }
    if (const auto* n = e.as_if<PlanExpr::Not>()) return ep_needs_scaled_compare(*n->expr, batch);
    return false;
}

std::string_view ep_kind_name(const PlanExpr& e) {
    if (e.is<PlanExpr::Aggregate>()) return "an aggregate";
    if (e.is<PlanExpr::Wildcard>()) return "a wildcard";
    return "a subquery";
}

// Row-at-a-time evaluation over one batch.
class RowEvaluator {
  public:
    explicit RowEvaluator(const RecordBatch& batch) : batch_(batch) {}

    ScalarValue value(const PlanExpr& e, std::size_t row) const {
        if (const auto* c = e.as_if<PlanExpr::Column>()) {
            if (c->index >= batch_.columns().size())
                throw DbError::internal(fmt::format("predicate column {} is not in the batch", c->index));
            return batch_.columns()[c->index].scalar(row);
        }
        if (const auto* l = e.as_if<PlanExpr::Literal>()) return l->value;
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
            if (ep_is_comparison(b->op) || b->op == Op::And || b->op == Op::Or) return boolean(truth(e, row));
            return arith_scalars(value(*b->left, row), b->op, value(*b->right, row));
        }
        if (const auto* f = e.as_if<PlanExpr::Function>()) return call(*f, row);
        if (const auto* c = e.as_if<PlanExpr::Case>()) return case_value(*c, row);
        if (e.is<PlanExpr::Not>() || e.is<PlanExpr::IsNull>() || e.is<PlanExpr::IsNotNull>() ||
            e.is<PlanExpr::In>() || e.is<PlanExpr::Between>() || e.is<PlanExpr::Like>())
            return boolean(truth(e, row));
        throw DbError::sql(fmt::format("{} cannot be evaluated in a scan filter", ep_kind_name(e)));
    }

    Truth truth(const PlanExpr& e, std::size_t row) const {
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
            if (b->op == Op::And) {
                const Truth l = truth(*b->left, row);
                if (l == false) return false;
                const Truth r = truth(*b->right, row);
                if (r == false) return false;
                if (l && r) return true;
                return std::nullopt;
            }
            if (b->op == Op::Or) {
                const Truth l = truth(*b->left, row);
                if (l == true) return true;
                const Truth r = truth(*b->right, row);
                if (r == true) return true;
                if (l && r) return false;
                return std::nullopt;
            }
            if (ep_is_comparison(b->op)) return comparison(*b, row);
        }
        if (const auto* n = e.as_if<PlanExpr::Not>()) {
            const Truth t = truth(*n->expr, row);
            if (!t) return std::nullopt;
            return !*t;
        }
        if (const auto* n = e.as_if<PlanExpr::IsNull>()) return value(*n->expr, row).is_null();
        if (const auto* n = e.as_if<PlanExpr::IsNotNull>()) return !value(*n->expr, row).is_null();
        if (const auto* in = e.as_if<PlanExpr::In>()) return in_list(*in, row);
        if (const auto* bt = e.as_if<PlanExpr::Between>()) return between(*bt, row);
        if (const auto* l = e.as_if<PlanExpr::Like>()) {
            const ScalarValue v = value(*l->expr, row);
            if (v.is_null()) return std::nullopt;
            return helpers::scalar_utils::value_like(v, l->pattern) != l->negated;
        }
        return eval::scalar_truth(value(e, row));
    }

  private:
    static ScalarValue boolean(Truth t) { return ScalarValue::boolean(t); }

    Truth comparison(const PlanExpr::BinaryOp& b, std::size_t row) const {
        const ScalarValue l = value(*b.left, row);
        const ScalarValue r = value(*b.right, row);
        // A NaN operand leaves the comparison unknown, as the column kernels' path has it.
        if (l.is_null() || r.is_null() || ep_is_nan(l) || ep_is_nan(r)) return std::nullopt;
        const ColumnDef* ld = ep_column_def(*b.left, batch_);
        const ColumnDef* rd = ep_column_def(*b.right, batch_);
        if (b.op == Op::Eq) return eval::dml_equal(l, ld, r, rd);
        if (b.op == Op::Neq) return !eval::dml_equal(l, ld, r, rd);
        const auto c = eval::dml_compare(l, ld, r, rd);
        if (!c) return false;
        switch (b.op) {
            case Op::Lt:
                return *c < 0;
            case Op::Gt:
                return *c > 0;
            case Op::Lte:
                return *c <= 0;
            default:
                return *c >= 0;
        }
    }

    Truth in_list(const PlanExpr::In& in, std::size_t row) const {
        const ScalarValue probe = value(*in.expr, row);
        if (probe.is_null()) return std::nullopt;
        const ColumnDef* def = ep_column_def(*in.expr, batch_);
        bool null_seen = false;
        for (const ScalarValue& v : in.values) {
            if (v.is_null()) {
                null_seen = true;
                continue;
            }
            if (eval::dml_equal(probe, def, v, nullptr)) return !in.negated;
        }
        if (null_seen) return std::nullopt;
        return in.negated;
    }

    Truth between(const PlanExpr::Between& b, std::size_t row) const {
        const ScalarValue v = value(*b.expr, row);
        const ScalarValue lo = value(*b.low, row);
        const ScalarValue hi = value(*b.high, row);
        if (v.is_null() || lo.is_null() || hi.is_null()) return std::nullopt;
        const ColumnDef* def = ep_column_def(*b.expr, batch_);
        bool inner = false;
        const auto c_lo = eval::dml_compare(v, def, lo, ep_column_def(*b.low, batch_));
        if (c_lo && *c_lo >= 0) {
            const auto c_hi = eval::dml_compare(v, def, hi, ep_column_def(*b.high, batch_));
            inner = c_hi && *c_hi <= 0;
        }
        return inner != b.negated;
    }

    ScalarValue case_value(const PlanExpr::Case& c, std::size_t row) const {
        const ColumnDef* operand_def = c.operand ? ep_column_def(*c.operand, batch_) : nullptr;
        for (const auto& [cond, result] : c.when_clauses) {
            bool match = false;
            if (c.operand) {
                const ScalarValue a = value(*c.operand, row);
                const ScalarValue b = value(cond, row);
                match = !a.is_null() && !b.is_null() &&
                        eval::dml_equal(a, operand_def, b, ep_column_def(cond, batch_));
            } else {
                match = truth(cond, row) == true;
            }
            if (match) return value(result, row);
        }
        if (c.else_clause) return value(*c.else_clause, row);
        return ScalarValue::null(DataType::Bool);
    }

    ScalarValue call(const PlanExpr::Function& f, std::size_t row) const {
        const std::optional<functions::ScalarFn> fn = functions::FunctionRegistry::shared().lookup(f.name);
        if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
        std::vector<ScalarValue> args;
        args.reserve(f.args.size());
        for (const PlanExpr& a : f.args) args.push_back(value(a, row));
        return (*fn)(args);
    }

    const RecordBatch& batch_;
};

}  // namespace

std::vector<std::uint8_t> evaluate_predicate(const PlanExpr& predicate, const RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    std::vector<std::uint8_t> mask(n, 0);
    if (!ep_needs_scaled_compare(predicate, batch)) {
        if (std::optional<types::ColumnArray> column = expr_vec::eval_expr(predicate, batch)) {
            const auto* b = column->get_if<types::BoolArray>();
            if (b != nullptr && b->values.size() == n) {
                for (std::size_t i = 0; i < n; ++i) mask[i] = b->values[i] != 0;
                const std::vector<std::uint64_t>& words = b->nulls.words();
                for (std::size_t w = 0; w < words.size(); ++w) {
                    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                        if (i < n) mask[i] = 0;
                    }
                }
                return mask;
            }
        }
    }
    const RowEvaluator rows(batch);
    for (std::size_t i = 0; i < n; ++i) mask[i] = rows.truth(predicate, i) == true;
    return mask;
}

}  // namespace korvel::sql::execution::filter
