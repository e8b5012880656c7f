/*
 * Finds the parameter markers in a parsed tree and replaces, detects or counts them. MarkerWalk
 * holds the traversal and calls a handler at each marker; bind_in, contains_in and count_in supply
 * handlers that differ in what they do there and in whether they end the walk. walk_node picks the
 * entry method for the type of the root. Binding edits the caller's tree in place, while testing
 * and counting walk it as const. Statements and expressions recurse into each other, so markers in
 * nested subqueries are reached too.
 */
#include "sql/planner/params.h"

#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace korvel::sql::planner {

namespace {

using parser::Box;
using parser::Expr;
using parser::FromClause;
using parser::JoinExpr;
using parser::OrderByItem;
using parser::SelectItem;
using parser::Statement;
using parser::TableRef;

// The one walk behind binding, testing and counting, so that the three visit the same positions.
// `on_marker(marker)` is handed each marker met and returns true to end the walk. `kConst` walks a tree
// it may not change.
template <bool kConst, class OnMarker>
class MarkerWalk {
    // Adds const to the node types when `kConst` is set, so one body serves both the binding walk
    // and the read-only ones.
    template <class T>
    using Node = std::conditional_t<kConst, const T, T>;

  public:
    explicit MarkerWalk(OnMarker& on_marker) : on_marker_(on_marker) {}

    bool stopped() const { return stopped_; }

    void statement(Node<Statement>& s) {
        if (stopped_) return;
        parser::check_copy_stack();
        // The lambda is instantiated for each statement type, and `if constexpr` keeps only the
        // branch whose members that type has. A new statement type that holds expressions needs a
        // branch here, or its markers are silently passed over by binding, testing and counting
        // alike.
        s.visit([this](auto& n) {
            using N = std::remove_cvref_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Statement::Insert> || std::is_same_v<N, Statement::Replace>) {
                for (auto& row : n.values) exprs(row);
            } else if constexpr (std::is_same_v<N, Statement::InsertSelect> ||
                                 std::is_same_v<N, Statement::ReplaceSelect>) {
                opt(n.query);
            } else if constexpr (std::is_same_v<N, Statement::Update>) {
                // The order of visits does not decide which value a marker gets, since each marker
                // carries its own index. It does decide which marker without a value is reported
                // first.
                opt(n.where_clause);
                for (auto& a : n.assignments) expr(a.value);
            } else if constexpr (std::is_same_v<N, Statement::Delete>) {
                opt(n.where_clause);
            } else if constexpr (std::is_same_v<N, Statement::Select>) {
                for (auto& item : n.select_list) {
                    // Items that are not expressions, such as `*`, have nothing to walk.
                    if (auto* e = std::get_if<SelectItem::ExprItem>(&item.node)) expr(e->expr);
                }
                if (n.from) from(*n.from);
                opt(n.where_clause);
                exprs(n.group_by);
                opt(n.having);
                order_by(n.order_by);
                opt(n.limit);
                opt(n.offset);
            } else if constexpr (std::is_same_v<N, Statement::Union>) {
                opt(n.left);
                opt(n.right);
                order_by(n.order_by);
                opt(n.limit);
                opt(n.offset);
            } else if constexpr (std::is_same_v<N, Statement::Explain>) {
                opt(n.stmt);
            }
            // Other statements hold no expression a marker could be bound in.
        });
    }

    void from(Node<FromClause>& f) {
        if (auto* item = std::get_if<TableRef>(&f.node)) {
            table_ref(*item);
            return;
        }
        // For a join, the leftmost table comes first, then each join's ON condition before its
        // right side. A join without a condition has a null box, which opt skips.
        auto& join = std::get<JoinExpr>(f.node);
        table_ref(join.left);
        for (auto& j : join.joins) {
            opt(j.condition);
            table_ref(j.right);
        }
    }

    void table_ref(Node<TableRef>& t) {
        // Only a derived table holds a query; other table references have nothing to visit.
        if (auto* derived = std::get_if<TableRef::Subquery>(&t.node)) opt(derived->query);
    }

    // Once a handler has ended the walk, calls still pending for sibling nodes return here at
    // once, so no further marker reaches the handler.
    void expr(Node<Expr>& e) {
        if (stopped_) return;
        parser::check_copy_stack();
        if (e.template is<Expr::Placeholder>()) {
            // The handler may overwrite `e` with a literal, so the node is left right after the
            // call and its old contents are not touched again.
            stopped_ = on_marker_(e);
            return;
        }
        // A correlated subquery hands over nothing: its markers were refused when it was planned.
        e.for_each_child([this](Node<Expr>& c) { expr(c); }, [this](Node<Statement>& s) { statement(s); });
    }

  private:
    // A box's pointee is reached as non-const; take it back to this walk's constness.
    void opt(const Box<Expr>& e) {
        // A null box stands for a clause that was not written, such as a missing WHERE.
        if (e) expr(*e);
    }
    void opt(const Box<Statement>& s) {
        if (s) statement(*s);
    }
    void exprs(Node<std::vector<Expr>>& list) {
        for (auto& e : list) expr(e);
    }
    void order_by(Node<std::vector<OrderByItem>>& items) {
        for (auto& item : items) expr(item.expr);
    }

    // Held by reference, so the handler must outlive the walk; the functions below declare it as a
    // local ahead of the walk.
    OnMarker& on_marker_;
    // Not reset once true, so a walk that has ended cannot be used for another tree.
    bool stopped_ = false;
};

