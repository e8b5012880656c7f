#pragma once
// The edge values the value tests share, one definition for every test file of the module.

#include <cstdint>
#include <limits>

namespace korvel::types::edge_values {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace korvel::types::edge_values
