/*
 * Turns SQL text into tokens, one per call of Lexer::next. That method skips spaces and comments,
 * then picks a reading routine by the first character, and the routines move the shared cursor
 * `p_` towards `end_` while they fill the caller's token. Unquoted words are matched without
 * regard to ASCII case against tables that are sorted and packed at compile time from the keyword
 * lists. Faults in the text are thrown as DbError, so a token is of use only when the call
 * returns. tokenize collects a whole text, while check_rest reads on only to surface such faults.
 */
#include "sql/parser/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "sql/parser/keyword_table.h"
#include "storage/codec/utf8_input.h"

namespace korvel::sql::parser::lexer {

namespace {

// Single bits, so that a character can belong to several classes and one mask tests for them.
constexpr std::uint8_t kSpace = 1;
constexpr std::uint8_t kDigit = 2;
constexpr std::uint8_t kWordStart = 4;
constexpr std::uint8_t kWordChar = 8;

// Bytes from 0x80 up stay in no class, so a non-ASCII letter outside quotes ends a word and is
// then refused by Lexer::next.
constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kSpace;
    // A digit may continue a word but not start one: `a1` is one word, `1a` is the integer 1 and
    // the word `a`.
    for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kWordChar;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWordStart | kWordChar;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kWordStart | kWordChar;
    t['_'] = kWordStart | kWordChar;
    return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline bool has(char c, std::uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }

// The first position from `p` on whose character is not of the class.
inline const char* skip_class(const char* p, const char* end, std::uint8_t cls) {
    while (p < end && has(*p, cls)) ++p;
    return p;
}

// One entry of the word lookup: a keyword (kind is the keyword) or a canonical word (kind Identifier).
struct WordEntry {
    std::string_view upper;
    TokenKind kind;
    // Empty for a keyword, whose kind says it all; otherwise the text the token gets.
    std::string_view canonical;
};

// The 2 stands for the extra spellings TXN and AUTO_INCREMENT added in kWords; another one there
// needs a higher count here.
constexpr std::size_t kWordEntryCount = kKeywordCount + 2 + std::size(kCanonicalWords);
constexpr std::size_t kMaxWordLength = 17;  // CURRENT_TIMESTAMP

// Words start with a letter or an underscore: 27 first characters once upper-cased.
constexpr std::size_t first_slot(char c) { return c == '_' ? 26 : static_cast<std::size_t>(c - 'A'); }
// Length weighs more than the first letter, so sorting by bucket also sorts by length. SELECT has
// length 6 and slot 18, which gives 6 * 27 + 18 = 180.
constexpr std::size_t bucket_of(std::size_t length, char first) { return length * 27 + first_slot(first); }
constexpr std::size_t kBucketCount = (kMaxWordLength + 1) * 27;

// All words sorted by length and first character, so that a lookup compares only the few words of the
// same length that start alike.
constexpr std::array<WordEntry, kWordEntryCount> kWords = [] {
    std::array<WordEntry, kWordEntryCount> w{};
    std::size_t n = 0;
    // The cast relies on the keyword kinds being numbered from 0 in the order of kKeywordTexts.
    for (int k = 0; k < kKeywordCount; ++k) w[n++] = {kKeywordTexts[k], static_cast<TokenKind>(k), {}};
    w[n++] = {"TXN", TokenKind::Transaction, {}};
    w[n++] = {"AUTO_INCREMENT", TokenKind::Autoincrement, {}};
    for (const auto& c : kCanonicalWords) w[n++] = {c.word, TokenKind::Identifier, c.canonical};
    // The order inside a bucket is left open, which does no harm because a lookup goes through the
    // whole bucket.
    std::sort(w.begin(), w.end(), [](const WordEntry& a, const WordEntry& b) {
        return bucket_of(a.upper.size(), a.upper[0]) < bucket_of(b.upper.size(), b.upper[0]);
    });
    return w;
}();

// kBucket[b] .. kBucket[b + 1] are the words of bucket b.
constexpr std::array<std::uint16_t, kBucketCount + 1> kBucket = [] {
    std::array<std::uint16_t, kBucketCount + 1> b{};
    // Each entry counts the words in lower buckets, which is where bucket k begins. An empty
    // bucket gets the same start as the next one, and the extra last entry closes the final
    // bucket.
    for (std::size_t k = 0; k <= kBucketCount; ++k) {
        std::uint16_t i = 0;
        while (i < kWords.size() && bucket_of(kWords[i].upper.size(), kWords[i].upper[0]) < k) ++i;
        b[k] = i;
    }
    return b;
}();

// The sort puts the longest word last, so this fails to compile when a longer word is added
// without raising kMaxWordLength, or when the longest one goes.
static_assert(kWords.back().upper.size() == kMaxWordLength);

// The words as three zero-padded 8-byte lanes, compared with the equally padded upper-case word.
struct PaddedWord {
    std::uint64_t lane[3];
};

constexpr std::array<PaddedWord, kWordEntryCount> kPadded = [] {
    std::array<PaddedWord, kWordEntryCount> out{};
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        const std::string_view w = kWords[i].upper;
        for (std::size_t b = 0; b < w.size(); ++b) {
            // Character b lands in byte b % 8 counted from the low end, the layout a little-endian
            // machine gets by copying the text. The P of CURRENT_TIMESTAMP, at index 16, is the
            // lowest byte of lane 2.
            out[i].lane[b / 8] |= std::uint64_t{static_cast<unsigned char>(w[b])} << (8 * (b % 8));
        }
    }
    return out;
}();

// The ASCII lower-case letters of a lane turned upper case, eight bytes at once; every byte is below 0x80
// (word characters or zero padding), so no addition carries into the next byte.
constexpr std::uint64_t upper_lane(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t from_a = x + kOnes * (0x80 - 'a');      // high bit where the byte is 'a' or above
    const std::uint64_t past_z = x + kOnes * (0x80 - 'z' - 1);  // high bit where the byte is above 'z'
    // The surviving high bit 0x80 shifted right by 2 is 0x20, the bit between the ASCII cases: 'z'
    // is 0x7A and turns into 0x5A. Digits, underscores and zero bytes keep their value.
    return x ^ ((from_a & ~past_z & kOnes * 0x80) >> 2);
}

// Covers both ends of each letter range, a digit, the underscore and a padding byte.
static_assert(upper_lane(0x007A615F5A41397AULL) == 0x005A415F5A41395AULL);

// The first `valid` bytes of a lane.
constexpr std::uint64_t lane_mask(std::size_t valid) {
    // A shift by 64 would be undefined, hence the separate case for a full lane. For 3 valid bytes
    // the mask is 0xFFFFFF, for 0 it is empty.
    return valid >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * valid)) - 1;
}

