/*
 * Computes an expression for a whole batch, with one vector of values per node: a parent evaluates
 * its children over all rows and then combines them row by row. `ExprEvaluator::eval` is the
 * single entry of the recursion; it refuses the shapes that have no value here, sends arithmetic
 * down a path that knows DECIMAL scales, and dispatches the rest by node type to an `eval_node`
 * overload. Comparisons, IN and BETWEEN work on three-valued truth lists and become BOOL values
 * only at the end. Null tests leave the class through `null_test_mask`, which comes back in
 * through `evaluate_expr` for operands that are no plain column.
 */
#include "sql/execution/filter/evaluate_expr.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/decimal_eval.h"
#include "sql/planner/like_pattern.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/filter/comparison.h"
#include "sql/execution/filter/in_list.h"
#include "sql/functions/registry.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/base/subquery_registry.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Values = std::vector<ScalarValue>;
namespace project = operators::project;

namespace {

Values ee_nulls(DataType t, std::size_t n) {
    return Values(n, ScalarValue::null(t));
}

Values ee_column(const types::ColumnArray& column, std::size_t n) {
    Values out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(column.scalar(i));
    return out;
}

// "SUM(": the prefix of the output columns an aggregate call gives.
std::string ee_aggregate_prefix(planner::AggFunc f) {
    std::string out(parser::variant_name(f));
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

// Only `name` is folded to upper case, so `prefix` must already be in it: a column "sum(price)"
// matches "SUM(".
bool ee_upper_starts_with(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        const char c = name[k] >= 'a' && name[k] <= 'z' ? static_cast<char>(name[k] - 'a' + 'A') : name[k];
        if (c != prefix[k]) return false;
    }
    return true;
}

// Meant only for the four shapes that `eval` refuses, which is why whatever is left at the end is
// named a wildcard.
std::string ee_shape(const PlanExpr& e) {
    if (const auto* s = e.as_if<PlanExpr::InSubquery>()) {
        return fmt::format("InSubquery {{ negated: {}, .. }}", s->negated);
    }
    if (e.is<PlanExpr::ScalarSubquery>()) return "ScalarSubquery { .. }";
    if (e.is<PlanExpr::ExistsSubquery>()) return "ExistsSubquery { .. }";
    return "Wildcard";
}

// Lives for one evaluation and borrows the batch and the registry, so both must outlive it; its
// methods are const and share no intermediate results.
class ExprEvaluator {
  public:
    ExprEvaluator(const RecordBatch& batch, subquery_runtime::SubqueryRegistry* registry)
        : batch_(batch), registry_(registry), n_(batch.num_rows()) {}

    Values eval(const PlanExpr& e) const {
        planner::check_walk_stack();
        // This must come before the visit, whose catch-all overload for these shapes is
        // unreachable.
        if (e.is<PlanExpr::ScalarSubquery>() || e.is<PlanExpr::ExistsSubquery>() ||
            e.is<PlanExpr::InSubquery>() || e.is<PlanExpr::Wildcard>()) {
            throw DbError::internal(
                fmt::format("unsupported expression shape in filter evaluation: {}", ee_shape(e)));
        }
        // The range test relies on the arithmetic operators lying side by side in the enum from
        // Add to Mod; an operator inserted between them would take this path too.
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>();
            b != nullptr && b->op >= BinaryOperator::Add && b->op <= BinaryOperator::Mod) {
            return arithmetic(e, *b);
        }
        return e.visit([&](const auto& node) -> Values { return eval_node(node); });
    }

  private:
    Values eval_node(const PlanExpr::Column& c) const {
        if (c.index >= batch_.columns().size()) return ee_nulls(DataType::Int64, n_);
        return ee_column(batch_.columns()[c.index], n_);
    }
    Values eval_node(const PlanExpr::Literal& l) const { return Values(n_, l.value); }

