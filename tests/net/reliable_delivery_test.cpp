#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/log.h"
#include "common/bounded_channel.h"
#include "net/reliable_delivery.h"
#include "protocol/message_type.h"
#include "protocol/reliable_payload.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::net {
namespace {

namespace bounded_channel = common::bounded_channel;
using namespace std::chrono_literals;
using protocol::codec::Frame;
using storage::pubsub::ChangeBatch;
using storage::pubsub::Gap;
using storage::pubsub::ReliablePush;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 5s;

// A runtime of `threads` threads for the tasks; stopped and joined also when a test fails.
class DeliveryRuntime {
  public:
    explicit DeliveryRuntime(int threads) : work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~DeliveryRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

std::shared_ptr<const types::RecordBatch> int_batch(std::int32_t v, std::int32_t scale = 0) {
    types::ColumnDef def = types::ColumnDef::make("a", types::DataType::Int32);
    def.scale = scale;
    types::ColumnArray col = types::ColumnArray::new_empty(types::DataType::Int32);
    col.push_scalar(types::ScalarValue::int32(v));
    std::vector<types::ColumnArray> cols;
    cols.push_back(std::move(col));
    return std::make_shared<const types::RecordBatch>(
        types::RecordBatch::try_new(types::Schema{{def}}, std::move(cols)));
}

ReliablePush change(std::uint64_t seq, std::int32_t scale = 0) {
    return ChangeBatch{"main", "t", 7, seq, seq, {int_batch(static_cast<std::int32_t>(seq), scale)}};
}

Bytes payload_of(const Frame& f) {
    const auto s = f.payload.span();
    return Bytes(s.begin(), s.end());
}

Bytes expected_payload(ReliablePush item) {
    return payload_of(protocol::reliable_payload::encode_reliable_delivery(std::move(item)));
}

Frame next_frame(bounded_channel::Receiver<Frame>& rx) {
    std::optional<Frame> f;
    EXPECT_EQ(rx.recv_for(f, kWait), bounded_channel::RecvStatus::Item);
    return f ? std::move(*f) : Frame(0);
}

TEST(ReliableDelivery, ForwardsItemsInOrderAndEndsWhenTheSessionGoes) {
    DeliveryRuntime runtime(2);
    auto [tx, rx] = bounded_channel::make<ReliablePush>(4);
    auto [push_tx, push_rx] = bounded_channel::make<Frame>(16);
    spawn_forward_reliable_deliveries(runtime.executor(), std::move(rx), push_tx);
    push_tx.close();  // the task holds the only push sender now

    std::thread session([tx = std::move(tx)]() mutable {
        for (std::uint64_t seq = 1; seq <= 20; ++seq) {
            ReliablePush item = seq == 10 ? ReliablePush(Gap{"main", "t", 7, 12}) : change(seq);
            ASSERT_EQ(tx.send_for(std::move(item), kWait), bounded_channel::SendResult::Sent);
        }
    });
    for (std::uint64_t seq = 1; seq <= 20; ++seq) {
        SCOPED_TRACE(seq);
        const Frame f = next_frame(push_rx);
        if (seq == 10) {
            EXPECT_EQ(f.msg_type, protocol::codec::message_type::SEQUENCE_GAP);
            EXPECT_EQ(payload_of(f), expected_payload(Gap{"main", "t", 7, 12}));
        } else {
            EXPECT_EQ(f.msg_type, protocol::codec::message_type::CHANGE_BATCH);
            EXPECT_EQ(payload_of(f), expected_payload(change(seq)));
        }
    }
    session.join();
    // The session's sender is gone: the task ends and drops its push sender.
    std::optional<Frame> none;
    EXPECT_EQ(push_rx.recv_for(none, kWait), bounded_channel::RecvStatus::Closed);
}

TEST(ReliableDelivery, DropsAndLogsAnItemThatCannotBeEncoded) {
    common::log::ScopedCapture capture;
    DeliveryRuntime runtime(1);
    auto [tx, rx] = bounded_channel::make<ReliablePush>(4);
    auto [push_tx, push_rx] = bounded_channel::make<Frame>(4);
    spawn_forward_reliable_deliveries(runtime.executor(), std::move(rx), std::move(push_tx));
    ASSERT_EQ(tx.send_for(change(1, 300), kWait), bounded_channel::SendResult::Sent);
    ASSERT_EQ(tx.send_for(change(2), kWait), bounded_channel::SendResult::Sent);
    EXPECT_EQ(payload_of(next_frame(push_rx)), expected_payload(change(2)));

    bool logged = false;
    for (const auto& e : capture.sink().events()) {
        if (e.message != "reliable pubsub frame encode failed; frame dropped") continue;
        logged = true;
        EXPECT_EQ(e.level, common::log::Level::Warn);
        EXPECT_EQ(e.target, "korvel::net::handler");
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0].name, "error");
        EXPECT_NE(e.fields[0].value.find("column 'a' scale 300 exceeds u8 bulk metadata range"),
                  std::string::npos);
    }
    EXPECT_TRUE(logged);
}

