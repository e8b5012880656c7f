#pragma once
// Where the fan-out thread leaves push messages for one connection: the sending side of the connection's
// bounded push channel. `try_push` never waits. And the encoder that turns an event into those messages,
// given by the wire layer. Any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "types/record_batch.h"

namespace korvel::sql::execution::change_events {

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

// The bytes of the pushes: an event's payload once per event, then one message per subscription around it.
class PushEncoder {
  public:
    virtual ~PushEncoder() = default;
    virtual std::vector<std::uint8_t> event_payload(const types::RecordBatch& batch,
                                                    std::uint64_t compress_threshold) const = 0;
    virtual std::vector<std::uint8_t> push_message(std::uint64_t sub_id, std::uint64_t seq, std::string_view topic,
                                                   std::span<const std::uint8_t> payload) const = 0;
};

}  // namespace korvel::sql::execution::change_events
