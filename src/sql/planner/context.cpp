/*
 * Hashes and compares FROM names with ASCII case ignored, both through one folding helper, so that
 * names the comparison calls equal also hash alike, as the map needs.
 */
#include "sql/planner/context.h"

#include <cstdint>

#include "common/fnv1a.h"

namespace korvel::sql::planner {

namespace {
// Bytes of 128 and above pass unchanged, so `É` and `é` stay different names.
constexpr unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

std::size_t AsciiCaseHash::operator()(std::string_view s) const noexcept {
    // FNV-1a over the lower-cased bytes.
    std::uint64_t h = common::fnv1a::kOffsetBasis64;
    for (char c : s) {
        h ^= ascii_lower(static_cast<unsigned char>(c));
        h *= common::fnv1a::kPrime64;
    }
    return static_cast<std::size_t>(h);
}

bool AsciiCaseEqual::operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace korvel::sql::planner
