// The SELECT core (SELECT .. HAVING), its FROM clause and table references.

#include "base/error.h"
#include "sql/parser/ast_enums.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

// An identifier right after an item is its alias; AS requires one.
Box<std::string> parse_optional_alias(Parser& p) {
    // Keywords have token kinds of their own, so in `FROM t WHERE x` the WHERE is not taken as an
    // alias. With neither an identifier nor AS at the cursor, nothing is consumed and the box
    // comes back empty.
    if (p.at(TokenKind::Identifier)) return make_box<std::string>(p.take_text());
    if (p.accept(TokenKind::As)) return make_box<std::string>(p.expect_identifier());
    return {};
}

// Runs only after the expression is complete, so the alias and the SelectItem temporary take no
// stack in add_select_item while parse_expr is still working. `e` is moved from.
[[gnu::noinline]] void finish_select_item(Parser& p, std::vector<SelectItem>& items, Expr& e) {
    Box<std::string> alias = parse_optional_alias(p);
    items.push_back(SelectItem{SelectItem::ExprItem{std::move(e), std::move(alias)}});
}

[[gnu::noinline]] void add_star_item(std::vector<SelectItem>& items) {
    items.push_back(SelectItem{SelectItem::Star{}});
}

void add_select_item(Parser& p, std::vector<SelectItem>& items) {
    // A star is pushed without looking for an alias, so in `* x` the identifier stays at the
    // cursor for the caller.
    if (p.accept(TokenKind::Asterisk)) {
        add_star_item(items);
        return;
    }
    Expr e = expr::parse_expr(p);
    finish_select_item(p, items, e);
}

[[gnu::noinline]] void add_expr(Parser& p, std::vector<Expr>& list) {
    list.push_back(expr::parse_expr(p));
}

// The join keywords at the cursor, consumed through JOIN; none when the token starts no join.
std::optional<JoinType> parse_join_keywords(Parser& p) {
    // Once a join keyword has been skipped there is no way back: the rest must follow up to JOIN,
    // or expect fails. The result of accepting OUTER is ignored because the word changes nothing.
    switch (p.peek().kind()) {
        case TokenKind::Join: p.skip(); return JoinType::Inner;
        case TokenKind::Inner:
            p.skip();
            p.expect(TokenKind::Join);
            return JoinType::Inner;
        case TokenKind::Left: {
            p.skip();
            p.accept(TokenKind::Outer);
            const bool asof = p.accept(TokenKind::Asof);
            p.expect(TokenKind::Join);
            return asof ? JoinType::LeftAsof : JoinType::Left;
        }
        case TokenKind::Right:
            p.skip();
            p.accept(TokenKind::Outer);
            p.expect(TokenKind::Join);
            return JoinType::Right;
        case TokenKind::Full:
            p.skip();
            p.accept(TokenKind::Outer);
            p.expect(TokenKind::Join);
            return JoinType::Full;
        case TokenKind::Cross:
            p.skip();
            p.expect(TokenKind::Join);
            return JoinType::Cross;
        case TokenKind::Asof: {
            p.skip();
            // ASOF LEFT JOIN and LEFT ASOF JOIN both give LeftAsof. OUTER is taken only in the
            // form that starts with LEFT, so ASOF LEFT OUTER JOIN fails at the expect below.
            const bool left = p.accept(TokenKind::Left);
            p.expect(TokenKind::Join);
            return left ? JoinType::LeftAsof : JoinType::Asof;
        }
        // The token is left in place, which lets finish_from stop with the cursor on WHERE, GROUP,
        // a closing parenthesis or whatever follows.
        default: return std::nullopt;
    }
}

// The joins after the first item, then the clause into `from`; the number of joins.
[[gnu::noinline]] std::uint32_t finish_from(Parser& p, FromChain& chain, TableRef first,
                                            Box<FromClause>& from) {
    std::vector<JoinClause> joins;
    joins.reserve(2);
    for (;;) {
        // A comma has the same precedence as JOIN here: `a, b JOIN c ON x` gives the joins [Cross
        // b, Inner c], applied left to right. Every begin_join is paired with an item_done once
        // the item and its condition are parsed.
        if (p.accept(TokenKind::Comma)) {
            chain.begin_join();
            joins.push_back(JoinClause{JoinType::Cross, parse_table_ref(p), {}});
            chain.item_done();
            continue;
        }
        const std::optional<JoinType> type = parse_join_keywords(p);
        if (!type) break;
        chain.begin_join();
        JoinClause clause{*type, parse_table_ref(p), {}};
        // Each type but Cross needs ON, the ASOF forms included. After a CROSS JOIN an ON is not
        // consumed, and the condition stays empty.
        if (*type != JoinType::Cross) {
            p.expect(TokenKind::On);
            clause.condition = expr::parse_expr_boxed(p);
        }
        joins.push_back(std::move(clause));
        chain.item_done();
    }
    // A lone item is stored directly as a TableRef, which keeps the rule that a JoinExpr has at
    // least one join.
    if (joins.empty()) {
        from = make_box<FromClause>(FromClause{std::move(first)});
    } else {
        from = make_box<FromClause>(FromClause{JoinExpr{std::move(first), std::move(joins)}});
    }
    return chain.joins();
}

