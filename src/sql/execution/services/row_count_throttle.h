#pragma once
// `RowCountThrottle`: the catalog-save throttle shared by all tables, which keeps small frequent writes from
// saving a catalog file more than about once a second. It counts the rows changed since the last save
// (saturating) and the time of that save; the caller gives the time. Any thread; it is never held while
// the catalogs lock is taken.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace korvel::sql::execution::engine {

using Clock = std::chrono::steady_clock;

// A save is due at this many pending rows, or a second after the last one.
inline constexpr std::uint64_t kRowCountSaveRows = 500000;

class RowCountThrottle {
  public:
    // The rows added to the pending counts; whether a save is due at `now`, which then starts the count again.
    bool save_due(Clock::time_point now, std::uint64_t inserted, std::uint64_t deleted);
    // A save at `now`: nothing pending.
    void reset(Clock::time_point now);

  private:
    std::mutex mu_;
    std::uint64_t pending_inserted_ = 0;  // guarded by `mu_`
    std::uint64_t pending_deleted_ = 0;   // guarded by `mu_`
    Clock::time_point last_save_{};       // guarded by `mu_`
};

}  // namespace korvel::sql::execution::engine