    Values eval_node(const PlanExpr::BinaryOp& b) const {
        if (parser::is_comparison(b.op)) {
            return truth_values(
                compare_exprs(*b.left, b.op, *b.right, batch_, registry_, CompareForm::Value));
        }
        // There is no short circuit: both sides are computed for every row, even under AND and OR,
        // so an error on the right is raised whatever the left gives. `l` is then reused as the
        // output.
        Values l = eval(*b.left);
        const Values r = eval(*b.right);
        for (std::size_t i = 0; i < n_; ++i) l[i] = arith_scalars(l[i], b.op, r[i]);
        return l;
    }

    // A DECIMAL value here is its stored integer; only its operand's scale says what it stands for. Exact
    // where `eval_decimal` takes the operation (as stored integers at its scale), else such an operand is
    // read as the number it stands for.
    Values arithmetic(const PlanExpr& e, const PlanExpr::BinaryOp& b) const {
        const std::optional<std::uint32_t> left_scale = planner::decimal_operand_scale(*b.left, batch_.schema());
        const std::optional<std::uint32_t> right_scale = planner::decimal_operand_scale(*b.right, batch_.schema());
        if (!left_scale && !right_scale) return eval_node(b);
        // A scale for the whole expression does not yet mean an exact result: when
        // `eval_decimal_column` gives none, the code below still computes it from real numbers.
        if (planner::decimal_scale(e, batch_.schema())) {
            if (std::optional<types::ColumnArray> d = expr::eval_decimal_column(e, batch_)) return ee_column(*d, n_);
        }
        Values l = eval(*b.left);
        Values r = eval(*b.right);
        // Each side is converted by its own scale: 250 at scale 2 has to enter as 2.5, or adding
        // the integer 1 would give 251 instead of 3.5.
        if (left_scale) {
            for (ScalarValue& x : l) x = project::decimal_as_real(x, *left_scale);
        }
        if (right_scale) {
            for (ScalarValue& x : r) x = project::decimal_as_real(x, *right_scale);
        }
        for (std::size_t i = 0; i < n_; ++i) l[i] = arith_scalars(l[i], b.op, r[i]);
        return l;
    }

    Values eval_node(const PlanExpr::Not& n) const {
        Values v = eval(*n.expr);
        // A value that is not BOOL is treated like NULL and gives the BOOL NULL, not an error.
        for (ScalarValue& x : v) {
            x = x.data_type() == DataType::Bool && !x.is_null() ? ScalarValue::boolean(!x.as_bool())
                                                                : ScalarValue::null(DataType::Bool);
        }
        return v;
    }
    Values eval_node(const PlanExpr::IsNull& n) const { return null_test(*n.expr, true); }
    Values eval_node(const PlanExpr::IsNotNull& n) const { return null_test(*n.expr, false); }

    Values eval_node(const PlanExpr::Aggregate& a) const {
        const std::string prefix = ee_aggregate_prefix(a.func) + "(";
        const auto& defs = batch_.schema().columns;
        std::optional<std::size_t> found;
        for (std::size_t k = 0; k < defs.size(); ++k) {
            if (!ee_upper_starts_with(defs[k].name, prefix)) continue;
            // The scan goes on after the first match to detect a second one: with both SUM(a) and
            // SUM(b) in the batch, the prefix alone cannot tell which is meant.
            if (found) {
                throw DbError::internal(fmt::format(
                    "ambiguous {} aggregate output; projection was not resolved to an exact column",
                    ee_aggregate_prefix(a.func)));
            }
            found = k;
        }
        if (!found || *found >= batch_.columns().size()) return ee_nulls(DataType::Int64, n_);
        return ee_column(batch_.columns()[*found], n_);
    }

    Values eval_node(const PlanExpr::In& in) const {
        return truth_values(in_list_truths(in, batch_, registry_));
    }

