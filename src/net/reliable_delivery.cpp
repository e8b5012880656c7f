#include "net/reliable_delivery.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "net/handler.h"
#include "net/server/io_detail.h"
#include "protocol/reliable_payload.h"

namespace korvel::net {

namespace {

namespace delivery_channel = common::bounded_channel;
using DeliveryItem = storage::pubsub::ReliablePush;

// The push channel has no awaitable send: a full channel is offered the frame again after a pause that
// grows while it stays full, so a stalled connection costs a wake-up every few milliseconds at most.
constexpr auto kDeliveryRetryFirst = std::chrono::milliseconds(1);
constexpr auto kDeliveryRetryMost = std::chrono::milliseconds(16);
constexpr std::string_view kDeliveryEncodeFailed = "reliable pubsub frame encode failed; frame dropped";

std::optional<Frame> delivery_frame(DeliveryItem item) {
    try {
        return protocol::reliable_payload::encode_reliable_delivery(std::move(item));
    } catch (const DbError& e) {
        common::log::warn(kHandlerTarget, kDeliveryEncodeFailed, {{"error", e.display()}});
    } catch (const InternalFault& e) {
        const std::string text = e.what();
        common::log::warn(kHandlerTarget, kDeliveryEncodeFailed, {{"error", text}});
    }
    return std::nullopt;
}

// False once the push channel is closed (the frame is dropped with it).
asio::awaitable<bool> delivery_push(FrameSender& push, Frame& frame) {
    auto pause = std::chrono::steady_clock::duration(kDeliveryRetryFirst);
    std::optional<asio::steady_timer> timer;
    for (;;) {
        switch (push.try_send_or_keep(frame)) {
            case delivery_channel::SendResult::Sent:
                co_return true;
            case delivery_channel::SendResult::Closed:
                co_return false;
            case delivery_channel::SendResult::Timeout:
                break;
        }
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_after(pause);
        (void)co_await timer->async_wait(server::kAsTuple);
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kDeliveryRetryMost);
    }
}

// One subscription's frames, in the order its delivery session produced them. Runs on its own strand;
// `notify` is what the delivery channel's waker pokes.
asio::awaitable<void> forward_reliable_deliveries(delivery_channel::Receiver<DeliveryItem> deliveries,
                                                  FrameSender push,
                                                  std::shared_ptr<server::AsyncNotify> notify) {
    for (;;) {
        std::optional<DeliveryItem> item;
        const delivery_channel::RecvStatus status = deliveries.try_recv(item);
        if (status == delivery_channel::RecvStatus::Closed) break;
        if (status == delivery_channel::RecvStatus::Timeout) {
            co_await notify->wait();
            continue;
        }
        std::optional<Frame> frame = delivery_frame(std::move(*item));
        if (!frame) continue;
        if (!co_await delivery_push(push, *frame)) break;
    }
    // Nothing more is taken: the delivery session sees its channel closed at its next send.
    deliveries.close();
    push.close();
}

}  // namespace

void spawn_forward_reliable_deliveries(const asio::any_io_executor& executor,
                                       delivery_channel::Receiver<DeliveryItem> deliveries,
                                       FrameSender push) {
    // The runtime's executor runs on several threads: the task and its wake-up share one strand.
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto notify = std::make_shared<server::AsyncNotify>(strand);
    deliveries.set_waker([notify] { notify->notify(); });
    asio::co_spawn(strand,
                   forward_reliable_deliveries(std::move(deliveries), std::move(push), std::move(notify)),
                   asio::detached);
}

}  // namespace korvel::net
