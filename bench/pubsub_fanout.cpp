// The change-event hub, each figure a ratio against a baseline measured in the same run.
// "x_loop" (BM_PubSubFanOut/S): deliveries/s of one 1,024-row (INT64, VARCHAR) event to S '>' subscribers
// through the hub against a loop that encodes the event once, builds the same messages and try_sends them
// into S bounded channels (goal: at least 0.6).
// "x_try_send" (BM_PubSubPublish): `publish_inserted_rows` on 8 threads against try_send of a shared_ptr
// into one bounded channel drained by one thread (goal: at least 0.5); "ceiling_x_try_send" is the same
// try_send behind one more mutex-guarded counter, as every publish numbers its event: the most the hub's
// path can reach on the machine.
// "x_unsubscribed" (BM_PubSubInsert): 8,192-row INSERTs with a '>' subscriber against the same INSERTs
// with none (goal: at least 0.9).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "common/bounded_channel.h"
#include "protocol/push_message.h"
#include "protocol/result.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/change_events/channel_push_sink.h"
#include "sql/execution/change_events/change_hub.h"
#include "types/record_batch.h"

namespace {

namespace kb = korvel::bench;
namespace types = korvel::types;
namespace ps = korvel::sql::execution::change_events;
namespace channel = korvel::common::bounded_channel;
namespace fs = std::filesystem;

// Ids run from 0 to `rows` - 1 and names repeat every 997 rows, so row 1000 is 'customer-3'.
// `schema.columns` is read for the empty arrays before `schema` is moved into the batch.
types::RecordBatch psb_batch(std::size_t rows) {
    types::Schema schema{{types::ColumnDef::make("id", types::DataType::Int64),
                          types::ColumnDef::make("name", types::DataType::VarChar)}};
    std::vector<types::ColumnArray> cols = types::Schema::empty_arrays(schema.columns);
    for (std::size_t i = 0; i < rows; ++i) {
        cols[0].push_scalar(types::ScalarValue::int64(static_cast<std::int64_t>(i)));
        cols[1].push_scalar(types::ScalarValue::varchar("customer-" + std::to_string(i % 997)));
    }
    return types::RecordBatch::try_new(std::move(schema), std::move(cols));
}

// Counts what it lets through, so the run knows when every delivery arrived.
class CountingSink final : public ps::PushSink {
  public:
    // The counter is held by reference and shared by all sinks of a round, so it must stay alive
    // as long as pushes can arrive.
    CountingSink(channel::Sender<ps::PushMessage> tx, std::atomic<std::uint64_t>& count)
        : inner_(std::move(tx)), count_(count) {}
    ps::PushResult try_push(std::uint8_t type, std::vector<std::uint8_t> bytes) override {
        const ps::PushResult r = inner_.try_push(type, std::move(bytes));
        // Counted after the inner push and whatever its result, so a refused message counts as
        // well and the waiting publisher still reaches its total. The release order pairs with the
        // acquire load in `BM_PubSubFanOut`: whoever sees the count also sees the pushes behind it
        // as done.
        count_.fetch_add(1, std::memory_order_release);
        return r;
    }

