#pragma once

#include <string>
#include <string_view>

namespace korvel::common {

inline constexpr std::string_view kVersion = "0.2.7";

namespace build_info {
// Filled in by the build (cmake/version_info.cmake) in a source of their own, so that a new revision
// recompiles that one file: the 7-digit revision ("unknown" without git) and the RFC 3339 build time.
extern const char kRevision[];
extern const char kBuildTime[];
}  // namespace build_info

// "0.2.7 (commit: R, built: T)".
std::string version_string();

}  // namespace korvel::common
