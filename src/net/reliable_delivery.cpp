#include "net/reliable_delivery.h"

#include <asio/any_io_executor.hpp>

namespace korvel::net {

void spawn_forward_reliable_deliveries(const asio::any_io_executor&,
                                       common::bounded_channel::Receiver<storage::pubsub::ReliablePush>,
                                       common::bounded_channel::Sender<protocol::codec::Frame>) {}

}  // namespace korvel::net
