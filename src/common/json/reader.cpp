/*
 * Implements a recursive-descent JSON reader over a single cursor, pos_, which the parsing methods
 * advance and the error methods turn into a line and column. Typed readers peek at the next byte,
 * then either parse the value or hand over to invalid_type_here, which describes what was found
 * instead. Container readers call next_element or next_key until it returns false, then the
 * matching end method consumes the closing bracket. Decoded strings share scratch_, so a view from
 * parse_str must be used or copied before another string is parsed. Failures leave as Error
 * exceptions, and one without a position receives it from fix.
 */
#include "common/json/reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "common/json/float_format.h"

namespace korvel::common::json {

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Bytes at which a string scan stops: the quote, the backslash and the control bytes.
constexpr auto kStringStop = [] {
    // Indexed by unsigned byte. Entries from 0x80 up stay false, so multi-byte UTF-8 passes
    // through the scan and is checked once the string is complete.
    struct Table {
        bool v[256];
    } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = true;
    t.v['"'] = true;
    t.v['\\'] = true;
    return t;
}();

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes; U+00E9 becomes 0xC3 0xA9. The caller must not pass
// surrogates: parse_escape rejects lone ones and combines pairs first.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// ---- errors and positions ----

std::size_t Reader::line_column(std::size_t index, std::size_t& column) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (in_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    column = index - line_start;
    return line;
}

// The column is that of the last consumed byte, so callers that want to point at an offending byte
// consume it first.
void Reader::fail(std::string_view message) const {
    std::size_t column;
    std::size_t line = line_column(pos_, column);
    throw Error(std::string(message), line, column);
}

void Reader::fail_peek(std::string_view message) const {
    std::size_t column;
    // Counts the unread byte at pos_ as well: in "[1 x" with the cursor on x, pos_ is 3 and the
    // column is 4. The clamp keeps the index within the input when nothing is left.
    std::size_t line = line_column(std::min(pos_ + 1, in_.size()), column);
    throw Error(std::string(message), line, column);
}

void Reader::fix(Error& e) const {
    // A position already set stays, so handlers further out can call this on the same error
    // without moving it away from where it arose.
    if (e.has_position()) return;
    std::size_t column;
    std::size_t line = line_column(pos_, column);
    e.set_position(line, column);
}

void Reader::fail_here(Error e) const {
    fix(e);
    throw e;
}

std::string Reader::describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::I64:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::F64:
            return fmt::format("floating point `{}`", format_f64(n.f));
    }
    return {};
}

// Consuming the scalar first puts the reported position at its end. It also means a malformed
// scalar raises its own syntax error instead: "nulx" gives "expected ident", not an invalid type.
// Lists and objects are reported with the cursor still on the opening bracket.
void Reader::invalid_type_here(std::string_view expecting) {
    // At the end of input c becomes 0, which matches no case and ends in "expected value".
    int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : 0;
    std::string found;
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '-':
            eat();
            found = describe(parse_integer(false));
            break;
        case '"':
            eat();
            found = "string " + debug_quote(parse_str());
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (is_digit(c)) {
                found = describe(parse_integer(true));
                break;
            }
            fail_peek(msg::kExpectedValue);
    }
    fail_here(invalid_type(found, expecting));
}

// ---- scalars ----

void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= in_.size()) fail(msg::kEofValue);
        // The mismatching byte is consumed before the failure, so the column points at it.
        // Whatever follows a complete literal is left for the next read to judge.
        if (in_[pos_++] != expected) fail(msg::kExpectedIdent);
    }
}

Number Reader::parse_integer(bool positive) {
    // For a negative number the caller has already consumed the minus; stepping back one byte puts
    // it into the text that the float conversion reads.
    std::size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= in_.size()) fail(msg::kEofValue);
    char c = in_[pos_++];
    std::uint64_t sig = 0;
    if (c == '0') {
        // A leading zero must stand alone, so "01" is refused at the 1.
        if (pos_ < in_.size() && is_digit(in_[pos_])) fail_peek(msg::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (pos_ < in_.size() && is_digit(in_[pos_])) {
            auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            // True exactly when sig * 10 + digit would exceed 64 bits: after 1844674407370955161 a
            // 5 still fits and a 6 does not. The digit is not consumed yet, so the float path
            // continues from it and converts the whole text from start.
            if (sig > (kMax - digit) / 10) return parse_float_tail(start, positive);
            ++pos_;
            sig = sig * 10 + digit;
        }
    } else {
        fail(msg::kInvalidNumber);
    }
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
        return parse_float_tail(start, positive);
    }
    Number n;
    if (positive) {
        n.kind = Number::Kind::U64;
        n.u = sig;
        return n;
    }
    // "-0" and magnitudes beyond the signed range are floats.
    auto neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
    // The subtraction wraps modulo 2^64. Magnitudes 1 to 2^63 come out negative and fit, the last
    // as the minimum int64. Zero stays 0 and anything larger wraps to a positive value, so both
    // take the float branch.
    if (neg >= 0) {
        n.kind = Number::Kind::F64;
        n.f = -static_cast<double>(sig);
    } else {
        n.kind = Number::Kind::I64;
        n.i = neg;
    }
    return n;
}

