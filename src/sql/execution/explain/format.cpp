#include "sql/execution/explain/format.h"

#include <fmt/format.h>

namespace korvel::sql::execution::explain {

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

}  // namespace korvel::sql::execution::explain
