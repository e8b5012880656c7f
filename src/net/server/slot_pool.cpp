// Grants happen under the lock and wake-ups after it, so a waker may take the lock itself.

#include "net/server/slot_pool.h"

#include <algorithm>

namespace korvel::net::server {

// Keeps a fixed number of units, each of them free in `available_`, reserved for a granted waiter
// or held by a Permit. Callers get one at once from try_acquire, or queue with enqueue and collect
// it with take. Permit::reset and cancel return units through release_unit, which serves the head
// of the queue before the free count.
std::shared_ptr<SlotPool> SlotPool::create(std::size_t permits) { return std::make_shared<SlotPool>(Token{}, permits); }

void SlotPool::Permit::reset() {
    if (!pool_) return;
    // The local reference keeps the pool alive through release_unit, even if this permit held the
    // last one.
    std::shared_ptr<SlotPool> pool = std::move(pool_);
    pool_.reset();
    pool->release_unit();
}

std::optional<SlotPool::Permit> SlotPool::try_acquire() {
    std::lock_guard lock(mu_);
    if (closed_ || available_ == 0 || !queue_.empty()) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
}

std::shared_ptr<SlotPool::Waiter> SlotPool::enqueue(std::function<void()> wake) {
    auto waiter = std::make_shared<Waiter>();
    waiter->wake = std::move(wake);
    std::lock_guard lock(mu_);
    if (!closed_ && available_ > 0 && queue_.empty()) {
        --available_;
        // No wake-up follows an immediate grant, so callers must try take once after enqueue.
        waiter->granted = true;
    } else {
        queue_.push_back(waiter);
    }
    return waiter;
}

std::optional<SlotPool::Permit> SlotPool::take(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    // `closed_` is not consulted: a unit granted before close can still be collected.
    if (!waiter->granted || waiter->done) return std::nullopt;
    waiter->done = true;
    return Permit(shared_from_this());
}

void SlotPool::cancel(const std::shared_ptr<Waiter>& waiter) {
    bool hand_on = false;
    {
        std::lock_guard lock(mu_);
        if (waiter->done) return;
        waiter->done = true;
        if (waiter->granted) {
            hand_on = true;
        } else {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
        }
    }
    // Outside the block, since release_unit locks the same non-recursive mutex.
    if (hand_on) release_unit();
}

void SlotPool::release_unit() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mu_);
        if (!closed_ && !queue_.empty()) {
            next = std::move(queue_.front());
            queue_.pop_front();
            // The unit passes straight over without raising `available_`, so try_acquire can't
            // grab it in between.
            next->granted = true;
        } else {
            ++available_;
        }
    }
    if (next && next->wake) next->wake();
}

void SlotPool::close() {
    std::deque<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        woken.swap(queue_);
    }
    for (const auto& w : woken) {
        if (w->wake) w->wake();
    }
}

bool SlotPool::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::size_t SlotPool::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

std::size_t SlotPool::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

}  // namespace korvel::net::server
