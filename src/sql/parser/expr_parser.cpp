// The expression grammar: operator levels by precedence climbing, then primaries, CASE and CAST.
//
// Nesting recurses through parse_binary, parse_unary, parse_primary and one construct function per level,
// and those frames stay small: a node that becomes a child is parsed straight into its heap cell (`heap`),
// a list element into its list, and every branch with temporaries of its own is a separate function.

#include "base/error.h"
#include "sql/parser/grammar.h"

#define KORVEL_NOINLINE [[gnu::noinline]]

namespace korvel::sql::parser::expr {

namespace {

using types::DataType;
using types::ScalarValue;

// Operator levels, loosest first.
enum Level : int { kNone = 0, kOr = 1, kAnd = 2, kComparison = 3, kAdditive = 4, kMultiplicative = 5, kUnary = 6 };

// A new heap node initialised directly by `make`'s result.
template <class F>
Box<Expr> heap(F&& make) {
    return Box<Expr>(std::unique_ptr<Expr>(new Expr(make())));
}

[[noreturn]] KORVEL_NOINLINE void fail_token(std::string_view prefix, const Token& t) {
    throw DbError::sql(std::string(prefix) + t.display());
}

// The level of the operator or predicate suffix at the cursor (kNone if none); `op` for binary operators.
int operator_level(const Token& t, BinaryOperator& op) {
    switch (t.kind()) {
        case TokenKind::Or: op = BinaryOperator::Or; return kOr;
        case TokenKind::And: op = BinaryOperator::And; return kAnd;
        case TokenKind::Equals:
        case TokenKind::NotEquals:
        case TokenKind::Less:
        case TokenKind::Greater:
        case TokenKind::LessEquals:
        case TokenKind::GreaterEquals:
        case TokenKind::Not: return kComparison;
        case TokenKind::PlusSign: op = BinaryOperator::Add; return kAdditive;
        case TokenKind::MinusSign: op = BinaryOperator::Sub; return kAdditive;
        case TokenKind::Asterisk: op = BinaryOperator::Mul; return kMultiplicative;
        case TokenKind::Identifier: {
            const std::string& w = t.text();
            if (w.size() == 1 && (w[0] == '/' || w[0] == '%')) {
                op = w[0] == '/' ? BinaryOperator::Div : BinaryOperator::Mod;
                return kMultiplicative;
            }
            if (w.size() > 7) return kNone;
            if (t.is_word("IS") || t.is_word("IN") || t.is_word("BETWEEN") || t.is_word("LIKE")) return kComparison;
            return kNone;
        }
        default: return kNone;
    }
}

Expr parse_binary(Parser& p, int min_level);

Box<Expr> boxed_binary(Parser& p, int min_level) {
    return heap([&] { return parse_binary(p, min_level); });
}

// `e` moved into a heap cell.
KORVEL_NOINLINE Box<Expr> to_heap(Expr& e) {
    return Box<Expr>(std::unique_ptr<Expr>(new Expr(std::move(e))));
}

// ---- Operators ----

// left op right, the operator at the cursor.
KORVEL_NOINLINE void apply_binary(Parser& p, Expr& left, BinaryOperator op, int level) {
    p.skip();
    Box<Expr> right = boxed_binary(p, level + 1);
    Box<Expr> l = to_heap(left);
    left.node.emplace<Expr::BinaryOp>(std::move(l), op, std::move(right));
}

// A literal right before "," or ")" is the whole element, as parse_expr would find: most VALUES rows are
// made of them, so they skip the levels of the grammar and are built in their list cell. Apart, so that
// its temporaries stay out of the frames that nesting repeats.
KORVEL_NOINLINE bool add_lone_literal(Parser& p, std::vector<Expr>& out) {
    const Token& t = p.peek();
    const TokenKind after = p.peek_next().kind();
    if (after != TokenKind::Comma && after != TokenKind::RightParen) return false;
    switch (t.kind()) {
        case TokenKind::Integer: {
            const std::int64_t v = t.int_value();
            out.emplace_back(Expr::Literal{ScalarValue::int64(v)});
            p.skip();
            return true;
        }
        case TokenKind::Float: {
            const double v = t.float_number();
            out.emplace_back(Expr::Literal{ScalarValue::float64(v)});
            p.skip();
            return true;
        }
        case TokenKind::StringLiteral: out.emplace_back(Expr::Literal{ScalarValue::varchar(p.take_text())}); return true;
        case TokenKind::Null:
            out.emplace_back(Expr::Literal{ScalarValue::null(DataType::Int64)});
            p.skip();
            return true;
        case TokenKind::Default:
            out.emplace_back(Expr::Function{std::string(kDefaultMarkerName), {}, false});
            p.skip();
            return true;
        default: return false;
    }
}

KORVEL_NOINLINE void add_value(Parser& p, std::vector<Expr>& values) {
    if (add_lone_literal(p, values)) return;
    values.push_back(parse_binary(p, kOr));
}

// The IN body after "(": a query or a list of expressions, then ")".
KORVEL_NOINLINE void parse_in_body(Parser& p, Expr& operand, bool negated) {
    NestingGuard paren(p);
    Box<Expr> tested = to_heap(operand);
    operand.node.emplace<Box<Expr::In>>(make_box<Expr::In>(Expr::In{std::move(tested), {}, negated, nullptr}));
    auto& values = operand.as_if<Expr::In>()->values;
    if (p.at(TokenKind::Select)) {
        NestingGuard subquery(p);
        values.emplace_back(Expr::Subquery{parse_query(p)});
    } else if (!p.at(TokenKind::RightParen)) {
        values.reserve(4);
        do {
            add_value(p, values);
        } while (p.accept(TokenKind::Comma));
        trim_slack(values);
    }
    p.expect(TokenKind::RightParen);
}

// BETWEEN, IN or LIKE at the cursor (the word still current).
KORVEL_NOINLINE void parse_predicate(Parser& p, Expr& operand, bool negated) {
    const Token& t = p.peek();
    if (t.is_word("IN")) {
        p.skip();
        p.expect(TokenKind::LeftParen);
        parse_in_body(p, operand, negated);
        return;
    }
    if (t.is_word("BETWEEN")) {
        p.skip();
        Box<Expr> low = boxed_binary(p, kAdditive);
        p.expect(TokenKind::And);
        Box<Expr> high = boxed_binary(p, kAdditive);
        Box<Expr> tested = to_heap(operand);
        operand.node.emplace<Expr::Between>(std::move(tested), std::move(low), std::move(high), negated);
        return;
    }
    p.skip();  // LIKE
    Box<Expr> pattern = boxed_binary(p, kAdditive);
    Box<Expr> tested = to_heap(operand);
    operand.node.emplace<Expr::Like>(std::move(tested), std::move(pattern), negated);
}

KORVEL_NOINLINE void apply_is(Parser& p, Expr& operand) {
    p.skip();
    const bool negated = p.accept(TokenKind::Not);
    p.expect(TokenKind::Null);
    Box<Expr> tested = to_heap(operand);
    if (negated) {
        operand.node.emplace<Expr::IsNotNull>(std::move(tested));
    } else {
        operand.node.emplace<Expr::IsNull>(std::move(tested));
    }
}

// One comparison or predicate suffix around `operand`, which is left alone when none is at the cursor.
void apply_comparison_suffix(Parser& p, Expr& operand) {
    const Token& t = p.peek();
    switch (t.kind()) {
        case TokenKind::Equals:
        case TokenKind::NotEquals:
        case TokenKind::Less:
        case TokenKind::Greater:
        case TokenKind::LessEquals:
        case TokenKind::GreaterEquals: {
            // The six comparison codes follow the order of the six comparison tokens.
            const auto op = static_cast<BinaryOperator>(static_cast<int>(t.kind()) - static_cast<int>(TokenKind::Equals));
            apply_binary(p, operand, op, kComparison);
            return;
        }
        case TokenKind::Not: {
            p.skip();
            const Token& n = p.peek();
            if (!n.is_word("BETWEEN") && !n.is_word("IN") && !n.is_word("LIKE")) {
                fail_token("expected BETWEEN, IN, or LIKE after NOT, got ", n);
            }
            parse_predicate(p, operand, true);
            return;
        }
        default: break;
    }
    if (t.is_word("IS")) {
        apply_is(p, operand);
    } else if (t.is_word("BETWEEN") || t.is_word("IN") || t.is_word("LIKE")) {
        parse_predicate(p, operand, false);
    }
}

// Levels kOr .. kMultiplicative: the operands of a level-q operator take the operators above q; a
// comparison applies at most once and only to an additive operand.
Expr parse_binary(Parser& p, int min_level) {
    ChainHeight chain(p);
    Expr left = parse_unary(p);
    chain.first_done();
    int left_level = kUnary;
    for (;;) {
        BinaryOperator op{};
        const int q = operator_level(p.peek(), op);
        if (q == kNone || q < min_level) break;
        if (q == kComparison ? left_level < kAdditive : left_level < q) break;
        chain.begin_link();
        if (q == kComparison) {
            apply_comparison_suffix(p, left);
        } else {
            apply_binary(p, left, op, q);
        }
        chain.end_link();
        left_level = q;
    }
    return left;
}

// ---- Unary operators and primaries ----

KORVEL_NOINLINE Expr parse_minus(Parser& p) {
    p.skip();
    NestingGuard minus(p);
    return Expr::UnaryMinus{heap([&] { return parse_primary(p); })};
}

KORVEL_NOINLINE Expr parse_not(Parser& p) {
    p.skip();
    NestingGuard negation(p);
    return Expr::UnaryNot{boxed_binary(p, kComparison)};
}

KORVEL_NOINLINE Expr literal(ScalarValue v) {
    return Expr::Literal{std::move(v)};
}

KORVEL_NOINLINE Expr parse_literal(Parser& p) {
    const Token& t = p.peek();
    switch (t.kind()) {
        case TokenKind::Integer: {
            const std::int64_t v = t.int_value();
            p.skip();
            return literal(ScalarValue::int64(v));
        }
        case TokenKind::Float: {
            const double v = t.float_number();
            p.skip();
            return literal(ScalarValue::float64(v));
        }
        case TokenKind::StringLiteral: return literal(ScalarValue::varchar(p.take_text()));
        case TokenKind::QuestionMark: p.skip(); return Expr::Placeholder{p.next_positional_placeholder()};
        case TokenKind::NumberedPlaceholder: {
            const std::uint64_t n = t.placeholder_number();
            p.skip();
            p.note_numbered_placeholder(n);
            return Expr::Placeholder{n - 1};
        }
        case TokenKind::Default: p.skip(); return Expr::Function{std::string(kDefaultMarkerName), {}, false};
        default:  // NULL
            p.skip();
            return literal(ScalarValue::null(DataType::Int64));
    }
}

KORVEL_NOINLINE void add_star_argument(std::vector<Expr>& args) {
    args.emplace_back(Expr::Column{"*"});
}

KORVEL_NOINLINE Expr make_window(Parser& p, std::string& name, std::vector<Expr>& args, bool distinct) {
    return parse_window_spec(p, std::move(name), std::move(args), distinct);
}

// The name of the call at the cursor: an identifier as received, or an aggregate keyword's text.
KORVEL_NOINLINE std::string take_call_name(Parser& p) {
    if (p.at(TokenKind::Identifier)) return p.take_text();
    std::string name(keyword_text(p.peek().kind()));
    p.skip();
    return name;
}

// A call with the cursor on its name (an identifier or an aggregate keyword) followed by "(":
// name ( [DISTINCT] arguments ) [OVER window].
KORVEL_NOINLINE Expr parse_call(Parser& p) {
    NestingGuard call(p);
    std::string name = take_call_name(p);
    p.expect(TokenKind::LeftParen);
    const bool distinct = p.accept(TokenKind::Distinct);
    std::vector<Expr> args;
    if (!p.at(TokenKind::RightParen)) {
        args.reserve(2);
        do {
            if (p.accept(TokenKind::Asterisk)) {
                add_star_argument(args);
            } else {
                add_value(p, args);
            }
        } while (p.accept(TokenKind::Comma));
    }
    p.expect(TokenKind::RightParen);
    if (p.accept(TokenKind::Over)) return make_window(p, name, args, distinct);
    return Expr::Function{std::move(name), std::move(args), distinct};
}

KORVEL_NOINLINE Expr parse_exists(Parser& p) {
    p.skip();
    p.expect(TokenKind::LeftParen);
    NestingGuard paren(p);
    Box<Expr> inner;
    if (p.at(TokenKind::Select)) {
        NestingGuard subquery(p);
        inner = heap([&] { return Expr(Expr::Subquery{parse_query(p)}); });
    } else {
        inner = boxed_binary(p, kOr);
    }
    p.expect(TokenKind::RightParen);
    return Expr::Exists{std::move(inner)};
}

KORVEL_NOINLINE Expr parse_subquery(Parser& p) {
    NestingGuard subquery(p);
    return Expr::Subquery{parse_query(p)};
}

KORVEL_NOINLINE Expr parse_parenthesis(Parser& p) {
    p.skip();
    NestingGuard paren(p);
    Expr inner = p.at(TokenKind::Select) ? parse_subquery(p) : parse_binary(p, kOr);
    p.expect(TokenKind::RightParen);
    return inner;
}

// A name that is no call: TRUE, FALSE, a column or a dotted column.
KORVEL_NOINLINE Expr parse_name(Parser& p) {
    std::string w = p.take_text();
    if (ascii_iequals(w, "TRUE")) return literal(ScalarValue::boolean(true));
    if (ascii_iequals(w, "FALSE")) return literal(ScalarValue::boolean(false));
    if (!p.accept(TokenKind::Period)) return Expr::Column{std::move(w)};
    std::string second = p.expect_identifier();
    if (!p.accept(TokenKind::Period)) return Expr::QualifiedColumn{std::move(w), std::move(second)};
    std::string table = w + "." + second;
    return Expr::QualifiedColumn{std::move(table), p.expect_identifier()};
}

KORVEL_NOINLINE void add_when_clause(Parser& p, std::vector<Expr::WhenClause>& clauses) {
    p.skip();
    Expr when = parse_binary(p, kOr);
    if (!p.at_word("THEN")) fail_token("expected 'THEN' in CASE, got ", p.peek());
    p.skip();
    Expr then = parse_binary(p, kOr);
    clauses.emplace_back(std::move(when), std::move(then));
}

[[noreturn]] KORVEL_NOINLINE void fail_cast_parameters(const std::string& type_name, std::int64_t first) {
    throw DbError::sql("type parameters are only allowed for VARCHAR or DECIMAL in CAST, got " +
                       message_excerpt(type_name) + "(" +
                       std::to_string(first) + ")");
}

// "cast" with the operand, a NULL of the target type and the scale.
Expr make_cast(Expr& operand, DataType target, std::int64_t scale) {
    std::vector<Expr> args;
    args.reserve(3);
    args.push_back(std::move(operand));
    args.push_back(Expr::Literal{ScalarValue::null(target)});
    args.push_back(Expr::Literal{ScalarValue::int64(scale)});
    return Expr::Function{"cast", std::move(args), false};
}

// After the operand: AS type [(length or precision [, scale])] ")".
KORVEL_NOINLINE Expr finish_cast(Parser& p, Expr& operand) {
    if (!p.at(TokenKind::As)) fail_token("expected AS in CAST, got ", p.peek());
    p.skip();
    std::string type_name = p.expect_identifier();
    std::int64_t scale = 0;
    if (p.accept(TokenKind::LeftParen)) {
        const std::int64_t first = parse_cast_type_parameter(p);
        if (p.accept(TokenKind::Comma)) scale = parse_cast_type_parameter(p);
        if (!ascii_iequals(type_name, "VARCHAR") && !ascii_iequals(type_name, "DECIMAL")) {
            fail_cast_parameters(type_name, first);
        }
        p.expect(TokenKind::RightParen);
    }
    const DataType target = parse_data_type(type_name);
    p.expect(TokenKind::RightParen);
    return make_cast(operand, target, scale);
}

}  // namespace

Expr parse_expr(Parser& p) {
    return parse_binary(p, kOr);
}

Box<Expr> parse_expr_boxed(Parser& p) {
    return boxed_binary(p, kOr);
}

void parse_expr_into(Parser& p, std::vector<Expr>& out) {
    if (add_lone_literal(p, out)) return;
    out.push_back(parse_binary(p, kOr));
}

Expr parse_and(Parser& p) {
    return parse_binary(p, kAnd);
}

Expr parse_comparison(Parser& p) {
    return parse_binary(p, kComparison);
}

Expr parse_additive(Parser& p) {
    return parse_binary(p, kAdditive);
}

Expr parse_multiplicative(Parser& p) {
    return parse_binary(p, kMultiplicative);
}

Expr parse_unary(Parser& p) {
    const Token& t = p.peek();
    if (t.is(TokenKind::MinusSign)) return parse_minus(p);
    if (t.is(TokenKind::Not)) return parse_not(p);
    if (t.is_word("CASE")) return parse_case(p);
    return parse_primary(p);
}

Expr parse_primary(Parser& p) {
    const Token& t = p.peek();
    switch (t.kind()) {
        case TokenKind::Null:
        case TokenKind::Integer:
        case TokenKind::Float:
        case TokenKind::StringLiteral:
        case TokenKind::QuestionMark:
        case TokenKind::NumberedPlaceholder:
        case TokenKind::Default: return parse_literal(p);
        case TokenKind::Count:
        case TokenKind::Sum:
        case TokenKind::Avg:
        case TokenKind::Min:
        case TokenKind::Max: return parse_call(p);
        case TokenKind::Exists: return parse_exists(p);
        case TokenKind::LeftParen: return parse_parenthesis(p);
        case TokenKind::Identifier:
            // TRUE and FALSE are literals whatever follows them.
            if (p.peek_next().is(TokenKind::LeftParen) && !t.is_word("TRUE") && !t.is_word("FALSE")) {
                if (t.is_word("CAST")) {
                    p.skip();
                    return parse_cast(p);
                }
                return parse_call(p);
            }
            return parse_name(p);
        default: fail_token("unexpected token in expression: ", t);
    }
}

Expr parse_case(Parser& p) {
    p.skip();
    NestingGuard case_level(p);
    Expr result = Expr::Case{};
    auto& c = *result.as_if<Expr::Case>();
    if (!p.at_word("WHEN")) c.operand = boxed_binary(p, kOr);
    while (p.at_word("WHEN")) add_when_clause(p, c.when_clauses);
    if (p.at_word("ELSE")) {
        p.skip();
        c.else_clause = boxed_binary(p, kOr);
    }
    if (!p.at_word("END")) fail_token("expected 'END' in CASE, got ", p.peek());
    p.skip();
    return result;
}

Expr parse_cast(Parser& p) {
    p.expect(TokenKind::LeftParen);
    NestingGuard call(p);
    Expr operand = parse_binary(p, kOr);
    return finish_cast(p, operand);
}

std::int64_t parse_cast_type_parameter(Parser& p) {
    if (!p.at(TokenKind::Integer)) fail_token("expected integer in CAST type parameters, got ", p.peek());
    const std::int64_t v = p.peek().int_value();
    p.skip();
    return v;
}

}  // namespace korvel::sql::parser::expr
