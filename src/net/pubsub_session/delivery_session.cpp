#include "net/pubsub_session/delivery_session.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "net/post_gate.h"
#include "net/pubsub_session/filter.h"
#include "storage/pubsub/reliable_pubsub.h"

namespace korvel::net::pubsub_session {

namespace {

namespace log = common::log;
namespace ps = storage::pubsub;
namespace chan = common::bounded_channel;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A full notification channel has no wake-up for its senders: the session looks again, backing off to
// this, so a stalled client costs little and a draining one is served soon.
inline constexpr Steady::duration kMaxSendBackoff = 20ms;
// Messages a session sends in a row before it lets the runtime's other tasks run.
inline constexpr std::uint32_t kMessagesPerYield = 256;

// The wait's timer, cancelled from the publisher's thread through the session's strand (a timer is touched
// by one thread at a time only).
struct Wake {
    explicit Wake(const asio::any_io_executor& ex) : executor(ex), timer(ex), gate(&post_gate(ex)) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    PostGate* gate;
};

// Completes at once when a take may find something, else at the table log's next wake-up or after `poll`.
// The wake-up is registered before the test, so an append in between still ends the wait.
asio::awaitable<void> wait_for_batch(ps::TableLog& table_log, const ps::ReliableSubscription& subscription,
                                     Steady::duration poll, const std::shared_ptr<Wake>& wake) {
    const std::uint64_t wake_id = table_log.on_wake([weak = std::weak_ptr<Wake>(wake)] {
        if (std::shared_ptr<Wake> w = weak.lock()) w->gate->post(w->executor, [w] { w->timer.cancel(); });
    });
    if (ps::ReliablePubSub::batch_ready(table_log, subscription) || subscription.removed.load() ||
        subscription.gap.load()) {
        table_log.cancel_wake(wake_id);
        co_return;
    }
    wake->timer.expires_after(poll);
    co_await wake->timer.async_wait(kAsTuple);
    // A poll that timed out leaves no callback behind in the log.
    table_log.cancel_wake(wake_id);
}

// One attempt, a plain call: a coroutine frame per message would cost more than the message. A refused
// `push` stays with the caller, so a retry copies nothing.
chan::SendResult try_hand_over(ps::ReliableNotifier& notifier, ps::ReliablePush& push) {
    return notifier.try_send_or_keep(push);
}

// Hands `push` over, waiting while the channel is full; false once its receiver is gone.
asio::awaitable<bool> send_when_room(ps::ReliableNotifier& notifier, ps::ReliablePush& push) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Steady::duration backoff = 1ms;
    for (;;) {
        timer.expires_after(backoff);
        co_await timer.async_wait(kAsTuple);
        backoff = std::min(backoff * 2, kMaxSendBackoff);
        switch (try_hand_over(notifier, push)) {
            case chan::SendResult::Sent: co_return true;
            case chan::SendResult::Closed: co_return false;
            case chan::SendResult::Timeout: break;
        }
    }
}

// The step's batches after the subscription's filter: unchanged without one, passing rows only with one;
// a batch the filter cannot read goes through whole, with a warning.
std::vector<ps::BatchPtr> filtered(const DeliverySession& s, std::vector<ps::BatchPtr> batches) {
    const ps::ReliableSubscription& sub = *s.subscription;
    if (!sub.filter_column || !sub.filter_values) return batches;
    std::vector<ps::BatchPtr> out;
    out.reserve(batches.size());
    for (ps::BatchPtr& batch : batches) {
        try {
            if (ps::BatchPtr kept = filter_batch(batch, *sub.filter_column, *sub.filter_values)) {
                out.push_back(std::move(kept));
            }
        } catch (const DbError& e) {
            // The error names the client's column: quoted and escaped, it cannot forge fields or lines.
            log::warn(kLogTarget, "pubsub filter failed; passing batch through",
                      {{"db", s.db}, {"table", s.table}, {"sub_id", sub.id}, {"error", log::as_debug(e.display())}});
            out.push_back(std::move(batch));
        }
    }
    return out;
}

asio::awaitable<void> run(DeliverySession s) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(executor);
    ps::ReliableSubscription& sub = *s.subscription;
    std::uint32_t sent_since_yield = 0;
    for (;;) {
        ps::TakeResult taken = s.table_log->take_batches(sub, s.batch_limit);
        if (auto* step = std::get_if<ps::TakeBatches>(&taken)) {
            std::vector<ps::BatchPtr> batches = filtered(s, std::move(step->batches));
            sub.next_seq.store(step->last_seq + 1);
            if (!batches.empty()) {
                ps::ReliablePush push =
                    ps::ChangeBatch{s.db, s.table, sub.id, step->first_seq, step->last_seq, std::move(batches)};
                const chan::SendResult sent = try_hand_over(s.notifier, push);
                if (sent == chan::SendResult::Closed) co_return;
                if (sent == chan::SendResult::Timeout && !co_await send_when_room(s.notifier, push)) co_return;
                // A session behind on a busy table must not keep this thread from the runtime's other tasks.
                if (++sent_since_yield == kMessagesPerYield) {
                    sent_since_yield = 0;
                    co_await asio::post(executor, asio::use_awaitable);
                }
            }
            continue;
        }
        if (auto* gap = std::get_if<ps::TakeGap>(&taken)) {
            // Named, not a temporary in the co_await: this compiler mishandles those across a suspension.
            ps::ReliablePush push = ps::Gap{s.db, s.table, sub.id, gap->floor};
            if (try_hand_over(s.notifier, push) == chan::SendResult::Timeout) co_await send_when_room(s.notifier, push);
            co_return;
        }
        if (sub.removed.load()) co_return;
        co_await wait_for_batch(*s.table_log, sub, s.poll_interval, wake);
    }
}

}  // namespace

void spawn(const asio::any_io_executor& executor, ps::TableLogPtr table_log, ps::SubscriptionPtr subscription,
           Steady::duration poll_interval, std::uint64_t batch_limit, ps::ReliableNotifier notifier) {
    DeliverySession session{table_log->db(),
                            table_log->table(),
                            std::move(table_log),
                            std::move(subscription),
                            std::max<Steady::duration>(poll_interval, 1ms),
                            std::max<std::uint64_t>(batch_limit, 1),
                            std::move(notifier)};
    const std::uint64_t id = session.subscription->id;
    asio::co_spawn(asio::make_strand(executor), run(std::move(session)), [id](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "pubsub delivery session failed",
                       {{"sub_id", id}, {"error", log::as_debug(std::string(e.what()))}});
        } catch (...) {
            log::error(kLogTarget, "pubsub delivery session failed", {{"sub_id", id}});
        }
    });
}

}  // namespace korvel::net::pubsub_session
