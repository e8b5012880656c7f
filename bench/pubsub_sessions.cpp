// 64 delivery sessions of one table delivering 1,024 new batches each, on one thread, against a loop that
// builds the same messages and hands them to 64 channels, measured in the same run. "sessions_x_channels" is
// the sessions' time over the loop's (at most 2 is at least half the loop's rate); "rate_ratio" its inverse.
// "takes_rate_ratio" is the same for the sessions' takes and hand-overs run in a plain loop, without the
// runtime: the ceiling the sessions could reach.
// Every delivered batch must be the ring's own (shared, no row copied): "copied_batches" counts those that
// are not, and a case with any fails.

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/bounded_channel.h"
#include "net/pubsub_session/delivery_session.h"
#include "storage/pubsub/reliable_push.h"
#include "storage/pubsub/table_log.h"
#include "types/record_batch.h"

namespace {

namespace ps = korvel::storage::pubsub;
namespace chan = korvel::common::bounded_channel;
using namespace std::chrono_literals;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using korvel::types::ScalarValue;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessions = 64;
constexpr std::uint64_t kRowsPerBatch = 1024;

std::uint64_t batch_count() { return std::max<std::uint64_t>(korvel::bench::scaled(1024), 8); }

std::vector<ps::BatchPtr> make_batches(std::uint64_t n) {
    auto schema = std::make_shared<const korvel::types::Schema>(korvel::types::Schema{
        {ColumnDef::make("id", DataType::Int64), ColumnDef::make("region", DataType::VarChar)}});
    std::vector<ps::BatchPtr> out;
    for (std::uint64_t b = 0; b < n; ++b) {
        ColumnArray ids = ColumnArray::new_empty(DataType::Int64);
        ColumnArray region = ColumnArray::new_empty(DataType::VarChar);
        for (std::uint64_t r = 0; r < kRowsPerBatch; ++r) {
            ids.push_scalar(ScalarValue::int64(static_cast<std::int64_t>(b * kRowsPerBatch + r)));
            region.push_scalar(ScalarValue::varchar(r % 2 ? "EU" : "US"));
        }
        std::vector<ColumnArray> columns;
        columns.push_back(std::move(ids));
        columns.push_back(std::move(region));
        out.push_back(std::make_shared<const RecordBatch>(RecordBatch::try_new(schema, std::move(columns))));
    }
    return out;
}

struct Channels {
    explicit Channels(std::uint64_t capacity) {
        for (std::size_t i = 0; i < kSessions; ++i) {
            auto [tx, rx] = chan::make<ps::ReliablePush>(capacity);
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
    }
    // The batches every receiver got that are not the ring's own, in order.
    std::uint64_t copied(const std::vector<ps::BatchPtr>& batches) {
        std::uint64_t bad = 0;
        for (auto& rx : receivers) {
            std::size_t next = 0;
            std::optional<ps::ReliablePush> item;
            while (rx.try_recv(item) == chan::RecvStatus::Item) {
                for (const ps::BatchPtr& b : std::get<ps::ChangeBatch>(*item).batches) {
                    if (next >= batches.size() || b != batches[next]) ++bad;
                    ++next;
                }
            }
            if (next != batches.size()) throw std::runtime_error("a session delivered too few batches");
        }
        return bad;
    }
    std::vector<ps::ReliableNotifier> senders;
    std::vector<chan::Receiver<ps::ReliablePush>> receivers;
};

// One subscription per session on the log, each with its own channel.
std::vector<ps::SubscriptionPtr> subscribe_all(ps::TableLog& log, const Channels& channels) {
    std::vector<ps::SubscriptionPtr> subs;
    for (std::size_t i = 0; i < kSessions; ++i) {
        ps::ReliableSubscription::Init init;
        init.db = "shop";
        init.table = "orders";
        init.notifier = channels.senders[i];
        init.id = i + 1;
        subs.push_back(std::make_shared<ps::ReliableSubscription>(std::move(init)));
        log.add_subscription(subs.back());
    }
    return subs;
}

// Seconds until 64 sessions, waiting on a caught-up log, have delivered the batches appended meanwhile; also
// counts copied batches. The spawns and the appends are outside the time: the loop below has neither.
double sessions_round(const std::vector<ps::BatchPtr>& batches, std::uint64_t limit, std::uint64_t& copied) {
    const std::uint64_t n = batches.size();
    auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto log = std::make_shared<ps::TableLog>("shop", "orders", live, ps::TableLog::Limits{n, 1u << 20});
    Channels channels(n);
    const std::vector<ps::SubscriptionPtr> subs = subscribe_all(*log, channels);
    asio::io_context io(1);
    for (std::size_t i = 0; i < kSessions; ++i) {
        korvel::net::pubsub_session::spawn(io.get_executor(), log, subs[i], 1h, limit, channels.senders[i]);
    }
    io.poll();  // every session finds nothing and waits
    for (const ps::BatchPtr& b : batches) log->append(b);
    auto caught_up = [&] {
        return std::all_of(subs.begin(), subs.end(), [&](const auto& s) { return s->next_seq.load() == n + 1; });
    };
    const auto t0 = Clock::now();
    while (!caught_up()) io.poll();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& s : subs) log->remove_subscription(s->id);
    io.run();
    copied += channels.copied(batches);
    return secs;
}

// Seconds of the sessions' work without the runtime: each subscription in turn takes its steps from the
// log and hands the messages over, as a session does, with no task, strand or wait. The sessions' ceiling.
double takes_round(const std::vector<ps::BatchPtr>& batches, std::uint64_t limit) {
    const std::uint64_t n = batches.size();
    auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto log = std::make_shared<ps::TableLog>("shop", "orders", live, ps::TableLog::Limits{n, 1u << 20});
    Channels channels(n);
    const std::vector<ps::SubscriptionPtr> subs = subscribe_all(*log, channels);
    for (const ps::BatchPtr& b : batches) log->append(b);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kSessions; ++i) {
        ps::ReliableSubscription& sub = *subs[i];
        for (;;) {
            ps::TakeResult taken = log->take_batches(sub, limit);
            auto* step = std::get_if<ps::TakeBatches>(&taken);
            if (step == nullptr) break;
            sub.next_seq.store(step->last_seq + 1);
            ps::ReliablePush push = ps::ChangeBatch{log->db(),       log->table(),   sub.id,
                                                    step->first_seq, step->last_seq, std::move(step->batches)};
            if (channels.senders[i].try_send_or_keep(push) != chan::SendResult::Sent) {
                throw std::runtime_error("ceiling channel refused");
            }
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& s : subs) log->remove_subscription(s->id);
    if (channels.copied(batches) != 0) throw std::runtime_error("ceiling round copied a batch");
    return secs;
}

// Seconds of building the same messages (steps of `limit` batches) and handing each to 64 channels.
double channels_round(const std::vector<ps::BatchPtr>& batches, std::uint64_t limit) {
    const std::uint64_t n = batches.size();
    Channels channels(n);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kSessions; ++i) {
        for (std::uint64_t first = 0; first < n; first += limit) {
            const std::uint64_t last = std::min(n, first + limit);
            ps::ChangeBatch m{"shop", "orders", i + 1, first + 1, last,
                              std::vector<ps::BatchPtr>(batches.begin() + static_cast<std::ptrdiff_t>(first),
                                                        batches.begin() + static_cast<std::ptrdiff_t>(last))};
            if (channels.senders[i].try_send(std::move(m)) != chan::SendResult::Sent) {
                throw std::runtime_error("baseline channel refused");
            }
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(channels.receivers.data());
    return secs;
}

void BM_PubsubSessions(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const std::vector<ps::BatchPtr> batches = make_batches(batch_count());
    double op_best = 1e300, base_best = 1e300, takes_best = 1e300;
    std::uint64_t copied = 0;
    if (!korvel::bench::guarded(state, [&] { sessions_round(batches, limit, copied); })) return;
    for (auto _ : state) {
        base_best = std::min(base_best, channels_round(batches, limit));
        op_best = std::min(op_best, sessions_round(batches, limit, copied));
    }
    // Apart from the loop above: run between its rounds it leaves the heap in a state that slows the
    // baseline, which would flatter the sessions.
    for (int i = 0; i < 10; ++i) takes_best = std::min(takes_best, takes_round(batches, limit));
    korvel::bench::set_ratio_counters(state, "", "sessions", op_best * 1e9, "channels", base_best * 1e9);
    state.counters["rate_ratio"] = base_best / op_best;
    // What the sessions could reach if the runtime cost nothing.
    state.counters["takes_rate_ratio"] = base_best / takes_best;
    state.counters["copied_batches"] = static_cast<double>(copied);
    if (copied != 0) state.SkipWithError("a session copied rows of an unfiltered batch");
}

BENCHMARK(BM_PubsubSessions)->ArgName("batch_limit")->Arg(1)->Arg(32)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