// The rest of a number that is a float: more integer digits, a fraction and an exponent, then the correctly
// rounded value of the whole text from `start`.
Number Reader::parse_float_tail(std::size_t start, bool positive) {
    const std::size_t n = in_.size();
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
    if (pos_ < n && in_[pos_] == '.') {
        ++pos_;
        std::size_t digits_from = pos_;
        while (pos_ < n && is_digit(in_[pos_])) ++pos_;
        // At least one digit must follow the point: "1." at the end of input is an EOF error,
        // while "1.x" is an invalid number at the x.
        if (pos_ == digits_from) fail_peek(pos_ < n ? msg::kInvalidNumber : msg::kEofValue);
    }
    if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (pos_ >= n) fail(msg::kEofValue);
        // Consumes the byte while testing it, so a failure points at the byte found where the
        // first exponent digit was needed.
        if (!is_digit(in_[pos_++])) fail(msg::kInvalidNumber);
        while (pos_ < n && is_digit(in_[pos_])) ++pos_;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    double v = 0.0;
    auto r = std::from_chars(first, last, v);
    // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
    // text has to be examined again to choose between an error and zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal exponent of the first significant digit.
        const char* p = first + (positive ? 0 : 1);
        long long mag = 0;
        bool nonzero = false;
        long long int_digits = 0;
        long long lead_frac_zeros = 0;
        for (; p != last && is_digit(*p); ++p) {
            if (*p != '0') nonzero = true;
            // Counts integer digits from the first nonzero one, so leading zeros do not inflate
            // the magnitude.
            if (nonzero) ++int_digits;
        }
        if (p != last && *p == '.') {
            for (++p; p != last && is_digit(*p); ++p) {
                if (!nonzero && *p == '0') ++lead_frac_zeros;
                if (*p != '0') nonzero = true;
            }
        }
        long long exp = 0;
        if (p != last && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg = *p == '-';
            if (*p == '-' || *p == '+') ++p;
            // The cap keeps an arbitrarily long exponent from overflowing the accumulator while
            // leaving it far outside the range of a double.
            for (; p != last; ++p) exp = std::min<long long>(exp * 10 + (*p - '0'), 1'000'000'000LL);
            if (neg) exp = -exp;
        }
        // "123e400" gives 3 + 400 = 403, which is positive and therefore out of range.
        // "0.001e-400" gives -2 - 400 = -402, which underflows to zero with its sign kept.
        mag = (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp;
        if (mag > 0) fail(msg::kNumberOutOfRange);
        v = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc{} || r.ptr != last) {
        unreachable("number text checked by the grammar was refused by from_chars");
    }
    if (std::isinf(v)) fail(msg::kNumberOutOfRange);
    Number out;
    out.kind = Number::Kind::F64;
    out.f = v;
    return out;
}

Number Reader::read_number(std::string_view expecting) {
    int c = peek_ws();
    if (c < 0) fail_peek(msg::kEofValue);
    if (c == '-') {
        eat();
        return parse_integer(false);
    }
    if (is_digit(c)) return parse_integer(true);
    invalid_type_here(expecting);
}

double Reader::read_f64() {
    // Integers are accepted too, but magnitudes above 2^53 may round: 9007199254740993 becomes
    // 9007199254740992.
    Number n = read_number("f64");
    switch (n.kind) {
        case Number::Kind::U64:
            return static_cast<double>(n.u);
        case Number::Kind::I64:
            return static_cast<double>(n.i);
        case Number::Kind::F64:
            return n.f;
    }
    return 0.0;
}

float Reader::read_f32() {
    Number n = read_number("f32");
    switch (n.kind) {
        case Number::Kind::U64:
            return static_cast<float>(n.u);
        case Number::Kind::I64:
            return static_cast<float>(n.i);
        case Number::Kind::F64:
            return static_cast<float>(n.f);
    }
    return 0.0f;
}

bool Reader::read_bool() {
    int c = peek_ws();
    if (c < 0) fail_peek(msg::kEofValue);
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    invalid_type_here("a boolean");
}

std::string Reader::read_string() {
    int c = peek_ws();
    if (c < 0) fail_peek(msg::kEofValue);
    if (c != '"') invalid_type_here("a string");
    eat();
    // Copies the text, because the view may point into scratch_, which the next string overwrites.
    return std::string(parse_str());
}

bool Reader::take_null() {
    // Anything but 'n', including the end of input, returns false with only whitespace skipped, so
    // the caller can go on to read the real value. After an 'n' the choice is final, and a
    // misspelled null throws.
    if (peek_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

void Reader::read_unit() {
    int c = peek_ws();
    if (c < 0) fail_peek(msg::kEofValue);
    if (c != 'n') invalid_type_here("unit");
    eat();
    parse_ident("ull");
}

// ---- strings ----

std::uint32_t Reader::decode_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= in_.size()) fail(msg::kEofString);
        int h = hex_value(static_cast<unsigned char>(in_[pos_++]));
        if (h < 0) fail(msg::kUnexpectedEndOfHex);
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
}

// Expects the cursor just past the backslash and appends the decoded character to scratch_.
void Reader::parse_escape() {
    if (pos_ >= in_.size()) fail(msg::kEofString);
    char c = in_[pos_++];
    switch (c) {
        case '"':
            scratch_.push_back('"');
            return;
        case '\\':
            scratch_.push_back('\\');
            return;
        case '/':
            scratch_.push_back('/');
            return;
        case 'b':
            scratch_.push_back('\b');
            return;
        case 'f':
            scratch_.push_back('\f');
            return;
        case 'n':
            scratch_.push_back('\n');
            return;
        case 'r':
            scratch_.push_back('\r');
            return;
        case 't':
            scratch_.push_back('\t');
            return;
        case 'u':
            break;
        default:
            fail(msg::kInvalidEscape);
    }
    std::uint32_t n1 = decode_hex4();
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail(msg::kInvalidUnicode);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(scratch_, n1);
        return;
    }
    // A high surrogate needs its low half as the very next escape.
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= in_.size()) fail(msg::kEofString);
        if (in_[pos_++] != expected) fail(msg::kLoneSurrogate);
    }
    std::uint32_t n2 = decode_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(msg::kLoneSurrogate);
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    push_utf8(scratch_, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
}

