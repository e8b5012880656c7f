/*
 * Prints a logical plan as an indented tree and brings the index column lists of its scans in line
 * with the catalog. The printer walks the nodes recursively, asks the optimiser for a row estimate
 * at each one, and has predicates written out as SQL-like text. It shows the index lists just as
 * the plan carries them, so the annotation has to run before the printing. Name comparisons in
 * those lists ignore ASCII case.
 */
#include "sql/execution/explain/plan_tree.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/optimizer/cardinality.h"
#include "sql/parser/expr.h"

namespace korvel::sql::execution::explain {

using planner::LogicalPlan;
using planner::PlanExpr;
using storage::catalog::schema::SecondaryIndexType;
using storage::catalog::schema::TableMeta;

namespace {

std::string_view pt_sql_operator(parser::BinaryOperator op) {
    using B = parser::BinaryOperator;
    switch (op) {
        case B::Eq: return "=";
        case B::Neq: return "!=";
        case B::Lt: return "<";
        case B::Gt: return ">";
        case B::Lte: return "<=";
        case B::Gte: return ">=";
        case B::And: return "AND";
        case B::Or: return "OR";
        case B::Add: return "+";
        case B::Sub: return "-";
        case B::Mul: return "*";
        case B::Div: return "/";
        case B::Mod: return "%";
        case B::Like: return "LIKE";
        case B::NotLike: return "NOT LIKE";
        case B::In: return "IN";
        case B::NotIn: return "NOT IN";
    }
    // Reached only by a value that has no case above. Leaving out a default label lets the
    // compiler warn when an operator is added without its spelling.
    return "?";
}

// The trailing space is part of the text, so the formats can put it straight before the keyword
// and lose nothing when it is empty.
std::string_view pt_not(bool negated) { return negated ? "NOT " : ""; }

// ["a", "b"]: each name quoted with the diagnostic escapes.
std::string pt_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += common::debug_quote(names[i]);
    }
    return out + "]";
}

// Letters outside ASCII have to match exactly.
bool pt_contains(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return common::ascii_iequals(n, name); });
}

// The first spelling and the order are kept: ["Id"] with ["id", "ts"] added becomes ["Id", "ts"].
// Each check sees the names just added, so repeats within `more` go too. The two arguments must be
// different vectors, since push_back may reallocate the one being read.
void pt_append_new(std::vector<std::string>& names, const std::vector<std::string>& more) {
    for (const std::string& n : more) {
        if (!pt_contains(names, n)) names.push_back(n);
    }
}

// An intersection that takes order and spelling from `names`; `allowed` only decides what stays.
std::vector<std::string> pt_kept(const std::vector<std::string>& names, const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (pt_contains(allowed, n)) out.push_back(n);
    }
    return out;
}

// The columns a filter over `plan` names: down single inputs to the scan, join or semi join that fixed
// them; projections and aggregates on the way do not rename.
std::span<const types::ColumnDef> pt_naming_schema(const LogicalPlan& plan) {
    // A loop, not a recursion: each turn either finds the columns or steps to the single input.
    // The span returned views columns held by the plan, so it must not outlive it.
    for (const LogicalPlan* node = &plan;;) {
        planner::check_walk_stack();
        const LogicalPlan* next = nullptr;
        std::span<const types::ColumnDef> found;
        bool done = node->visit([&](const auto& n) -> bool {
            using N = std::remove_cvref_t<decltype(n)>;
            if constexpr (std::is_same_v<N, LogicalPlan::Scan>) {
                found = n.schema.columns;
                return true;
            } else if constexpr (std::is_same_v<N, LogicalPlan::Join>) {
                found = n.output_schema.columns();
                return true;
            } else if constexpr (std::is_same_v<N, LogicalPlan::SemiJoin>) {
                found = n.left_schema.columns();
                // A semi join passes on rows of its left side alone, so only those columns can be
                // named above it.
                return true;
            } else if constexpr (std::is_same_v<N, LogicalPlan::Empty>) {
                // Nothing is named here; the empty span makes expr_sql print positions instead.
                return true;
            } else {
                // The remaining kinds have one `input`. A new node kind without that member fails
                // to compile here and needs a branch of its own.
                next = n.input.get();
                return false;
            }
        });
        if (done || next == nullptr) return found;
        node = next;
    }
}

