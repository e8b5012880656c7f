// The wire protocol, each case against a baseline measured in the same run (the fastest of alternating
// rounds of each side, `bench_timing.h`). KORVEL_BENCH_SCALE (default 1) divides the row counts.
//
// Result payloads
//   encode_batches      `result::encode_batches` of 10,000,000 INT64 rows in 8192-row batches (no NULLs,
//                       or every 10th row NULL) against a memcpy of the payload's bytes:
//                       x_memcpy = memcpy time / encode time, the memcpy into a buffer already written
//                       (the copy's floor; goal >= 0.5); x_memcpy_fresh the same against a memcpy into a
//                       fresh allocation advised for huge pages, as the encoder's output is.
// Frame decoding
//   decode_plain_frame  `FrameCodec::decode` of 1 MiB plain frames out of a filled receive buffer against a
//                       memcpy of one payload into a written buffer: time_x_memcpy = decode time / memcpy
//                       time (goal <= 0.1: the payload is a view, not a copy).
// Cases of other areas of the wire (request handling) get sections of their own below these.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_bulk_rows.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "common/query_cancel.h"
#include "net/handler.h"
#include "platform/large_buffer.h"
#include "protocol/bulk_batch.h"
#include "protocol/codec.h"
#include "protocol/result.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/direct_bulk.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace codec = korvel::protocol::codec;
namespace result = korvel::protocol::result;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Nanoseconds of one memcpy of `bytes`: into fresh memory advised for huge pages (page faults included)
// or into a buffer that was written before.
double memcpy_once_ns(const std::vector<std::uint8_t>& from, bool fresh, std::vector<std::uint8_t>& warm) {
    std::unique_ptr<std::uint8_t[]> fresh_buf;
    std::uint8_t* to = warm.data();
    if (fresh) {
        fresh_buf.reset(new std::uint8_t[from.size()]);
        to = fresh_buf.get();
        korvel::platform::advise_huge_pages(to, from.size());
    }
    const auto t0 = Clock::now();
    std::memcpy(to, from.data(), from.size());
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
    return elapsed_ns(t0);
}

// ---- result payloads

constexpr std::size_t kResultRows = 10'000'000;
constexpr std::size_t kBatchRows = 8192;
constexpr int kEncodeRounds = 7;

std::vector<types::RecordBatch> int64_batches(const std::vector<types::ColumnDef>& columns, std::size_t rows,
                                              bool with_nulls) {
    auto schema = std::make_shared<const types::Schema>(types::Schema{columns});
    std::vector<types::RecordBatch> batches;
    std::mt19937_64 rng(7);
    for (std::size_t start = 0; start < rows; start += kBatchRows) {
        const std::size_t n = std::min(kBatchRows, rows - start);
        types::Int64Array a;
        a.values.resize(n);
        for (auto& v : a.values) v = static_cast<std::int64_t>(rng());
        a.nulls = types::Bitmap::new_cleared(n);
        if (with_nulls) {
            for (std::size_t r = 0; r < n; r += 10) a.nulls.set(r);
        }
        std::vector<types::ColumnArray> cols;
        cols.emplace_back(std::move(a));
        batches.push_back(types::RecordBatch::try_new(schema, std::move(cols)));
    }
    return batches;
}

void BM_EncodeBatches(benchmark::State& state) {
    const bool with_nulls = state.range(0) != 0;
    korvel::bench::guarded(state, [&] {
        const std::vector<types::ColumnDef> columns = {types::ColumnDef::make("v", types::DataType::Int64)};
        const std::size_t rows = korvel::bench::scaled(kResultRows);
        const auto batches = int64_batches(columns, rows, with_nulls);
        const std::vector<std::uint8_t> reference = result::encode_batches(columns, batches);
        std::vector<std::uint8_t> warm(reference.size(), 1);
        double encode_best = 1e300, fresh_best = 1e300, warm_best = 1e300;
        for (int r = 0; r < kEncodeRounds; ++r) {
            fresh_best = std::min(fresh_best, memcpy_once_ns(reference, true, warm));
            warm_best = std::min(warm_best, memcpy_once_ns(reference, false, warm));
            const auto t0 = Clock::now();
            std::vector<std::uint8_t> out = result::encode_batches(columns, batches);
            benchmark::DoNotOptimize(out.data());
            encode_best = std::min(encode_best, elapsed_ns(t0));
            if (out != reference) throw std::runtime_error("encode_batches gave different bytes");
        }
        for (auto _ : state) {
        }
        state.counters["payload_MiB"] = static_cast<double>(reference.size()) / (1024.0 * 1024.0);
        state.counters["encode_ms"] = encode_best / 1e6;
        state.counters["memcpy_fresh_ms"] = fresh_best / 1e6;
        state.counters["memcpy_warm_ms"] = warm_best / 1e6;
        state.counters["x_memcpy"] = warm_best / encode_best;
        state.counters["x_memcpy_fresh"] = fresh_best / encode_best;
        state.counters["encode_GB_per_s"] = static_cast<double>(reference.size()) / encode_best;
    });
}
BENCHMARK(BM_EncodeBatches)->ArgName("nulls")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- frame decoding