// A string without escapes is returned as a view straight into the input. The first backslash
// switches to copying: the run before each escape goes into scratch_, the decoded character
// follows, and start moves past the escape. The last run is appended at the closing quote.
std::string_view Reader::parse_str() {
    const std::size_t n = in_.size();
    std::size_t start = pos_;
    bool copied = false;
    scratch_.clear();
    for (;;) {
        while (pos_ < n && !kStringStop.v[static_cast<unsigned char>(in_[pos_])]) ++pos_;
        if (pos_ >= n) fail(msg::kEofString);
        char c = in_[pos_];
        if (c == '"') {
            std::string_view out;
            if (!copied) {
                out = in_.substr(start, pos_ - start);
            } else {
                scratch_.append(in_.data() + start, pos_ - start);
                out = scratch_;
            }
            ++pos_;
            // Checks the whole text after the closing quote is consumed, so an encoding error is
            // positioned at that quote and not at the bad byte.
            if (!base::is_valid_utf8(out)) fail(msg::kInvalidUnicode);
            return out;
        }
        if (c == '\\') {
            scratch_.append(in_.data() + start, pos_ - start);
            copied = true;
            ++pos_;
            parse_escape();
            start = pos_;
            continue;
        }
        ++pos_;
        fail(msg::kControlCharacter);
    }
}

// ---- skipping ----

void Reader::skip_value() {
    // Open containers live on a heap stack, so a hostile nesting depth cannot exhaust the thread's stack.
    // Scalars go through the readers' own parsers: a skipped value is refused exactly where and why a read
    // one would be.
    skip_stack_.clear();
    // Holds the innermost open container as its opening bracket, or 0 before one is open. Only its
    // ancestors are on skip_stack_.
    char enclosing = 0;
    for (;;) {
        int c = peek_ws();
        if (c < 0) fail_peek(msg::kEofValue);
        char frame = 0;
        switch (c) {
            case 'n':
                eat();
                parse_ident("ull");
                break;
            case 't':
                eat();
                parse_ident("rue");
                break;
            case 'f':
                eat();
                parse_ident("alse");
                break;
            case '-':
                eat();
                parse_integer(false);
                break;
            case '"':
                eat();
                parse_str();
                break;
            case '[':
            case '{':
                // Saves the parent before descending; the outermost container has none to save.
                if (enclosing) skip_stack_.push_back(enclosing);
                enclosing = 0;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (!is_digit(c)) fail_peek(msg::kExpectedValue);
                parse_integer(true);
        }
        bool accept_comma;
        char cur;
        if (frame) {
            // Right after an opening bracket a closing one is allowed but a comma is not.
            accept_comma = false;
            cur = frame;
        } else if (enclosing) {
            accept_comma = true;
            cur = enclosing;
            enclosing = 0;
        } else if (!skip_stack_.empty()) {
            accept_comma = true;
            cur = skip_stack_.back();
            skip_stack_.pop_back();
        } else {
            return;
        }
        // Closes as many containers as end here: in [[1]] both brackets are consumed in this loop.
        // It leaves on a comma, or at the first item of a container just opened.
        for (;;) {
            int d = peek_ws();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if (!((d == ']' && cur == '[') || (d == '}' && cur == '{'))) {
                if (d < 0) fail_peek(cur == '[' ? msg::kEofList : msg::kEofObject);
                if (accept_comma) {
                    fail_peek(cur == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd);
                }
                break;
            }
            eat();
            // With no ancestors left, the bracket just consumed closed the outermost container, so
            // the skipped value is complete.
            if (skip_stack_.empty()) return;
            cur = skip_stack_.back();
            skip_stack_.pop_back();
            accept_comma = true;
        }
        // In an object the key and colon are consumed here, so the outer loop begins at a value
        // for both container kinds.
        if (cur == '{') {
            int d = peek_ws();
            if (d < 0) fail_peek(msg::kEofObject);
            if (d != '"') fail_peek(msg::kKeyMustBeString);
            eat();
            parse_str();
            d = peek_ws();
            if (d < 0) fail_peek(msg::kEofObject);
            if (d != ':') fail_peek(msg::kExpectedColon);
            eat();
        }
        enclosing = cur;
    }
}

