#pragma once
// `LoginThrottle`: the back-off of failed password checks per peer address and account, shared by every
// connection of a server (LOGIN, and the replication hello). A check costs tens of milliseconds of CPU, so a
// peer that keeps failing for an account is answered as a wrong password would be, without hashing, for a
// while that doubles with each further failure. Accounts are never locked by it: another address logs in as
// usual, and a success clears the back-off of its own address and account only, so logging in to one
// account does not buy more guesses at another. Any thread.
//
//   LoginThrottle::Admission a = throttle.admit(peer, user);
//   if (!a.allowed) { if (a.first_refusal) warn(...); refuse(); }
//   else if (authenticate(...)) throttle.record_success(peer, user); else throttle.record_failure(peer, user);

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
    std::size_t max_entries = 65536;  // address and account pairs tracked at once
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

    // Whether a password check from `peer` for `account` may run now.
    Admission admit(std::string_view peer, std::string_view account);
    // A check failed; at `Limits::failures` within the window the pair backs off.
    void record_failure(std::string_view peer, std::string_view account);
    // A check passed: the pair is forgotten.
    void record_success(std::string_view peer, std::string_view account);
    // Pairs tracked now.
    std::size_t tracked() const;

  private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // the latest, at most `Limits::failures`, oldest first
        Clock::duration backoff{0};               // the running back-off, 0 for none
        Clock::time_point blocked_until{};
        bool reported = false;  // the running back-off was reported
    };

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    static std::string key(std::string_view peer, std::string_view account);
    // Room for one more pair: idle ones go first, then the one that failed longest ago.
    void make_room_locked(Clock::time_point now);

    std::function<Clock::time_point()> clock_;
    Limits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;  // by `key`, guarded by `mu_`
};

}  // namespace korvel::net
