#pragma once
// A `PushSink` over a bounded channel of (type, bytes) messages: a full channel refuses without waiting,
// a dropped receiver reads as closed. Any thread.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bounded_channel.h"
#include "sql/execution/change_events/push_sink.h"

namespace korvel::sql::execution::change_events {

struct PushMessage {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> bytes;
};

class ChannelPushSink final : public PushSink {
  public:
    explicit ChannelPushSink(common::bounded_channel::Sender<PushMessage> tx) : tx_(std::move(tx)) {}
    PushResult try_push(std::uint8_t type, std::vector<std::uint8_t> bytes) override {
        switch (tx_.try_send(PushMessage{type, std::move(bytes)})) {
            case common::bounded_channel::SendResult::Sent: return PushResult::Pushed;
            case common::bounded_channel::SendResult::Timeout: return PushResult::Full;
            case common::bounded_channel::SendResult::Closed: break;
        }
        return PushResult::Closed;
    }

  private:
    common::bounded_channel::Sender<PushMessage> tx_;
};

}  // namespace korvel::sql::execution::change_events
