#pragma once
// Where the fan-out thread leaves push messages for one connection: the sending side of the connection's
// bounded push channel. `try_push` never waits. Any thread.

#include <cstdint>
#include <vector>

namespace korvel::pubsub {

enum class PushResult {
    Pushed,
    Full,    // no place left: this message is dropped
    Closed,  // the connection is gone
};

class PushSink {
  public:
    virtual ~PushSink() = default;
    // Enqueues one message of `type` (98 to 101) and wakes the connection's writer.
    virtual PushResult try_push(std::uint8_t type, std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace korvel::pubsub
