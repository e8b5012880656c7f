#pragma once
// The server's Asio side, shared by its own .cpp files only (never included by a header of another
// module): the runtime's parts, the wake-up primitive of the event loops, the slot wait and the request
// worker. Every connection runs on its own strand, so its coroutines never run at the same time.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "common/query_cancel.h"
#include "net/handler.h"
#include "net/post_gate.h"
#include "platform/allocator.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "net/server/slot_pool.h"

namespace korvel::net::server {

using Steady = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using common::query_cancel::CancelToken;

// Completions as (error, results...) tuples instead of thrown errors.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct TlsConfig {
    mutable asio::ssl::context context{asio::ssl::context::tls_server};
};

// An I/O context run by one thread, with its handlers' shutdown in reach: the runtime destroys what is
// queued or pending before it waits for the blocking jobs (see `Runtime::~Runtime`). With one thread a
// post from that thread stays in its own queue and a post from elsewhere wakes no other loop thread.
class RuntimeIo : public asio::io_context {
  public:
    RuntimeIo() : asio::io_context(1) {}
    void destroy_pending_handlers() { shutdown(); }
};

// One I/O context per loop thread: a connection lives on one of them, so its reader, its loop and the
// wake-ups of its request never cross to another loop thread or contend for a queue shared by all.
struct Runtime::Impl {
    // The listener's and the signals' context, and the first of the connections'.
    RuntimeIo& io() { return *ios.front(); }
    // The context of the next connection, taken in turn.
    RuntimeIo& connection_io() { return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }

    std::vector<std::unique_ptr<RuntimeIo>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> next_io{0};
    std::vector<std::thread> threads;
    std::unique_ptr<asio::thread_pool> blocking;
};

// A level-triggered wake-up for one waiting coroutine: `notify` from any thread, `wait` on the owner's
// executor (a strand). Notifications coalesce; the waiter re-checks its sources after every return. The
// flag and the timer are touched only on that executor: `notify` posts there.
class AsyncNotify {
  public:
    explicit AsyncNotify(const asio::any_io_executor& executor)
        : state_(std::make_shared<State>(executor)), strand_(state_->executor.target<Strand>()) {}
    void notify() {
        // On the owner's strand already (the reader waking its loop): no trip through the queue.
        if (strand_ && strand_->running_in_this_thread()) {
            state_->flag = true;
            state_->timer.cancel();
            return;
        }
        state_->gate->post(state_->executor, [state = state_] {
            state->flag = true;
            state->timer.cancel();
        });
    }
    asio::awaitable<void> wait() { return wait_for(Steady::duration::max()); }
    // Returns at the notification or after `limit`, whichever comes first.
    asio::awaitable<void> wait_for(Steady::duration limit);

  private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : executor(ex), timer(ex), gate(&post_gate(ex)) {}
        asio::any_io_executor executor;
        asio::steady_timer timer;
        PostGate* gate;
        bool flag = false;
    };
    std::shared_ptr<State> state_;
    const Strand* strand_;  // the owner's strand inside `state_->executor`, when it is one
};

// "{} (os error {})", kind `Io`.
DbError io_error(const asio::error_code& ec);

struct SlotOutcome {
    std::optional<SlotPool::Permit> permit;  // Acquired
    std::optional<std::string> rejected;     // Rejected: the ERROR text
    std::optional<DbError> failed;           // Failed: "request limiter closed"
};

// Waits for one permit under max(timeout_secs, 1) seconds, checking `token` (when given) every 50 ms.
asio::awaitable<SlotOutcome> acquire_request_slot(std::string_view pool_name, const std::shared_ptr<SlotPool>& pool,
                                                  const std::shared_ptr<CancelToken>& token, std::uint8_t msg_type,
                                                  std::uint64_t timeout_secs);
// A permit within `limit`, or none (timed out or closed); no token, no log.
asio::awaitable<std::optional<SlotPool::Permit>> acquire_within(const std::shared_ptr<SlotPool>& pool,
                                                                Steady::duration limit);

// Runs `job` on the blocking pool and resumes the caller on its own executor with its result (or its
// exception), handed back through the executor's post gate. Not a coroutine itself: the job is never a
// by-value parameter of a coroutine frame. Callers pass a named job, never a temporary, into the co_await
// expression. The result type is default-constructible (it stands in when the job throws).
template <class F>
auto run_blocking(asio::thread_pool& pool, F&& job) {
    using R = decltype(job());
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&pool](auto handler, auto job) {
            asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
                std::exception_ptr failure;
                R result{};
                try {
                    result = job();
                } catch (...) {
                    failure = std::current_exception();
                }
                const auto executor = asio::get_associated_executor(handler);
                post_gate(executor).post(
                    executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                        std::move(handler)(failure, std::move(result));
                    });
                platform::release_thread_cache();
            });
        },
        asio::use_awaitable, std::forward<F>(job));
}

// What a request worker hands back: the handler (absent after a failure) and the reply or the error.
struct WorkerOutput {
    std::unique_ptr<RequestHandler> handler;
    std::variant<HandleResult, DbError> result;
};

// The shared end of one request worker: its output once done, and who to tell.
class WorkerState {
  public:
    void finish(WorkerOutput output);
    bool done() const;
    // Runs `on_done` now when the worker has finished, else once it does (on the finishing thread).
    void set_on_done(std::function<void()> on_done);
    WorkerOutput take();

  private:
    mutable std::mutex mu_;
    std::optional<WorkerOutput> output_;
    bool finished_ = false;
    std::function<void()> on_done_;
};

struct SlotPools {
    std::shared_ptr<SlotPool> shared_slots;
    std::shared_ptr<SlotPool> query_slots;
    std::shared_ptr<SlotPool> admin_slots;
    std::shared_ptr<SlotPool> login_slots;
};

// Registers the request and starts the worker on `strand`; the handler, the frame and the sender move in.
std::shared_ptr<WorkerState> spawn_request_worker(Runtime::Impl& runtime, const Strand& strand,
                                                  std::unique_ptr<RequestHandler> handler, Frame frame,
                                                  const SlotPools& pools, std::shared_ptr<CancelToken> token,
                                                  FrameSender stream_sender, std::uint64_t queue_timeout_secs,
                                                  std::shared_ptr<Engine> engine);

// The disconnect clean-up of a handler: under a "shared" slot (5 s at most) when its session has written.
asio::awaitable<void> cleanup_connection(Runtime::Impl& runtime, std::unique_ptr<RequestHandler> handler,
                                         std::shared_ptr<SlotPool> shared_slots);
// Takes over a worker the connection stopped waiting for, and cleans up after it.
void reap_abandoned_worker(Runtime::Impl& runtime, std::shared_ptr<WorkerState> worker,
                           std::shared_ptr<SlotPool> shared_slots);

// The task of one accepted connection, on `io`, the context `socket` was made on; gives the permit back
// when it ends.
void spawn_connection_task(Runtime::Impl& runtime, RuntimeIo& io, asio::ip::tcp::socket socket,
                           SlotPool::Permit permit, std::shared_ptr<ServerState> state);

}  // namespace korvel::net::server
