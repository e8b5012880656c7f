/*
 * Failed checks are counted in one map, guarded by one mutex, under a string built from peer and
 * account. `admit` only looks up and marks a refusal as reported; the counting and the choice of
 * back-off happen in `record_failure`, so a caller has to record the outcome of a check it was
 * admitted for. An entry moves from collecting failure times to a back-off that doubles, and
 * leaves the map by a success or to make room.
 */
#include "net/login_throttle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/fnv1a.h"

namespace korvel::net {

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {
    // At least 1 of each: with 0 failures, `record_failure` would erase from an empty vector, and
    // with 0 entries `make_room_locked` would erase the end iterator of an empty map.
    limits_.failures = std::max<std::size_t>(limits_.failures, 1);
    limits_.max_entries = std::max<std::size_t>(limits_.max_entries, 1);
}

std::string LoginThrottle::key(std::string_view peer, std::string_view account) {
    // A name may be as long as a message: a long one is kept as its start and a hash, so the table stays small.
    constexpr std::size_t kKeptAccount = 128;
    std::string out(peer);
    // The separator keeps peer "ab" with account "c" apart from peer "a" with account "bc".
    out += '\0';
    if (account.size() <= kKeptAccount) {
        out += account;
    } else {
        out += account.substr(0, kKeptAccount);
        out += '\0';
        out += fmt::format("{:016x}", common::fnv1a::hash64(account));
    }
    return out;
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view peer, std::string_view account) {
    const std::string k = key(peer, account);
    const Clock::time_point t = now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(k);
    // An entry still collecting failures has `blocked_until` at the clock's zero, so it passes
    // here like an unknown pair.
    if (it == entries_.end() || t >= it->second.blocked_until) return {};
    Entry& e = it->second;
    const bool first = !e.reported;
    e.reported = true;
    return {.allowed = false, .first_refusal = first};
}

void LoginThrottle::record_failure(std::string_view peer, std::string_view account) {
    std::string k = key(peer, account);
    const Clock::time_point t = now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        // Room is made before the insertion: the new entry has no failure time yet, and
        // `make_room_locked` calls `failures.back()` on what it finds.
        if (entries_.size() >= limits_.max_entries) make_room_locked(t);
        it = entries_.emplace(std::move(k), Entry{}).first;
    }
    Entry& e = it->second;
    if (e.backoff != Clock::duration{0}) {
        // The difference is negative for a check admitted before the back-off began that fails
        // during it; that counts as soon too. With the default limits the back-offs run 1, 2, 4,
        // 8, 16, 32, then 60 s.
        if (t - e.blocked_until <= limits_.window) {
            // A failure soon after a back-off ends: the next one is twice as long.
            e.backoff = std::min(e.backoff * 2, limits_.max_backoff);
            e.blocked_until = t + e.backoff;
            e.reported = false;
            return;
        }
        // Quiet for a window since the back-off ended: counting starts over.
        e.backoff = Clock::duration{0};
        e.failures.clear();
    }
    if (e.failures.size() == limits_.failures) e.failures.erase(e.failures.begin());
    e.failures.push_back(t);
    // The front is the oldest of the last `failures` times. With 5 in 60 s, failures at 0, 20, 40,
    // 55 and 70 s do not block (70 - 0 > 60), but one more at 75 s drops the 0 and does (75 - 20 =
    // 55).
    if (e.failures.size() < limits_.failures || t - e.failures.front() > limits_.window) return;
    e.backoff = limits_.first_backoff;
    e.blocked_until = t + e.backoff;
    e.reported = false;
}

void LoginThrottle::record_success(std::string_view peer, std::string_view account) {
    const std::string k = key(peer, account);
    std::lock_guard lock(mu_);
    entries_.erase(k);
}

std::size_t LoginThrottle::tracked() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void LoginThrottle::make_room_locked(Clock::time_point t) {
    std::erase_if(entries_, [&](const auto& kv) {
        const Entry& e = kv.second;
        // While back-offs double no failure time is added, so the later of the two times marks the
        // pair's last activity.
        return t >= e.blocked_until && t - std::max(e.blocked_until, e.failures.back()) > limits_.window;
    });
    if (entries_.size() < limits_.max_entries) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return std::max(a.second.blocked_until, a.second.failures.back()) <
               std::max(b.second.blocked_until, b.second.failures.back());
    });
    entries_.erase(oldest);
}

}  // namespace korvel::net
