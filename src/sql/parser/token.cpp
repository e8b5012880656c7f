/*
 * Turns tokens into the text that parser messages quote, and compares tokens by kind and payload.
 * Keyword text comes from a table indexed by the numeric value of the kind, so the enum order and
 * that table have to change together. Display appends to a caller's string, with literals and
 * names passing through the excerpt cut so that a message stays short. Each read of a token's
 * payload is preceded by a check of its kind, because the payloads share one union.
 */
#include "sql/parser/token.h"

#include <charconv>

#include "base/float_plain.h"
#include "sql/parser/keyword_table.h"

namespace korvel::sql::parser {

static_assert(sizeof(Token) <= 40, "tokens stay at most 40 bytes");
// Pins the borders between the groups of kinds. A keyword added without raising kKeywordCount
// would stop is_keyword from covering the last one, and these checks fail the build as soon as a
// kind shifts.
static_assert(static_cast<int>(TokenKind::For) == 109);
static_assert(static_cast<int>(TokenKind::Integer) == 110);
static_assert(static_cast<int>(TokenKind::Asterisk) == 114);
static_assert(static_cast<int>(TokenKind::QuestionMark) == 128);
static_assert(static_cast<int>(TokenKind::EndOfInput) == 130);

std::string_view keyword_text(TokenKind k) {
    return is_keyword(k) ? kKeywordTexts[static_cast<int>(k)] : std::string_view{};
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Only the token's side is folded, so upper_word must already be in upper case: "ttl" as the
// argument would match nothing. Comparing sizes first keeps both indexes in range.
bool Token::is_word(std::string_view upper_word) const {
    if (kind_ != TokenKind::Identifier || s_.size() != upper_word.size()) return false;
    for (std::size_t i = 0; i < upper_word.size(); ++i) {
        if (ascii_upper(s_[i]) != upper_word[i]) return false;
    }
    return true;
}

namespace {

template <class T>
void append_int(std::string& out, T v) {
    // The longest values, the smallest int64 and the largest uint64, take 20 characters, so the
    // conversion cannot run out of room. to_chars writes no terminator, hence the append up to
    // res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

std::string_view punctuation_text(TokenKind k) {
    switch (k) {
        case TokenKind::Asterisk: return "*";
        case TokenKind::Comma: return ",";
        case TokenKind::LeftParen: return "(";
        case TokenKind::RightParen: return ")";
        case TokenKind::Semicolon: return ";";
        case TokenKind::Period: return ".";
        case TokenKind::Equals: return "=";
        case TokenKind::NotEquals: return "!=";
        case TokenKind::Less: return "<";
        case TokenKind::Greater: return ">";
        case TokenKind::LessEquals: return "<=";
        case TokenKind::GreaterEquals: return ">=";
        case TokenKind::MinusSign: return "-";
        case TokenKind::PlusSign: return "+";
        case TokenKind::QuestionMark: return "?";
        case TokenKind::EndOfInput: return "EOF";
        default: return {};
    }
}

}  // namespace

void append_message_excerpt(std::string& out, std::string_view text) {
    if (text.size() <= kMessageExcerptBytes) {
        out.append(text);
        return;
    }
    std::size_t n = kMessageExcerptBytes;
    // Back to the start of the character the cut would split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    out.append(text.substr(0, n));
    out.append("...");
}

std::string message_excerpt(std::string_view text) {
    std::string out;
    append_message_excerpt(out, text);
    return out;
}

void Token::append_display(std::string& out) const {
    switch (kind_) {
        case TokenKind::Integer: append_int(out, i_); return;
        case TokenKind::Float: base::append_f64_plain(out, f_); return;
        case TokenKind::StringLiteral:
            out.push_back('\'');
            append_message_excerpt(out, s_);
            out.push_back('\'');
            return;
        case TokenKind::Identifier: append_message_excerpt(out, s_); return;
        case TokenKind::NumberedPlaceholder:
            out.push_back('$');
            append_int(out, u_);
            return;
        default:
            out += is_keyword(kind_) ? keyword_text(kind_) : punctuation_text(kind_);
            return;
    }
}

std::string Token::display() const {
    std::string out;
    append_display(out);
    return out;
}

bool Token::matches(const Token& a, const Token& b) {
    // Equal kinds mean both unions hold the same member, which the reads below depend on. Integer
    // 1 and Float 1.0 therefore differ, and so do a quoted string and an identifier with the same
    // text.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case TokenKind::Integer: return a.i_ == b.i_;
        case TokenKind::Float: return a.f_ == b.f_;
        case TokenKind::NumberedPlaceholder: return a.u_ == b.u_;
        case TokenKind::StringLiteral:
        case TokenKind::Identifier: return a.s_ == b.s_;
        default: return true;
    }
}

}  // namespace korvel::sql::parser