    Values eval_node(const PlanExpr::Between& b) const {
        const PlanExpr* all[] = {b.expr.get(), b.low.get(), b.high.get()};
        // The road is chosen once from all three operands, so both halves of the test compare by
        // the same rules, and `x` is evaluated once for the two of them.
        const bool exact = decimal_comparison(all, batch_.schema());
        const ComparisonOperand x = comparison_operand(*b.expr, batch_, registry_, exact);
        const ComparisonOperand lo = comparison_operand(*b.low, batch_, registry_, exact);
        const ComparisonOperand hi = comparison_operand(*b.high, batch_, registry_, exact);
        Truths t = compare_operands(x, BinaryOperator::Gte, lo, n_, CompareForm::Value);
        truths_and(t, compare_operands(x, BinaryOperator::Lte, hi, n_, CompareForm::Value));
        // Negation comes after the AND to keep three-valued logic: for 5 BETWEEN NULL AND 3 the
        // halves are unknown and FALSE, their AND is FALSE, and NOT BETWEEN is therefore TRUE.
        if (b.negated) truths_not(t);
        return truth_values(t);
    }

    Values eval_node(const PlanExpr::Case& c) const {
        std::vector<const PlanExpr*> compared;
        // With an operand, all WHEN values join the choice of road, so one DECIMAL among them
        // moves every comparison of this CASE to exact values; without an operand each WHEN is a
        // condition of its own.
        if (c.operand) {
            compared.push_back(c.operand.get());
            for (const auto& [when, then] : c.when_clauses) compared.push_back(&when);
        }
        const bool exact = c.operand && decimal_comparison(compared, batch_.schema());
        std::optional<ComparisonOperand> operand;
        if (c.operand) operand = comparison_operand(*c.operand, batch_, registry_, exact);
        // The first clause that holds decides a row; every clause is evaluated for every row.
        std::vector<std::size_t> chosen(n_, c.when_clauses.size());
        std::vector<Values> results;
        results.reserve(c.when_clauses.size());
        for (std::size_t k = 0; k < c.when_clauses.size(); ++k) {
            const auto& [when, then] = c.when_clauses[k];
            Truths holds;
            if (operand) {
                const ComparisonOperand w = comparison_operand(when, batch_, registry_, exact);
                // A NULL on either side compares as unknown, so a NULL operand matches no WHEN,
                // not even WHEN NULL, and the row goes to the ELSE.
                holds = compare_operands(*operand, BinaryOperator::Eq, w, n_, CompareForm::Predicate);
            } else {
                const Values cond = eval(when);
                holds.resize(n_);
                for (std::size_t i = 0; i < n_; ++i) {
                    const bool yes =
                        cond[i].data_type() == DataType::Bool && !cond[i].is_null() && cond[i].as_bool();
                    holds[i] = yes ? truth::kTrue : truth::kFalse;
                }
            }
            // Pushed once per clause, so `results[k]` belongs to clause `k`. An error in a THEN is
            // raised even if no row selects it.
            results.push_back(eval(then));
            for (std::size_t i = 0; i < n_; ++i) {
                // The clause count stands for "none yet". With two clauses that both hold, the row
                // gets 0 in the first pass and, no longer being 2, keeps it in the second.
                if (chosen[i] == c.when_clauses.size() && holds[i] == truth::kTrue) chosen[i] = k;
            }
        }
        Values out = c.else_clause ? eval(*c.else_clause) : ee_nulls(DataType::Int64, n_);
        for (std::size_t i = 0; i < n_; ++i) {
            // Moving is allowed because each cell of `results` is read at most once, for the one
            // row that chose it.
            if (chosen[i] < results.size()) out[i] = std::move(results[chosen[i]][i]);
        }
        return out;
    }

    Values eval_node(const PlanExpr::Like& l) const {
        // Declared outside the call because the returned reference may point into it, and the
        // pattern is used until the end of the loop.
        std::optional<planner::LikePattern> local;
        const planner::LikePattern& pattern = planner::pattern_or_compile(l.compiled, l.pattern, local);
        Values v = eval(*l.expr);
        for (ScalarValue& x : v) {
            const bool hit = !x.is_null() && value_like(x, pattern);
            x = x.is_null() ? ScalarValue::null(DataType::Bool) : ScalarValue::boolean(hit != l.negated);
        }
        return v;
    }

