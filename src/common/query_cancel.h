#pragma once
// Cooperative cancellation of statements. Each request carries a `CancelToken`; the request handler registers
// it in the running thread's slot, and long-running work calls `check_current` at safe points (between
// batches, while waiting for locks). KILL QUERY, a client disconnect and the statement timeout make the next
// check fail with a `Sql` error, which unwinds the statement through its normal error path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel::common::query_cancel {

using Clock = std::chrono::steady_clock;

// The cancellation state of one statement, shared by the connection, the request worker, the thread slot and
// the running-query registry. Any thread may cancel it while the statement's threads check it.
class CancelToken {
  public:
    static constexpr std::uint8_t kNew = 0;
    static constexpr std::uint8_t kRunning = 1;
    static constexpr std::uint8_t kNotCancellable = 2;

    // A token for a request that arrived at `now`: the deadline is now + `statement_timeout_secs` (none for
    // 0, and none when that instant lies beyond what the clock can represent); the id comes from the
    // process-wide counter that starts at 1.
    static std::shared_ptr<CancelToken> create(std::uint64_t statement_timeout_secs,
                                               Clock::time_point now = Clock::now());

    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Throws the `Sql` error of a cancellation (the recorded reason, or the disconnect text) or of a passed
    // deadline; a token in state 2 always passes.
    void check() const;
    // Cancels with a reason; the first reason given wins.
    void cancel(std::string reason);
    // Cancels without a reason, for a client that went away.
    void cancel_disconnected();

    std::uint64_t query_id() const { return query_id_; }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    std::uint8_t state() const { return state_.load(std::memory_order_acquire); }
    // 0 -> 1 when the handler starts a cancellable request; a token in state 2 stays there.
    void mark_running();
    // From here on every check passes: bulk loads, flushes, COMMIT, ROLLBACK, and DML past its apply point.
    void make_not_cancellable() { state_.store(kNotCancellable, std::memory_order_release); }
    // The flag alone, for worker threads that poll it (they see cancellations, not the deadline).
    const std::shared_ptr<std::atomic<bool>>& cancelled_flag() const { return cancelled_; }

  private:
    CancelToken(std::optional<Clock::time_point> deadline, std::uint64_t query_id);

    [[noreturn]] void fail_cancelled() const;

    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::uint64_t query_id_;
    mutable std::mutex reason_mutex_;
    std::optional<std::string> reason_;
    std::atomic<std::uint8_t> state_{kNew};
};

// ---- the calling thread's slot ----

// Stores `token` (or nothing) in the slot, releasing what was there.
void set_current(std::shared_ptr<CancelToken> token);
// Stores `token` and returns what the slot held before.
std::shared_ptr<CancelToken> swap_current(std::shared_ptr<CancelToken> token);
// Succeeds when the slot is empty, else checks the registered token. Runs once per batch: the success path
// takes no lock and allocates nothing.
void check_current();
// The registered token's flag; null when the slot is empty.
std::shared_ptr<std::atomic<bool>> current_cancel_flag();
// Puts the registered token in state 2; does nothing with an empty slot.
void disable_current();

// Registers a token for the lifetime of the scope and puts the slot's previous content back on exit, also
// when the handling ends by an exception.
class ScopedCurrent {
  public:
    explicit ScopedCurrent(std::shared_ptr<CancelToken> token) : previous_(swap_current(std::move(token))) {}
    ~ScopedCurrent() { set_current(std::move(previous_)); }
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

  private:
    std::shared_ptr<CancelToken> previous_;
};

}  // namespace korvel::common::query_cancel
