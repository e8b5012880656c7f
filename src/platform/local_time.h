#pragma once
// The host's local time zone, as the operating system reports it.

#include <cstdint>
#include <optional>

namespace korvel::platform {

// The offset of local time from UTC, in seconds east, in force at the instant `unix_seconds`
// (daylight-saving changes included); none when the system cannot convert that instant. The zone is read
// from the environment (TZ) when the process first asks; any thread.
std::optional<std::int32_t> local_utc_offset_seconds(std::int64_t unix_seconds);

}  // namespace korvel::platform
