/*
 * Turns select-list references, ORDER BY and LIMIT into plan nodes, in two stages. On parser
 * expressions, build_alias_list gathers the aliases and resolve_select_reference rewrites an item
 * given by position or alias into the expression it stands for. On planned expressions,
 * place_order_and_limit decides whether the sort runs below or above the projection and stacks the
 * nodes, with limit_literal reading the counts. No state is kept between calls; plans are passed
 * by value and moved into the node above.
 */
#include "sql/planner/order_limit.h"

#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/parser/statement.h"
#include "sql/parser/token.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

using parser::Box;
using parser::Expr;

namespace {

// The copy with aliases substituted, made in place on one copy of the expression.
class AliasSubstitution {
public:
    AliasSubstitution(const AliasList& aliases, const types::Schema& input) : aliases_(aliases), input_(input) {}

    Expr operator()(const Expr& e) const {
        Expr out = e;
        substitute(out);
        return out;
    }

private:
    void substitute(Expr& e) const {
        parser::check_copy_stack();
        if (const auto* c = e.as_if<Expr::Column>()) {
            if (input_.column_index(c->name)) return;
            // When two select items share an alias, the first in select-list order wins.
            for (const auto& [alias, expr] : aliases_) {
                if (parser::ascii_iequals(alias, c->name)) {
                    // The inserted expression is not walked again, so an alias whose expression
                    // mentions its own name cannot recurse without end. The assignment also
                    // replaces the Column that `c` points into, so `c` must not be used after it.
                    e = expr;
                    return;
                }
            }
            return;
        }
        // A window call and a correlated subquery keep their names as written.
        if (e.is<Expr::WindowFunction>() || e.is<Expr::Correlated>()) return;
        e.for_each_child([this](Expr& c) { substitute(c); });
    }

    const AliasList& aliases_;
    const types::Schema& input_;
};

}  // namespace

AliasList build_alias_list(const std::vector<parser::SelectItem>& select_list) {
    AliasList out;
    for (const auto& item : select_list) {
        // A `*` item, or one without an alias, adds nothing, so positions in this list do not line
        // up with select-list positions; resolve_select_reference indexes `select_list` for that
        // reason.
        const auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node);
        if (x && x->alias) out.emplace_back(parser::ascii_lowercase(*x->alias), x->expr);
    }
    return out;
}

Expr substitute_select_aliases(const Expr& e, const AliasList& aliases, const types::Schema& input) {
    if (aliases.empty()) return e;
    return AliasSubstitution(aliases, input)(e);
}

Expr resolve_select_reference(const Expr& item, const std::vector<parser::SelectItem>& select_list,
                              const AliasList& aliases, const types::Schema& input) {
    if (const auto* lit = item.as_if<Expr::Literal>()) {
        const auto& v = lit->value;
        // With two select items, 2 passes and reads select_list[1], while 0 and 3 fail and are
        // returned below as ordinary literals. The lower bound is tested before the cast, because
        // a negative value would become a huge unsigned one.
        if (v.data_type() == types::DataType::Int64 && !v.is_null() && v.as_i64() >= 1 &&
            static_cast<std::uint64_t>(v.as_i64()) <= select_list.size()) {
            const auto& target = select_list[static_cast<std::size_t>(v.as_i64() - 1)];
            if (const auto* x = std::get_if<parser::SelectItem::ExprItem>(&target.node)) {
                // The selected item may itself use an alias: for `a + 1 AS x, x * 2`, position 2
                // gives (a + 1) * 2 when the input has no column x.
                return substitute_select_aliases(x->expr, aliases, input);
            }
        }
        return item;
    }
    return substitute_select_aliases(item, aliases, input);
}

namespace {

LogicalPlan project_of(LogicalPlan input, Projection projection) {
    ProjectPlan p;
    p.expressions = std::move(projection.exprs);
    p.aliases = std::move(projection.names);
    p.input = box_plan(std::move(input));
    return LogicalPlan(std::move(p));
}

// The Limit node when LIMIT or OFFSET is written; LIMIT is read first so that its error wins.
LogicalPlan limit_over(LogicalPlan input, const Expr* limit, const Expr* offset) {
    if (!limit && !offset) return input;
    LimitPlan l;
    // The parser admits OFFSET alone; skipping rows without a bound on the rest keeps its meaning.
    l.limit = limit ? limit_literal(*limit) : kNoLimit;
    // OFFSET 5 alone gives kNoLimit with offset 5; LIMIT 5 alone gives limit 5 with offset 0.
    l.offset = offset ? limit_literal(*offset) : 0;
    l.input = box_plan(std::move(input));
    return LogicalPlan(std::move(l));
}

}  // namespace

