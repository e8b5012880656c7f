#include "sql/functions/case_map.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/ucasemap.h>

#include "base/error.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions::case_map {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* thread_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
        if (U_FAILURE(err) || !m) throw InternalFault("the Unicode case mapper cannot be opened");
        return m;
    }();
    return map.get();
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

void append_icu(std::string& out, std::string_view text, Mapper map) {
    const std::size_t base = out.size();
    if (text.size() > (std::size_t{1} << 29)) {
        // The library indexes with 32 bits and a result may triple; text this long stays as it is.
        out.append(text);
        return;
    }
    // Most texts keep their length; a few grow (up to three times for some characters).
    std::size_t room = text.size() + text.size() / 2 + 8;
    for (;;) {
        out.resize(base + room);
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = map(thread_case_map(), out.data() + base, static_cast<int32_t>(room), text.data(),
                              static_cast<int32_t>(text.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            room = static_cast<std::size_t>(n);
            continue;
        }
        if (U_FAILURE(err)) {
            // Not expected for any input; keep the text unmapped rather than lose it.
            out.resize(base);
            out.append(text);
            return;
        }
        out.resize(base + static_cast<std::size_t>(n));
        return;
    }
}

constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Maps `n` bytes from `src` to `dst`; false (with `dst` holding garbage) when a byte is not ASCII. The
// text is covered by windows of whole words, later ones overlapping earlier ones; each is mapped from the
// source, so a byte written twice gets the same value. Up to 24 bytes take three fixed windows: no branch
// that depends on the length, which varies from row to row.
template <char From>
bool map_ascii(const char* src, char* dst, std::size_t n) {
    std::uint64_t seen = 0;
    if (n >= 8) {
        auto window = [&](std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, src + at, 8);
            seen |= w;
            w = utf8::flip_ascii_case_word<From>(w);
            std::memcpy(dst + at, &w, 8);
        };
        std::size_t i = 0;
        for (; n - i > 24; i += 8) window(i);
        const std::size_t rest = n - i;  // 8..24
        window(i);
        window(i + (rest - 8) / 2);
        window(i + rest - 8);
        return (seen & kHigh) == 0;
    }
    if (n >= 4) {
        auto window = [&](std::size_t at) {
            std::uint32_t w;
            std::memcpy(&w, src + at, 4);
            seen |= w;
            w = static_cast<std::uint32_t>(utf8::flip_ascii_case_word<From>(w));
            std::memcpy(dst + at, &w, 4);
        };
        window(0);
        window(n - 4);
        return (seen & kHigh) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        seen |= c;
        dst[i] = static_cast<char>(c ^ (static_cast<unsigned char>(c - From) < 26 ? 0x20 : 0));
    }
    return (seen & 0x80) == 0;
}

template <char From>
void append_mapped(std::string& out, std::string_view text, Mapper icu) {
    // Copied and mapped in place; text with any non-ASCII byte is taken back and mapped by the library.
    const std::size_t base = out.size();
    out.append(text);
    if (map_ascii<From>(text.data(), out.data() + base, text.size())) return;
    out.resize(base);
    append_icu(out, text, icu);
}

}  // namespace

void append_upper(std::string& out, std::string_view text) { append_mapped<'a'>(out, text, ucasemap_utf8ToUpper); }

void append_lower(std::string& out, std::string_view text) { append_mapped<'A'>(out, text, ucasemap_utf8ToLower); }

}  // namespace korvel::sql::execution::functions::case_map
