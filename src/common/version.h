#pragma once

#include <string>
#include <string_view>

namespace korvel::common {

inline constexpr std::string_view kVersion = "0.2.7";

// "0.2.7 (commit: R, built: T)".
std::string version_string();

}  // namespace korvel::common
