/*
 * Folds a plan into one line of text, depth first: the node walk calls the expression walk for the
 * expressions a node holds, and each text wraps those of its inputs. Both walks choose the format
 * by node type at compile time, and the closing static_assert stops the build when a new kind has
 * no shape. The fingerprint hashes the finished text, so altering a format here changes the key of
 * the plans that use it, and their runs no longer meet the baselines recorded under the old key.
 */
#include "sql/execution/explain/plan_shape.h"

#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "common/fnv1a.h"
#include "sql/parser/expr.h"

namespace korvel::sql::execution::explain {

using planner::LogicalPlan;
using planner::PlanExpr;

namespace {

std::string ps_flag(bool b) { return b ? "true" : "false"; }

// The comma depends on `out` being non-empty, so a leading item with empty text would lose its
// separator; expr_shape returns no empty text.
template <class List, class F>
std::string ps_join(const List& items, F&& shape) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += shape(item);
    }
    return out;
}

// A missing projection and an empty one stay distinct, as None and Some([]).
std::string ps_projection(const std::optional<std::vector<std::uint64_t>>& projection) {
    if (!projection) return "None";
    return fmt::format("Some([{}])", fmt::join(*projection, ", "));
}

}  // namespace

// Recurses once per nested expression, hence the stack check on entry.
std::string expr_shape(const PlanExpr& expr) {
    planner::check_walk_stack();
    return expr.visit([](const auto& n) -> std::string {
        using N = std::remove_cvref_t<decltype(n)>;
        // Columns go by position: renaming one leaves the shape alone, while moving it to another
        // position changes it.
        if constexpr (std::is_same_v<N, PlanExpr::Column>) {
            return fmt::format("c{}", n.index);
        } else if constexpr (std::is_same_v<N, PlanExpr::Literal>) {
            // With this, c0 > 5 and c0 > 7 both read (c0Gt?) and share one baseline.
            return "?";
        } else if constexpr (std::is_same_v<N, PlanExpr::BinaryOp>) {
            return fmt::format("({}{}{})", expr_shape(*n.left), parser::variant_name(n.op), expr_shape(*n.right));
        } else if constexpr (std::is_same_v<N, PlanExpr::Not>) {
            return fmt::format("Not({})", expr_shape(*n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::IsNull>) {
            return fmt::format("IsNull({})", expr_shape(*n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::IsNotNull>) {
            return fmt::format("IsNotNull({})", expr_shape(*n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
            // An aggregate without an argument prints a star in its place.
            return fmt::format("AggregateExpr({};{})", parser::variant_name(n.func),
                               n.arg ? expr_shape(*n.arg) : std::string("*"));
        } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
            // Not even the length of the list is kept, so IN (1, 2) and IN (1, 2, 3) give the same
            // text.
            return fmt::format("In({};negated={})", expr_shape(*n.expr), ps_flag(n.negated));
        } else if constexpr (std::is_same_v<N, PlanExpr::Between>) {
            return fmt::format("Between({};negated={})", expr_shape(*n.expr), ps_flag(n.negated));
        } else if constexpr (std::is_same_v<N, PlanExpr::Case>) {
            // Conditions and results are left out, so expressions that differ only inside a CASE
            // share a shape.
            return "Case";
        } else if constexpr (std::is_same_v<N, PlanExpr::Like>) {
            return fmt::format("Like({};negated={})", expr_shape(*n.expr), ps_flag(n.negated));
        } else if constexpr (std::is_same_v<N, PlanExpr::Function>) {
            // Lowered on a copy, so that ABS and abs do not split one query over two baselines.
            std::string name = n.name;
            for (char& c : name) c = common::ascii_lower(c);
            return fmt::format("Function({};[{}])", name, ps_join(n.args, expr_shape));
        } else if constexpr (std::is_same_v<N, PlanExpr::ScalarSubquery>) {
            // A bare marker: the text does not tell one scalar subquery from another.
            return "ScalarSubquery";
        } else if constexpr (std::is_same_v<N, PlanExpr::ExistsSubquery>) {
            return "ExistsSubquery";
        } else if constexpr (std::is_same_v<N, PlanExpr::InSubquery>) {
            return fmt::format("InSubquery({};negated={})", expr_shape(*n.expr), ps_flag(n.negated));
        } else if constexpr (std::is_same_v<N, PlanExpr::CorrelatedSubquery>) {
            return "correlated_subquery";
        } else {
            static_assert(std::is_same_v<N, PlanExpr::Wildcard>, "a new expression kind needs its shape");
            return "*";
        }
    });
}

std::string plan_shape(const LogicalPlan& plan) {
    planner::check_walk_stack();
    return plan.visit([](const auto& n) -> std::string {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LogicalPlan::Scan>) {
            // The pushed limit, zone map filters and index lists of a scan stay out of the text,
            // so a change in those alone keeps the key.
            return fmt::format("Scan({};projection={};filter={})", n.table_name, ps_projection(n.projection),
                               n.pushed_filter ? expr_shape(*n.pushed_filter) : std::string("none"));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Filter>) {
            return fmt::format("Filter({};{})", expr_shape(n.predicate), plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Project>) {
            return fmt::format("Project([{}];{})", ps_join(n.expressions, expr_shape), plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Aggregate>) {
            // The groups are spelled out but the aggregates only counted: SUM and MAX over the
            // same groups give this node the same text.
            return fmt::format("Aggregate(groups=[{}];aggs={};{})", ps_join(n.group_by, expr_shape),
                               n.aggregates.size(), plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Sort>) {
            // Counts the keys without saying which columns they are or their direction.
            return fmt::format("Sort({};{})", n.sort_keys.size(), plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Limit>) {
            // The limit is kept and the offset dropped, so the pages of one listing share a key
            // while LIMIT 10 and LIMIT 1000 have their own.
            return fmt::format("Limit({};{})", n.limit, plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Join>) {
            return fmt::format("Join({};{};{};{})", parser::variant_name(n.join_type), expr_shape(n.condition),
                               plan_shape(*n.left), plan_shape(*n.right));
        } else if constexpr (std::is_same_v<N, LogicalPlan::SemiJoin>) {
            return fmt::format("SemiJoin({};{};{})", ps_flag(n.is_anti), plan_shape(*n.left), plan_shape(*n.right));
        } else if constexpr (std::is_same_v<N, LogicalPlan::TopN>) {
            return fmt::format("TopN({};{})", n.limit, plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Distinct>) {
            return fmt::format("Distinct({})", plan_shape(*n.input));
        } else if constexpr (std::is_same_v<N, LogicalPlan::Window>) {
            return fmt::format("Window({};{})", n.funcs.size(), plan_shape(*n.input));
        } else {
            static_assert(std::is_same_v<N, LogicalPlan::Empty>, "a new plan node needs its shape");
            return "Empty";
        }
    });
}

// Small hashes are padded with zeros, so the keys have one width: a hash of 255 would read
// 00000000000000ff.
std::string plan_fingerprint(std::string_view shape) {
    return fmt::format("{:016x}", common::fnv1a::hash64(shape));
}

}  // namespace korvel::sql::execution::explain