constexpr std::size_t kFrameBytes = 1024 * 1024;
constexpr int kFramesPerFill = 32;
constexpr int kDecodeRounds = 15;

void BM_DecodePlainFrame(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const codec::FrameCodec codec = codec::FrameCodec(64 * 1024 * 1024);
        std::vector<std::uint8_t> payload(kFrameBytes);
        std::mt19937 rng(3);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        payload[0] = 0;  // not a zlib header: the frame is handed on as it came
        std::vector<std::uint8_t> wire;
        for (int i = 0; i < kFramesPerFill; ++i) {
            codec.with_compression_threshold(codec::kNeverCompress)
                .encode(codec::Frame(codec::message_type::BINARY_RESULT, payload), wire);
        }
        std::vector<std::uint8_t> warm(kFrameBytes, 1);
        double decode_best = 1e300, memcpy_best = 1e300;
        std::vector<codec::Frame> frames;
        frames.reserve(kFramesPerFill);
        for (int r = 0; r < kDecodeRounds; ++r) {
            for (int i = 0; i < kFramesPerFill; ++i) memcpy_best = std::min(memcpy_best, memcpy_once_ns(payload, false, warm));
            codec::ReceiveBuffer buffer;
            buffer.append(wire);
            frames.clear();
            // The frames are kept until the round ends, so no block is freed inside the timing.
            const auto t0 = Clock::now();
            for (int i = 0; i < kFramesPerFill; ++i) frames.push_back(*codec.decode(buffer));
            decode_best = std::min(decode_best, elapsed_ns(t0) / kFramesPerFill);
            if (frames.back().payload.size() != kFrameBytes) throw std::runtime_error("short frame");
        }
        for (auto _ : state) {
        }
        state.counters["decode_ns"] = decode_best;
        state.counters["memcpy_ns"] = memcpy_best;
        state.counters["time_x_memcpy"] = decode_best / memcpy_best;
    });
}
BENCHMARK(BM_DecodePlainFrame)->Iterations(1);

}  // namespace

// ---- request handling
//   handler_select_1    `SELECT 1` as a QUERY frame through `RequestHandler::handle` (token, decode, reply
//                       frame with its trailer) against `Engine::execute` of the same text on a session:
//                       x_execute = handle time / execute time (goal <= 1.3).
//   handler_bulk_insert BULK_INSERT of the 1,000,000 rows of bench/bulk_append.cpp, decoded from its frame
//                       bytes and run through `RequestHandler::handle` in bulk-import mode, against
//                       `direct_bulk::bulk_append` of the same payload into a table of its own:
//                       x_direct = rows/s of the handler / rows/s of the direct append (goal >= 0.8).

namespace {

namespace net = korvel::net;
namespace engine = korvel::sql::execution::engine;
namespace config = korvel::common::config;

constexpr const char* kBenchPassword = "bench-password";

// An engine over a scratch data directory with the databases `d` and `main`, removed with it.
struct BenchServer {
    std::filesystem::path dir;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<const config::ServerConfig> config = std::make_shared<config::ServerConfig>();
    std::shared_ptr<net::LoginThrottle> throttle = std::make_shared<net::LoginThrottle>();