LogicalPlan place_order_and_limit(LogicalPlan input, Projection projection,
                                  std::vector<SortKey> keys, bool distinct, const Expr* limit, const Expr* offset) {
    // Stays true for an empty key list, so a query with neither ORDER BY nor DISTINCT takes the
    // short road below.
    bool plain_keys = true;
    for (const auto& k : keys) plain_keys = plain_keys && k.expr.is<PlanExpr::Column>();

    // Plain keys index the input's rows, so they can stay as they are only if the sort runs before
    // the projection renumbers the columns. With the limit below the Project, only the rows kept
    // are projected.
    if (!distinct && plain_keys) {
        if (!keys.empty()) input = LogicalPlan(SortPlan{std::move(keys), box_plan(std::move(input))});
        input = limit_over(std::move(input), limit, offset);
        return project_of(std::move(input), std::move(projection));
    }

    const std::size_t width = projection.size();
    // Each key, plain columns included, changes from an expression over the input to an index into
    // the projected row. For SELECT DISTINCT of input column 3 alone, a key on column 3 matches
    // projection entry 0 and becomes column 0.
    for (auto& k : keys) {
        std::size_t j = 0;
        while (j < projection.size() && !(projection.exprs[j] == k.expr)) ++j;
        if (j == projection.size()) {
            if (distinct) {
                throw common::DbError::sql("for SELECT DISTINCT, ORDER BY expressions must appear in the select list");
            }
            // With two select items and a key equal to neither, j is 2: the key is appended as
            // entry 2, "__orderby_2". The search covers appended entries too, so a repeated key
            // reuses that column.
            projection.push(std::move(k.expr), fmt::format("__orderby_{}", j));
        }
        k.expr = PlanExpr::column(j);
    }
    // The names are copied before the projection is moved into its node, because the trimming
    // Project has to give them again.
    std::vector<std::optional<std::string>> visible_names;
    if (projection.size() > width) {
        visible_names.reserve(width);
        for (std::size_t i = 0; i < width; ++i) visible_names.push_back(projection.names[i]);
    }
    const bool hidden = projection.size() > width;

    LogicalPlan plan = project_of(std::move(input), std::move(projection));
    // Duplicates are removed below the limit, so that LIMIT counts distinct rows.
    if (distinct) plan = LogicalPlan(DistinctPlan{box_plan(std::move(plan))});
    if (!keys.empty()) plan = LogicalPlan(SortPlan{std::move(keys), box_plan(std::move(plan))});
    plan = limit_over(std::move(plan), limit, offset);
    if (!hidden) return plan;

    // The hidden columns had to last until the Sort had read them; only entries 0 to width - 1
    // belong to the result.
    Projection trim;
    trim.reserve(width);
    for (std::size_t i = 0; i < width; ++i) trim.push(PlanExpr::column(i), std::move(visible_names[i]));
    return project_of(std::move(plan), std::move(trim));
}

// Only a literal will do: a sum is not evaluated here, and a parameter marker still in place ends
// in the error as well, so markers have to be bound first.
std::uint64_t limit_literal(const Expr& e) {
    if (const auto* lit = e.as_if<Expr::Literal>()) {
        const auto& v = lit->value;
        const auto t = v.data_type();
        // The lexer reads -1 as one literal; a negative count is refused as a negated number would be,
        // rather than wrapping into an unbounded limit or offset.
        if ((t == types::DataType::Int32 || t == types::DataType::Int64) && !v.is_null() && v.as_i64() >= 0) {
            return static_cast<std::uint64_t>(v.as_i64());
        }
    }
    throw common::DbError::sql("expected integer literal for LIMIT/OFFSET");
}

}  // namespace korvel::sql::planner
