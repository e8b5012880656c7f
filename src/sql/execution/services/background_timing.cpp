/*
 * Each call goes to the function set in the struct or, when that is empty, to the real clock,
 * time-zone lookup or stoppable sleep.
 */
#include "sql/execution/services/background_timing.h"

#include "platform/local_time.h"

namespace korvel::sql::execution::engine {

std::chrono::steady_clock::time_point BackgroundTiming::steady_now() const {
    return steady ? steady() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point BackgroundTiming::wall_now() const {
    return wall ? wall() : std::chrono::system_clock::now();
}

// An empty result from a set `utc_offset` is returned as it is, without trying the platform's
// lookup.
std::optional<std::int32_t> BackgroundTiming::local_offset(std::int64_t unix_seconds) const {
    return utc_offset ? utc_offset(unix_seconds) : platform::local_utc_offset_seconds(unix_seconds);
}

void BackgroundTiming::sleep_for(const std::atomic<bool>& stop, common::thread_supervisor::Duration d) const {
    if (sleep) {
        sleep(stop, d);
    } else {
        common::thread_supervisor::sleep_until_stopped(stop, d);
    }
}

}  // namespace korvel::sql::execution::engine