// The upper-case form of a word of at most 17 characters as zero-padded lanes.
PaddedWord padded_upper(const char* start, std::size_t n, const char* end) {
    PaddedWord word{};
    if constexpr (std::endian::native == std::endian::little) {
        // The copy reads 24 bytes whatever the word's length, so it needs that many left in the
        // text; a word near the end takes the loop below.
        if (end - start >= static_cast<std::ptrdiff_t>(sizeof word.lane)) {
            std::memcpy(word.lane, start, sizeof word.lane);
            // The mask has to come first: it clears the text behind the word, which would spoil
            // the comparison and could hold bytes that upper_lane does not allow.
            word.lane[0] = upper_lane(word.lane[0] & lane_mask(n));
            // The test keeps the unsigned subtraction from wrapping for short words. A word of 10
            // characters keeps 8, 2 and 0 bytes of the three lanes.
            word.lane[1] = upper_lane(word.lane[1] & lane_mask(n > 8 ? n - 8 : 0));
            word.lane[2] = upper_lane(word.lane[2] & lane_mask(n > 16 ? n - 16 : 0));
            return word;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        word.lane[i / 8] |= std::uint64_t{static_cast<unsigned char>(ascii_upper(start[i]))} << (8 * (i % 8));
    }
    return word;
}

// Needs `n` of at most kMaxWordLength and `first` in upper case, or the bucket index leaves the
// table. Words hold no zero byte, so equal padded lanes mean equal words. Returns null when the
// word is not in the tables.
const WordEntry* lookup_word(const PaddedWord& word, std::size_t n, char first) {
    const std::size_t b = bucket_of(n, first);
    for (std::size_t i = kBucket[b]; i < kBucket[b + 1]; ++i) {
        const PaddedWord& e = kPadded[i];
        if (e.lane[0] == word.lane[0] && e.lane[1] == word.lane[1] && e.lane[2] == word.lane[2]) return &kWords[i];
    }
    return nullptr;
}

[[noreturn]] void fail(std::string message) { throw DbError::sql(std::move(message)); }

// The length of the UTF-8 character starting at `p`, or 0 when the bytes are not a valid one.
std::size_t utf8_length(const char* p, const char* end) {
    const auto b = static_cast<unsigned char>(*p);
    std::size_t n = 0;
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and bytes above 0xF4 would pass the
    // last Unicode code point.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else return 0;
    // A character cut off by the end of the text counts as invalid, which also keeps the loop
    // below inside the text.
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

[[noreturn]] void fail_unexpected(const char* p, const char* end) {
    const std::size_t n = utf8_length(p, end);
    // A byte that starts no valid character is named by the replacement character, so that the message
    // stays valid UTF-8.
    const std::string_view ch = n == 0 ? std::string_view("\xEF\xBF\xBD") : std::string_view(p, n);
    fail("unexpected character '" + std::string(ch) + "'");
}

}  // namespace

// Keeps pointers into the caller's text, which must therefore outlive the lexer.
Lexer::Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

// The loop goes round again only after a space or a comment. At the end of the text the cursor
// stays put, so further calls give EndOfInput again.
void Lexer::next(Token& out) {
    for (;;) {
        if (p_ >= end_) {
            out.set_kind(TokenKind::EndOfInput);
            return;
        }
        const char c = *p_;
        if (has(c, kSpace)) {
            ++p_;
            continue;
        }
        if (has(c, kWordStart)) {
            word(out);
            return;
        }
        if (has(c, kDigit)) {
            number(false, out);
            return;
        }
        switch (c) {
            case '-':
                // Tested before the sign, so `1--2` is the integer 1 followed by a comment.
                if (next_is('-')) {
                    line_comment();
                    continue;
                }
                // A minus directly before a digit becomes part of the number, whatever came before
                // it: `a-5` gives `a` and the integer -5, while `a - 5` gives a MinusSign between
                // its operands.
                if (p_ + 1 < end_ && has(p_[1], kDigit)) {
                    ++p_;
                    number(true, out);
                } else {
                    punctuation(TokenKind::MinusSign, 1, out);
                }
                return;
            case '/':
                if (next_is('*')) {
                    block_comment();
                    continue;
                }
                // The slash travels as an Identifier, so a reader of the tokens must look at the
                // text to find it; the percent sign below does the same.
                out.set_text(TokenKind::Identifier, "/", 1);
                ++p_;
                return;
            case '%':
                out.set_text(TokenKind::Identifier, "%", 1);
                ++p_;
                return;
            case '\'': string_literal(out); return;
            case '"':
            // Both quote characters name identifiers; string literals take single quotes only.
            case '`': quoted_identifier(c, out); return;
            case '$': placeholder(out); return;
            case '?': punctuation(TokenKind::QuestionMark, 1, out); return;
            case '!':
                if (!next_is('=')) fail("unexpected character '!'");
                punctuation(TokenKind::NotEquals, 2, out);
                return;
            case '<':
                if (next_is('>')) {
                    punctuation(TokenKind::NotEquals, 2, out);
                } else if (next_is('=')) {
                    punctuation(TokenKind::LessEquals, 2, out);
                } else {
                    punctuation(TokenKind::Less, 1, out);
                }
                return;
            case '>':
                if (next_is('=')) {
                    punctuation(TokenKind::GreaterEquals, 2, out);
                } else {
                    punctuation(TokenKind::Greater, 1, out);
                }
                return;
            case '*': punctuation(TokenKind::Asterisk, 1, out); return;
            case ',': punctuation(TokenKind::Comma, 1, out); return;
            case '(': punctuation(TokenKind::LeftParen, 1, out); return;
            case ')': punctuation(TokenKind::RightParen, 1, out); return;
            case ';': punctuation(TokenKind::Semicolon, 1, out); return;
            case '.': punctuation(TokenKind::Period, 1, out); return;
            case '=': punctuation(TokenKind::Equals, 1, out); return;
            case '+': punctuation(TokenKind::PlusSign, 1, out); return;
            default: fail_unexpected(p_, end_);
        }
    }
}

// Uses up the input while dropping the tokens, so a lexical fault further on is thrown even if
// nobody wants the tokens.
void Lexer::check_rest() {
    Token scratch(TokenKind::EndOfInput);
    do {
        next(scratch);
    } while (!scratch.is(TokenKind::EndOfInput));
}

void Lexer::line_comment() {
    const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
    // Stops on the line break itself, which Lexer::next then skips as a space.
    p_ = nl ? static_cast<const char*>(nl) : end_;
}

void Lexer::block_comment() {
    const std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
    const std::size_t close = rest.find("*/");
    if (close == std::string_view::npos) fail("unterminated block comment");
    p_ = rest.data() + close + 2;
}

void Lexer::string_literal(Token& out) {
    const char* start = ++p_;
    const void* first = std::memchr(p_, '\'', static_cast<std::size_t>(end_ - p_));
    if (!first) fail("unterminated string literal");
    // The common literal without doubled quotes is taken straight from the input, with no string
    // built. A quote as the last byte of the text also ends the literal, hence the bounds test
    // before quote[1].
    if (const char* quote = static_cast<const char*>(first); quote + 1 >= end_ || quote[1] != '\'') {
        storage::codec::require_utf8("string literal", std::string_view(start, static_cast<std::size_t>(quote - start)));
        out.set_text(TokenKind::StringLiteral, start, static_cast<std::size_t>(quote - start));
        p_ = quote + 1;
        return;
    }
    // The cursor has not moved yet, so the general path starts over at the first character. For
    // 'it''s' it appends `it'`, then `s`. A backslash has no special meaning.
    std::string text;
    for (;;) {
        const void* q = std::memchr(p_, '\'', static_cast<std::size_t>(end_ - p_));
        if (!q) fail("unterminated string literal");
        const char* quote = static_cast<const char*>(q);
        if (quote + 1 < end_ && quote[1] == '\'') {
            text.append(start, quote + 1);  // keeps one of the two quotes
            p_ = start = quote + 2;
            continue;
        }
        text.append(start, quote);
        p_ = quote + 1;
        break;
    }
    storage::codec::require_utf8("string literal", text);
    out.set_text(TokenKind::StringLiteral, std::move(text));
}

// Joins the pieces as string_literal does, with the opening character as the one to double: a
// back-quote inside double quotes is plain text. There is no word lookup, so a quoted keyword
// stays an identifier in the case written.
void Lexer::quoted_identifier(char quote, Token& out) {
    const char* start = ++p_;
    std::string text;
    for (;;) {
        const void* q = std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_));
        if (!q) fail("unterminated quoted identifier");
        const char* at = static_cast<const char*>(q);
        if (at + 1 < end_ && at[1] == quote) {
            text.append(start, at + 1);
            p_ = start = at + 2;
            continue;
        }
        text.append(start, at);
        p_ = at + 1;
        break;
    }
    storage::codec::require_utf8("quoted identifier", text);
    out.set_text(TokenKind::Identifier, std::move(text));
}