// The chain object ends with this function, so the number of joins is returned for
// parse_select_core_into to use while it parses WHERE.
[[gnu::noinline]] std::uint32_t parse_from_into(Parser& p, Box<FromClause>& from) {
    FromChain chain(p);
    TableRef first = parse_table_ref(p);
    chain.item_done();
    return finish_from(p, chain, std::move(first), from);
}

[[gnu::noinline]] StatementBox new_select() {
    return make_box<Statement>(Statement::Select{});
}

[[gnu::noinline]] TableRef parse_named_table(Parser& p) {
    ObjectName name = p.parse_object_name();
    return {TableRef::Table{std::move(name), parse_optional_alias(p)}};
}

[[gnu::noinline]] TableRef finish_derived_table(Parser& p, StatementBox query) {
    p.expect(TokenKind::RightParen);
    Box<std::string> alias = parse_optional_alias(p);
    // `(SELECT 1) t` passes, while `(SELECT 1)` alone is an error. The check also guards the
    // dereference of the alias box below.
    if (!alias) throw DbError::sql("derived table requires an alias");
    return {TableRef::Subquery{std::move(query), std::move(*alias)}};
}

}  // namespace

StatementBox parse_select_core(Parser& p) {
    StatementBox box = new_select();
    // The dereference relies on new_select having just created a Select, for which as_if is not
    // null.
    parse_select_core_into(p, *box->as_if<Statement::Select>());
    return box;
}

// Clauses are accepted in this fixed order only. Items are appended without clearing, so `s` must
// start out empty; ORDER BY, LIMIT and OFFSET are not touched here.
void parse_select_core_into(Parser& p, Statement::Select& s) {
    p.expect(TokenKind::Select);
    s.distinct = p.accept(TokenKind::Distinct);
    // Room for one item, as most statements have; a list goes on with room for a few.
    s.select_list.reserve(1);
    add_select_item(p, s.select_list);
    if (p.at(TokenKind::Comma)) s.select_list.reserve(4);
    while (p.accept(TokenKind::Comma)) add_select_item(p, s.select_list);
    std::uint32_t joins = 0;
    if (p.accept(TokenKind::From)) joins = parse_from_into(p, s.from);
    if (p.accept(TokenKind::Where)) {
        // The WHERE expression is parsed with the nesting raised by the join count, two for `FROM
        // a, b JOIN c ON x` and zero without FROM. The guard ends with this block, so GROUP BY and
        // HAVING are not affected.
        NestingGuard below_the_joins(p, joins);
        s.where_clause = expr::parse_expr_boxed(p);
    }
    if (p.accept(TokenKind::Group)) {
        p.expect(TokenKind::By);
        // The body runs before the comma test, so GROUP BY needs at least one expression. HAVING
        // below is accepted without a GROUP BY.
        do {
            add_expr(p, s.group_by);
        } while (p.accept(TokenKind::Comma));
    }
    if (p.accept(TokenKind::Having)) s.having = expr::parse_expr_boxed(p);
}

TableRef parse_table_ref(Parser& p) {
    if (!p.accept(TokenKind::LeftParen)) return parse_named_table(p);
    // Only SELECT may follow the parenthesis, so a parenthesised join such as `(a JOIN b ON x)`
    // and a doubled `((SELECT 1)) t` are rejected.
    if (!p.at(TokenKind::Select)) throw DbError::sql("expected SELECT in derived table");
    StatementBox query;
    {
        // Two levels are counted, for the parenthesis and the subquery, and released before the
        // closing parenthesis and alias are read.
        NestingGuard paren_and_subquery(p, 2);
        query = parse_query(p);
    }
    return finish_derived_table(p, std::move(query));
}

}  // namespace korvel::sql::parser
