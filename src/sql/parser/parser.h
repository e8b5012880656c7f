#pragma once
// The parser entry and the token cursor that every statement and expression parser reads through.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stack.h"
#include "sql/parser/lexer.h"
#include "sql/parser/object_name.h"
#include "sql/parser/token.h"

namespace korvel::sql::parser {

struct Statement;

// Nesting levels a statement may reach: parentheses, subqueries, NOT, CASE, calls, windows and each link
// of an operator chain count. It bounds the parser's recursion and the height of every tree it returns,
// so that copies, releases and later walks stay within a request thread's stack. The parser also stops
// with the same error when its thread's stack runs low first, which only unoptimised, instrumented builds
// with small stacks reach.
inline constexpr std::uint32_t kMaxNesting = 1000;

// The token cursor over one text, with the placeholder counter and the nesting bookkeeping. It holds
// the current token and, once asked for, the one after it; the lexer cuts each token as the cursor
// reaches it. Owned by one parse on one thread; the text must outlive it; not copyable.
class Parser {
public:
    // Over the tokens of `sql`, read as the parse goes; a lexical fault in the first token throws here.
    explicit Parser(std::string_view sql);
    // Over a ready token list.
    explicit Parser(std::vector<Token> tokens);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The current token; EndOfInput at or past the end.
    const Token& peek() const { return cur_; }
    const Token& peek_next() const {
        if (!has_next_) {
            fill(next_);
            has_next_ = true;
        }
        return next_;
    }
    // A copy of the current token; the position moves on by one, also past the end.
    Token advance();
    // Moves on by one without copying.
    void skip() {
        ++pos_;
        if (has_next_) {
            cur_ = std::move(next_);
            has_next_ = false;
        } else {
            fill(cur_);
        }
    }
    // Moves the current token out (the cursor never goes back) and moves on.
    Token take();
    // Moves the text of the current token (an identifier or string literal) out and moves on.
    std::string take_text() {
        std::string text = cur_.take_text();
        skip();
        return text;
    }
    // The rest of the text read for a lexical fault, which is thrown: it outranks any parse fault.
    void check_rest_of_text();

    bool at(TokenKind k) const { return peek().is(k); }
    // The current token is an identifier reading `upper_word` in any ASCII case.
    bool at_word(std::string_view upper_word) const { return peek().is_word(upper_word); }
    // Consumes a token of kind `k` if it is current.
    bool accept(TokenKind k) {
        if (!at(k)) return false;
        skip();
        return true;
    }

    // Consumes the given token or fails with "expected '{}', got '{}'".
    Token expect(const Token& t);
    // The same for a kind without payload (keywords and punctuation).
    void expect(TokenKind k);
    // The text of the current identifier, or "expected identifier, got '{}'".
    std::string expect_identifier();
    // The value of the current integer when it fits 32 bits signed, or "expected integer, got '{}'" and
    // "invalid integer '{}': number too large (small) to fit in target type".
    std::int32_t expect_integer();
    // name or database.name.
    ObjectName parse_object_name();

    // The index of a `?` marker: the counter's value, which then grows by one.
    std::uint64_t next_positional_placeholder() { return placeholders_++; }
    // A `$n` marker raises the counter to at least n.
    void note_numbered_placeholder(std::uint64_t n) {
        if (n > placeholders_) placeholders_ = n;
    }

    // Common table expressions: copies made so far for this text, checked against the expansion limit.
    void charge_cte_copy(std::uint64_t nodes);

    // Statements that carry passwords: from `begin_secret` to `end_secret`, and for the token right after,
    // string literals quoted by messages show as '***', so that a failed statement logs no password.
    void begin_secret() { mask_until_ = kMaskAll; }
    void end_secret() { mask_until_ = pos_; }
    // The display text of `t` for a message ('***' for a masked string literal), and the same in quotes.
    std::string shown(const Token& t) const;
    std::string quoted(const Token& t) const;
    // Throws the `Sql` error `prefix` followed by the shown text of the current token.
    [[noreturn]] void fail_at_current(std::string_view prefix) const;

    static const Token& end_of_input();

    // The caller's frame has reached the reserve kept at the bottom of this thread's stack.
    bool stack_low() const { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_; }

private:
    friend class NestingGuard;
    friend class ChainHeight;
    friend class FromChain;

    // The next token of the source into `t`.
    void fill(Token& t) const;