// `p_` stands on the first digit; for a negative number the minus sign is already behind it.
void Lexer::number(bool negative, Token& out) {
    const char* start = p_;
    // Only digits and one period belong to a number: `1e5` is the integer 1 and the word `e5`.
    p_ = skip_class(p_, end_, kDigit);
    const char* int_end = p_;
    if (p_ < end_ && *p_ == '.') {
        p_ = skip_class(p_ + 1, end_, kDigit);
        double v = 0;
        // "7." converts as "7": the value is the same.
        const char* conv_end = p_ == int_end + 1 ? int_end : p_;
        const auto res = std::from_chars(start, conv_end, v);
        if (res.ec == std::errc::result_out_of_range) {
            // Beyond the double range the nearest double is infinity, below it zero.
            const bool big = std::any_of(start, int_end, [](char d) { return d != '0'; });
            v = big ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (res.ec != std::errc{}) {
            fail("invalid float '" + message_excerpt(std::string_view(start, static_cast<std::size_t>(p_ - start))) +
                 "': " + std::make_error_code(res.ec).message());
        }
        // The sign is applied after conversion, so it also holds for infinity and gives -0.0 for a
        // negative zero.
        out.set_float(negative ? -v : v);
        return;
    }
    std::int64_t v = 0;
    // The largest 18-digit value, 999999999999999999, is below the int64 limit of
    // 9223372036854775807. Longer runs need the checked conversion, which still accepts them when
    // leading zeros make up the length.
    if (int_end - start <= 18) {
        // Up to 18 digits always fit: no conversion routine needed.
        for (const char* d = start; d < int_end; ++d) v = v * 10 + (*d - '0');
    } else {
        const auto res = std::from_chars(start, int_end, v);
        if (res.ec != std::errc{}) {
            fail("invalid integer '" + message_excerpt(std::string_view(start, static_cast<std::size_t>(int_end - start))) +
                 "': number too large to fit in target type");
        }
    }
    // The digits alone had to fit int64, so the negation cannot overflow.
    out.set_integer(negative ? -v : v);
}

void Lexer::word(Token& out) {
    const char* start = p_;
    p_ = skip_class(p_, end_, kWordChar);
    const auto n = static_cast<std::size_t>(p_ - start);
    // Longer words cannot be in the tables, and lookup_word and the three lanes have no room for
    // them.
    if (n <= kMaxWordLength) {
        if (const WordEntry* e = lookup_word(padded_upper(start, n, end_), n, ascii_upper(start[0]))) {
            // Keywords carry just their kind. Canonical words change their text instead, so
            // `integer` comes out as the identifier INT32.
            if (e->kind != TokenKind::Identifier) {
                out.set_kind(e->kind);
            } else {
                out.set_text(TokenKind::Identifier, e->canonical.data(), e->canonical.size());
            }
            return;
        }
    }
    // Any other word keeps the case it was written in.
    out.set_text(TokenKind::Identifier, start, n);
}

void Lexer::placeholder(Token& out) {
    ++p_;
    // At least one digit must follow, so the conversion below can fail only by overflow.
    if (p_ >= end_ || !has(*p_, kDigit)) fail("unexpected character '$' (numbered placeholders look like $1)");
    const char* start = p_;
    while (p_ < end_ && has(*p_, kDigit)) ++p_;
    std::uint64_t n = 0;
    const auto res = std::from_chars(start, p_, n);
    if (res.ec != std::errc{}) fail("invalid placeholder: number too large to fit in target type");
    // Parameters count from 1; leading zeros are allowed, so `$01` is the same as `$1`.
    if (n == 0) fail("placeholder index must be >= 1 ($1 is the first parameter)");
    out.set_placeholder(n);
}

std::vector<Token> tokenize(std::string_view sql) {
    Lexer lexer(sql);
    std::vector<Token> out;
    // Typical SQL has a token for every three to six bytes; growth covers denser text.
    out.reserve(sql.size() / 3 + 4);
    do {
        // Each token is made in place and then filled by the lexer. The loop ends after storing
        // EndOfInput, so the result is never empty and its last token marks the end.
        lexer.next(out.emplace_back(TokenKind::EndOfInput));
    } while (!out.back().is(TokenKind::EndOfInput));
    return out;
}

}  // namespace korvel::sql::parser::lexer
