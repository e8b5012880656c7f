#include "sql/execution/functions/case_map.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/ucasemap.h>

#include "base/error.h"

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

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Eight ASCII bytes at once: the letters From..From+25 flip their case bit. No byte may have its high bit
// set, so the additions below never carry into the next byte.
template <char From>
std::uint64_t flip_word(std::uint64_t w) {
    const std::uint64_t at_least = w + kOnes * static_cast<std::uint64_t>(0x80 - From);
    const std::uint64_t beyond = w + kOnes * static_cast<std::uint64_t>(0x80 - (From + 26));
    return w ^ (((at_least & ~beyond) & kHigh) >> 2);
}

// Maps `n` bytes from `src` to `dst` (which already holds a copy of them); false (with `dst` partly
// mapped) when a byte is not ASCII. Whole words only: the last word overlaps the one before it and is
// mapped again from the source, which writes the same bytes.
template <char From>
bool map_ascii(const char* src, char* dst, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(src[i]);
            if (c >= 0x80) return false;
            dst[i] = static_cast<char>(c ^ (static_cast<unsigned char>(c - From) < 26 ? 0x20 : 0));
        }
        return true;
    }
    auto one = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, src + at, 8);
        if (w & kHigh) return false;
        w = flip_word<From>(w);
        std::memcpy(dst + at, &w, 8);
        return true;
    };
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        if (!one(i)) return false;
    }
    return (n % 8 == 0) || one(n - 8);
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
