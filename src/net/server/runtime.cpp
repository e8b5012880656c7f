// The runtime, the wake-up primitive, the slot waits and the stop signals.

#include <csignal>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "net/server/io_detail.h"
#include "platform/system.h"
#include "platform/thread_name.h"

namespace korvel::net::server {

namespace log = common::log;
using namespace asio::experimental::awaitable_operators;

namespace {
// The longest sleep of a waiter in `acquire_request_slot` before it looks at its cancel token
// again. It registers for wake-ups with the pool alone, so a cancellation is seen at the next
// poll.
constexpr Steady::duration kRuntimeSlotPoll = std::chrono::milliseconds(50);
}  // namespace

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Runtime::start_blocking_pool(std::size_t threads) {
    // At least one thread, since a pool without threads would never run what is posted to it.
    if (!impl_->blocking) impl_->blocking = std::make_unique<asio::thread_pool>(std::max<std::size_t>(threads, 1));
}

std::unique_ptr<Runtime> Runtime::create(std::size_t io_threads) {
    auto impl = std::make_unique<Impl>();
    const std::size_t n = std::max<std::size_t>(io_threads, 1);
    for (std::size_t i = 0; i < n; ++i) {
        impl->ios.push_back(std::make_unique<RuntimeIo>());
        // The guard keeps `run()` from returning while no connection has work on this context yet.
        impl->work.push_back(asio::make_work_guard(*impl->ios.back()));
    }
    // Built before the threads start: if creating one throws, the destructor stops and joins those
    // already running.
    std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
    Impl& r = *runtime->impl_;
    for (std::size_t i = 0; i < n; ++i) {
        RuntimeIo& io = *r.ios[i];
        r.threads.emplace_back([&io, i] {
            platform::set_current_thread_name(fmt::format("korvel-io-{}", i));
            io.run();
        });
    }
    return runtime;
}

Runtime::~Runtime() {
    // Dropping the guards alone would let `run()` go on until its pending work is done; `stop()`
    // makes it return without that.
    impl_->work.clear();
    for (const std::unique_ptr<RuntimeIo>& io : impl_->ios) io->stop();
    for (std::thread& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    // A connection suspended mid-request holds the receiving end of its worker's stream in its coroutine
    // frame; a worker blocked sending there would never end. Destroying the abandoned handlers ends those
    // frames, which closes the streams. Blocking jobs still running post on (a wake-up, a clean-up's end):
    // the gate, closed first, keeps what they post from the queue being destroyed, until they have ended.
    std::vector<PostGate*> gates;
    for (const std::unique_ptr<RuntimeIo>& io : impl_->ios) {
        gates.push_back(&post_gate(io->get_executor()));
        gates.back()->close();
    }
    for (const std::unique_ptr<RuntimeIo>& io : impl_->ios) io->destroy_pending_handlers();
    // Blocking jobs still running (a statement, a clean-up) are not waited for beyond their own end.
    if (impl_->blocking) {
        // Jobs still queued are dropped, and the join lasts as long as the longest running one.
        // The job of `ServiceStopSignal` ends only with a value on its channel or the channel's
        // closing.
        impl_->blocking->stop();
        impl_->blocking->join();
    }
    // Comes after the join, when no pool thread is left to post through a gate. The contexts live
    // until `impl_` goes, after this body.
    for (PostGate* gate : gates) gate->discard();
}

// Returns on a notification or at the limit without telling which, so callers test their condition
// again in a loop. A flag already set, or a limit of zero or less, returns without suspending.
asio::awaitable<void> AsyncNotify::wait_for(Steady::duration limit) {
    // An own share keeps the timer and the flag alive across the suspension.
    const std::shared_ptr<State> state = state_;
    if (!state->flag && limit > Steady::duration::zero()) {
        const Steady::time_point now = Steady::now();
        // A limit past the clock's end waits for the notification alone.
        if (limit >= Steady::time_point::max() - now) {
            state->timer.expires_at(Steady::time_point::max());
        } else {
            state->timer.expires_at(now + limit);
        }
        (void)co_await state->timer.async_wait(kAsTuple);
    }
    // Cleared after a timeout too; notifications that came before this point count as one.
    state->flag = false;
}

// The system's number is kept as the code and repeated in the text, as in "Connection refused (os
// error 111)" on Linux.
DbError io_error(const asio::error_code& ec) {
    return DbError::io(common::SystemError{ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value())});
}

// Sets one member of the outcome: `permit`, `rejected` with a text that the worker sends as an
// error reply, or `failed`, which the worker throws.
asio::awaitable<SlotOutcome> acquire_request_slot(std::string_view pool_name, const std::shared_ptr<SlotPool>& pool,
                                                  const std::shared_ptr<CancelToken>& token, std::uint8_t msg_type,
                                                  std::uint64_t timeout_secs) {
    const Steady::time_point deadline = Steady::now() + std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1));
    if (token) {
        try {
            // Tested before the pool is tried, so that a cancelled request takes no permit even
            // when one is free.
            token->check();
        } catch (const DbError& e) {
            co_return SlotOutcome{.rejected = e.display()};
        }
    }
    // A free permit and nobody queued: no waiter to set up.
    if (std::optional<SlotPool::Permit> permit = pool->try_acquire()) co_return SlotOutcome{.permit = std::move(permit)};
    auto notify = std::make_shared<AsyncNotify>(co_await asio::this_coro::executor);
    // A permit freed between the failed try and this call is not missed, because the loop calls
    // `take` before its first wait.
    const std::shared_ptr<SlotPool::Waiter> waiter = pool->enqueue([notify] { notify->notify(); });
    // Withdraws the waiter however the coroutine ends, also when its frame is destroyed during a
    // wait.
    ScopeExit leave([&] { pool->cancel(waiter); });
    for (;;) {
        if (token) {
            try {
                token->check();
            } catch (const DbError& e) {
                co_return SlotOutcome{.rejected = e.display()};
            }
        }
        // Stands before the closed and deadline tests, so a permit that arrives just at the
        // deadline is still used.
        if (std::optional<SlotPool::Permit> permit = pool->take(waiter)) {
            co_return SlotOutcome{.permit = std::move(permit)};
        }
        if (pool->closed()) co_return SlotOutcome{.failed = DbError::internal("request limiter closed")};
        const Steady::time_point now = Steady::now();
        if (now >= deadline) {
            log::warn(kServerTarget, "request queue wait timeout; rejecting request with overload error",
                      {{"msg_type", static_cast<unsigned>(msg_type)},
                       {"slot_pool", pool_name},
                       {"queue_timeout_secs", timeout_secs}});
            co_return SlotOutcome{.rejected = std::string("server overloaded: request queue wait timeout")};
        }
        // With 120 ms left and no wake-up, the sleeps are about 50, 50 and 20 ms.
        co_await notify->wait_for(std::min(deadline - now, kRuntimeSlotPoll));
    }
}