    mutable lexer::Lexer lexer_;
    bool from_list_ = false;
    mutable std::size_t list_pos_ = 0;
    mutable std::vector<Token> tokens_;  // the ready list, when built over one
    mutable Token cur_{TokenKind::EndOfInput};
    mutable Token next_{TokenKind::EndOfInput};
    mutable bool has_next_ = false;
    mutable bool lexer_failed_ = false;
    std::size_t pos_ = 0;  // tokens moved past
    std::uint64_t placeholders_ = 0;
    std::uint64_t cte_copied_nodes_ = 0;
    std::uint32_t depth_ = 0;  // nesting levels open at the cursor
    std::uint32_t peak_ = 0;   // highest level reached since the innermost open chain started
    static constexpr std::size_t kMaskAll = static_cast<std::size_t>(-1);
    static constexpr std::size_t kMaskNone = static_cast<std::size_t>(-2);
    std::size_t mask_until_ = kMaskNone;  // position of the last token whose literal is masked
    std::uintptr_t stack_limit_ = platform::stack_reserve_limit();  // a parser runs on the thread that made it
};

// The "statement nesting exceeds the limit of 1000 levels" error.
[[noreturn]] void fail_nesting();

// One (or more) nesting levels for its lifetime.
class NestingGuard {
public:
    explicit NestingGuard(Parser& p, std::uint32_t levels = 1) : p_(p), levels_(levels) {
        if (p_.depth_ + levels > kMaxNesting || p_.stack_low()) fail_nesting();
        p_.depth_ += levels;
        if (p_.depth_ > p_.peak_) p_.peak_ = p_.depth_;
    }
    ~NestingGuard() { p_.depth_ -= levels_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    Parser& p_;
    std::uint32_t levels_;
};

// The height of a left-deep chain (a op b op c ..., set operations): each link puts everything before
// it one level deeper, so the chain tracks the height it has built, starting from its first operand's.
class ChainHeight {
public:
    // Before the first operand.
    explicit ChainHeight(Parser& p) : p_(p), base_(p.depth_), saved_peak_(p.peak_) { p_.peak_ = base_; }
    // After a first operand that an enclosing scope began measuring: its height is what that scope saw.
    struct AfterFirst {};
    ChainHeight(Parser& p, AfterFirst)
        : p_(p), base_(p.depth_), saved_peak_(p.peak_), height_(p.peak_ - p.depth_) {}
    ~ChainHeight() {
        p_.depth_ = base_;
        // A scope that never saw a link still hands on the height reached inside it.
        std::uint32_t top = base_ + height_;
        if (p_.peak_ > top) top = p_.peak_;
        p_.peak_ = saved_peak_ > top ? saved_peak_ : top;
    }
    ChainHeight(const ChainHeight&) = delete;
    ChainHeight& operator=(const ChainHeight&) = delete;

    // After the first operand.
    void first_done() { height_ = p_.peak_ - base_; }
    // A level added above everything built so far (a wrapping node).
    void add_level() {
        if (base_ + height_ + 1 > kMaxNesting) fail_nesting();
        ++height_;
    }
    // Around the right-hand parts of each link.
    void begin_link() {
        if (base_ + height_ + 1 > kMaxNesting || p_.stack_low()) fail_nesting();
        p_.depth_ = base_ + 1;
        p_.peak_ = p_.depth_;
    }
    void end_link() {
        const std::uint32_t right = p_.peak_ - base_;
        height_ = right > height_ + 1 ? right : height_ + 1;
        p_.depth_ = base_;
        if (base_ + height_ > kMaxNesting) fail_nesting();
    }

private:
    Parser& p_;
    std::uint32_t base_;
    std::uint32_t saved_peak_;
    std::uint32_t height_ = 0;
};

// The "too many joined tables: statement nesting exceeds the limit of 1000 levels" error.
[[noreturn]] void fail_too_many_tables();

// The height of a FROM list. Its joins form a left-deep chain, so each table after the first puts the
// chain one level deeper, and a pushed-down condition or a derived table may end up below all of them:
// the list is as high as its joins plus its highest item. The WHERE clause, which may be pushed to the
// bottom too, is parsed that many levels deeper.
class FromChain {
public:
    explicit FromChain(Parser& p) : p_(p), base_(p.depth_), saved_peak_(p.peak_) { p_.peak_ = base_; }
    ~FromChain() {
        const std::uint32_t top = base_ + joins_ + items_;
        p_.peak_ = saved_peak_ > top ? saved_peak_ : top;
    }
    FromChain(const FromChain&) = delete;
    FromChain& operator=(const FromChain&) = delete;

    // Before each table after the first.
    void begin_join() {
        ++joins_;
        check();
    }
    // After each item: the first table, or a joined table with its condition.
    void item_done() {
        const std::uint32_t h = p_.peak_ - base_;
        if (h > items_) items_ = h;
        p_.peak_ = base_;
        check();
    }
    std::uint32_t joins() const { return joins_; }

private:
    void check() const {
        if (base_ + joins_ + items_ > kMaxNesting) fail_too_many_tables();
    }

    Parser& p_;
    std::uint32_t base_;
    std::uint32_t saved_peak_;
    std::uint32_t joins_ = 0;
    std::uint32_t items_ = 0;  // the highest item's height
};

// Every statement of `sql` in text order (none for an empty text); throws the first `Sql` DbError.
std::vector<Statement> parse_sql(std::string_view sql);
// The texts `parse_sql` took on the calling thread so far: what shows a request's text parsed once.
std::uint64_t parses_on_this_thread();

}  // namespace korvel::sql::parser
