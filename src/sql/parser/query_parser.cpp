// The query layer: set operations, trailing ORDER BY / LIMIT / OFFSET, parenthesised queries and WITH.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

// The alias of the derived table that keeps a parenthesised query's own clauses.
constexpr std::string_view kParenAlias = "__korvel_paren";

// Called once the operator itself has been consumed; it looks at ALL without consuming it.
void refuse_all(Parser& p, std::string_view op) {
    if (p.at(TokenKind::All)) {
        throw DbError::sql(std::string(op) + " ALL is not supported (plain " + std::string(op) +
                           " applies set semantics already)");
    }
}

// All three operators share the Union node and differ in op. The last three fields, ORDER BY,
// LIMIT and OFFSET, start empty, since clauses after a chain are attached once the whole chain is
// built.
StatementBox make_set_operation(StatementBox left, StatementBox right, SetOperator op, bool all) {
    return make_box<Statement>(Statement::Union{std::move(left), std::move(right), op, all, {}, {}, {}});
}

struct TrailingClauses {
    std::vector<OrderByItem> order_by;
    Box<Expr> limit;
    Box<Expr> offset;
    bool present() const { return !order_by.empty() || limit || offset; }
};

// The order is fixed: each clause is optional, but in OFFSET 5 LIMIT 2 the LIMIT is left unread
// for the caller.
TrailingClauses parse_trailing_clauses(Parser& p) {
    TrailingClauses trailing;
    if (p.accept(TokenKind::Order)) {
        p.expect(TokenKind::By);
        trailing.order_by = parse_order_by_list(p);
    }
    if (p.accept(TokenKind::Limit)) trailing.limit = expr::parse_expr_boxed(p);
    if (p.accept(TokenKind::Offset)) trailing.offset = expr::parse_expr_boxed(p);
    return trailing;
}

bool has_trailing_clauses(const Statement& q) {
    if (const auto* s = q.as_if<Statement::Select>()) return !s->order_by.empty() || s->limit || s->offset;
    if (const auto* u = q.as_if<Statement::Union>()) return !u->order_by.empty() || u->limit || u->offset;
    return false;
}

// Replaces all three clauses, clearing those that t lacks, so a query with clauses of its own must
// be wrapped first.
void set_trailing_clauses(Statement& q, TrailingClauses t) {
    if (auto* s = q.as_if<Statement::Select>()) {
        s->order_by = std::move(t.order_by);
        s->limit = std::move(t.limit);
        s->offset = std::move(t.offset);
    } else if (auto* u = q.as_if<Statement::Union>()) {
        u->order_by = std::move(t.order_by);
        u->limit = std::move(t.limit);
        u->offset = std::move(t.offset);
    }
}

// SELECT * FROM (inner) __korvel_paren, so that outer clauses apply after the inner ones.
StatementBox wrap_parenthesized(StatementBox inner) {
    // The new outer SELECT has no clauses yet, which leaves room for the ones that follow the
    // parenthesis.
    Statement::Select outer;
    outer.select_list.push_back(SelectItem{SelectItem::Star{}});
    outer.from =
        make_box<FromClause>(FromClause{TableRef{TableRef::Subquery{std::move(inner), std::string(kParenAlias)}}});
    return make_box<Statement>(std::move(outer));
}

}  // namespace

std::vector<OrderByItem> parse_order_by_list(Parser& p) {
    std::vector<OrderByItem> items;
    do {
        // Ascending is the default, so ASC is consumed below without changing the item.
        items.emplace_back(expr::parse_expr(p), false);
        if (p.accept(TokenKind::Desc)) {
            items.back().desc = true;
        } else {
            p.accept(TokenKind::Asc);
        }
    } while (p.accept(TokenKind::Comma));
    return items;
}

