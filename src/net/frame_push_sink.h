#pragma once
// The connection's side of the pub/sub hub: change pushes go into the connection's push channel as frames,
// never waiting. A full channel drops the push; a connection whose loop has gone reads as closed. Holds a
// sender of the channel, so the hub keeps no connection state alive beyond that. Any thread.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bounded_channel.h"
#include "protocol/codec.h"
#include "sql/execution/change_events/push_sink.h"

namespace korvel::net {

class FramePushSink final : public sql::execution::change_events::PushSink {
  public:
    explicit FramePushSink(common::bounded_channel::Sender<protocol::codec::Frame> tx) : tx_(std::move(tx)) {}
    sql::execution::change_events::PushResult try_push(std::uint8_t type, std::vector<std::uint8_t> bytes) override {
        switch (tx_.try_send(protocol::codec::Frame(type, std::move(bytes)))) {
            case common::bounded_channel::SendResult::Sent: return sql::execution::change_events::PushResult::Pushed;
            case common::bounded_channel::SendResult::Timeout: return sql::execution::change_events::PushResult::Full;
            case common::bounded_channel::SendResult::Closed: break;
        }
        return sql::execution::change_events::PushResult::Closed;
    }

  private:
    common::bounded_channel::Sender<protocol::codec::Frame> tx_;
};

}  // namespace korvel::net
