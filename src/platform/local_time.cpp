/*
 * Converts the instant with the reentrant `localtime_r` and returns the offset it filled in, so
 * concurrent callers share no static result.
 */
#include "platform/local_time.h"

#include <ctime>
#include <limits>

namespace korvel::platform {

std::optional<std::int32_t> local_utc_offset_seconds(std::int64_t unix_seconds) {
    // Where `time_t` is narrower than 64 bits, the cast below could turn the instant into another
    // one.
    if (unix_seconds < std::numeric_limits<std::time_t>::min() || unix_seconds > std::numeric_limits<std::time_t>::max())
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace korvel::platform
