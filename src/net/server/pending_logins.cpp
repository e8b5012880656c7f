/*
 * Tracks connections awaiting login in an oldest-first list, with a map from id to list node so a
 * ticket can leave without a search. Entering, evicting and leaving update both under one mutex,
 * while eviction callbacks run after it is released.
 */
#include "net/server/pending_logins.h"

#include <algorithm>
#include <utility>

namespace korvel::net::server {

void PendingLogins::Ticket::leave() {
    if (!owner_) return;
    // Clearing `owner_` first makes a repeated leave a no-op; the returned pointer keeps the owner
    // alive during the call.
    std::exchange(owner_, nullptr)->leave(id_);
}

std::shared_ptr<PendingLogins> PendingLogins::create(std::size_t cap, Clock::duration deadline) {
    return std::make_shared<PendingLogins>(Token{}, cap, deadline);
}

std::size_t PendingLogins::cap_for(std::uint64_t max_connections) {
    const std::uint64_t n = std::max<std::uint64_t>(max_connections, 1);
    // For example, 100 gives 100 - 25 = 75, 3 gives 2, and both 0 and 1 give 1.
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, n - std::max<std::uint64_t>(1, n / 4)));
}

PendingLogins::PendingLogins(Token, std::size_t cap, Clock::duration deadline)
    : cap_(std::max<std::size_t>(cap, 1)), deadline_(deadline.count()) {}

PendingLogins::Ticket PendingLogins::enter(std::function<void()> evict) {
    std::function<void()> evicted;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (order_.size() >= cap_) evicted = take_oldest_locked();
        id = next_id_++;
        order_.push_back(Entry{id, std::move(evict)});
        by_id_.emplace(id, std::prev(order_.end()));
    }
    // `mu_` is not recursive, so a callback that drops a ticket would deadlock under the lock.
    if (evicted) evicted();
    return Ticket(shared_from_this(), id);
}

bool PendingLogins::evict_oldest() {
    std::function<void()> evicted;
    {
        std::lock_guard lock(mu_);
        if (order_.empty()) return false;
        evicted = take_oldest_locked();
    }
    if (evicted) evicted();
    return true;
}

std::size_t PendingLogins::count() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

void PendingLogins::leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    // An evicted entry is already gone when its ticket leaves.
    if (it == by_id_.end()) return;
    order_.erase(it->second);
    by_id_.erase(it);
}

std::function<void()> PendingLogins::take_oldest_locked() {
    if (order_.empty()) return {};
    std::function<void()> out = std::move(order_.front().evict);
    // Must precede `pop_front`, which destroys the id read here.
    by_id_.erase(order_.front().id);
    order_.pop_front();
    return out;
}

}  // namespace korvel::net::server
