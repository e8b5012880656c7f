// Window specifications, frames and the built-in window functions.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser::expr {

namespace {

// Accepts the keyword token as well as a plain word with the same spelling, and consumes neither;
// the caller skips it.
bool at_preceding(const Parser& p) {
    return p.at(TokenKind::Preceding) || p.at_word("PRECEDING");
}
bool at_following(const Parser& p) {
    return p.at(TokenKind::Following) || p.at_word("FOLLOWING");
}

// The offset argument of LAG or LEAD: a non-NULL INT64 or INT32 literal that is not negative.
std::uint64_t lead_lag_offset(const Expr& arg, std::string_view fn) {
    const auto* lit = arg.as_if<Expr::Literal>();
    // A NULL is ruled out before the type is looked at, and the type before as_i64 reads the
    // value. An expression such as 1 + 1 is refused too, unless it reaches here as a single
    // literal.
    const bool integer = lit && !lit->value.is_null() &&
                         (lit->value.data_type() == types::DataType::Int64 ||
                          lit->value.data_type() == types::DataType::Int32);
    if (!integer) throw DbError::sql(std::string(fn) + " offset must be an integer literal");
    // Read as unsigned, -1 would be an offset of 18446744073709551615.
    if (lit->value.as_i64() < 0) throw DbError::sql(std::string(fn) + " offset must not be negative");
    return static_cast<std::uint64_t>(lit->value.as_i64());
}

template <class LeadOrLag>
LeadOrLag lead_lag(std::vector<Expr>& args, std::string_view fn) {
    if (args.empty()) throw DbError::sql(std::string(fn) + " requires a value argument");
    LeadOrLag f;
    // The offset is only read, while the value and the default are moved out of args. Without a
    // second argument, f.offset keeps the default of its type.
    if (args.size() > 1) f.offset = lead_lag_offset(args[1], fn);
    f.arg = Box<Expr>(std::move(args[0]));
    if (args.size() > 2) f.default_value = Box<Expr>(std::move(args[2]));
    return f;
}

WindowFunc window_func(std::string name, std::vector<Expr> args, bool distinct) {
    if (ascii_iequals(name, "ROW_NUMBER")) return {WindowFunc::RowNumber{}};
    if (ascii_iequals(name, "RANK")) return {WindowFunc::Rank{}};
    if (ascii_iequals(name, "DENSE_RANK")) return {WindowFunc::DenseRank{}};
    if (ascii_iequals(name, "LEAD")) return {lead_lag<WindowFunc::Lead>(args, "LEAD")};
    if (ascii_iequals(name, "LAG")) return {lead_lag<WindowFunc::Lag>(args, "LAG")};
    // Any other name becomes an aggregate over the window with its spelling kept. Whether such a
    // function exists is not decided here.
    return {WindowFunc::Aggregate{std::move(name), std::move(args), distinct}};
}

[[gnu::noinline]] void add_partition_key(Parser& p, Expr::WindowFunction& w) {
    w.partition_by.push_back(parse_expr(p));
}

// Entered with the cursor on ROWS or RANGE, which is why anything other than ROWS can be taken as
// RANGE.
[[gnu::noinline]] void parse_frame(Parser& p, Expr::WindowFunction& w) {
    WindowFrame frame;
    frame.frame_type = p.at(TokenKind::Rows) ? FrameType::Rows : FrameType::Range;
    p.skip();
    if (p.at_word("BETWEEN")) {
        p.skip();
        frame.start = parse_frame_bound(p);
        p.expect(TokenKind::And);
        frame.end = parse_frame_bound(p);
    } else {
        frame.start = parse_frame_bound(p);
        // A single bound gives the start, and the frame ends at the current row: ROWS 2 PRECEDING
        // means the same as ROWS BETWEEN 2 PRECEDING AND CURRENT ROW.
        frame.end = FrameBound{FrameBound::CurrentRow{}};
    }
    w.frame = std::move(frame);
}

// Empties the caller's name and args. Being out of line, its temporaries take no room in the frame
// of parse_window_spec while the partition and order keys are parsed.
[[gnu::noinline]] void set_window_func(Expr::WindowFunction& w, std::string& name, std::vector<Expr>& args,
                                       bool distinct) {
    w.func = Box<WindowFunc>(window_func(std::move(name), std::move(args), distinct));
}

}  // namespace

// Expects the cursor on the opening parenthesis, with the function's name and arguments already
// parsed. The clauses are optional but their order is fixed: in OVER (ORDER BY a PARTITION BY b)
// the second clause is met where the closing parenthesis is expected. OVER () leaves the keys and
// the frame unset.
Expr parse_window_spec(Parser& p, std::string name, std::vector<Expr> args, bool distinct) {
    NestingGuard window(p);
    p.expect(TokenKind::LeftParen);
    Expr result = Expr::WindowFunction{};
    // w points into result, so the clauses fill the expression in place; result must not be
    // reassigned while w is in use.
    auto& w = *result.as_if<Expr::WindowFunction>();
    if (p.accept(TokenKind::Partition)) {
        p.expect(TokenKind::By);
        do {
            add_partition_key(p, w);
        } while (p.accept(TokenKind::Comma));
    }
    if (p.accept(TokenKind::Order)) {
        p.expect(TokenKind::By);
        w.order_by = parse_order_by_list(p);
    }
    if (p.at(TokenKind::Rows) || p.at(TokenKind::Range)) parse_frame(p, w);
    p.expect(TokenKind::RightParen);
    // The function is built last, so a bad LAG offset is reported only after the whole
    // specification has parsed.
    set_window_func(w, name, args, distinct);
    return result;
}

FrameBound parse_frame_bound(Parser& p) {
    if (p.accept(TokenKind::Unbounded)) {
        if (at_preceding(p)) {
            p.skip();
            return {FrameBound::UnboundedPreceding{}};
        }
        if (at_following(p)) {
            p.skip();
            return {FrameBound::UnboundedFollowing{}};
        }
        throw DbError::sql("expected PRECEDING or FOLLOWING after UNBOUNDED");
    }
    if (p.at(TokenKind::Current) || p.at_word("CURRENT")) {
        p.skip();
        // ROW has no keyword kind and arrives as a word, while ROWS is a keyword and is accepted
        // as well. The expect call is reached only when the token is neither.
        if (!p.at_word("ROW") && !p.at(TokenKind::Rows)) p.expect(Token::identifier("ROW"));
        p.skip();
        return {FrameBound::CurrentRow{}};
    }
    if (p.at(TokenKind::Integer)) {
        // The number must be read before the skip, which moves the cursor off its token. The
        // direction is likewise tested before the later skip consumes it.
        const std::int64_t n = p.peek().int_value();
        p.skip();
        const bool preceding = at_preceding(p);
        if (!preceding && !at_following(p)) throw DbError::sql("expected PRECEDING or FOLLOWING after integer");
        // Read as unsigned, -1 would be a frame of 18446744073709551615 rows.
        if (n < 0) throw DbError::sql("window frame offset must not be negative: " + std::to_string(n));
        p.skip();
        const auto rows = static_cast<std::uint64_t>(n);
        if (preceding) return {FrameBound::Preceding{rows}};
        return {FrameBound::Following{rows}};
    }
    throw DbError::sql("unexpected frame bound: " + p.peek().display());
}

}  // namespace korvel::sql::parser::expr
