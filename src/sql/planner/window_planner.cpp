/*
 * Turns one parsed window call into its plan. `plan_window_function` visits the call's function
 * kind, which picks the matching `kind` overload of a short-lived planner, then plans the
 * partition and order keys over the same input and bindings. The column name is built separately
 * from the parsed call, not from the planned expressions.
 */
#include "sql/planner/window_planner.h"

#include <fmt/format.h>

#include <variant>

#include "base/error.h"
#include "sql/parser/contains_subquery.h"
#include "sql/parser/token.h"
#include "sql/planner/aggregate_calls.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::planner {

using parser::Expr;
using parser::WindowFunc;

namespace {

// Plans the pieces of one call over one input.
class WindowCallPlanner {
public:
    // Keeps references only, so the schema, bindings and context must outlive the planner; it is
    // made and dropped within one `plan_window_function` call.
    WindowCallPlanner(const types::Schema& input, const FromBindings& bindings, const PlanContext& ctx)
        : input_(input), bindings_(bindings), ctx_(ctx) {}

    // Partition and order keys are planned here directly, while arguments go through `arg` and its
    // subquery check first.
    PlanExpr expr(const Expr& e) const { return plan_select_expr(e, input_, bindings_, ctx_); }
    // A call's arguments are evaluated per row of its partition, where no subquery is run.
    PlanExpr arg(const Expr& e) const {
        // Checked before planning, so the user gets this message and not an error from planning
        // the subquery.
        if (parser::contains_subquery(e)) {
            throw common::DbError::sql("subqueries are not supported in window function arguments");
        }
        return expr(e);
    }
    // An absent expression stays a null box, which is how a LEAD or LAG without a default is
    // carried into the plan.
    Box<PlanExpr> opt(const Box<Expr>& e) const { return e ? box_expr(arg(*e)) : Box<PlanExpr>(); }

    WindowFuncKind kind(const WindowFunc::RowNumber&) const { return {WindowFuncKind::RowNumber{}}; }
    WindowFuncKind kind(const WindowFunc::Rank&) const { return {WindowFuncKind::Rank{}}; }
    WindowFuncKind kind(const WindowFunc::DenseRank&) const { return {WindowFuncKind::DenseRank{}}; }
    WindowFuncKind kind(const WindowFunc::Lead& f) const {
        // The value is planned ahead of the default, so when both are wrong the value's error is
        // the one reported.
        Box<PlanExpr> value = opt(f.arg);
        return {WindowFuncKind::Lead{std::move(value), f.offset, opt(f.default_value)}};
    }
    WindowFuncKind kind(const WindowFunc::Lag& f) const {
        Box<PlanExpr> value = opt(f.arg);
        return {WindowFuncKind::Lag{std::move(value), f.offset, opt(f.default_value)}};
    }
    WindowFuncKind kind(const WindowFunc::Aggregate& f) const {
        // The name is resolved before the arguments are counted: an unknown function with two
        // arguments fails for its name.
        const auto func = aggregate_kind(f.name);
        if (!func) throw common::DbError::sql(fmt::format("unsupported window aggregate function '{}'",
                                                                parser::message_excerpt(f.name)));
        if (f.args.size() >= 2) {
            throw common::DbError::sql(fmt::format("window aggregate '{}' takes at most one argument",
                                                   parser::message_excerpt(f.name)));
        }
        WindowFuncKind::Aggregate out;
        out.func = *func;
        out.distinct = f.distinct;
        // For a star call `arg` stays null, and the output type then treats the argument as INT64.
        // The size check above has already ruled out a second argument that would be dropped here.
        if (!is_star_call_argument(f.args)) out.arg = box_expr(arg(f.args.front()));
        return {std::move(out)};
    }

private:
    const types::Schema& input_;
    const FromBindings& bindings_;
    const PlanContext& ctx_;
};

// These overloads leave out Aggregate, whose name and arguments `window_output_name` writes
// itself. A new function kind needs an overload here and one of `kind`, or the visits do not
// compile.
std::string_view window_function_part(const WindowFunc::RowNumber&) { return "ROW_NUMBER()"; }
std::string_view window_function_part(const WindowFunc::Rank&) { return "RANK()"; }
std::string_view window_function_part(const WindowFunc::DenseRank&) { return "DENSE_RANK()"; }
std::string_view window_function_part(const WindowFunc::Lead&) { return "LEAD()"; }
std::string_view window_function_part(const WindowFunc::Lag&) { return "LAG()"; }

// Joins the names with ", " and adds nothing for an empty list.
void append_display_names(std::string& out, const std::vector<Expr>& exprs) {
    for (std::size_t i = 0; i < exprs.size(); ++i) {
        if (i > 0) out += ", ";
        out += expr_display_name(exprs[i]);
    }
}

}  // namespace

// Works in text order: function, then partition keys, then order keys. A call written sum(DISTINCT
// x) over partition a and order b becomes "SUM(DISTINCT x) OVER (PARTITION BY a ORDER BY b)", the
// function name being uppercased whichever way the query wrote it.
std::string window_output_name(const Expr::WindowFunction& call) {
    std::string out;
    std::visit(
        [&out](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, WindowFunc::Aggregate>) {
                out += parser::ascii_uppercase(f.name);
                out += f.distinct ? "(DISTINCT " : "(";
                append_display_names(out, f.args);
                out += ")";
            } else {
                out += window_function_part(f);
            }
        },
        call.func->kind);
    out += " OVER (";
    if (!call.partition_by.empty()) {
        out += "PARTITION BY ";
        append_display_names(out, call.partition_by);
    }
    if (!call.order_by.empty()) {
        // The space is needed only between the two parts: with order keys alone the text is "OVER
        // (ORDER BY b)", and with neither it is "OVER ()".
        if (!call.partition_by.empty()) out += " ";
        out += "ORDER BY ";
        for (std::size_t i = 0; i < call.order_by.size(); ++i) {
            if (i > 0) out += ", ";
            out += expr_display_name(call.order_by[i].expr);
        }
    }
    out += ")";
    return out;
}

WindowFuncPlan plan_window_function(const Expr::WindowFunction& call, const types::Schema& input,
                                    const FromBindings& bindings, const PlanContext& ctx) {
    const WindowCallPlanner p(input, bindings, ctx);
    WindowFuncPlan out;
    // Runs before the keys are planned, so an error in the function or its arguments is reported
    // ahead of one in a key.
    out.kind = std::visit([&p](const auto& f) { return p.kind(f); }, call.func->kind);
    out.partition_by.reserve(call.partition_by.size());
    for (const auto& e : call.partition_by) out.partition_by.push_back(p.expr(e));
    out.order_by.reserve(call.order_by.size());
    for (const auto& o : call.order_by) out.order_by.push_back(SortKey{p.expr(o.expr), o.desc});
    // The frame is taken over as parsed; nothing here checks it against the function or the order
    // keys.
    out.frame = call.frame;
    out.output_name = window_output_name(call);
    return out;
}

}  // namespace korvel::sql::planner