// The optional parts of the first line come before estimated_rows, which closes it; the filter and
// the lists follow on lines indented by one more step.
void pt_render_scan(const planner::ScanPlan& s, const std::string& indent, std::uint64_t est, std::string& out) {
    out += fmt::format("{}Scan: table={}", indent, s.table_name);
    if (s.projection) out += fmt::format(", projection=[{}]", fmt::join(*s.projection, ", "));
    if (s.pushed_limit) out += fmt::format(", pushed_limit={}", *s.pushed_limit);
    out += fmt::format(", estimated_rows={}\n", est);
    // Column positions in the pushed filter are looked up in the scan's schema, not in its
    // projection.
    if (s.pushed_filter) out += fmt::format("{}  pushed_filter: {}\n", indent, expr_sql(*s.pushed_filter, s.schema.columns));
    if (!s.zone_map_filters.empty()) {
        out += fmt::format("{}  zone_map_filters:\n", indent);
        for (const planner::ZoneMapFilter& z : s.zone_map_filters) {
            out += fmt::format("{}    - {} in [{}, {}]\n", indent, z.column, z.min_value.debug(), z.max_value.debug());
        }
    }
    // Labels are paired with pointers, so no list is copied; an empty list prints no line.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"index_columns", &s.index_columns},
        {"bloom_filter_columns", &s.bloom_filter_columns},
        {"minmax_index_columns", &s.minmax_index_columns},
        {"set_index_columns", &s.set_index_columns},
    };
    for (const auto& [label, names] : lists) {
        if (!names->empty()) out += fmt::format("{}  {}: {}\n", indent, label, pt_names(*names));
    }
}

}  // namespace

