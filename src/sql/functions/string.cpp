// The string functions. Lengths and positions count bytes or characters as each function states; a cut
// by bytes keeps only whole characters. Results that the query sizes are checked against a limit before
// anything is allocated.

#include <fmt/format.h>

#include "base/error.h"
#include "base/float_plain.h"
#include "sql/functions/args.h"
#include "sql/functions/case_map.h"
#include "sql/functions/registry.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions {

namespace {

using args::Args;
using types::DataType;
using types::ScalarValue;

// 128 bits wide, so that callers can multiply two 64-bit quantities and compare the true product
// instead of a wrapped one.
constexpr unsigned __int128 kMaxResultBytes = 67108864;

const ScalarValue kNullText = ScalarValue::null(DataType::VarChar);
const ScalarValue kNullInt = ScalarValue::null(DataType::Int64);

ScalarValue text_value(std::string&& s) { return ScalarValue::varchar(std::move(s)); }

// Refuses a result the query made too large, before it is built.
void check_size(const char* function, unsigned __int128 bytes) {
    // A result of exactly the limit passes. The message spells the number out, so it has to change
    // together with `kMaxResultBytes`.
    if (bytes > kMaxResultBytes) {
        throw DbError::sql(fmt::format("string function '{}' result of {} bytes exceeds the limit of 67108864 bytes",
                                       function, bytes));
    }
}

// Counts bytes, not characters: "é" has length 2 in UTF-8.
ScalarValue length_fn(Args a) {
    const auto s = args::text(a, 0);
    return s ? ScalarValue::int64(static_cast<std::int64_t>(s->size())) : kNullInt;
}

// `Map` appends the converted text to its first argument, so `out` has to start empty.
template <void (*Map)(std::string&, std::string_view)>
ScalarValue map_case(Args a) {
    const auto s = args::text(a, 0);
    if (!s) return kNullText;
    std::string out;
    Map(out, *s);
    return text_value(std::move(out));
}

template <bool Leading, bool Trailing>
ScalarValue trim_fn(Args a) {
    const auto s = args::text(a, 0);
    // `utf8::trim` returns a view into the argument; the copy gives the result its own storage.
    return s ? text_value(std::string(utf8::trim(*s, Leading, Trailing))) : kNullText;
}

// Start is 1-based and counts characters, as does the length. For ('héllo', 2, 3) the first loop
// moves `b` to byte 1 and the second moves `e` over é, l and l to byte 5, giving "éll". Without a
// length the result runs to the end of the text, and a negative length gives an empty one.
ScalarValue substring_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto start = args::count(a, 1);
    if (!s || !start || *start < 1) return kNullText;
    std::optional<std::int64_t> len = args::count(a, 2);
    if (len && *len < 0) len = 0;
    std::size_t b = 0;
    // Stopping at the end of the text bounds the work for a huge start; such a start gives an
    // empty string, not NULL.
    for (std::int64_t k = 1; k < *start && b < s->size(); ++k) b = utf8::next_char(*s, b);
    std::size_t e = b;
    if (!len) {
        e = s->size();
    } else {
        for (std::int64_t k = 0; k < *len && e < s->size(); ++k) e = utf8::next_char(*s, e);
    }
    return text_value(std::string(s->substr(b, e - b)));
}

// BOOL, INT32, INT64, the floats and VARCHAR (BOOL and FLOAT32 only when `all` is set).
bool render(std::string& out, const ScalarValue& v, bool all) {
    // False means that nothing was appended. `concat_ws_fn` needs this to leave out the separator
    // as well, while `concat_fn` ignores it.
    if (v.is_null()) return false;
    switch (v.data_type()) {
        case DataType::Bool:
            if (!all) return false;
            out += v.as_bool() ? "true" : "false";
            return true;
        case DataType::Int32:
        case DataType::Int64:
            fmt::format_to(std::back_inserter(out), "{}", v.as_i64());
            return true;
        case DataType::Float32:
            if (!all) return false;
            base::append_f32_text(out, v.as_f32());
            return true;
        case DataType::Float64:
            base::append_f64_text(out, v.as_f64());
            return true;
        case DataType::VarChar:
            out += v.as_string();
            return true;
        default:
            return false;
    }
}

// Values that cannot be rendered, NULL among them, add nothing, so the result is never NULL; with
// no arguments it is empty.
ScalarValue concat_fn(Args a) {
    std::string out;
    for (const ScalarValue& v : a) render(out, v, true);
    return text_value(std::move(out));
}