// Takes no token, so it sleeps the whole remaining time instead of polling. An empty result means
// timeout or closed pool; `cleanup_connection` asks `closed()` to tell them apart.
asio::awaitable<std::optional<SlotPool::Permit>> acquire_within(const std::shared_ptr<SlotPool>& pool,
                                                                Steady::duration limit) {
    const Steady::time_point deadline = Steady::now() + limit;
    auto notify = std::make_shared<AsyncNotify>(co_await asio::this_coro::executor);
    const std::shared_ptr<SlotPool::Waiter> waiter = pool->enqueue([notify] { notify->notify(); });
    ScopeExit leave([&] { pool->cancel(waiter); });
    for (;;) {
        // Even a limit of zero gets this one try.
        if (std::optional<SlotPool::Permit> permit = pool->take(waiter)) co_return permit;
        const Steady::time_point now = Steady::now();
        if (pool->closed() || now >= deadline) co_return std::nullopt;
        co_await notify->wait_for(deadline - now);
    }
}

void WorkerState::finish(WorkerOutput output) {
    std::function<void()> tell;
    {
        std::lock_guard lock(mu_);
        output_.emplace(std::move(output));
        finished_ = true;
        // Copied under the lock and called outside it, so the callback may itself call `done()` or
        // `take()`, which lock the same mutex.
        tell = on_done_;
    }
    if (tell) tell();
}