  private:
    ps::ChannelPushSink inner_;
    std::atomic<std::uint64_t>& count_;
};

void BM_PubSubFanOut(benchmark::State& state) {
    const auto subscribers = static_cast<std::size_t>(state.range(0));
    // Fewer events for more subscribers keeps the total work similar. Before scaling, 1, 16 and
    // 256 subscribers get 4104, 264 and 24 events, which is 4104, 4224 and 6144 deliveries.
    // However small the scale, at least 2 events remain.
    const int events = static_cast<int>(std::max<std::size_t>(kb::scaled(4096 / subscribers + 8), 2));
    const auto batch = std::make_shared<const types::RecordBatch>(psb_batch(1024));
    const std::string topic = "shop.orders";
    // Start values larger than any real time, so the first `std::min` replaces them; after that
    // each holds the fastest round.
    double hub_ns = 1e300;
    double loop_ns = 1e300;
    for (auto _ : state) {
        // Baseline: the same messages built and try_sent by the calling thread.
        {
            std::vector<channel::Sender<ps::PushMessage>> txs;
            std::vector<channel::Receiver<ps::PushMessage>> rxs;
            for (std::size_t s = 0; s < subscribers; ++s) {
                // Nothing reads the channels during the round, so each must have room for every
                // event of its subscriber.
                auto [tx, rx] = channel::make<ps::PushMessage>(static_cast<std::size_t>(events));
                txs.push_back(std::move(tx));
                rxs.push_back(std::move(rx));
            }
            loop_ns = std::min(loop_ns, kb::batch_ns(1, [&] {
                for (int e = 0; e < events; ++e) {
                    // Encoded once per event, outside the subscriber loop; each subscriber then
                    // gets its own copy of the bytes.
                    const std::vector<std::uint8_t> payload =
                        korvel::protocol::result::encode_batches(batch->schema().columns, std::span(batch.get(), 1));
                    for (std::size_t s = 0; s < subscribers; ++s) {
                        // The message starts with a 20-byte header: `s + 1` at offset 0, `e + 1`
                        // at 8 and the topic length at 16. The topic follows at 20 and the payload
                        // right after it, at 31 for the 11 bytes of "shop.orders".
                        std::vector<std::uint8_t> m(20 + topic.size() + payload.size());
                        korvel::protocol::wire::store_u64(m.data(), s + 1);
                        korvel::protocol::wire::store_u64(m.data() + 8, static_cast<std::uint64_t>(e + 1));
                        korvel::protocol::wire::store_u32(m.data() + 16, static_cast<std::uint32_t>(topic.size()));
                        std::copy(topic.begin(), topic.end(), m.begin() + 20);
                        std::copy(payload.begin(), payload.end(), m.begin() + 20 + static_cast<std::ptrdiff_t>(topic.size()));
                        (void)txs[s].try_send(ps::PushMessage{98, std::move(m)});
                    }
                }
            }));
        }
        // The hub: from the first publish until the last delivery left the fan-out thread.
        {
            korvel::common::config::PubSubSettings settings;
            settings.compress_threshold = 1ull << 40;  // the baseline does not compress either
            auto hub = ps::ChangeHub::create(settings, korvel::protocol::push_message::push_encoder());
            std::atomic<std::uint64_t> delivered{0};
            std::vector<channel::Receiver<ps::PushMessage>> rxs;
            std::vector<ps::SubscriberHandlePtr> handles;
            for (std::size_t s = 0; s < subscribers; ++s) {
                auto [tx, rx] = channel::make<ps::PushMessage>(static_cast<std::size_t>(events));
                // Each subscriber has its own channel and sink, but all sinks add to the one
                // `delivered` counter. Subscribing is finished before the clock starts.
                handles.push_back(hub->new_subscriber_id(std::make_shared<CountingSink>(std::move(tx), delivered)));
                hub->subscribe(handles.back(), ">");
                rxs.push_back(std::move(rx));
            }
            // With 16 subscribers and 264 events the publisher waits for 4224 pushes.
            const std::uint64_t want = static_cast<std::uint64_t>(events) * subscribers;
            hub_ns = std::min(hub_ns, kb::batch_ns(1, [&] {
                // Publishing returns before the deliveries are done, so the clock has to run on
                // until the counter reaches `want`. The wait yields so that the delivering thread
                // gets the processor when cores are scarce.
                for (int e = 0; e < events; ++e) hub->publish_inserted_rows("shop", "orders", batch);
                while (delivered.load(std::memory_order_acquire) < want) std::this_thread::yield();
            }));
        }
        // Reports the fastest round so far, not the one just run.
        state.SetIterationTime(hub_ns / 1e9);
    }
    const double deliveries = static_cast<double>(events) * static_cast<double>(subscribers);
    state.counters["hub_deliveries_per_s"] = deliveries / (hub_ns / 1e9);
    state.counters["loop_deliveries_per_s"] = deliveries / (loop_ns / 1e9);
    // Both times cover the same number of deliveries, so their quotient is the ratio of the rates:
    // 8 ms for the loop and 10 ms for the hub give 0.8.
    state.counters["x_loop"] = loop_ns / hub_ns;
}
BENCHMARK(BM_PubSubFanOut)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PubSubPublish(benchmark::State& state) {
    constexpr int kThreads = 8;
    const int calls = static_cast<int>(kb::scaled(20000));
    // A single row, shared by pointer, keeps the cost of the data out of a comparison that is
    // about the hand-off.
    const auto batch = std::make_shared<const types::RecordBatch>(psb_batch(1));
    double publish_ns = 1e300;
    double send_ns = 1e300;
    double ceiling_ns = 1e300;
    // Runs `op` on 8 threads against one bounded channel of batches drained by one thread.
    const auto against_channel = [&](const std::function<void(channel::Sender<std::shared_ptr<const types::RecordBatch>>&)>& op) {
        // Room for 1,048,576 items against 8 x 20000 = 160000 sends before scaling, so no send
        // meets a full channel even if the drain falls behind.
        auto [tx, rx] = channel::make<std::shared_ptr<const types::RecordBatch>>(1048576);
        std::atomic<bool> stop{false};
        // The receiver moves into the thread, which is its only user. The 10 ms limit on each
        // receive lets the loop notice `stop` when nothing arrives, and the reset drops the last
        // batch before waiting again.
        std::thread drain([&, rx = std::move(rx)]() mutable {
            std::optional<std::shared_ptr<const types::RecordBatch>> item;
            while (!stop.load(std::memory_order_acquire)) {
                item.reset();
                (void)rx.recv_for(item, std::chrono::milliseconds(10));
            }
        });
        // One copy of the sender per thread, so the threads share the channel but not a sender
        // object.
        std::vector<channel::Sender<std::shared_ptr<const types::RecordBatch>>> senders(kThreads, tx);
        const double ns = kb::parallel_ns(kThreads, calls, [&](int t, int) { op(senders[static_cast<std::size_t>(t)]); });
        // The thread uses `stop` by reference and must be joined before this scope ends;
        // destroying a joinable `std::thread` terminates the program.
        stop.store(true, std::memory_order_release);
        drain.join();
        return ns;
    };
    std::mutex counter_mu;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        send_ns = std::min(send_ns, against_channel([&](auto& tx) { (void)tx.try_send(batch); }));
        // What every publish must do besides: one numbered counter under a mutex of its own.
        ceiling_ns = std::min(ceiling_ns, against_channel([&](auto& tx) {
            {
                // The inner block releases the lock before `try_send`, so the two critical
                // sections follow each other and are not nested.
                std::lock_guard lock(counter_mu);
                ++counter;
            }
            (void)tx.try_send(batch);
        }));
        {
            korvel::common::config::PubSubSettings settings;
            // The hub's event channel gets the same capacity as the baseline's channel, so neither
            // side is limited by a smaller queue.
            settings.event_channel_capacity = 1048576;
            auto hub = ps::ChangeHub::create(settings, korvel::protocol::push_message::push_encoder());
            // The receiver is kept but not read; the capacity exceeds the 160000 events a round
            // can publish.
            auto [tx, rx] = channel::make<ps::PushMessage>(1048576);
            auto handle = hub->new_subscriber_id(std::make_shared<ps::ChannelPushSink>(std::move(tx)));
            hub->subscribe(handle, ">");
            // Each thread publishes to a table of its own, and the one '>' subscription covers
            // them. The list has to grow with `kThreads`, or the extra threads would publish under
            // an empty table name.
            const std::string tables[kThreads] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
            publish_ns = std::min(publish_ns, kb::parallel_ns(kThreads, calls, [&](int t, int) {
                hub->publish_inserted_rows("shop", tables[t], batch);
            }));
            // Shown beside the timing because a dropped event does not take the full path. Every
            // iteration has a new hub and overwrites the counter, so it describes the last one.
            state.counters["dropped_events"] = static_cast<double>(hub->dropped_events());
        }
        // `publish_ns` is per call, so it is multiplied by the calls of one thread: 500 ns over
        // 20000 calls is 10 ms.
        state.SetIterationTime(publish_ns * calls / 1e9);
    }
    state.counters["publish_ns"] = publish_ns;
    state.counters["try_send_ns"] = send_ns;
    // Baseline over hub, so higher is better for the hub: 100 ns against 160 ns gives 0.625.
    state.counters["x_try_send"] = send_ns / publish_ns;
    // The ceiling of the hub's path on this machine: try_send behind one more mutex, against try_send.
    state.counters["ceiling_x_try_send"] = send_ns / ceiling_ns;
}
BENCHMARK(BM_PubSubPublish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PubSubInsert(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-pubsub-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    const int inserts = static_cast<int>(std::max<std::size_t>(kb::scaled(8), 1));
    kb::guarded(state, [&] {
        auto engine = kb::open_bench_engine(data);
        auto session = kb::root_session();
        engine->execute(session, "CREATE TABLE orders (id BIGINT, name VARCHAR)");
        std::string sql = "INSERT INTO orders VALUES ";
        // The 8192-row text is built once and reused by every INSERT, which keeps building it out
        // of the timings. The table has no unique key, so the repeated rows are accepted.
        for (int i = 0; i < 8192; ++i) {
            if (i) sql += ", ";
            sql += "(" + std::to_string(i) + ", 'customer-" + std::to_string(i % 997) + "')";
        }
        const auto run = [&] {
            for (int i = 0; i < inserts; ++i) engine->execute(session, sql);
        };
        auto [tx, rx] = channel::make<ps::PushMessage>(1024);
        // The subscriber exists from here on but has no subscription until the loop adds one, so
        // the first half of each iteration runs without any.
        auto handle = engine->pubsub()->new_subscriber_id(std::make_shared<ps::ChannelPushSink>(std::move(tx)));
        std::atomic<bool> stop{false};
        // The drain runs through both halves of every iteration, so its own cost weighs on both
        // figures alike.
        std::thread drain([&, rx = std::move(rx)]() mutable {
            std::optional<ps::PushMessage> item;
            while (!stop.load(std::memory_order_acquire)) {
                item.reset();
                (void)rx.recv_for(item, std::chrono::milliseconds(10));
            }
        });
        double with_ns = 1e300;
        double without_ns = 1e300;
        for (auto _ : state) {
            // The two variants alternate because the table grows with every run; measuring one
            // after the other would give the later one the larger table. Subscribing and
            // unsubscribing stay outside the timed calls.
            without_ns = std::min(without_ns, kb::batch_ns(1, run));
            const std::uint64_t id = engine->pubsub()->subscribe(handle, ">");
            // Times the INSERTs only, not the arrival of their events at the subscriber.
            with_ns = std::min(with_ns, kb::batch_ns(1, run));
            // Without this the next iteration's baseline would run with a subscriber.
            engine->pubsub()->unsubscribe(handle, id);
            state.SetIterationTime(with_ns / 1e9);
        }
        stop.store(true, std::memory_order_release);
        drain.join();
        // Rows of one timed run over its fastest time; 8 INSERTs make 65536 rows.
        state.counters["rows_per_s_subscribed"] = inserts * 8192.0 / (with_ns / 1e9);
        state.counters["x_unsubscribed"] = without_ns / with_ns;
        engine->shutdown();
    });
    // Runs after the lambda has ended, when the engine that used the directory is gone.
    fs::remove_all(data);
}
BENCHMARK(BM_PubSubInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