// Only a missing separator makes the result NULL; other values that cannot be rendered are skipped
// together with their separator. (',', 'a', NULL, 5) gives "a,5".
ScalarValue concat_ws_fn(Args a) {
    const auto sep = args::text(a, 0);
    if (!sep) return kNullText;
    std::string out;
    // A flag rather than a test for empty `out`, because an empty first piece still counts: (',',
    // '', 'a') gives ",a".
    bool first = true;
    std::string piece;
    for (std::size_t i = 1; i < a.size(); ++i) {
        piece.clear();
        if (!render(piece, a[i], false)) continue;
        if (!first) out += *sep;
        first = false;
        out += piece;
    }
    return text_value(std::move(out));
}

ScalarValue replace_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto from = args::text(a, 1);
    const auto to = args::text(a, 2);
    if (!s || !from || !to) return kNullText;
    // An empty pattern needs its own branch: the search loops below advance by the pattern's
    // length and would stay on one position forever. ('ab', '', '-') gives "-a-b-", which is 2 + 3
    // * 1 = 5 bytes.
    if (from->empty()) {
        // Before every character and at the end.
        const std::size_t chars = utf8::char_count(*s);
        check_size("replace", s->size() + static_cast<unsigned __int128>(chars + 1) * to->size());
        std::string out;
        out.reserve(s->size() + (chars + 1) * to->size());
        for (std::size_t i = 0; i < s->size();) {
            const std::size_t n = utf8::next_char(*s, i);
            out += *to;
            out.append(*s, i, n - i);
            i = n;
        }
        out += *to;
        return text_value(std::move(out));
    }
    // This first pass only counts, so that the exact size is known and checked before allocation.
    // It must skip matches just as the second pass does, without overlap: ('aaa', 'aa', 'b') has
    // one hit, size 3 - 2 + 1 = 2, and gives "ba".
    std::size_t hits = 0;
    for (std::size_t p = s->find(*from); p != std::string_view::npos; p = s->find(*from, p + from->size())) ++hits;
    const unsigned __int128 size =
        static_cast<unsigned __int128>(s->size() - hits * from->size()) + static_cast<unsigned __int128>(hits) * to->size();
    check_size("replace", size);
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::size_t at = 0;
    for (std::size_t p = s->find(*from); p != std::string_view::npos; p = s->find(*from, at)) {
        out.append(*s, at, p - at);
        out += *to;
        at = p + from->size();
    }
    out.append(*s, at);
    return text_value(std::move(out));
}

// Walks back from the end and copies one whole character at a time, so the bytes within a
// character keep their order: "aé" becomes "éa".
ScalarValue reverse_fn(Args a) {
    const auto s = args::text(a, 0);
    if (!s) return kNullText;
    std::string out;
    out.reserve(s->size());
    for (std::size_t e = s->size(); e > 0;) {
        std::size_t b = e - 1;
        while (b > 0 && utf8::is_continuation((*s)[b])) --b;
        out.append(*s, b, e - b);
        e = b;
    }
    return text_value(std::move(out));
}

// The first n bytes, cut back to a character boundary.
std::string_view head_bytes(std::string_view s, std::int64_t n) {
    // `n` must not be negative, as the unsigned cast would turn it into a huge count; the callers
    // rule that out first.
    if (static_cast<std::uint64_t>(n) >= s.size()) return s;
    return s.substr(0, utf8::floor_boundary(s, static_cast<std::size_t>(n)));
}

// Counts bytes and may return fewer than n: left('aéb', 2) would split é, so the cut moves back
// and gives "a".
ScalarValue left_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto n = args::count(a, 1);
    if (!s || !n || *n < 0) return kNullText;
    return text_value(std::string(head_bytes(*s, *n)));
}

ScalarValue right_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto n = args::count(a, 1);
    if (!s || !n || *n < 0) return kNullText;
    if (static_cast<std::uint64_t>(*n) >= s->size()) return text_value(std::string(*s));
    // The cut moves forward to a boundary, so the result never exceeds n bytes: right('aéb', 2)
    // starts inside é, skips its last byte and gives "b".
    return text_value(std::string(s->substr(utf8::ceil_boundary(*s, s->size() - static_cast<std::size_t>(*n)))));
}

