// Prepared statements and the other request kinds of the same family over the wire, each case against a
// baseline measured in the same run. KORVEL_BENCH_SCALE (default 1) divides the row counts.
//
// Prepared statements
//   batch_execute_loopback  BATCH_EXECUTE of 10,000 rows into INSERT INTO t VALUES (?, ?, ?) (INT64,
//                           VARCHAR, FLOAT64) on a real in-process server over loopback, against the same
//                           rows as 10,000 single EXECUTE round trips on the same connection:
//                           batch_x_single = single time / batch time, the ratio of rows/s (goal >= 5).
//   decode_param_rows       `decode_param_rows` of that BATCH_EXECUTE's parameter bytes against a memcpy
//                           of them into a written buffer: decode_x_memcpy = memcpy time / decode time
//                           (goal >= 0.3). build_x_memcpy is the ceiling: copying the decoded rows alone
//                           (the row vectors and their values, no parsing) against the same memcpy.
// Cases of the other request kinds of this family get sections of their own below these.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "bench_wire_client.h"
#include "net/prepared_params.h"
#include "net/repl_push.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "protocol/bulk_batch.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"
#include "protocol/reliable_payload.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::bench {
namespace {

namespace fs = std::filesystem;
namespace mt = protocol::codec::message_type;
using protocol::codec::Frame;
using protocol::codec::FrameCodec;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPreparedPassword = "bench-secret";
constexpr std::size_t kBatchRows = 10000;

// One engine and server for the whole run.
struct Fixture : BenchServer {
    Fixture() : BenchServer("korvel-bench-prepared-wire", kPreparedPassword, 2) {}
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- prepared statements

void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Row i's three values as tagged parameters: INT64 i, VARCHAR "name-<i>", FLOAT64 i / 4.
void put_row(Bytes& b, std::uint64_t i) {
    b.push_back(5);
    put_u64(b, i);
    const std::string name = "name-" + std::to_string(i);
    b.push_back(17);
    put_u32(b, static_cast<std::uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(11);
    double price = static_cast<double>(i) / 4;
    std::uint64_t bits;
    std::memcpy(&bits, &price, 8);
    put_u64(b, bits);
}

// The parameter bytes of `rows` rows from `first` on.
Bytes param_rows(std::uint64_t first, std::size_t rows) {
    Bytes b;
    for (std::size_t i = 0; i < rows; ++i) put_row(b, first + i);
    return b;
}

std::uint32_t prepare(RawClient& c, const std::string& sql) {
    Bytes p;
    protocol::codec::put_string(p, sql);
    const Frame r = c.ask(mt::PREPARE, p);
    if (r.msg_type != mt::PREPARE) {
        throw std::runtime_error("PREPARE refused: " + std::string(r.payload.as_string_view()));
    }
    std::uint32_t id;
    std::memcpy(&id, r.payload.span().data(), 4);
    return id;
}

void expect_ok(const Frame& f) {
    if (f.msg_type != mt::OK) throw std::runtime_error("refused: " + std::string(f.payload.as_string_view()));
}

void BM_BatchExecuteLoopback(benchmark::State& state) {
    guarded(state, [&] {
        Fixture& fx = fixture();
        auto session = root_session();
        fx.engine->execute(session, "CREATE TABLE t (id INT64, name VARCHAR, price FLOAT64)");
        RawClient c(fx.port);
        c.login(kPreparedPassword, false);
        const std::uint32_t id = prepare(c, "INSERT INTO t VALUES (?, ?, ?)");
        const std::size_t rows = scaled(kBatchRows);
        std::uint64_t next = 0;
        double batch_best = 1e300, single_best = 1e300;
        for (auto _ : state) {
            // The single EXECUTEs, every payload made before the clock starts.
            std::vector<Bytes> singles;
            for (std::size_t i = 0; i < rows; ++i) {
                Bytes p;
                put_u32(p, id);
                put_u32(p, 3);
                put_row(p, next + i);
                singles.push_back(std::move(p));
            }
            next += rows;
            single_best = std::min(single_best, batch_ns(1, [&] {
                for (const Bytes& p : singles) expect_ok(c.ask(mt::EXECUTE, p));
            }));
            Bytes batch;
            put_u32(batch, id);
            put_u32(batch, static_cast<std::uint32_t>(rows));
            const Bytes values = param_rows(next, rows);
            batch.insert(batch.end(), values.begin(), values.end());
            next += rows;
            const double one_batch = batch_ns(1, [&] { expect_ok(c.ask(mt::BATCH_EXECUTE, batch)); });
            batch_best = std::min(batch_best, one_batch);
        }
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["batch_rows_per_s"] = static_cast<double>(rows) / (batch_best / 1e9);
        state.counters["single_rows_per_s"] = static_cast<double>(rows) / (single_best / 1e9);
        state.counters["batch_ns"] = batch_best;
        state.counters["single_ns"] = single_best;
        state.counters["batch_x_single"] = single_best / batch_best;
        fx.engine->execute(session, "DROP TABLE t");
    });
}
BENCHMARK(BM_BatchExecuteLoopback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecodeParamRows(benchmark::State& state) {
    guarded(state, [&] {
        const std::size_t rows = scaled(kBatchRows);
        const Bytes payload = param_rows(0, rows);
        Bytes copy(payload.size());
        const net::ParamRows sample = net::decode_param_rows(payload, rows, 3);
        if (sample.error || sample.rows.size() != rows) throw std::runtime_error("the rows do not decode");
        double decode_best = 1e300, memcpy_best = 1e300, build_best = 1e300;
        for (auto _ : state) {
            for (int round = 0; round < 20; ++round) {
                memcpy_best = std::min(memcpy_best, batch_ns(1, [&] {
                    std::memcpy(copy.data(), payload.data(), payload.size());
                    benchmark::DoNotOptimize(copy.data());
                    benchmark::ClobberMemory();
                }));
                decode_best = std::min(decode_best, batch_ns(1, [&] {
                    net::ParamRows r = net::decode_param_rows(payload, rows, 3);
                    benchmark::DoNotOptimize(r.rows.data());
                }));
                build_best = std::min(build_best, batch_ns(1, [&] {
                    std::vector<std::vector<types::ScalarValue>> r = sample.rows;
                    benchmark::DoNotOptimize(r.data());
                }));
            }
        }
        state.counters["payload_bytes"] = static_cast<double>(payload.size());
        state.counters["decode_ns"] = decode_best;
        state.counters["memcpy_ns"] = memcpy_best;
        state.counters["decode_x_memcpy"] = memcpy_best / decode_best;
        state.counters["build_ns"] = build_best;
        state.counters["build_x_memcpy"] = memcpy_best / build_best;
    });
}
BENCHMARK(BM_DecodeParamRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::bench

// ---- bulk batches of reliable subscriptions
//   encode_bulk_batch   `bulk_batch::encode` of 65,536 rows (INT64, VARCHAR of 8 to 23 bytes, no NULLs)
//                       against a memcpy of its output into a buffer already written, same run, fastest of
//                       alternating rounds: x_memcpy = memcpy time / encode time (goal >= 0.5). The ceiling
//                       of the layout on this machine, measured beside it: x_memcpy_floor = memcpy time /
//                       time of a bare loop that writes the same bytes (the INT64 block, then each row's
//                       length and a 32-byte copy) into a buffer already written, with none of the zero
//                       fill a growing std::vector pays (zero_fill_us, a memset of the output).

namespace {

constexpr std::size_t kBulkRows = 65'536;

korvel::types::RecordBatch bulk_bench_batch(std::size_t rows) {
    namespace types = korvel::types;
    std::mt19937_64 rng(11);
    types::Int64Array ids;
    ids.values.resize(rows);
    for (auto& v : ids.values) v = static_cast<std::int64_t>(rng());
    ids.nulls = types::Bitmap::new_cleared(rows);
    types::VarCharArray names;
    names.data.reserve(rows, rows * 16);
    for (std::size_t r = 0; r < rows; ++r) {
        names.data.push_str(std::string(8 + rng() % 16, static_cast<char>('a' + r % 26)));
    }
    names.nulls = types::Bitmap::new_cleared(rows);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(ids));
    cols.emplace_back(std::move(names));
    return types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("id", types::DataType::Int64),
                       types::ColumnDef::make("name", types::DataType::VarChar)}},
        std::move(cols));
}

// The floor of the layout: the two columns' values as the encoder lays them out, with no header, no checks
// and no growth. `to` has 32 bytes of room past the values.
void bulk_floor_once(const korvel::types::RecordBatch& batch, std::uint8_t* to) {
    const auto& ids = batch.columns()[0].as<korvel::types::Int64Array>().values;
    const auto& names = batch.columns()[1].as<korvel::types::VarCharArray>().data;
    std::memcpy(to, ids.data(), 8 * ids.size());
    to += 8 * ids.size();
    const std::uint32_t* offs = names.offsets.data();
    for (std::size_t i = 0; i + 1 < names.offsets.size(); ++i) {
        const std::uint32_t n = offs[i + 1] - offs[i];
        std::memcpy(to, &n, 4);
        std::memcpy(to + 4, names.bytes.data() + offs[i], 32);
        to += 4 + n;
    }
}

void BM_EncodeBulkBatch(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        korvel::types::RecordBatch batch = bulk_bench_batch(korvel::bench::scaled(kBulkRows));
        // Room for the floor loop's last 32-byte copy.
        auto names = std::move(batch).into_columns();
        names[1].as<korvel::types::VarCharArray>().data.bytes.reserve(
            names[1].as<korvel::types::VarCharArray>().data.bytes.size() + 32);
        batch = korvel::types::RecordBatch::try_new(batch.schema_ptr(), std::move(names));
        const std::vector<std::uint8_t> reference = korvel::protocol::bulk_batch::encode("orders", batch);
        std::vector<std::uint8_t> warm(reference.size() + 64, 1);
        std::vector<std::uint8_t> out;
        const auto [encode_ns, memcpy_ns] = korvel::bench::compare(
            15, 20,
            [&] {
                out = korvel::protocol::bulk_batch::encode("orders", batch);
                benchmark::DoNotOptimize(out.data());
            },
            [&] {
                std::memcpy(warm.data(), reference.data(), reference.size());
                benchmark::DoNotOptimize(warm.data());
                benchmark::ClobberMemory();
            });
        if (out != reference) throw std::runtime_error("bulk_batch::encode gave different bytes");
        const auto [floor_ns, zero_ns] = korvel::bench::compare(
            15, 20,
            [&] {
                bulk_floor_once(batch, warm.data());
                benchmark::DoNotOptimize(warm.data());
                benchmark::ClobberMemory();
            },
            [&] {
                std::memset(warm.data(), 0, reference.size());
                benchmark::DoNotOptimize(warm.data());
                benchmark::ClobberMemory();
            });
        for (auto _ : state) {
        }
        state.counters["output_KiB"] = static_cast<double>(reference.size()) / 1024.0;
        state.counters["encode_us"] = encode_ns / 1e3;
        state.counters["memcpy_us"] = memcpy_ns / 1e3;
        state.counters["floor_us"] = floor_ns / 1e3;
        state.counters["zero_fill_us"] = zero_ns / 1e3;
        state.counters["x_memcpy"] = memcpy_ns / encode_ns;
        state.counters["x_memcpy_floor"] = memcpy_ns / floor_ns;
    });
}
BENCHMARK(BM_EncodeBulkBatch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- the replication push thread
// - `repl_push_shuffled`: 100,000 replication events (tail appends of 64 bytes) handed to a standby's push
//   thread out of order, each window of 1,024 shuffled (a full shuffle would hold more than 4,096 back,
//   which ends the thread by design), until the last REPL_EVENT is taken off the push channel; against a
//   loop moving the same frames, built beforehand, into a push channel of the same capacity (1,024, the
//   default) with the same reader. `push_x_loop` is the thread's events/s over the loop's; goal at least
//   0.5. The ceiling: `alone_x_loop` runs the thread with every event in its backlog and a push channel
//   that holds them all, so no other thread is in its way; what is left is its own work per event, the
//   ordered pending map and the frame's encoding (`encode_ns_per_event` builds the loop's frames), and
//   one durable seq-file replacement per run of consecutive events (`seq_writes` per 100,000 events,
//   `seq_write_us` each, timed apart).

namespace {

namespace rp_chan = korvel::common::bounded_channel;
namespace rp_repl = korvel::storage::replication;
using RpFrame = korvel::protocol::codec::Frame;

constexpr std::size_t kReplPushCapacity = 1024;
constexpr std::size_t kReplPushWindow = 1024;

// Takes `n` frames off the channel on a thread of its own.
std::thread repl_push_reader(rp_chan::Receiver<RpFrame> rx, std::size_t n, std::size_t& bytes) {
    return std::thread([rx = std::move(rx), n, &bytes]() mutable {
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<RpFrame> f = rx.recv();
            if (!f) return;
            bytes += f->payload.size();
        }
    });
}

void repl_push_shuffled(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t n = korvel::bench::scaled(100000);
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / fmt::format("korvel-bench-repl-push-{}", ::getpid());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // Counts the seq file's replacements; nothing fails.
        auto faults = std::make_shared<korvel::platform::FaultInjector>();
        std::atomic<std::uint64_t> renames{0};
        faults->on_call([&](korvel::platform::FileOp op, const std::filesystem::path&) {
            if (op == korvel::platform::FileOp::Rename) renames.fetch_add(1);
        });
        const std::shared_ptr<rp_repl::ReplicationLog> log =
            rp_repl::ReplicationLog::open(16, root, korvel::platform::FileLayer(faults));
        rp_repl::TailAppendEvent append;
        append.database = "main";
        append.table = "t";
        append.frames.assign(64, 7);
        const rp_repl::SharedEvent event = std::make_shared<const rp_repl::ReplicationEvent>(rp_repl::ReplicationEvent{append});
        // Positions within their window, the same for every round.
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::mt19937 rng(7);
        for (std::size_t at = 0; at < n; at += kReplPushWindow) {
            std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(at),
                         order.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + kReplPushWindow)), rng);
        }

        std::size_t bytes = 0;
        std::uint64_t base = 0;
        std::uint64_t seq_writes = 0;
        auto push_round = [&] {
            // Fresh numbers each round, so every round writes the seq file as a standby's first would.
            const std::uint64_t from = base;
            base += n;
            std::vector<rp_repl::SequencedEvent> shuffled(n);
            for (std::size_t i = 0; i < n; ++i) shuffled[i] = {from + 1 + order[i], event};
            auto [live_tx, live_rx] = rp_chan::make<rp_repl::SequencedEvent>(rp_repl::kStandbyQueueCapacity);
            auto [push_tx, push_rx] = rp_chan::make<RpFrame>(kReplPushCapacity);
            const std::uint64_t writes_before = renames.load();
            const auto t0 = std::chrono::steady_clock::now();
            std::thread reader = repl_push_reader(std::move(push_rx), n, bytes);
            std::thread pusher([p = korvel::net::ReplicationPush{{}, std::move(live_rx), {}, std::move(push_tx), log, from}]() mutable {
                korvel::net::ReplicationPush::run(std::move(p));
            });
            for (rp_repl::SequencedEvent& e : shuffled) live_tx.send(std::move(e));
            reader.join();
            const auto t1 = std::chrono::steady_clock::now();
            live_tx.close();
            pusher.join();
            seq_writes = renames.load() - writes_before;
            return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
        };
        std::vector<RpFrame> frames;
        auto build_frames = [&] {
            frames.clear();
            frames.reserve(n);
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < n; ++i) {
                frames.emplace_back(korvel::protocol::codec::message_type::REPL_EVENT,
                                    rp_repl::encode_repl_event(1 + i, *event));
            }
            const auto t1 = std::chrono::steady_clock::now();
            return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
        };
        auto loop_round = [&] {
            auto [push_tx, push_rx] = rp_chan::make<RpFrame>(kReplPushCapacity);
            const auto t0 = std::chrono::steady_clock::now();
            std::thread reader = repl_push_reader(std::move(push_rx), n, bytes);
            for (const RpFrame& f : frames) push_tx.send(f);
            reader.join();
            const auto t1 = std::chrono::steady_clock::now();
            return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
        };
        // The thread's own work, no other thread in the way: the events as its backlog, a push channel
        // that holds every frame.
        auto alone_round = [&] {
            const std::uint64_t from = base;
            base += n;
            std::vector<rp_repl::SequencedEvent> shuffled(n);
            for (std::size_t i = 0; i < n; ++i) shuffled[i] = {from + 1 + order[i], event};
            auto [live_tx, live_rx] = rp_chan::make<rp_repl::SequencedEvent>(1);
            auto [push_tx, push_rx] = rp_chan::make<RpFrame>(n);
            live_tx.close();
            const auto t0 = std::chrono::steady_clock::now();
            korvel::net::ReplicationPush::run({{}, std::move(live_rx), std::move(shuffled), std::move(push_tx), log, from});
            const auto t1 = std::chrono::steady_clock::now();
            return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
        };
        double push_ns = 1e300, loop_ns = 1e300, encode_ns = 1e300, alone_ns = 1e300;
        for (int r = 0; r < 5; ++r) {
            encode_ns = std::min(encode_ns, build_frames());
            loop_ns = std::min(loop_ns, loop_round());
            push_ns = std::min(push_ns, push_round());
            alone_ns = std::min(alone_ns, alone_round());
        }
        const auto w0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= 20; ++i) log->persist_seq(base + static_cast<std::uint64_t>(i));
        const double seq_write_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count() / 20;
        benchmark::DoNotOptimize(bytes);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        for (auto _ : state) state.SetIterationTime(push_ns * static_cast<double>(n) / 1e9);
        state.counters["push_ns_per_event"] = push_ns;
        state.counters["loop_ns_per_event"] = loop_ns;
        state.counters["push_x_loop"] = loop_ns / push_ns;
        state.counters["encode_ns_per_event"] = encode_ns;
        state.counters["alone_ns_per_event"] = alone_ns;
        state.counters["alone_x_loop"] = loop_ns / alone_ns;
        state.counters["seq_writes"] = static_cast<double>(seq_writes);
        state.counters["seq_write_us"] = seq_write_us;
    });
}

}  // namespace

BENCHMARK(repl_push_shuffled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
