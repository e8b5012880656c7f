#pragma once
// The SQL token: 110 keyword kinds, four kinds with a payload, fifteen punctuation kinds, the numbered
// placeholder and the end marker. Parser messages quote tokens by their display text.

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace korvel::sql::parser {

// Declared order is part of the interface: keywords 0..109, then Integer 110 .. EndOfInput 130.
enum class TokenKind : std::uint8_t {
    // 0
    Select, From, Where, Insert, Replace, Into, Values, Create, Table, Drop,
    // 10
    Show, Describe, Tables, Databases, Use, Explain, Analyze, Not, Null, As,
    // 20
    And, Or, Limit, Offset, Order, By, Asc, Desc, Group, Having,
    // 30
    Distinct, Count, Sum, Avg, Min, Max, If, Exists, Sort, Key,
    // 40
    Cluster, Hash, Partition, Hot, Keep, Update, Set, Delete, Primary, Begin,
    // 50
    Commit, Rollback, Transaction, Alter, Truncate, Subscribe, Database, Column, Columns, Add,
    // 60
    Rename, Modify, To, Join, Asof, Inner, Left, Right, Outer, Cross,
    // 70
    On, Over, Rows, Range, Unbounded, Preceding, Following, Current, User, Role,
    // 80
    Grant, Revoke, Identified, Password, Privileges, All, Autoincrement, Default, CurrentTimestamp, Union,
    // 90
    Intersect, Except, With, Recursive, Flush, Kill, Optimize, Rebuild, Pause, Resume,
    // 100
    Reset, Processlist, Engines, Stats, Partitions, Grants, Full, Lock, Unlock, For,
    // 110
    Integer, Float, StringLiteral, Identifier,
    // 114
    Asterisk, Comma, LeftParen, RightParen, Semicolon, Period, Equals, NotEquals, Less, Greater,
    LessEquals, GreaterEquals, MinusSign, PlusSign, QuestionMark,
    // 129
    NumberedPlaceholder, EndOfInput,
};

inline constexpr int kKeywordCount = 110;

constexpr bool is_keyword(TokenKind k) { return static_cast<int>(k) < kKeywordCount; }

// The canonical text of a keyword ("TRANSACTION"); empty for the other kinds.
std::string_view keyword_text(TokenKind k);

// ASCII-only letter case, never the locale.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
using common::ascii_lower;
using common::ascii_iequals;
std::string ascii_uppercase(std::string_view s);
std::string ascii_lowercase(std::string_view s);

// Messages quote at most this many bytes of a literal or a name, then "...".
inline constexpr std::size_t kMessageExcerptBytes = 64;

// `text` as a message quotes it: whole up to 64 bytes, else its first 64 bytes (less a UTF-8 character cut
// in two) followed by "...", so that a megabyte literal does not become a megabyte message.
std::string message_excerpt(std::string_view text);
void append_message_excerpt(std::string& out, std::string_view text);

// A plain value; copying copies the text. 40 bytes: the kind beside a union of the payloads, so keywords
// and punctuation carry no allocation and short texts stay in the string's inline buffer.
class Token {
public:
    // A kind without payload (keyword, punctuation, QuestionMark, EndOfInput); a text kind gets an empty
    // text and a number kind the value 0.
    explicit Token(TokenKind kind) : kind_(kind), i_(0) {
        if (has_text()) new (&s_) std::string();
    }
    static Token integer(std::int64_t v) { Token t(TokenKind::Integer); t.i_ = v; return t; }
    static Token float_value(double v) { Token t(TokenKind::Float); t.f_ = v; return t; }
    static Token numbered_placeholder(std::uint64_t n) {
        Token t(TokenKind::NumberedPlaceholder);
        t.u_ = n;
        return t;
    }
    // A text kind (Identifier or StringLiteral) built in place, as the lexer does.
    Token(TokenKind kind, const char* text, std::size_t n) : kind_(kind) { new (&s_) std::string(text, n); }
    static Token string_literal(std::string text) { return Token(TokenKind::StringLiteral, std::move(text)); }
    static Token identifier(std::string text) { return Token(TokenKind::Identifier, std::move(text)); }

    Token(const Token& o) : kind_(o.kind_) {
        if (o.has_text()) new (&s_) std::string(o.s_); else u_ = o.u_;
    }
    Token(Token&& o) noexcept : kind_(o.kind_) {
        if (o.has_text()) new (&s_) std::string(std::move(o.s_)); else u_ = o.u_;
    }
    Token& operator=(const Token& o) {
        if (this != &o) { Token tmp(o); *this = std::move(tmp); }
        return *this;
    }
    Token& operator=(Token&& o) noexcept {
        if (this != &o) {
            destroy();
            kind_ = o.kind_;
            if (o.has_text()) new (&s_) std::string(std::move(o.s_)); else u_ = o.u_;
        }
        return *this;
    }
    ~Token() { destroy(); }

    // In-place reassignment, as the lexer refills a cursor's tokens; a text keeps its buffer.
    void set_kind(TokenKind k) {
        destroy();
        kind_ = k;
        i_ = 0;
        if (has_text()) new (&s_) std::string();
    }
    void set_integer(std::int64_t v) { set_number(TokenKind::Integer), i_ = v; }
    void set_float(double v) { set_number(TokenKind::Float), f_ = v; }
    void set_placeholder(std::uint64_t n) { set_number(TokenKind::NumberedPlaceholder), u_ = n; }
    // `k` is Identifier or StringLiteral.
    void set_text(TokenKind k, const char* text, std::size_t n) {
        if (has_text()) {
            s_.assign(text, n);
        } else {
            new (&s_) std::string(text, n);
        }
        kind_ = k;
    }
    void set_text(TokenKind k, std::string&& text) {
        if (has_text()) {
            s_ = std::move(text);
        } else {
            new (&s_) std::string(std::move(text));
        }
        kind_ = k;
    }

    TokenKind kind() const { return kind_; }
    bool is(TokenKind k) const { return kind_ == k; }
    bool has_text() const { return kind_ == TokenKind::StringLiteral || kind_ == TokenKind::Identifier; }

    // Payload accessors; the caller checks the kind.
    std::int64_t int_value() const { return i_; }
    double float_number() const { return f_; }
    std::uint64_t placeholder_number() const { return u_; }
    const std::string& text() const { return s_; }
    // Moves the text out; the token keeps an empty text.
    std::string take_text() { return std::move(s_); }

    // An `Identifier` whose text equals `word` (given in upper case) ignoring ASCII case, lengths equal.
    bool is_word(std::string_view upper_word) const;
    // An `Identifier`, quoted or not, reading "ttl" in any ASCII case.
    bool is_keyword_ttl() const { return is_word("TTL"); }

    // The display text quoted by parser messages (callers add quotes where a message has them); texts are
    // cut as `message_excerpt` cuts them.
    std::string display() const;
    void append_display(std::string& out) const;

    // Same kind and payload: numbers by value (NaN equals nothing), texts byte for byte.
    static bool matches(const Token& a, const Token& b);
    friend bool operator==(const Token& a, const Token& b) { return matches(a, b); }

private:
    Token(TokenKind kind, std::string text) : kind_(kind) { new (&s_) std::string(std::move(text)); }
    void destroy() {
        if (has_text()) s_.~basic_string();
    }
    void set_number(TokenKind k) {
        destroy();
        kind_ = k;
    }

    TokenKind kind_;
    union {
        std::int64_t i_;
        double f_;
        std::uint64_t u_;
        std::string s_;
    };
};

}  // namespace korvel::sql::parser
