#pragma once
// The JSON reader of every persisted record: a cursor over one whole document in memory with the value
// readers shared by all records (strict integers, floats, strings, lists, name-keyed maps, records in object
// or array form, enumerations) and the exact messages and positions of their failures.
//
// Positions: a syntax error points at the byte that broke the grammar; a value error (wrong type, missing
// field) at the last byte read when it arose. Lines and columns are computed only when an error is raised.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/error.h"

namespace korvel::common::json {

// A number as the grammar gives it: an integer that fits u64 (non-negative) or i64 (negative), otherwise
// (fraction, exponent, too large, or "-0") a 64-bit float.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Reads one document; the input must outlive the reader. Not thread-safe; one reader per document.
class Reader {
  public:
    explicit Reader(std::string_view input) : in_(input) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::size_t offset() const { return pos_; }

    // Skips whitespace and returns the next byte, or -1 at the end of the input.
    int peek_ws() {
        while (pos_ < in_.size()) {
            unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return -1;
    }
    void eat() { ++pos_; }

    // Errors at the current position (after the bytes consumed) or including the next byte.
    [[noreturn]] void fail(std::string_view message) const;
    [[noreturn]] void fail_peek(std::string_view message) const;
    // Gives a value-level error the current position and throws it.
    [[noreturn]] void fail_here(Error e) const;
    // Gives an error without a position the current one.
    void fix(Error& e) const;
    // The "invalid type: {found}, expected {expecting}" of the value at the cursor: a scalar is consumed
    // first, a list or object is not.
    [[noreturn]] void invalid_type_here(std::string_view expecting);

    // Value readers; each skips leading whitespace and reads exactly one value.
    bool read_bool();
    template <class T>
    T read_int(std::string_view expecting);
    double read_f64();
    float read_f32();
    std::string read_string();
    // A number in any JSON form; "expected" names the kind in the invalid-type message.
    Number read_number(std::string_view expecting);
    // True (and consumed) when the next value is null; the test of every optional value.
    bool take_null();
    // The null of an enumeration variant without value.
    void read_unit();
    // Any well-formed value, discarded. Iterative, so nesting depth costs heap, never stack.
    void skip_value();

    // Pieces of the container readers below.
    void parse_colon();
    bool next_element(bool& first);
    bool next_key(bool& first, std::string_view& key);
    void end_seq();
    void end_seq_quiet();
    void end_map();
    void end_map_quiet();
    // Only whitespace may follow the top-level value.
    void end();

    // After the opening quote: the decoded text, valid until the next string is read.
    std::string_view parse_str();
    // The description of a number in invalid-type messages: "integer `5`", "floating point `1.5`".
    static std::string describe(const Number& n);

  private:
    Number parse_integer(bool positive);
    Number parse_float_tail(std::size_t start, bool positive);
    void parse_ident(std::string_view rest);
    void parse_escape();
    std::uint32_t decode_hex4();
    std::size_t line_column(std::size_t index, std::size_t& column) const;

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string scratch_;
    std::vector<char> skip_stack_;
};

template <class T>
T Reader::read_int(std::string_view expecting) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    Number n = read_number(expecting);
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
            break;
        case Number::Kind::I64:
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return static_cast<T>(n.i);
            }
            break;
        case Number::Kind::F64:
            fail_here(invalid_type(describe(n), expecting));
    }
    fail_here(invalid_value(describe(n), expecting));
}

// ---- Records, lists, maps and enumerations ----

// How a record field behaves when absent. `Optional`: absent in an object is allowed (the field stays
// absent), but the array form requires it; `Defaulted`: absent in either form takes the field's default.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct FieldSpec {
    std::string_view name;
    Presence presence = Presence::Required;
};

struct StructSpec {
    std::string_view expecting;      // "struct TableMeta"
    std::string_view expecting_len;  // "struct TableMeta with 29 elements"
    std::span<const FieldSpec> fields;

    // The field's position, or fields.size() for a key that is not one of them.
    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) return i;
        }
        return fields.size();
    }
};

enum class VariantKind : std::uint8_t { Unit, Newtype, Struct };

struct VariantSpec {
    std::string_view name;
    VariantKind kind = VariantKind::Unit;
};

struct EnumSpec {
    std::span<const VariantSpec> variants;
    std::string_view expected;  // "`A` or `B`", "one of `A`, `B`, `C`"
};

namespace detail {

std::size_t variant_index(Reader& r, const EnumSpec& e, std::string_view name);
std::size_t read_variant_key(Reader& r, const EnumSpec& e);
[[noreturn]] void after_variant_value(Reader& r, int c);

template <class F>
void visit_struct_map(Reader& r, const StructSpec& s, F& field) {
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    const std::size_t n = s.fields.size();
    while (r.next_key(first, key)) {
        std::size_t i = s.index_of(key);
        if (i == n) {
            r.parse_colon();
            r.skip_value();
            continue;
        }
        if (seen & (std::uint64_t{1} << i)) throw duplicate_field(s.fields[i].name);
        r.parse_colon();
        field(i);
        seen |= std::uint64_t{1} << i;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && s.fields[i].presence == Presence::Required) {
            throw missing_field(s.fields[i].name);
        }
    }
}

