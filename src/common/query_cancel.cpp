/*
 * Lets one thread stop a statement that runs on another. A token holds a flag, an optional reason,
 * a deadline and a state; cancelling sets the flag, and the statement notices at its next `check`,
 * which throws. The thread-local slot lets deep code check without being passed the token.
 */
#include "common/query_cancel.h"

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace korvel::common::query_cancel {

namespace {

std::atomic<std::uint64_t> g_next_query_id{1};

thread_local std::shared_ptr<CancelToken> t_current;

// now + secs, or none when the sum does not fit the clock: such a deadline would never come anyway.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::uint64_t secs) {
    if (secs == 0) return std::nullopt;
    using Rep = Clock::duration::rep;
    // The subtraction is done in 128 bits because a time point before the clock's epoch has a
    // negative count, and the difference could then overflow. The cap makes the result fit the
    // clock's own type again.
    __int128 room = static_cast<__int128>(Clock::time_point::max().time_since_epoch().count()) -
                    now.time_since_epoch().count();
    room = std::min<__int128>(room, std::numeric_limits<Rep>::max());
    if (room <= 0) return std::nullopt;
    const auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration(static_cast<Rep>(room))).count());
    // Comparing in whole seconds keeps the conversion and addition below from overflowing. If 2.5
    // seconds of room were left, `max_secs` would be 2 and a timeout of 3 would give no deadline.
    if (secs > max_secs) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(static_cast<Rep>(secs)));
}

}  // namespace

CancelToken::CancelToken(std::optional<Clock::time_point> deadline, std::uint64_t query_id)
    : deadline_(deadline), cancelled_(std::make_shared<std::atomic<bool>>(false)), query_id_(query_id) {}

std::shared_ptr<CancelToken> CancelToken::create(std::uint64_t statement_timeout_secs,
                                                 Clock::time_point now) {
    // Relaxed order is enough: ids only have to differ, and no other data is published through the
    // counter.
    std::uint64_t id = g_next_query_id.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<CancelToken>(new CancelToken(deadline_after(now, statement_timeout_secs), id));
}

void CancelToken::check() const {
    // The state is tested first, so it overrides both the flag and the deadline. If both of those
    // apply, the cancellation is reported, not the timeout.
    if (state_.load(std::memory_order_acquire) == kNotCancellable) return;
    if (cancelled_->load(std::memory_order_acquire)) fail_cancelled();
    if (deadline_ && Clock::now() >= *deadline_) throw DbError::sql("query exceeded the statement timeout");
}

void CancelToken::fail_cancelled() const {
    std::string reason;
    {
        std::lock_guard lock(reason_mutex_);
        // Copied rather than moved, so that repeated checks throw the same text. A disconnect
        // stores no reason, which is why the default names it.
        reason = reason_ ? *reason_ : "query cancelled because the client disconnected";
    }
    throw DbError::sql(std::move(reason));
}

void CancelToken::cancel(std::string reason) {
    {
        std::lock_guard lock(reason_mutex_);
        // A reason may still arrive after `cancel_disconnected`; later checks then report it
        // instead of the disconnect text.
        if (!reason_) reason_ = std::move(reason);
    }
    // Set only after the reason is stored, so a check that sees the flag finds the reason.
    cancelled_->store(true, std::memory_order_release);
}

void CancelToken::cancel_disconnected() {
    cancelled_->store(true, std::memory_order_release);
}

void CancelToken::mark_running() {
    std::uint8_t expected = kNew;
    // The exchange succeeds only from `kNew`. A plain store could undo a `make_not_cancellable`
    // that came first.
    state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

void set_current(std::shared_ptr<CancelToken> token) {
    t_current = std::move(token);
}

std::shared_ptr<CancelToken> swap_current(std::shared_ptr<CancelToken> token) {
    std::swap(t_current, token);
    return token;
}

void check_current() {
    if (const CancelToken* token = t_current.get()) token->check();
}

std::shared_ptr<std::atomic<bool>> current_cancel_flag() {
    if (const CancelToken* token = t_current.get()) return token->cancelled_flag();
    return nullptr;
}

void disable_current() {
    if (CancelToken* token = t_current.get()) token->make_not_cancellable();
}

}  // namespace korvel::common::query_cancel
