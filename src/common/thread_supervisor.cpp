/*
 * Runs a background function round after round on its own thread, surviving rounds that throw, and
 * lets the owner stop it within a bounded time. The spawned thread loops in `run_rounds` until the
 * shared stop flag is set, backing off after each failure. Owner and thread share two flags: the
 * owner raises one to ask for the end, and the thread raises the other on its way out. `stop`
 * waits for that second flag before joining, while destruction and assignment only signal and
 * detach.
 */
#include "common/thread_supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "platform/thread_name.h"

namespace korvel::common::thread_supervisor {

namespace {

constexpr std::string_view kLogTarget = "korvel::common::thread_supervisor";
// Bounds how late a raised stop flag or a finished thread is noticed, here about 50 ms.
constexpr Duration kPollInterval = std::chrono::milliseconds(50);

}  // namespace

// Sleeps in slices so that a stop cuts the wait short: 120 ms is slept as roughly 50, 50 and 20. A
// zero or negative duration returns at once.
void sleep_until_stopped(const std::atomic<bool>& stop, Duration duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<Duration>(deadline - now, kPollInterval));
    }
}

// Rethrows the fault to find its type. The first matching handler wins, so the specific types
// stand before `std::exception`. `fault` must not be null, as `std::rethrow_exception` requires.
std::string panic_message(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const InternalFault& e) {
        return e.message();
    } catch (const DbError& e) {
        return e.display();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "non-string panic payload";
    } catch (...) {
        return "non-string panic payload";
    }
}

// Returns only once `stop` is set, which is checked between rounds and never interrupts one. A
// successful round is followed by the next without a pause, so any pacing has to happen inside
// `round`.
void run_rounds(std::string_view name, const std::atomic<bool>& stop, const Round& round,
                const Limits& limits, const BackoffSleep& sleep) {
    auto backoff = limits.initial_backoff;
    while (!stop.load(std::memory_order_acquire)) {
        std::exception_ptr fault;
        try {
            round();
        } catch (const std::bad_alloc&) {
            // Out of memory is not retried: it leaves the loop, and on a spawned thread nothing
            // catches it, so the process terminates.
            throw;
        } catch (...) {
            fault = std::current_exception();
        }
        if (!fault) {
            // Only consecutive failures lengthen the wait; one good round starts it over.
            backoff = limits.initial_backoff;
            continue;
        }
        // A fault during shutdown is neither logged nor waited on.
        if (stop.load(std::memory_order_acquire)) return;
        log::error(kLogTarget, "supervised background thread panicked; retrying round after backoff",
                   {{"thread", name}, {"panic", panic_message(fault)}, {"backoff_ms", backoff.count()}});
        if (sleep) {
            sleep(stop, backoff);
        } else {
            sleep_until_stopped(stop, backoff);
        }
        // With an initial 100 ms and a maximum of 500 ms, the waits run 100, 200, 400, 500, 500.
        backoff = std::min(backoff * 2, limits.max_backoff);
    }
}

namespace detail {

void log_work_item_fault(std::string_view label, std::exception_ptr fault) {
    log::error(kLogTarget, "background work item panicked; skipping it and continuing",
               {{"thread", label}, {"panic", panic_message(fault)}});
}

}  // namespace detail

// `stop` must point to a flag, since the new thread dereferences it without a check. Failure to
// start the thread aborts the process, so a returned object always has one.
SupervisedThread SupervisedThread::spawn(std::string name, StopFlag stop, Round round, Limits limits) {
    SupervisedThread t;
    t.name_ = std::move(name);
    t.stop_ = std::move(stop);
    t.finished_ = std::make_shared<std::atomic<bool>>(false);
    t.limits_ = limits;
    try {
        // The thread owns copies of everything it reads, so abandoning it frees nothing under it.
        t.handle_.emplace(
            [name = t.name_, stop = t.stop_, finished = t.finished_, round = std::move(round), limits] {
                // A destructor raises the flag, so it is set however the rounds end. Declared
                // first, it runs after the other work in the body, and `stop` can take the flag to
                // mean that a join will be short.
                struct MarkFinished {
                    std::atomic<bool>& flag;
                    ~MarkFinished() { flag.store(true, std::memory_order_release); }
                } mark{*finished};
                platform::set_current_thread_name(name);
                run_rounds(name, *stop, round, limits);
            });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn supervised thread: %s\n", e.what());
        std::abort();
    }
    return t;
}

SupervisedThread& SupervisedThread::operator=(SupervisedThread&& other) noexcept {
    if (this != &other) {
        // The old thread has to be signalled through the old flag, before `stop_` is replaced
        // below.
        if (handle_ && handle_->joinable() && stop_) stop_->store(true, std::memory_order_release);
        // Detaches the old thread first, because assigning over a joinable `std::thread`
        // terminates the process.
        release();
        name_ = std::move(other.name_);
        stop_ = std::move(other.stop_);
        finished_ = std::move(other.finished_);
        handle_ = std::move(other.handle_);
        // A moved-from optional still holds a value, here an empty thread, so it is cleared
        // explicitly.
        other.handle_.reset();
        limits_ = other.limits_;
    }
    return *this;
}

SupervisedThread::~SupervisedThread() {
    // A handle dropped without `stop` or `detach` must not leave a thread running for the life of the process.
    if (handle_ && handle_->joinable() && stop_) stop_->store(true, std::memory_order_release);
    release();
}

// Leaves the stop flag alone, so the rounds go on until someone else sets it.
void SupervisedThread::detach() {
    release();
}

// Destroying a joinable `std::thread` terminates the process, hence the detach before the reset.
void SupervisedThread::release() {
    if (handle_ && handle_->joinable()) handle_->detach();
    handle_.reset();
}

// Safe to repeat: a later call finds no handle and returns after raising the flag.
void SupervisedThread::stop() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (!handle_ || !handle_->joinable()) {
        handle_.reset();
        return;
    }
    std::thread thread = std::move(*handle_);
    handle_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limits_.stop_timeout;
    // `std::thread` has no timed join, so the finished flag is polled against the deadline
    // instead. A round that outlasts the timeout is left running detached, and the caller gets
    // control back.
    while (!finished_->load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        log::warn(kLogTarget, "supervised thread did not stop within the shutdown timeout; abandoning join",
                  {{"thread", name_}, {"timeout_ms", limits_.stop_timeout.count()}});
        thread.detach();
        return;
    }
    thread.join();
}

}  // namespace korvel::common::thread_supervisor
