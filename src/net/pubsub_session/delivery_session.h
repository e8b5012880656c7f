#pragma once
// The delivery session of one reliable subscription: a task on the server's runtime that takes the
// subscription's next batches from its table's commit log, filters them and hands them to the
// subscription's notification channel. Nobody waits for it; it ends when the subscription is removed, after
// it delivered a gap, or when the channel's receiver is gone, dropping its references then.

#include <chrono>
#include <cstdint>
#include <string>

#include "storage/pubsub/reliable_push.h"
#include "storage/pubsub/table_log.h"

namespace asio {
class any_io_executor;
}  // namespace asio

namespace korvel::net::pubsub_session {

inline constexpr std::string_view kLogTarget = "korvel::net::pubsub_session";

// What a session holds; built by `spawn` from the grant of a subscribe.
struct DeliverySession {
    std::string db;
    std::string table;
    storage::pubsub::TableLogPtr table_log;
    storage::pubsub::SubscriptionPtr subscription;
    std::chrono::steady_clock::duration poll_interval;  // at least 1 ms
    std::uint64_t batch_limit = 1;                      // batches per message, at least 1
    storage::pubsub::ReliableNotifier notifier;
};

// Starts the session on its own strand of `executor` and returns at once. A poll interval below 1 ms counts
// as 1 ms, a batch limit of 0 as 1.
void spawn(const asio::any_io_executor& executor, storage::pubsub::TableLogPtr table_log,
           storage::pubsub::SubscriptionPtr subscription, std::chrono::steady_clock::duration poll_interval,
           std::uint64_t batch_limit, storage::pubsub::ReliableNotifier notifier);

}  // namespace korvel::net::pubsub_session
