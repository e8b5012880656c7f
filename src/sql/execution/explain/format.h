#pragma once
// Figures as EXPLAIN prints them. Pure functions.

#include <cstdint>
#include <string>

namespace korvel::sql::execution::explain {

// "512 B", "1.50 KB", "1024.00 KB", "1.00 MB", "1.00 GB"; no unit above GB.
std::string format_bytes(std::uint64_t n);

}  // namespace korvel::sql::execution::explain
