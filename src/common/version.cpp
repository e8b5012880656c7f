#include "common/version.h"

#include <fmt/format.h>

#ifndef KORVEL_GIT_REVISION
#define KORVEL_GIT_REVISION "unknown"
#endif

namespace korvel::common {

std::string version_string() {
    return fmt::format("{} (commit: {}, built: {} {})", kVersion, KORVEL_GIT_REVISION, __DATE__, __TIME__);
}

}  // namespace korvel::common
