/*
 * Joins the version constant and the build's revision and time into one line.
 */
#include "common/version.h"

#include <fmt/format.h>

namespace korvel::common {

std::string version_string() {
    return fmt::format("{} (commit: {}, built: {})", kVersion, build_info::kRevision, build_info::kBuildTime);
}

}  // namespace korvel::common
