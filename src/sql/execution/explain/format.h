#pragma once
// Figures and texts as EXPLAIN prints them. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::sql::execution::explain {

// "512 B", "1.50 KB", "1024.00 KB", "1.00 MB", "1.00 GB"; no unit above GB.
std::string format_bytes(std::uint64_t n);

// The first 512 characters of `text` followed by "..." when it has more; characters are UTF-8 code
// points, never split.
std::string truncate_text(std::string_view text);

}  // namespace korvel::sql::execution::explain