// One runtime thread: a task that idles on its session, or waits for room in a full push channel, must not
// hold that thread from the other tasks.
TEST(ReliableDelivery, WaitsWithoutHoldingARuntimeThread) {
    DeliveryRuntime runtime(1);
    auto [idle_tx, idle_rx] = bounded_channel::make<ReliablePush>(4);
    auto [full_tx, full_rx] = bounded_channel::make<ReliablePush>(4);
    auto [live_tx, live_rx] = bounded_channel::make<ReliablePush>(4);
    auto [stuck_push, stuck_push_rx] = bounded_channel::make<Frame>(1);
    auto [push_tx, push_rx] = bounded_channel::make<Frame>(4);
    spawn_forward_reliable_deliveries(runtime.executor(), std::move(idle_rx), push_tx);
    spawn_forward_reliable_deliveries(runtime.executor(), std::move(full_rx), stuck_push);
    spawn_forward_reliable_deliveries(runtime.executor(), std::move(live_rx), push_tx);

    // Nobody reads `stuck_push_rx`: its task fills it and then waits with the third frame in hand.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        ASSERT_EQ(full_tx.send_for(change(seq), kWait), bounded_channel::SendResult::Sent);
    }
    std::this_thread::sleep_for(50ms);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        ASSERT_EQ(live_tx.send_for(change(seq), kWait), bounded_channel::SendResult::Sent);
        EXPECT_EQ(payload_of(next_frame(push_rx)), expected_payload(change(seq)));
    }
    // Room again: the waiting task goes on where it stopped, in order.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        EXPECT_EQ(payload_of(next_frame(stuck_push_rx)), expected_payload(change(seq)));
    }
}

TEST(ReliableDelivery, EndsWhenThePushChannelCloses) {
    struct Case {
        const char* name;
        bool while_full;  // the connection goes while the task waits for room
    };
    for (const Case c : {Case{"while sending", false}, Case{"while waiting for room", true}}) {
        SCOPED_TRACE(c.name);
        DeliveryRuntime runtime(2);
        auto [tx, rx] = bounded_channel::make<ReliablePush>(1);
        auto [push_tx, push_rx] = bounded_channel::make<Frame>(1);
        spawn_forward_reliable_deliveries(runtime.executor(), std::move(rx), std::move(push_tx));
        if (c.while_full) {
            ASSERT_EQ(tx.send_for(change(1), kWait), bounded_channel::SendResult::Sent);
            ASSERT_EQ(tx.send_for(change(2), kWait), bounded_channel::SendResult::Sent);
            std::this_thread::sleep_for(20ms);
        }
        push_rx.close();
        // The task drops the frame, ends and closes the session's channel: the session's sends end too.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        bounded_channel::SendResult result = bounded_channel::SendResult::Sent;
        for (std::uint64_t seq = 3; std::chrono::steady_clock::now() < deadline; ++seq) {
            result = tx.send_for(change(seq), 100ms);
            if (result == bounded_channel::SendResult::Closed) break;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(result, bounded_channel::SendResult::Closed);
    }
}

}  // namespace
}  // namespace korvel::net
