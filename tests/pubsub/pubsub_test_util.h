/*
 * connect builds a subscriber's whole delivery path: a bounded channel whose sending end sits
 * inside a ChannelPushSink, itself wrapped in the GateSink that is registered with the hub. A push
 * therefore enters the gate first, then the channel, and Subscriber::next takes it out and has
 * read_push split its bytes into a Push. The gate's flag and counter are shared by the pushing
 * thread and the test under one mutex. orders and encoded supply rows and their encoded form.
 */
#pragma once
// Subscribers of a hub over bounded channels, a sink that can hold the fan-out thread, and readers of the
// push messages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bounded_channel.h"
#include "protocol/push_message.h"
#include "protocol/result.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/change_events/channel_push_sink.h"
#include "sql/execution/change_events/change_hub.h"
#include "support/bounded_wait.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::change_events::test {

namespace channel = common::bounded_channel;

// The wire layer's push bytes, as the server gives them to the hub.
inline std::shared_ptr<const PushEncoder> encoder() { return protocol::push_message::push_encoder(); }

// The head of a push message and what follows it.
struct Push {
    std::uint8_t type = 0;
    std::uint64_t sub_id = 0;
    std::uint64_t seq = 0;
    std::string topic;
    std::vector<std::uint8_t> payload;
};

// sub_id is read from bytes 0 to 7 and seq from 8 to 15, both little-endian, then the topic's
// length from 16 to 19, the topic itself and, up to the end, the payload. With the 11-byte topic
// shop.orders the payload starts at byte 31.
inline Push read_push(const PushMessage& m) {
    Push p;
    p.type = m.type;
    EXPECT_GE(m.bytes.size(), 20u);
    // EXPECT_GE records a failure without leaving the function, so this return is what keeps the
    // loads below from reading past a short message.
    if (m.bytes.size() < 20) return p;
    p.sub_id = protocol::wire::load_le(m.bytes.data(), 8);
    p.seq = protocol::wire::load_le(m.bytes.data() + 8, 8);
    const std::uint32_t n = protocol::wire::load_u32(m.bytes.data() + 16);
    EXPECT_LE(20u + n, m.bytes.size());
    p.topic.assign(reinterpret_cast<const char*>(m.bytes.data() + 20), n);
    p.payload.assign(m.bytes.begin() + 20 + n, m.bytes.end());
    return p;
}

// Lets pushes through until `hold`, then keeps the calling (fan-out) thread until `release`.
class GateSink final : public PushSink {
  public:
    explicit GateSink(std::shared_ptr<PushSink> next) : next_(std::move(next)) {}
    PushResult try_push(std::uint8_t type, std::vector<std::uint8_t> bytes) override {
        {
            std::unique_lock lock(mu_);
            // Counted before the wait, so wait_entered can see a push that is still held at the
            // gate.
            ++entered_;
            cv_.notify_all();
            (void)korvel::test::wait_on(
                cv_, lock, [&] { return !held_; }, "the test to open the push gate");
        }
        // Forwarded after the lock is dropped, so a slow next sink does not block hold, release or
        // wait_entered.
        return next_->try_push(type, std::move(bytes));
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` pushes have entered the sink.
    bool wait_entered(int n) {
        // The count runs from construction and is never reset: after two pushes have passed,
        // wait_entered(3) waits for the third. False means 10 s went by first.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }

  private:
    std::shared_ptr<PushSink> next_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    int entered_ = 0;
};

struct Subscriber {
    SubscriberHandlePtr handle;
    std::optional<channel::Receiver<PushMessage>> rx;
    std::shared_ptr<GateSink> gate;

    // The next message, none after 5 s.
    std::optional<Push> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::optional<PushMessage> m;
        if (rx->recv_for(m, limit) != channel::RecvStatus::Item) return std::nullopt;
        return read_push(*m);
    }
};

inline Subscriber connect(ChangeHub& hub, std::size_t capacity = 1024) {
    auto [tx, rx] = channel::make<PushMessage>(capacity);
    Subscriber s;
    s.gate = std::make_shared<GateSink>(std::make_shared<ChannelPushSink>(std::move(tx)));
    s.handle = hub.new_subscriber_id(s.gate);
    s.rx.emplace(std::move(rx));
    return s;
}

// (id INT64, name VARCHAR) rows from `first`.
inline types::RecordBatch orders(std::int64_t first, std::size_t n, std::size_t name_len = 5) {
    types::Schema schema{{types::ColumnDef::make("id", types::DataType::Int64),
                          types::ColumnDef::make("name", types::DataType::VarChar)}};
    std::vector<types::ColumnArray> cols = types::Schema::empty_arrays(schema.columns);
    for (std::size_t i = 0; i < n; ++i) {
        cols[0].push_scalar(types::ScalarValue::int64(first + static_cast<std::int64_t>(i)));
        // The letter follows the row's position, not its id, and repeats after 26 rows: orders(10,
        // 2) gives (10, aaaaa) and (11, bbbbb).
        cols[1].push_scalar(types::ScalarValue::varchar(std::string(name_len, static_cast<char>('a' + i % 26))));
    }
    return types::RecordBatch::try_new(std::move(schema), std::move(cols));
}

inline std::vector<std::uint8_t> encoded(const types::RecordBatch& b) {
    return protocol::result::encode_batches(b.schema().columns, std::span(&b, 1));
}

}  // namespace korvel::sql::execution::change_events::test