// The caller must have opened a ChainHeight before parsing `first`, because AfterFirst takes the
// first operand's height from the peak recorded since then. UNION and EXCEPT group from the left,
// while parse_set_operand gathers the INTERSECTs that follow a bare core: a UNION b INTERSECT c
// EXCEPT d becomes (a UNION (b INTERSECT c)) EXCEPT d.
StatementBox parse_set_operations(Parser& p, StatementBox first) {
    ChainHeight chain(p, ChainHeight::AfterFirst{});
    StatementBox current = std::move(first);
    while (p.at(TokenKind::Intersect)) {
        p.skip();
        refuse_all(p, "INTERSECT");
        chain.begin_link();
        StatementBox right = parse_set_operand(p);
        chain.end_link();
        current = make_set_operation(std::move(current), std::move(right), SetOperator::Intersect, false);
    }
    while (p.at(TokenKind::Union) || p.at(TokenKind::Except)) {
        const bool is_union = p.at(TokenKind::Union);
        p.skip();
        bool all = false;
        if (is_union) {
            all = p.accept(TokenKind::All);
        } else {
            refuse_all(p, "EXCEPT");
        }
        // The right operand is parsed one level deeper, and end_link() then takes the larger of
        // its height and the left side's plus one: a left side of height 3 and a right side
        // reaching 2 give 4. Without the pair, a long flat chain would escape the nesting limit.
        chain.begin_link();
        StatementBox right = parse_set_operand(p);
        chain.end_link();
        current = make_set_operation(std::move(current), std::move(right),
                                     is_union ? SetOperator::Union : SetOperator::Except, all);
    }
    // Clauses here belong to the whole chain: in a UNION b LIMIT 3 the limit applies to the union,
    // not to b.
    TrailingClauses trailing = parse_trailing_clauses(p);
    if (!trailing.present()) return current;
    // Replacing a parenthesised query's own ORDER BY / LIMIT / OFFSET would change its rows:
    // (SELECT a FROM t ORDER BY a LIMIT 5) LIMIT 2 must pick two of those five.
    if (has_trailing_clauses(*current)) {
        // The wrapper sits above everything built so far, so its level is charged before the node
        // is made. A set operation built above has no clauses yet, so this happens just when
        // `first` came through without any link.
        chain.add_level();
        current = wrap_parenthesized(std::move(current));
    }
    set_trailing_clauses(*current, std::move(trailing));
    return current;
}

// A parenthesised operand is returned as it stands, with its own trailing clauses. A bare core
// leaves any ORDER BY, LIMIT or OFFSET after it to the caller.
StatementBox parse_set_operand(Parser& p) {
    if (p.at(TokenKind::LeftParen)) return parse_parenthesized_query(p);
    ChainHeight chain(p);
    StatementBox operand = parse_select_core(p);
    chain.first_done();
    while (p.at(TokenKind::Intersect)) {
        p.skip();
        refuse_all(p, "INTERSECT");
        chain.begin_link();
        StatementBox core = parse_select_core(p);
        chain.end_link();
        operand = make_set_operation(std::move(operand), std::move(core), SetOperator::Intersect, false);
    }
    return operand;
}

Statement parse_select_statement(Parser& p) {
    // Opened before the core is parsed, so that parse_set_operations measures this statement's
    // first operand and not an earlier peak.
    ChainHeight scope(p);
    // Most statements are a single core: it is built in place, and boxed only as a set operand.
    Statement query = Statement::Select{};
    parse_select_core_into(p, *query.as_if<Statement::Select>());
    if (p.at(TokenKind::Intersect) || p.at(TokenKind::Union) || p.at(TokenKind::Except)) {
        // The finished tree is moved back out of its box, refilling the object whose contents went
        // into the first operand.
        query = std::move(*parse_set_operations(p, make_box<Statement>(std::move(query))));
    } else {
        // A core carries no clauses of its own yet, so the trailing ones never need the wrapping.
        set_trailing_clauses(query, parse_trailing_clauses(p));
    }
    return query;  // one return of one object: built in the caller's slot
}

StatementBox parse_query(Parser& p) {
    // Must precede the first operand, whose height parse_set_operations reads from the peak this
    // scope resets.
    ChainHeight scope(p);
    StatementBox first = p.at(TokenKind::LeftParen) ? parse_parenthesized_query(p) : parse_select_core(p);
    return parse_set_operations(p, std::move(first));
}

// Parentheses leave no node in the tree, but each pair counts as a nesting level while it is open,
// which bounds the recursion on input such as a long run of "(". The inner query's trailing
// clauses are read before the closing parenthesis and so stay with it.
StatementBox parse_parenthesized_query(Parser& p) {
    p.expect(TokenKind::LeftParen);
    NestingGuard paren(p);
    StatementBox inner = p.at(TokenKind::LeftParen) ? parse_parenthesized_query(p) : parse_query(p);
    p.expect(TokenKind::RightParen);
    return inner;
}

// Definitions are collected in text order and the main query is parsed in full before expand_with
// works on it in place. AS must follow the name directly, so a column list after the name is an
// error.
StatementBox parse_with(Parser& p) {
    p.expect(TokenKind::With);
    if (p.at(TokenKind::Recursive)) throw DbError::sql("RECURSIVE CTEs are not supported");
    std::vector<cte::CommonTableExpression> ctes;
    do {
        cte::CommonTableExpression def;
        def.name = p.expect_identifier();
        p.expect(TokenKind::As);
        p.expect(TokenKind::LeftParen);
        def.query = parse_query(p);
        p.expect(TokenKind::RightParen);
        ctes.push_back(std::move(def));
    } while (p.accept(TokenKind::Comma));
    StatementBox main = parse_query(p);
    cte::expand_with(p, ctes, *main);
    return main;
}

}  // namespace korvel::sql::parser
