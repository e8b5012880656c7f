// WITH expansion: every reference to a common table expression becomes a derived table holding a copy
// of its query. The whole expansion is measured before anything is copied: its copies are charged
// against the text's budget and may not make a tree taller than the nesting limit, so that a text whose
// expansion doubles with each definition fails at once instead of filling the memory first.

#include <algorithm>

#include "sql/parser/grammar.h"

namespace korvel::sql::parser::cte {

namespace {

constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a >= kSaturated || b >= kSaturated - a ? kSaturated : a + b;
}

// One walk over a query. Measuring, it counts the records of the tree as it will be once expanded
// (statements, expressions, select items, table references, join clauses, order items) and its height
// in statement and expression levels; applying, it replaces the references by copies.
class Walk {
public:
    enum class Mode { Measure, Apply };

    Walk(Mode mode, const std::vector<CommonTableExpression>& ctes, std::size_t visible)
        : mode_(mode), ctes_(ctes), visible_(visible) {}

    void statement(Statement& s, std::uint32_t depth);

    std::uint64_t nodes() const { return nodes_; }
    std::uint64_t copied() const { return copied_; }
    std::uint32_t height() const { return height_; }

private:
    void count(std::uint32_t depth) {
        ++nodes_;
        height_ = std::max(height_, depth + 1);
    }
    void expr(Expr& e, std::uint32_t depth) {
        check_copy_stack();
        count(depth);
        e.for_each_child([&](Expr& c) { expr(c, depth + 1); }, [&](Statement& c) { statement(c, depth + 1); });
    }
    void box(Box<Expr>& b, std::uint32_t depth) {
        if (b) expr(*b, depth);
    }
    void order(std::vector<OrderByItem>& items, std::uint32_t depth) {
        for (auto& item : items) {
            ++nodes_;
            expr(item.expr, depth);
        }
    }
    void from(FromClause& f, std::uint32_t depth);
    void table_ref(TableRef& t, std::uint32_t depth);

    Mode mode_;
    const std::vector<CommonTableExpression>& ctes_;
    std::size_t visible_;  // the definitions a reference may name: those before the query
    std::uint64_t nodes_ = 0;
    std::uint64_t copied_ = 0;
    std::uint32_t height_ = 0;
};

void Walk::statement(Statement& s, std::uint32_t depth) {
    check_copy_stack();
    count(depth);
    if (auto* u = s.as_if<Statement::Union>()) {
        if (u->left) statement(*u->left, depth + 1);
        if (u->right) statement(*u->right, depth + 1);
        // The whole query's trailing clauses may hold subqueries too.
        order(u->order_by, depth + 1);
        box(u->limit, depth + 1);
        box(u->offset, depth + 1);
        return;
    }
    auto* sel = s.as_if<Statement::Select>();
    if (!sel) return;
    // As the parser counts them: each join one level, with the items and WHERE below them all.
    std::uint32_t joins = 0;
    if (sel->from) {
        if (const auto* j = std::get_if<JoinExpr>(&sel->from->node)) joins = static_cast<std::uint32_t>(j->joins.size());
        from(*sel->from, depth + joins);
    }
    for (auto& item : sel->select_list) {
        ++nodes_;
        if (auto* x = std::get_if<SelectItem::ExprItem>(&item.node)) expr(x->expr, depth + 1);
    }
    box(sel->where_clause, depth + 1 + joins);
    for (auto& g : sel->group_by) expr(g, depth + 1);
    box(sel->having, depth + 1);
    order(sel->order_by, depth + 1);
    box(sel->limit, depth + 1);
    box(sel->offset, depth + 1);
}

void Walk::from(FromClause& f, std::uint32_t depth) {
    if (auto* t = std::get_if<TableRef>(&f.node)) {
        table_ref(*t, depth);
        return;
    }
    auto& j = std::get<JoinExpr>(f.node);
    table_ref(j.left, depth);
    for (auto& clause : j.joins) {
        ++nodes_;
        table_ref(clause.right, depth);
        box(clause.condition, depth + 1);
    }
}

void Walk::table_ref(TableRef& t, std::uint32_t depth) {
    ++nodes_;
    if (auto* sub = std::get_if<TableRef::Subquery>(&t.node)) {
        if (sub->query) statement(*sub->query, depth + 1);
        return;
    }
    auto& table = std::get<TableRef::Table>(t.node);
    if (table.name.database) return;  // db.name always means the real table
    for (std::size_t i = 0; i < visible_; ++i) {
        const CommonTableExpression& def = ctes_[i];
        if (!ascii_iequals(def.name, table.name.name)) continue;
        if (mode_ == Mode::Measure) {
            nodes_ = saturating_add(nodes_, def.nodes);
            copied_ = saturating_add(copied_, def.nodes);
            height_ = std::max(height_, std::min<std::uint32_t>(depth + 1 + def.height, kMaxNesting + 1));
        } else {
            std::string alias = table.alias ? std::move(*table.alias) : def.name;
            t.node = TableRef::Subquery{def.query, std::move(alias)};  // expanded already: not walked again
        }
        return;
    }
}

}  // namespace

void expand_with(Parser& p, std::vector<CommonTableExpression>& ctes, Statement& main) {
    // Measure every definition as it will be expanded, then the main query, before copying anything.
    std::uint64_t copies = 0;
    auto measure = [&](Statement& query, std::size_t visible, std::uint64_t& nodes, std::uint32_t& height) {
        Walk walk(Walk::Mode::Measure, ctes, visible);
        walk.statement(query, 0);
        nodes = walk.nodes();
        height = walk.height();
        copies = saturating_add(copies, walk.copied());
        p.charge_cte_copy(walk.copied());
        // A tree without copies is as high as the parser let it be.
        if (walk.copied() > 0 && height > kMaxNesting) fail_nesting();
    };
    for (std::size_t i = 0; i < ctes.size(); ++i) measure(*ctes[i].query, i, ctes[i].nodes, ctes[i].height);
    std::uint64_t main_nodes = 0;
    std::uint32_t main_height = 0;
    measure(main, ctes.size(), main_nodes, main_height);
    if (copies == 0) return;
    for (std::size_t i = 0; i < ctes.size(); ++i) Walk(Walk::Mode::Apply, ctes, i).statement(*ctes[i].query, 0);
    Walk(Walk::Mode::Apply, ctes, ctes.size()).statement(main, 0);
}

}  // namespace korvel::sql::parser::cte
