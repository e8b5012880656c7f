#pragma once
// The clocks and the sleep the engine's background passes run on. The defaults are the real ones; tests
// hand in a fake clock and a sleep that returns at once or moves that clock, so a pass that waits 30 s
// runs in microseconds. A plain value copied into each thread; its functions must be callable from it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/thread_supervisor.h"

namespace korvel::sql::execution::engine {

struct BackgroundTiming {
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    using WallNow = std::function<std::chrono::system_clock::time_point()>;
    using UtcOffset = std::function<std::optional<std::int32_t>(std::int64_t unix_seconds)>;
    using Sleep = std::function<void(const std::atomic<bool>& stop, common::thread_supervisor::Duration)>;

    SteadyNow steady;        // instants of cooldowns and intervals; the steady clock when empty
    WallNow wall;            // the host's calendar clock when empty
    UtcOffset utc_offset;    // `platform::local_utc_offset_seconds` when empty
    Sleep sleep;             // `thread_supervisor::sleep_until_stopped` when empty
    common::thread_supervisor::Limits limits;  // the round loop's back-off and stop wait

    std::chrono::steady_clock::time_point steady_now() const;
    std::chrono::system_clock::time_point wall_now() const;
    std::optional<std::int32_t> local_offset(std::int64_t unix_seconds) const;
    void sleep_for(const std::atomic<bool>& stop, common::thread_supervisor::Duration d) const;
};

}  // namespace korvel::sql::execution::engine
