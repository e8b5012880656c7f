#pragma once
// `LoginThrottle`: the back-off of failed password checks per peer address, shared by every connection of a
// server (LOGIN, and the replication hello). A check costs tens of milliseconds of CPU, so a peer that keeps
// failing is answered as a wrong password would be, without hashing, for a while that doubles with each
// further failure. Accounts are never locked by it: another address logs in as usual. Any thread.
//
//   LoginThrottle::Admission a = throttle.admit(peer);
//   if (!a.allowed) { if (a.first_refusal) warn(...); refuse(); }
//   else if (authenticate(...)) throttle.record_success(peer); else throttle.record_failure(peer);

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::net {

struct LoginThrottleLimits {
    std::size_t failures = 5;  // within `window`, they start the back-off
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
    std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
    std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
    std::size_t max_addresses = 65536;
};

class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    using Limits = LoginThrottleLimits;

    struct Admission {
        bool allowed = true;
        // The first refusal of this back-off: the one to report.
        bool first_refusal = false;
    };

    // `clock` is the steady clock when empty.
    explicit LoginThrottle(std::function<Clock::time_point()> clock = {}, Limits limits = {});
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Whether a password check from `peer` may run now.
    Admission admit(std::string_view peer);
    // A check from `peer` failed; at `Limits::failures` within the window the address backs off.
    void record_failure(std::string_view peer);
    // A check passed: the address is forgotten.
    void record_success(std::string_view peer);
    // Addresses tracked now.
    std::size_t tracked() const;

  private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // the latest, at most `Limits::failures`, oldest first
        Clock::duration backoff{0};               // the running back-off, 0 for none
        Clock::time_point blocked_until{};
        bool reported = false;  // the running back-off was reported
    };

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    // Room for one more address: idle ones go first, then the one that failed longest ago.
    void make_room_locked(Clock::time_point now);

    std::function<Clock::time_point()> clock_;
    Limits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by `mu_`
};

}  // namespace korvel::net
