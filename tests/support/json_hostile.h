#pragma once
// Hostile values for the JSON record readers: texts that the reader refuses when it reads them, placed under
// a key that the record does not know, which the reader must then refuse just the same.

#include <string>
#include <string_view>

namespace korvel::test::json_hostile {

struct Case {
    std::string_view value;
    std::string_view message;  // the message of the display text, without its position
};

inline constexpr Case kUnknownKeyValues[] = {
    {"\"\xff\"", "invalid unicode code point"},
    {"\"\\udc00\"", "invalid unicode code point"},
    {"\"\\ud800\"", "lone leading surrogate in hex escape"},
    {"\"\xc0\x80\"", "invalid unicode code point"},
    {"{\"\xff\":1}", "invalid unicode code point"},
    {"1e999999", "number out of range"},
};

// `doc` with the member `"zz_unknown":value,` right after the first `marker` (an opening brace of a record).
inline std::string with_unknown_key(std::string_view doc, std::string_view marker, std::string_view value) {
    std::size_t at = doc.find(marker);
    if (at == std::string_view::npos) return std::string(doc);
    at += marker.size();
    std::string out(doc.substr(0, at));
    out += "\"zz_unknown\":";
    out += value;
    out += ",";
    out += doc.substr(at);
    return out;
}

}  // namespace korvel::test::json_hostile