// The wanted length is compared with the text's bytes, but the gap is filled with that many pad
// characters. lpad('ab', 7, 'xyz') misses 5, which is one round of three plus two more, and gives
// "xyzxyab". With a multi-byte pad the result has more than n bytes, hence the separate byte count
// for the size check.
template <bool Left>
ScalarValue pad_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto n = args::count(a, 1);
    if (!s || !n || *n < 0) return kNullText;
    const std::string_view pad = args::text(a, 2).value_or(" ");
    const auto want = static_cast<std::uint64_t>(*n);
    if (want <= s->size()) return text_value(std::string(head_bytes(*s, *n)));
    // Has to come before the division below, as an empty pad has zero characters. A non-empty pad
    // counts at least one, even if it starts with a continuation byte.
    if (pad.empty()) return text_value(std::string(*s));
    // want - len characters of the pad, cycling: whole rounds, then a prefix of the pad.
    const std::uint64_t missing = want - s->size();
    const std::size_t pad_chars = utf8::char_count(pad);
    const std::uint64_t rounds = missing / pad_chars;
    std::size_t rest_chars = static_cast<std::size_t>(missing % pad_chars);
    std::size_t rest_bytes = 0;
    for (std::size_t k = 0; k < rest_chars; ++k) rest_bytes = utf8::next_char(pad, rest_bytes);
    check_size(Left ? "lpad" : "rpad",
               s->size() + static_cast<unsigned __int128>(rounds) * pad.size() + rest_bytes);
    std::string out;
    // The size check has already bounded this sum, so the 64-bit product cannot wrap.
    out.reserve(s->size() + static_cast<std::size_t>(rounds) * pad.size() + rest_bytes);
    if (!Left) out += *s;
    for (std::uint64_t r = 0; r < rounds; ++r) out += pad;
    out.append(pad.substr(0, rest_bytes));
    if (Left) out += *s;
    return text_value(std::move(out));
}

// Gives a 1-based byte position, with 0 for not found: 'b' in 'aéb' is at offset 3 and gives 4. An
// empty search text is found at once and gives 1.
ScalarValue instr_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto what = args::text(a, 1);
    if (!s || !what) return kNullInt;
    const std::size_t p = s->find(*what);
    return ScalarValue::int64(p == std::string_view::npos ? 0 : static_cast<std::int64_t>(p) + 1);
}

ScalarValue repeat_fn(Args a) {
    const auto s = args::text(a, 0);
    const auto n = args::count(a, 1);
    if (!s || !n || *n < 0) return kNullText;
    // The product is formed in 128 bits, since a large count could wrap a 64-bit one to a small
    // number that passes. The count must be known non-negative before the unsigned cast.
    check_size("repeat", static_cast<unsigned __int128>(s->size()) * static_cast<std::uint64_t>(*n));
    if (s->empty()) return text_value(std::string());  // a huge count of nothing is nothing, at once
    std::string out;
    out.reserve(s->size() * static_cast<std::size_t>(*n));
    for (std::int64_t k = 0; k < *n; ++k) out += *s;
    return text_value(std::move(out));
}

ScalarValue space_fn(Args a) {
    const auto n = args::count(a, 0);
    if (!n || *n < 0) return kNullText;
    check_size("space", static_cast<std::uint64_t>(*n));
    return text_value(std::string(static_cast<std::size_t>(*n), ' '));
}

// Each row is a name, its function and an optional alias. Names and aliases are stored in lower
// case, the form in which the registry keeps them.
const FunctionEntry kStringEntries[] = {
    {"length", length_fn, "len"},
    {"upper", map_case<case_map::append_upper>, "ucase"},
    {"lower", map_case<case_map::append_lower>, "lcase"},
    {"trim", trim_fn<true, true>},
    {"ltrim", trim_fn<true, false>},
    {"rtrim", trim_fn<false, true>},
    {"substring", substring_fn, "substr"},
    {"concat", concat_fn},
    {"concat_ws", concat_ws_fn},
    {"replace", replace_fn},
    {"reverse", reverse_fn},
    {"left", left_fn},
    {"right", right_fn},
    {"lpad", pad_fn<true>},
    {"rpad", pad_fn<false>},
    {"instr", instr_fn, "locate"},
    {"repeat", repeat_fn},
    {"space", space_fn},
};

}  // namespace

// The span points into a static array, so it stays valid while the program runs.
std::span<const FunctionEntry> string_functions() { return kStringEntries; }

}  // namespace korvel::sql::execution::functions