    explicit BenchServer(const std::string& name) {
        ::setenv("KORVEL_BOOTSTRAP_PASSWORD", kBenchPassword, 1);
        dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "d");
        engine = korvel::bench::open_bench_engine(dir);
    }
    ~BenchServer() {
        engine->shutdown();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A handler logged in as root on `database`.
    std::unique_ptr<net::RequestHandler> login(const std::string& database) {
        auto h = std::make_unique<net::RequestHandler>(config, engine, "127.0.0.1", throttle);
        std::vector<std::uint8_t> p;
        codec::put_string(p, "root");
        codec::put_string(p, kBenchPassword);
        codec::put_string(p, database);
        p.insert(p.end(), {0, 0, 0, 0, 0});
        h->handle(codec::Frame(codec::message_type::LOGIN, std::move(p)), nullptr, std::nullopt);
        if (!h->session()) throw std::runtime_error("bench login failed");
        return h;
    }
    // The one reply of a request; an ERROR is thrown. Tokens are the request loop's to make: one serves every
    // request here.
    static codec::Frame request(net::RequestHandler& h, codec::Frame frame) {
        static const std::shared_ptr<korvel::common::query_cancel::CancelToken> token =
            korvel::common::query_cancel::CancelToken::create(0);
        net::HandleResult r = h.handle(std::move(frame), token, std::nullopt);
        auto& frames = std::get<std::vector<codec::Frame>>(r);
        if (frames.size() != 1) throw std::runtime_error("not one reply");
        if (frames[0].msg_type == codec::message_type::ERROR) {
            throw std::runtime_error(std::string(frames[0].payload.as_string_view()));
        }
        return std::move(frames[0]);
    }
};

void BM_HandlerSelect1(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        BenchServer server("korvel-bench-handler-select");
        auto handler = server.login("main");
        engine::Session session = *handler->session();
        const korvel::protocol::SharedBytes payload =
            korvel::protocol::SharedBytes::copy_of(std::string_view("SELECT 1"));
        const auto [handle_ns, execute_ns] = korvel::bench::compare(
            15, 2000,
            [&] {
                codec::Frame reply = BenchServer::request(*handler, codec::Frame(codec::message_type::QUERY, payload));
                benchmark::DoNotOptimize(reply.payload.data());
            },
            [&] {
                engine::QueryResult r = server.engine->execute(session, "SELECT 1");
                benchmark::DoNotOptimize(&r);
            });
        for (auto _ : state) {
        }
        state.counters["handle_ns"] = handle_ns;
        state.counters["execute_ns"] = execute_ns;
        state.counters["x_execute"] = handle_ns / execute_ns;
    });
}
BENCHMARK(BM_HandlerSelect1)->Iterations(1);

void BM_HandlerBulkInsert(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        constexpr std::uint32_t kRows = 1'000'000;
        constexpr int kRounds = 5;
        const std::vector<std::uint8_t> payload = korvel::bench::bulk_rows::payload("t", kRows);
        BenchServer server("korvel-bench-handler-bulk");
        engine::Session root = *server.login("d")->session();
        server.engine->execute(root, "CREATE TABLE t (id INT64, ts TIMESTAMP, x FLOAT64, s VARCHAR)");
        auto handler = server.login("d");
        BenchServer::request(*handler, codec::Frame(codec::message_type::QUERY,
                                                    korvel::protocol::SharedBytes::copy_of(
                                                        std::string_view("START BULK IMPORT"))));
        const codec::FrameCodec frame_codec = codec::FrameCodec(256u << 20);
        std::vector<std::uint8_t> wire;
        frame_codec.encode(codec::Frame(codec::message_type::BULK_INSERT, payload), wire);

        // The direct append's table: the engine's own catalog entry, into a segment manager of its own.
        auto catalog = korvel::storage::catalog::schema::DatabaseCatalog::make("d");
        catalog.tables["t"] = std::make_shared<korvel::storage::catalog::schema::TableMeta>(
            *server.engine->catalogs()->map.at("d").get_table("t"));
        const std::filesystem::path direct_dir = server.dir / "direct";
        double handler_s = 1e300, direct_s = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            {
                korvel::storage::segment::StorageContext::Parts parts =
                    korvel::storage::segment::StorageContext::standalone_parts();
                parts.settings = korvel::storage::segment::StorageSettings::installed();
                auto manager = korvel::storage::segment_manager::SegmentManager::create(
                    korvel::storage::segment::StorageContext::create(std::move(parts)),
                    direct_dir / std::to_string(round), korvel::storage::segment_manager::SegmentSizing{});
                const auto t0 = Clock::now();
                const auto parsed = korvel::protocol::bulk_batch::parse(payload);
                korvel::storage::segment_manager::direct_bulk::bulk_append(*manager, "d", parsed, catalog,
                                                                           false);
                direct_s = std::min(direct_s, elapsed_ns(t0) / 1e9);
            }
            std::filesystem::remove_all(direct_dir / std::to_string(round));

            codec::ReceiveBuffer buffer;
            buffer.append(wire);
            const auto t0 = Clock::now();
            codec::Frame reply = BenchServer::request(*handler, *frame_codec.decode(buffer));
            handler_s = std::min(handler_s, elapsed_ns(t0) / 1e9);
            if (reply.payload.size() != 8) throw std::runtime_error("bulk insert gave no row count");
        }
        for (auto _ : state) {
        }
        state.counters["handler_rows_per_s"] = kRows / handler_s;
        state.counters["direct_rows_per_s"] = kRows / direct_s;
        state.counters["x_direct"] = direct_s / handler_s;
    });
}
BENCHMARK(BM_HandlerBulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