    Values eval_node(const PlanExpr::Function& f) const {
        std::vector<Values> args;
        args.reserve(f.args.size());
        // Arguments are evaluated before the check for an empty batch, so their errors appear even
        // when there is no row and the function name is not looked up.
        for (const PlanExpr& a : f.args) args.push_back(eval(a));
        Values out;
        if (n_ == 0) return out;
        const std::optional<functions::ScalarFn> fn = functions::FunctionRegistry::shared().lookup(f.name);
        if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
        const project::DecimalArguments decimals = project::decimal_arguments(f, batch_.schema());
        out.reserve(n_);
        Values row(args.size());
        for (std::size_t i = 0; i < n_; ++i) {
            // `row` is one buffer refilled for each call. The cells are moved out of `args`, which
            // is sound since each is used for one row only.
            for (std::size_t k = 0; k < args.size(); ++k) row[k] = std::move(args[k][i]);
            if (std::optional<ScalarValue> made = project::adapt_decimal_arguments(f.name, decimals, row)) {
                out.push_back(std::move(*made));
                continue;
            }
            out.push_back((*fn)(row));
        }
        return out;
    }

    Values eval_node(const PlanExpr::CorrelatedSubquery& s) const {
        if (!s.subquery) throw common::InternalFault("a correlated subquery without its plan");
        Values out = subquery_runtime::eval_correlated(*s.subquery, batch_, registry_);
        // Parents index the result up to `n_` without checking, so a shorter answer would be read
        // past its end.
        if (out.size() != n_) {
            throw common::InternalFault(
                fmt::format("correlated subquery gave {} values for a batch of {} rows", out.size(), n_));
        }
        return out;
    }

    template <class Shape>
    Values eval_node(const Shape&) const {
        // A template catches any node type without an overload of its own; the assertion turns a
        // newly added one into a compile error instead of a failure at run time.
        static_assert(std::is_same_v<Shape, PlanExpr::ScalarSubquery> ||
                      std::is_same_v<Shape, PlanExpr::ExistsSubquery> ||
                      std::is_same_v<Shape, PlanExpr::InSubquery> ||
                      std::is_same_v<Shape, PlanExpr::Wildcard>);
        common::unreachable("the subquery shapes and the wildcard are refused before the visit");
    }

    Values null_test(const PlanExpr& operand, bool is_null) const {
        const std::vector<std::uint8_t> m = null_test_mask(operand, batch_, registry_, is_null);
        Values out;
        out.reserve(m.size());
        for (const std::uint8_t x : m) out.push_back(ScalarValue::boolean(x != 0));
        return out;
    }

    const RecordBatch& batch_;
    subquery_runtime::SubqueryRegistry* registry_;
    std::size_t n_;
};

}  // namespace

std::vector<std::uint8_t> null_test_mask(const PlanExpr& operand, const RecordBatch& batch,
                                         subquery_runtime::SubqueryRegistry* registry, bool is_null) {
    const std::size_t n = batch.num_rows();
    std::vector<std::uint8_t> m(n);
    // A plain column is answered from its null bitmap without building a value per row. A position
    // beyond the batch takes the road below, which gives NULLs, so IS NULL is 1 in every row.
    if (const auto* c = operand.as_if<PlanExpr::Column>(); c && c->index < batch.columns().size()) {
        const types::Bitmap& nulls = batch.columns()[c->index].null_bitmap();
        // A set bit marks a NULL, so comparing it with `is_null` serves both tests.
        for (std::size_t i = 0; i < n; ++i) m[i] = nulls.is_set(i) == is_null;
        return m;
    }
    const Values v = evaluate_expr(operand, batch, registry);
    for (std::size_t i = 0; i < n; ++i) m[i] = v[i].is_null() == is_null;
    return m;
}

std::vector<ScalarValue> evaluate_expr(const PlanExpr& e, const RecordBatch& batch,
                                       subquery_runtime::SubqueryRegistry* registry) {
    return ExprEvaluator(batch, registry).eval(e);
}

}  // namespace korvel::sql::execution::filter