// The result is meant for reading, not for parsing again: CASE, function arguments, IN lists and
// subqueries are abridged.
std::string expr_sql(const PlanExpr& expr, std::span<const types::ColumnDef> schema) {
    planner::check_walk_stack();
    // An operand that is not there prints as a star, which is how COUNT(*) comes out when its
    // argument is null.
    const auto sub = [&](const auto& box) { return box ? expr_sql(*box, schema) : std::string("*"); };
    return expr.visit([&](const auto& n) -> std::string {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PlanExpr::Column>) {
            // A position beyond the schema prints as, say, col#7 instead of reading past the end.
            // This is also the path taken when the schema is empty.
            if (n.index < schema.size()) return schema[n.index].name;
            return fmt::format("col#{}", n.index);
        } else if constexpr (std::is_same_v<N, PlanExpr::Literal>) {
            return n.value.debug();
        } else if constexpr (std::is_same_v<N, PlanExpr::BinaryOp>) {
            // Each operation brings its own parentheses, so the nesting is plain without
            // precedence rules: a + b * c prints as (a + (b * c)).
            return fmt::format("({} {} {})", sub(n.left), pt_sql_operator(n.op), sub(n.right));
        } else if constexpr (std::is_same_v<N, PlanExpr::Not>) {
            return fmt::format("NOT ({})", sub(n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::IsNull>) {
            return fmt::format("{} IS NULL", sub(n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::IsNotNull>) {
            return fmt::format("{} IS NOT NULL", sub(n.expr));
        } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
            return fmt::format("{}({})", parser::variant_name(n.func), sub(n.arg));
        } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
            // Unlike the shape, the tree does tell the length of the list: id IN (3 values).
            return fmt::format("{} {}IN ({} values)", sub(n.expr), pt_not(n.negated), n.values.size());
        } else if constexpr (std::is_same_v<N, PlanExpr::Between>) {
            return fmt::format("{} {}BETWEEN {} AND {}", sub(n.expr), pt_not(n.negated), sub(n.low), sub(n.high));
        } else if constexpr (std::is_same_v<N, PlanExpr::Case>) {
            return "CASE ...";
        } else if constexpr (std::is_same_v<N, PlanExpr::Like>) {
            return fmt::format("{} {}LIKE {}", sub(n.expr), pt_not(n.negated), common::debug_quote(n.pattern));
        } else if constexpr (std::is_same_v<N, PlanExpr::Function>) {
            return fmt::format("{}({} args)", n.name, n.args.size());
        } else if constexpr (std::is_same_v<N, PlanExpr::ScalarSubquery>) {
            return "(subquery)";
        } else if constexpr (std::is_same_v<N, PlanExpr::ExistsSubquery>) {
            return "EXISTS(subquery)";
        } else if constexpr (std::is_same_v<N, PlanExpr::InSubquery>) {
            return fmt::format("{} {}IN (subquery)", sub(n.expr), pt_not(n.negated));
        } else if constexpr (std::is_same_v<N, PlanExpr::CorrelatedSubquery>) {
            return "correlated subquery";
        } else {
            static_assert(std::is_same_v<N, PlanExpr::Wildcard>, "a new expression kind needs its text");
            return "*";
        }
    });
}

// Appends a node's lines before those of its inputs. `depth` counts steps of two spaces, and the
// first caller starts at 0.
void render_plan_tree(const LogicalPlan& plan, std::uint64_t depth, std::string& out,
                      const query::select_exec::ExecContext& ctx) {
    planner::check_walk_stack();
    std::string indent;
    for (std::uint64_t i = 0; i < depth; ++i) indent += "  ";
    // Asked anew at each node, for the subtree below it, with the same context throughout.
    const std::uint64_t est = optimizer::join_order::estimate_rows(plan, ctx);
    // The left: and right: labels take the step in between, so the sides of a join lie two steps
    // deeper while a single input lies one.
    const auto two_sides = [&](const LogicalPlan& left, const LogicalPlan& right) {
        out += fmt::format("{}  left:\n", indent);
        render_plan_tree(left, depth + 2, out, ctx);
        out += fmt::format("{}  right:\n", indent);
        render_plan_tree(right, depth + 2, out, ctx);
    };
    plan.visit([&](const auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LogicalPlan::Scan>) {
            pt_render_scan(n, indent, est, out);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Filter>) {
            // The predicate holds positions only; the names come from the node beneath the filter
            // that fixed its columns.
            out += fmt::format("{}Filter: {}, estimated_rows={}\n", indent,
                               expr_sql(n.predicate, pt_naming_schema(*n.input)), est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Project>) {
            out += fmt::format("{}Project: {} exprs, estimated_rows={}\n", indent, n.expressions.size(), est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Aggregate>) {
            // The comma belongs to the DISTINCT choice: the line reads "aggs=2 DISTINCT,
            // estimated_rows=5" or "aggs=2, estimated_rows=5".
            out += fmt::format("{}Aggregate: group_by={}, aggs={}{} estimated_rows={}\n", indent, n.group_by.size(),
                               n.aggregates.size(), n.distinct ? " DISTINCT," : ",", est);
            // Only the presence of a HAVING condition is told, not its text.
            if (n.having) out += fmt::format("{}  having: yes\n", indent);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Sort>) {
            out += fmt::format("{}Sort: {} keys, estimated_rows={}\n", indent, n.sort_keys.size(), est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Limit>) {
            out += fmt::format("{}Limit: {}, offset={}, estimated_rows={}\n", indent, n.limit, n.offset, est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Join>) {
            out += fmt::format("{}Join: {}, estimated_rows={}\n", indent, parser::variant_name(n.join_type), est);
            two_sides(*n.left, *n.right);
        } else if constexpr (std::is_same_v<N, LogicalPlan::SemiJoin>) {
            out += fmt::format("{}SemiJoin: anti={}, estimated_rows={}\n", indent, n.is_anti ? "true" : "false", est);
            two_sides(*n.left, *n.right);
        } else if constexpr (std::is_same_v<N, LogicalPlan::TopN>) {
            out += fmt::format("{}TopN: limit={}, offset={}, sort_keys={}, estimated_rows={}\n", indent, n.limit,
                               n.offset, n.sort_keys.size(), est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Distinct>) {
            out += fmt::format("{}Distinct: estimated_rows={}\n", indent, est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Window>) {
            out += fmt::format("{}Window: funcs={}, estimated_rows={}\n", indent, n.funcs.size(), est);
            render_plan_tree(*n.input, depth + 1, out, ctx);
        } else {
            static_assert(std::is_same_v<N, LogicalPlan::Empty>, "a new plan node needs its lines");
            out += fmt::format("{}Empty: estimated_rows={}\n", indent, est);
        }
    });
}

// Columns of unique indexes count as Bloom columns besides those with a Bloom index of their own.
// A unique index over several columns adds each of them, and one that is listed already is not
// repeated.
std::vector<std::string> bloom_columns(const TableMeta& meta) {
    std::vector<std::string> out = ddl::table::secondary_index_columns(meta, SecondaryIndexType::Bloom);
    for (const storage::catalog::schema::UniqueIndexMeta& u : meta.unique_indexes) pt_append_new(out, u.columns);
    return out;
}

// Takes the plan by value and hands it back, so a caller moves it in and assigns the result; each
// input is moved out, annotated and put back in the same way.
LogicalPlan annotate_index_columns(LogicalPlan plan, const planner::TableMetaMap& metas) {
    planner::check_walk_stack();
    plan.visit([&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LogicalPlan::Scan>) {
            const auto it = metas.find(n.table_name);
            // Without metadata nothing confirms the lists the plan came with, so they are emptied
            // instead of being printed unchecked.
            if (it == metas.end()) {
                n.index_columns.clear();
                n.bloom_filter_columns.clear();
                n.minmax_index_columns.clear();
                n.set_index_columns.clear();
                return;
            }
            const TableMeta& meta = it->second;
            const std::vector<std::string> bloom = bloom_columns(meta);
            const std::vector<std::string> minmax = ddl::table::secondary_index_columns(meta, SecondaryIndexType::MinMax);
            const std::vector<std::string> set = ddl::table::secondary_index_columns(meta, SecondaryIndexType::Set);
            // Starts as a copy, because `bloom` is needed unchanged for its own list below.
            std::vector<std::string> all = bloom;
            pt_append_new(all, minmax);
            pt_append_new(all, set);
            // This list has to be narrowed first, since the min-max and set lists are drawn from
            // it. With [a, b, c] in the plan, a Bloom index on a and a min-max index on b, it
            // becomes [a, b], the min-max list [b] and the set list empty. An indexed column that
            // the plan did not list is not added here.
            n.index_columns = pt_kept(n.index_columns, all);
            n.bloom_filter_columns = pt_kept(n.bloom_filter_columns, bloom);
            n.minmax_index_columns = pt_kept(n.index_columns, minmax);
            n.set_index_columns = pt_kept(n.index_columns, set);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Join> || std::is_same_v<N, LogicalPlan::SemiJoin>) {
            *n.left = annotate_index_columns(std::move(*n.left), metas);
            *n.right = annotate_index_columns(std::move(*n.right), metas);
        } else if constexpr (std::is_same_v<N, LogicalPlan::Empty>) {
        } else {
            *n.input = annotate_index_columns(std::move(*n.input), metas);
        }
    });
    return plan;
}

}  // namespace korvel::sql::execution::explain