template <class F>
void visit_struct_seq(Reader& r, const StructSpec& s, F& field) {
    bool first = true;
    const std::size_t n = s.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.next_element(first)) {
            for (std::size_t j = i; j < n; ++j) {
                if (s.fields[j].presence != Presence::Defaulted) throw invalid_length(j, s.expecting_len);
            }
            return;
        }
        field(i);
    }
}

}  // namespace detail

// A record in object form (keys in any order, unknown keys skipped, repeats refused, required keys checked in
// field order at the closing brace) or array form (values in field order). `field(i)` reads the value of
// field i; fields never seen keep what the caller preset, so the caller presets every default.
template <class F>
void read_struct(Reader& r, const StructSpec& s, F&& field) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(msg::kEofValue);
    try {
        if (c == '{') {
            r.eat();
            try {
                detail::visit_struct_map(r, s, field);
            } catch (Error&) {
                r.end_map_quiet();
                throw;
            }
            r.end_map();
        } else if (c == '[') {
            r.eat();
            try {
                detail::visit_struct_seq(r, s, field);
            } catch (Error&) {
                r.end_seq_quiet();
                throw;
            }
            r.end_seq();
        } else {
            r.invalid_type_here(s.expecting);
        }
    } catch (Error& e) {
        r.fix(e);
        throw;
    }
}

// A JSON array; `elem()` reads one element.
template <class F>
void read_seq(Reader& r, F&& elem, std::string_view expecting = "a sequence") {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(msg::kEofValue);
    if (c != '[') r.invalid_type_here(expecting);
    r.eat();
    try {
        bool first = true;
        while (r.next_element(first)) elem();
    } catch (Error& e) {
        r.end_seq_quiet();
        r.fix(e);
        throw;
    }
    r.end_seq();
}

// A map keyed by name; `entry(std::string key)` reads the value. Repeated names are the caller's to resolve.
template <class F>
void read_map(Reader& r, F&& entry) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(msg::kEofValue);
    if (c != '{') r.invalid_type_here("a map");
    r.eat();
    try {
        bool first = true;
        std::string_view k;
        while (r.next_key(first, k)) {
            std::string key(k);
            r.parse_colon();
            entry(std::move(key));
        }
    } catch (Error& e) {
        r.end_map_quiet();
        r.fix(e);
        throw;
    }
    r.end_map();
}

// A JSON array of strings.
inline std::vector<std::string> read_strings(Reader& r) {
    std::vector<std::string> out;
    read_seq(r, [&] { out.push_back(r.read_string()); });
    return out;
}

// An enumeration: a string naming a variant without value, or a one-member object whose key names the
// variant and whose value is null (unit), the value (newtype) or the fields (struct). `variant(i)` is called
// once with the variant's index; for a newtype or struct variant it reads the value.
template <class F>
void read_enum(Reader& r, const EnumSpec& e, F&& variant) {
    int c = r.peek_ws();
    if (c == '{') {
        r.eat();
        std::size_t i = detail::read_variant_key(r, e);
        if (e.variants[i].kind == VariantKind::Unit) r.read_unit();
        variant(i);
        c = r.peek_ws();
        if (c == '}') {
            r.eat();
            return;
        }
        detail::after_variant_value(r, c);
    }
    if (c == '"') {
        r.eat();
        std::size_t i = detail::variant_index(r, e, r.parse_str());
        switch (e.variants[i].kind) {
            case VariantKind::Unit:
                variant(i);
                return;
            case VariantKind::Newtype:
                throw invalid_type("unit variant", "newtype variant");
            case VariantKind::Struct:
                throw invalid_type("unit variant", "struct variant");
        }
    }
    if (c >= 0) r.fail_peek(msg::kExpectedValue);
    r.fail_peek(msg::kEofValue);
}

// An enumeration whose variants carry no value: returns the variant's index.
inline std::size_t read_unit_enum(Reader& r, const EnumSpec& e) {
    std::size_t out = 0;
    read_enum(r, e, [&](std::size_t i) { out = i; });
    return out;
}

// Reads a whole document with `read` and requires that only whitespace follows.
template <class F>
auto read_document(std::string_view text, F&& read) {
    Reader r(text);
    try {
        if constexpr (std::is_void_v<decltype(read(r))>) {
            read(r);
            r.end();
        } else {
            auto value = read(r);
            r.end();
            return value;
        }
    } catch (Error& e) {
        r.fix(e);
        throw;
    }
}

}  // namespace korvel::common::json