// ---- containers ----

void Reader::parse_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return;
    }
    fail_peek(c < 0 ? msg::kEofObject : msg::kExpectedColon);
}

// The caller starts with first = true and passes the same flag each time. True means the cursor
// stands on the next element; false means it stands on the closing bracket, which is left for
// end_seq to consume.
bool Reader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) fail_peek(msg::kExpectedListCommaOrEnd);
        // A comma before any element also lands here and is left in place for the element reader
        // to deal with.
        first = false;
    } else {
        fail_peek(msg::kEofList);
    }
    // Reachable only after a comma, since a bracket without one has already returned false.
    if (c == ']') fail_peek(msg::kTrailingComma);
    if (c < 0) fail_peek(msg::kEofValue);
    return true;
}

bool Reader::next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) fail_peek(msg::kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        fail_peek(msg::kEofObject);
    }
    if (c == '"') {
        eat();
        // The view may refer to scratch_, so the caller has to resolve or copy the key before it
        // reads a value.
        key = parse_str();
        return true;
    }
    if (c == '}') fail_peek(msg::kTrailingComma);
    if (c < 0) fail_peek(msg::kEofValue);
    fail_peek(msg::kKeyMustBeString);
}

void Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        // Reached when a fixed-length reader stops before the list does: with two fields, [1,2,3]
        // fails at the 3, while [1,2,] is a trailing comma.
        fail_peek(peek_ws() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters);
    }
    fail_peek(c < 0 ? msg::kEofList : msg::kTrailingCharacters);
}

// Called while another error is in flight, so it does not throw. Consuming the bracket moves the
// position that fix then records: "[1]" for a record needing two elements reports column 3.
void Reader::end_seq_quiet() {
    int c = peek_ws();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        peek_ws();
    }
}

void Reader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return;
    }
    if (c == ',') fail_peek(msg::kTrailingComma);
    fail_peek(c < 0 ? msg::kEofObject : msg::kTrailingCharacters);
}

void Reader::end_map_quiet() {
    // Lets a missing-field error point at the closing brace: for "{}" the position becomes column
    // 2. If the next byte is something else, only whitespace is skipped.
    if (peek_ws() == '}') eat();
}

void Reader::end() {
    if (peek_ws() >= 0) fail_peek(msg::kTrailingCharacters);
}

// ---- enumerations ----

namespace detail {

// The index returned is the variant's place in e.variants, the same number that read_enum passes
// to its callback. Names must match exactly.
std::size_t variant_index(Reader& r, const EnumSpec& e, std::string_view name) {
    for (std::size_t i = 0; i < e.variants.size(); ++i) {
        if (e.variants[i].name == name) return i;
    }
    r.fail_here(unknown_variant(name, e.expected));
}

// Expects the opening brace to be consumed and leaves the cursor after the colon, ready for the
// variant's value. An empty object is reported as "expected value".
std::size_t read_variant_key(Reader& r, const EnumSpec& e) {
    int c = r.peek_ws();
    if (c != '"') {
        if (c == '}') r.fail_peek(msg::kExpectedValue);
        r.fail_peek(c < 0 ? msg::kEofValue : msg::kKeyMustBeString);
    }
    r.eat();
    std::size_t i = variant_index(r, e, r.parse_str());
    r.parse_colon();
    return i;
}

void after_variant_value(Reader& r, int c) {
    // Uses fail, so the position stops before the unexpected byte c that the caller peeked. A
    // comma ends up here too, since the object may hold just one member.
    r.fail(c < 0 ? msg::kEofObject : msg::kExpectedValue);
}

}  // namespace detail

}  // namespace korvel::common::json
