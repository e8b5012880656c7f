// The request worker: registration, slot waits, the handler on the blocking pool, and the disconnect
// clean-up that shares its pools.

#include <array>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "common/wait_release.h"
#include "net/server/io_detail.h"
#include "net/server/request_class.h"
#include "platform/allocator.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query_registry/query_registry.h"

namespace korvel::net::server {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
using sql::execution::query_registry::QueryRegistration;
using sql::execution::query_registry::QueryRegistry;

namespace {

constexpr Steady::duration kWorkerCleanupSlotWait = std::chrono::seconds(5);

std::string worker_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InternalFault& f) {
        return f.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Lists a slotted request of a logged-in session before it waits, so that it can be seen and killed there.
QueryRegistration register_running_request(const RequestHandler& handler, const std::shared_ptr<Engine>& engine,
                                           const std::shared_ptr<CancelToken>& token, const Frame& frame) {
    const auto& session = handler.session();
    const auto& registry = engine->query_registry();
    if (!session || !registry || !token) return {};
    // The registry keeps its own listed form: the text is read where it lies, not copied first.
    const std::string_view text =
        frame.msg_type == message_type::QUERY ? query_text_view(frame.payload.span()) : std::string_view();
    return QueryRegistry::register_query(registry, token, session->session_id, session->user, session->database,
                                         text);
}

bool is_password_check(std::uint8_t type) { return type == message_type::LOGIN || type == message_type::REPL_HELLO; }

// The slots a running request holds. Once the request only waits for the durable tail's sync they go back
// to their pools for good, so that other writers reach the same sync; after that wait a request has only
// its bookkeeping and its reply left.
class RequestSlots final : public common::ReleaseHolder {
  public:
    void hold(SlotPool::Permit permit) {
        if (count_ == held_.size()) throw InternalFault("a request holds at most two slots");
        held_[count_++] = std::move(permit);
    }
    void release() override {
        for (std::size_t i = count_; i > 0; --i) held_[i - 1].reset();
    }

  private:
    std::array<SlotPool::Permit, 2> held_;
    std::size_t count_ = 0;
};

// Holds a permit of `pool` when one is free and nobody waits for one, for a request not cancelled: the common
// case needs no waiter, no timer and no coroutine frame. Otherwise false, and the request waits in
// `acquire_request_slot`, which also refuses a cancelled one.
bool hold_free_permit(const std::shared_ptr<SlotPool>& pool, const std::shared_ptr<CancelToken>& token,
                      RequestSlots& slots) {
    if (token) {
        try {
            token->check();
        } catch (const DbError&) {
            return false;
        }
    }
    std::optional<SlotPool::Permit> permit = pool->try_acquire();
    if (!permit) return false;
    slots.hold(std::move(*permit));
    return true;
}

struct WorkerJob {
    std::unique_ptr<RequestHandler> handler;
    Frame frame;
    std::shared_ptr<CancelToken> token;
    std::optional<FrameSender> stream_sender;
    RequestSlots slots;
};

// The handler on the calling (blocking) thread; the slots are free again before the reply goes back.
WorkerOutput run_handler_job(WorkerJob& job) {
    WorkerOutput out;
    {
        ScopeExit free_slots([&] { job.slots.release(); });
        common::ScopedReleaseHolder registered(&job.slots);
        try {
            out.result = job.handler->handle(std::move(job.frame), std::move(job.token), std::move(job.stream_sender));
        } catch (const DbError& e) {
            out.result = e;
        }
    }
    out.handler = std::move(job.handler);
    return out;
}

asio::awaitable<void> run_request_worker(Runtime::Impl& runtime, std::shared_ptr<WorkerState> state, WorkerJob job,
                                         SlotPools pools, std::uint64_t queue_timeout_secs,
                                         std::shared_ptr<Engine> engine) {
    // Released last, after the registration and whatever the request freed: the heap may be emptied once
    // no request runs.
    const platform::HeapBusy heap_busy;
    QueryRegistration registration;
    WorkerOutput out;
    try {
        const std::uint8_t type = job.frame.msg_type;
        // A constant SELECT asked again, whose answer the connection kept: a plain query, listed under what
        // was kept.
        const bool kept = type == message_type::QUERY && job.handler->keeps_constant_answer(job.frame.payload.span());
        RequestClass cls = kept ? RequestClass::PlainQuery : classify_request(job.frame);
        // A peer that has not logged in gets its refusal at once: it waits for no slot and takes none.
        if (!job.handler->session() && type != message_type::REPL_SEGMENT_FETCH) cls = RequestClass::Direct;
        if (kept) {
            registration = job.handler->list_kept_answer(job.token);
        } else if (cls != RequestClass::Direct) {
            registration = register_running_request(*job.handler, engine, job.token, job.frame);
        }
        bool slotted = false;
        std::optional<Frame> refusal;
        if (cls == RequestClass::PlainQuery) {
            if (!hold_free_permit(pools.query_slots, job.token, job.slots)) {
                SlotOutcome q =
                    co_await acquire_request_slot("query", pools.query_slots, job.token, type, queue_timeout_secs);
                if (q.failed) throw *q.failed;
                if (q.rejected) refusal = error_frame(*q.rejected);
                if (q.permit) job.slots.hold(std::move(*q.permit));
            }
        }
        if (!refusal && cls != RequestClass::Direct) {
            const auto& pool = cls == RequestClass::AdminQuery ? pools.admin_slots : pools.shared_slots;
            if (!hold_free_permit(pool, job.token, job.slots)) {
                SlotOutcome s = co_await acquire_request_slot("shared", pool, job.token, type, queue_timeout_secs);
                if (s.failed) throw *s.failed;
                if (s.rejected) refusal = error_frame(*s.rejected);
                if (s.permit) job.slots.hold(std::move(*s.permit));
            }
            slotted = true;
        }
        if (!refusal && cls == RequestClass::Direct && is_password_check(type)) {
            SlotOutcome l = co_await acquire_request_slot("login", pools.login_slots, job.token, type, queue_timeout_secs);
            if (l.failed) throw *l.failed;
            if (l.rejected) {
                refusal = type == message_type::LOGIN ? login_failed_frame(*l.rejected) : error_frame(*l.rejected);
            }
            if (l.permit) job.slots.hold(std::move(*l.permit));
            slotted = true;
        }
        if (refusal) {
            job.slots.release();
            out.handler = std::move(job.handler);
            out.result = HandleResult(one_reply(std::move(*refusal)));
        } else if (!slotted) {
            out = run_handler_job(job);
        } else if (kept) {
            // Answered from what the connection kept, here and at once.
            job.handler->hand_kept(registration.id() != 0);
            out = run_handler_job(job);
        } else if (std::optional<std::vector<sql::parser::Statement>> constant =
                       cls == RequestClass::PlainQuery ? constant_select(job.frame) : std::nullopt) {
            // Cheap requests answer on the connection's own thread: a hand-off would cost more than they do.
            job.handler->hand_parsed(std::move(*constant), registration.id() != 0, true);
            out = run_handler_job(job);
        } else {
            // Listed above already, unless under another database than the session's.
            if (registration.id() != 0 && type == message_type::QUERY) job.handler->mark_listed();
            auto shared_job = std::make_shared<WorkerJob>(std::move(job));
            std::exception_ptr failure;
            try {
                auto blocking_job = [shared_job]() { return run_handler_job(*shared_job); };
                out = co_await run_blocking(*runtime.blocking, std::move(blocking_job));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                log::error(kServerTarget, "request worker panicked", {{"join_error", worker_failure_text(failure)}});
                out = WorkerOutput{nullptr, DbError::internal("request worker panicked")};
            }
        }
    } catch (const DbError& e) {
        out = WorkerOutput{std::move(job.handler), e};
    } catch (...) {
        log::error(kServerTarget, "request worker task failed",
                   {{"join_error", worker_failure_text(std::current_exception())}});
        out = WorkerOutput{nullptr, DbError::internal("request worker failed")};
    }
    registration.reset();
    state->finish(std::move(out));
}

}  // namespace

std::shared_ptr<WorkerState> spawn_request_worker(Runtime::Impl& runtime, const Strand& strand,
                                                  std::unique_ptr<RequestHandler> handler, Frame frame,
                                                  const SlotPools& pools, std::shared_ptr<CancelToken> token,
                                                  FrameSender stream_sender, std::uint64_t queue_timeout_secs,
                                                  std::shared_ptr<Engine> engine) {
    auto state = std::make_shared<WorkerState>();
    WorkerJob job{std::move(handler), std::move(frame), std::move(token), std::move(stream_sender)};
    asio::co_spawn(strand, run_request_worker(runtime, state, std::move(job), pools, queue_timeout_secs, std::move(engine)),
                   asio::detached);
    return state;
}

asio::awaitable<void> cleanup_connection(Runtime::Impl& runtime, std::unique_ptr<RequestHandler> handler,
                                         std::shared_ptr<SlotPool> shared_slots) {
    auto held = std::make_shared<std::unique_ptr<RequestHandler>>(std::move(handler));
    auto permit = std::make_shared<SlotPool::Permit>();
    bool run_hook = true;
    const auto& session = (*held)->session();
    if (session && session->has_written) {
        std::optional<SlotPool::Permit> p = co_await acquire_within(shared_slots, kWorkerCleanupSlotWait);
        if (p) {
            *permit = std::move(*p);
        } else {
            if (!shared_slots->closed()) log::warn(kServerTarget, "request limiter busy; skipping disconnect flush");
            run_hook = false;
        }
    }
    try {
        auto cleanup_job = [held, permit, run_hook]() {
            if (run_hook) (*held)->disconnect();
            permit->reset();
            held->reset();
            return 0;
        };
        co_await run_blocking(*runtime.blocking, std::move(cleanup_job));
    } catch (...) {
        log::error(kServerTarget, "connection cleanup worker failed",
                   {{"error", worker_failure_text(std::current_exception())}});
    }
}

void reap_abandoned_worker(Runtime::Impl& runtime, std::shared_ptr<WorkerState> worker,
                           std::shared_ptr<SlotPool> shared_slots) {
    auto strand = std::make_shared<Strand>(asio::make_strand(runtime.connection_io()));
    auto reap = [&runtime, worker, shared_slots, strand]() -> asio::awaitable<void> {
        auto notify = std::make_shared<AsyncNotify>(co_await asio::this_coro::executor);
        worker->set_on_done([notify] { notify->notify(); });
        while (!worker->done()) co_await notify->wait();
        worker->set_on_done(nullptr);
        WorkerOutput out = worker->take();
        if (const DbError* e = std::get_if<DbError>(&out.result)) {
            log::error(kServerTarget, "abandoned request worker failed", {{"error", e->display()}});
        }
        if (out.handler) co_await cleanup_connection(runtime, std::move(out.handler), shared_slots);
    };
    asio::co_spawn(*strand, std::move(reap), asio::detached);
}

}  // namespace korvel::net::server
