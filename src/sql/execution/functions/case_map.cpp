#include "sql/execution/functions/case_map.h"

#include <memory>

#include <unicode/ucasemap.h>

#include "base/error.h"
#include "sql/execution/functions/utf8.h"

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
            // Only text beyond the library's 2 GiB index range gets here; keep it unmapped.
            out.resize(base);
            out.append(text);
            return;
        }
        out.resize(base + static_cast<std::size_t>(n));
        return;
    }
}

template <char From, char To>
void append_ascii(std::string& out, std::string_view text) {
    const std::size_t base = out.size();
    out.resize(base + text.size());
    char* dst = out.data() + base;
    const char* src = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = src[i];
        dst[i] = static_cast<char>(c ^ (static_cast<unsigned char>(c - From) < 26 ? 0x20 : 0));
    }
}

constexpr bool kTextFitsIcu(std::size_t n) { return n < (std::size_t{1} << 30); }

}  // namespace

void append_upper(std::string& out, std::string_view text) {
    if (utf8::is_ascii(text) || !kTextFitsIcu(text.size())) return append_ascii<'a', 'A'>(out, text);
    append_icu(out, text, ucasemap_utf8ToUpper);
}

void append_lower(std::string& out, std::string_view text) {
    if (utf8::is_ascii(text) || !kTextFitsIcu(text.size())) return append_ascii<'A', 'a'>(out, text);
    append_icu(out, text, ucasemap_utf8ToLower);
}

}  // namespace korvel::sql::execution::functions::case_map
