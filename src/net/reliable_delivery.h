#pragma once
// The delivery task of one reliable subscription: a coroutine on the server's runtime that takes what the
// subscription's delivery session hands over, encodes each item into its CHANGE_BATCH or SEQUENCE_GAP frame
// and puts the frame into the connection's push channel, waiting while that is full (the back-pressure
// that slows a subscription to its connection). It ends when the delivery channel has no sender left or the
// push channel's receiver is gone.
//
//   auto [tx, rx] = bounded_channel::make<ReliablePush>(capacity);
//   spawn_forward_reliable_deliveries(executor, std::move(rx), push_sender);
//   ... ReliablePubSub::subscribe with `tx` as the notifier

#include "common/bounded_channel.h"
#include "protocol/codec.h"
#include "storage/pubsub/reliable_push.h"

namespace asio {
class any_io_executor;
}  // namespace asio

namespace korvel::net {

// Starts the task on `executor` and returns at once; nobody waits for it.
void spawn_forward_reliable_deliveries(const asio::any_io_executor& executor,
                                       common::bounded_channel::Receiver<storage::pubsub::ReliablePush> deliveries,
                                       common::bounded_channel::Sender<protocol::codec::Frame> push);

}  // namespace korvel::net
