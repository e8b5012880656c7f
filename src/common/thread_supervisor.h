#pragma once
// Background threads that run the same round of work for the life of the server. A round that ends by an
// internal fault is logged and retried after a growing back-off instead of silently ending the thread;
// stopping is bounded, so shutdown never hangs on a thread that does not finish. Work items of other loops
// run under `run_guarded`, which logs and skips a faulted item.
//
// Internal faults are exceptions other than DbError: InternalFault, other std::exceptions, anything else
// thrown. An allocation failure (std::bad_alloc) is never swallowed; it propagates (and ends the process when
// it leaves a supervised thread). A DbError that escapes a round counts as a fault of that round; a DbError
// of a guarded work item is its ordinary result and passes through unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace korvel::common::thread_supervisor {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Duration = std::chrono::steady_clock::duration;

// One round of a supervised thread. It owns (by shared ownership) everything it touches: a thread that does
// not stop in time is abandoned and keeps running, so nothing it uses may be freed under it.
using Round = std::function<void()>;

// The timing of the round loop and of `SupervisedThread::stop`; tests shorten it.
struct Limits {
    std::chrono::milliseconds initial_backoff{100};
    std::chrono::milliseconds max_backoff{60000};
    std::chrono::milliseconds stop_timeout{10000};
};

// How the round loop waits out a back-off; `sleep_until_stopped` unless a test replaces it.
using BackoffSleep = std::function<void(const std::atomic<bool>& stop, std::chrono::milliseconds)>;

// Sleeps until `duration` has passed or `stop` is set, waking at least every 50 ms.
void sleep_until_stopped(const std::atomic<bool>& stop, Duration duration);

// The text a caught fault carries (an exception's message, a thrown string), else "non-string panic payload".
std::string panic_message(std::exception_ptr fault);

// The body of every supervised thread: runs `round` until `stop` is set; after a faulted round it logs the
// fault and sleeps the back-off (100 ms doubling up to 60 s by default, back to the start after a normal
// round).
void run_rounds(std::string_view name, const std::atomic<bool>& stop, const Round& round,
                const Limits& limits = {}, const BackoffSleep& sleep = nullptr);

namespace detail {
void log_work_item_fault(std::string_view label, std::exception_ptr fault);
}  // namespace detail

// Runs `work` once on the calling thread. Returns its result (std::monostate for a void item), or nothing
// when it ended by an internal fault, which is logged under `label`.
template <class F>
auto run_guarded(std::string_view label, F&& work) {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return std::optional<Out>(std::in_place);
        } else {
            return std::optional<Out>(work());
        }
    } catch (const DbError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        detail::log_work_item_fault(label, std::current_exception());
        return std::optional<Out>();
    }
}

// ---- the batch writer's background passes: each runs `pass` under `run_guarded` with `item` as its label
// and gives the pass's own result; a faulted pass is logged and answers as noted.
// A table flush (`pass` returns nothing): true when it ran, false when it faulted.
template <class F>
bool run_table_flush_item(std::string_view item, F&& pass) {
    return run_guarded(item, std::forward<F>(pass)).has_value();
}
// A spill pass (`pass` returns the number spilled): 0 when it faulted.
template <class F>
std::uint64_t run_spill_pass_item(std::string_view item, F&& pass) {
    return run_guarded(item, std::forward<F>(pass)).value_or(0);
}
// The flush passes return nothing and a faulted one counts as done.
template <class F>
void run_pressure_flush_item(std::string_view item, F&& pass) {
    run_guarded(item, std::forward<F>(pass));
}
inline constexpr std::uint64_t kTailBoundFiles = 256;
// `pass` is called with the tail-file bound.
template <class F>
void run_tail_bound_flush_item(std::string_view item, F&& pass) {
    run_guarded(item, [&] { pass(kTailBoundFiles); });
}
template <class F>
void run_periodic_flush_item(std::string_view item, F&& pass) {
    run_guarded(item, std::forward<F>(pass));
}

// The handle of one supervised thread. Destroying it sets the stop flag and lets the thread end on its own,
// without waiting; `detach` releases it without stopping (the thread then runs until whoever keeps the flag
// sets it). Move-only; used from the owner's thread.
class SupervisedThread {
  public:
    // Starts a thread named `name` running `run_rounds`. Failing to create the thread ends the process.
    static SupervisedThread spawn(std::string name, StopFlag stop, Round round, Limits limits = {});

    SupervisedThread(SupervisedThread&& other) noexcept = default;
    SupervisedThread& operator=(SupervisedThread&& other) noexcept;
    SupervisedThread(const SupervisedThread&) = delete;
    SupervisedThread& operator=(const SupervisedThread&) = delete;
    ~SupervisedThread();

    // Sets the flag and waits up to the stop timeout (10 s) for the thread; joins it, or abandons it with a
    // warning. Later calls only set the flag.
    void stop();
    // Releases the handle and leaves the thread running until its stop flag is set.
    void detach();

    const std::string& name() const { return name_; }
    const StopFlag& stop_flag() const { return stop_; }

  private:
    SupervisedThread() = default;
    void release();

    std::string name_;
    StopFlag stop_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::optional<std::thread> handle_;
    Limits limits_;
};

}  // namespace korvel::common::thread_supervisor
