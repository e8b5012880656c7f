/*
 * Turns byte counts and long texts into the short forms a report shows.
 */
#include "sql/execution/explain/format.h"

#include <fmt/format.h>

#include "sql/functions/utf8.h"

namespace korvel::sql::execution::explain {

// The unit is chosen from the exact count, before rounding, so 1048575 is still below a megabyte
// and prints as 1024.00 KB.
std::string format_bytes(std::uint64_t n) {
    constexpr std::uint64_t kKb = 1024;
    constexpr std::uint64_t kMb = kKb * 1024;
    constexpr std::uint64_t kGb = kMb * 1024;
    const double v = static_cast<double>(n);
    if (n < kKb) return fmt::format("{} B", n);
    if (n < kMb) return fmt::format("{:.2f} KB", v / static_cast<double>(kKb));
    if (n < kGb) return fmt::format("{:.2f} MB", v / static_cast<double>(kMb));
    return fmt::format("{:.2f} GB", v / static_cast<double>(kGb));
}


std::string truncate_text(std::string_view text) {
    constexpr std::size_t kMaxChars = 512;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A continuation byte belongs to the character before it.
        if (functions::utf8::is_continuation(text[i])) continue;
        // Reached at the first byte of character 513, so `i` is the byte length of the first 512.
        // A text of exactly 512 characters falls through and gets no dots.
        if (chars == kMaxChars) return std::string(text.substr(0, i)) + "...";
        ++chars;
    }
    return std::string(text);
}

}  // namespace korvel::sql::execution::explain