template <class N>
void walk_node(auto& walk, N& node) {
    using T = std::remove_const_t<N>;
    // Constness is stripped before the comparison, so const and mutable roots take the same
    // branches. A root of another type fails to compile at the assertion.
    if constexpr (std::is_same_v<T, Statement>) {
        walk.statement(node);
    } else if constexpr (std::is_same_v<T, FromClause>) {
        walk.from(node);
    } else if constexpr (std::is_same_v<T, TableRef>) {
        walk.table_ref(node);
    } else {
        static_assert(std::is_same_v<T, Expr>);
        walk.expr(node);
    }
}

// `kStrict`: a marker without a value is an error; otherwise it stays a marker.
template <bool kStrict = true, class N>
void bind_in(N& node, std::span<const types::ScalarValue> values,
             std::span<const std::optional<std::uint32_t>> decimal_scales = {}) {
    // The spans are captured as views, so the caller's values and scales must stay alive for the
    // whole walk.
    auto on_marker = [values, decimal_scales](Expr& marker) {
        const std::uint64_t i = marker.as_if<Expr::Placeholder>()->index;
        // Indexes count from zero: with two values, 0 and 1 are bound and 2 is out of bounds.
        // Without `kStrict` the marker is left as it was and the walk goes on to the next.
        if (i >= values.size()) {
            if constexpr (!kStrict) return false;
            throw DbError::sql(fmt::format("parameter index {} out of bounds (only {} parameters provided)",
                                           i, values.size()));
        }
        // The value is copied, not moved, because the same index may occur at several markers.
        Expr::Literal literal{values[i]};
        // `decimal_scales` may be shorter than `values`, or empty as by default; a value beyond
        // its end gets a literal without a scale from here.
        if (i < decimal_scales.size() && values[i].data_type() == types::DataType::Decimal) {
            literal.decimal_scale = decimal_scales[i];
        }
        marker = std::move(literal);
        // Returning false keeps the walk going, so that the remaining markers are bound too.
        return false;
    };
    MarkerWalk<false, decltype(on_marker)> walk(on_marker);
    walk_node(walk, node);
}

template <class N>
bool contains_in(const N& node) {
    // One marker is enough for the answer, so the handler ends the walk at the first; stopped()
    // then tells whether there was any.
    auto on_marker = [](const Expr&) { return true; };
    MarkerWalk<true, decltype(on_marker)> walk(on_marker);
    walk_node(walk, node);
    return walk.stopped();
}

template <class N>
std::uint64_t count_in(const N& node) {
    std::uint64_t count = 0;
    // Never ends the walk, as the total needs each marker. It counts occurrences, not distinct
    // indexes: index 0 used twice gives 2, although one value would satisfy both.
    auto on_marker = [&count](const Expr&) {
        ++count;
        return false;
    };
    MarkerWalk<true, decltype(on_marker)> walk(on_marker);
    walk_node(walk, node);
    return count;
}

}  // namespace

void bind_statement_params(parser::Statement& statement, std::span<const types::ScalarValue> values) {
    bind_in(statement, values);
}
void bind_table_ref_params(parser::FromClause& from, std::span<const types::ScalarValue> values) {
    bind_in(from, values);
}
void bind_table_ref_params(parser::TableRef& item, std::span<const types::ScalarValue> values) {
    bind_in(item, values);
}
// The root itself may be the marker, in which case the caller's `expr` becomes the literal.
void bind_expr_params(parser::Expr& expr, std::span<const types::ScalarValue> values) {
    bind_in(expr, values);
}

// With one value and markers 0 and 1, marker 0 becomes a literal and marker 1 stays, so a later
// call can still bind it. That call needs a span reaching index 1, because the indexes are not
// renumbered.
void bind_known_params(parser::Statement& statement, std::span<const types::ScalarValue> values) {
    bind_in<false>(statement, values);
}
void bind_known_params(parser::Expr& expr, std::span<const types::ScalarValue> values) {
    bind_in<false>(expr, values);
}
// `decimal_scales` runs parallel to `values`: entry i describes value i and is read only when that
// value is DECIMAL.
void bind_known_params(parser::Statement& statement, std::span<const types::ScalarValue> values,
                       std::span<const std::optional<std::uint32_t>> decimal_scales) {
    bind_in<false>(statement, values, decimal_scales);
}
void bind_known_params(parser::Expr& expr, std::span<const types::ScalarValue> values,
                       std::span<const std::optional<std::uint32_t>> decimal_scales) {
    bind_in<false>(expr, values, decimal_scales);
}

bool contains_placeholder(const parser::Statement& statement) {
    return contains_in(statement);
}
bool contains_placeholder(const parser::FromClause& from) {
    return contains_in(from);
}
bool contains_placeholder(const parser::TableRef& item) {
    return contains_in(item);
}
bool contains_placeholder(const parser::Expr& expr) {
    return contains_in(expr);
}

std::uint64_t count_placeholders(const parser::Statement& statement) {
    return count_in(statement);
}
std::uint64_t count_placeholders(const parser::FromClause& from) {
    return count_in(from);
}
std::uint64_t count_placeholders(const parser::TableRef& item) {
    return count_in(item);
}
std::uint64_t count_placeholders(const parser::Expr& expr) {
    return count_in(expr);
}

}  // namespace korvel::sql::planner