bool WorkerState::done() const {
    std::lock_guard lock(mu_);
    return finished_;
}

void WorkerState::set_on_done(std::function<void()> on_done) {
    bool now = false;
    {
        std::lock_guard lock(mu_);
        // Storing the callback and reading `finished_` under one lock closes the race with
        // `finish`: a callback set earlier is called there, one set later is called here. Passing
        // null removes it, but a `finish` that has already copied it may still call it, so a
        // callback must own what it touches.
        on_done_ = on_done;
        now = finished_;
    }
    if (now && on_done) on_done();
}

WorkerOutput WorkerState::take() {
    std::lock_guard lock(mu_);
    if (!output_) throw InternalFault("request worker output taken twice or before its end");
    WorkerOutput out = std::move(*output_);
    // A moved-from optional still holds a value; without the reset a second `take` would return an
    // emptied output instead of throwing. `done()` stays true afterwards.
    output_.reset();
    return out;
}

// ---- stop signals

namespace {

class CtrlCSignal final : public StopSignal {
  public:
    void arm(Runtime& runtime, std::function<void()> on_stop) override {
        auto signals = std::make_shared<asio::signal_set>(runtime.impl().io());
        asio::error_code ec;
        signals->add(SIGINT, ec);
        // Skipped after a failure, as a successful second `add` would overwrite the error.
        if (!ec) signals->add(SIGTERM, ec);
        if (ec) {
            log::warn("korvel", "Ctrl+C handler unavailable (headless session); server runs until killed");
            return;
        }
        // The handler's share of `signals` keeps the set alive after `arm` returns; destroying the
        // set would cancel the wait.
        signals->async_wait([signals, on_stop = std::move(on_stop)](const asio::error_code&, int) {
            log::info("korvel", "received Ctrl+C, flushing active segments...");
            on_stop();
        });
    }
};

class ServiceStopSignal final : public StopSignal {
  public:
    explicit ServiceStopSignal(common::bounded_channel::Receiver<int> receiver)
        : receiver_(std::make_shared<common::bounded_channel::Receiver<int>>(std::move(receiver))) {}
    // The blocking pool must have been started before this call. `on_stop` runs on a pool thread
    // here, but on an I/O thread for `CtrlCSignal`, so it must suit both.
    void arm(Runtime& runtime, std::function<void()> on_stop) override {
        // A value or a closed channel both mean stop; the wait blocks one pool thread for the server's life.
        asio::post(*runtime.impl().blocking, [receiver = receiver_, on_stop = std::move(on_stop)] {
            (void)receiver->recv();
            log::info("korvel", "received service stop signal");
            on_stop();
        });
    }

  private:
    // Shared with the posted job, which may outlast this object.
    std::shared_ptr<common::bounded_channel::Receiver<int>> receiver_;
};

}  // namespace

std::unique_ptr<StopSignal> wait_for_ctrl_c() { return std::make_unique<CtrlCSignal>(); }

std::unique_ptr<StopSignal> wait_for_service_stop(common::bounded_channel::Receiver<int> receiver) {
    return std::make_unique<ServiceStopSignal>(std::move(receiver));
}

std::size_t blocking_threads_for(const common::config::ServerConfig& config) {
    const std::uint64_t slots = shared_slot_count(config.server) + 2 + login_slot_count();
    // A writer waiting for the durable tail's sync gives its slot back but keeps its thread: this many
    // such waiters beside the slot holders share one sync.
    constexpr std::uint64_t kSyncWaiters = 96;
    const std::uint64_t waiters =
        std::min<std::uint64_t>(kSyncWaiters, std::max<std::uint64_t>(config.server.max_connections, 1));
    // If `slots` is 38, 500 connections give 38 + 4 + 96 = 138 threads and 10 connections give 52.
    // The total stops at 1024, however many slots are configured.
    return static_cast<std::size_t>(std::min<std::uint64_t>(slots + 4 + waiters, 1024));
}

}  // namespace korvel::net::server
