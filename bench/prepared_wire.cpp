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

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "net/prepared_params.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"

namespace korvel::bench {
namespace {

namespace fs = std::filesystem;
namespace mt = protocol::codec::message_type;
using protocol::codec::Frame;
using protocol::codec::FrameCodec;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPreparedPassword = "bench-secret";
constexpr std::size_t kBatchRows = 10000;

std::uint16_t prepared_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A blocking raw-frame client.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::uint8_t type, const Bytes& payload) {
        out_.clear();
        codec_.encode(Frame(type, Bytes(payload)), out_);
        std::size_t done = 0;
        while (done < out_.size()) {
            const ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    Frame read() {
        for (;;) {
            if (std::optional<Frame> f = codec_.decode(in_)) return std::move(*f);
            const std::span<std::uint8_t> room = in_.prepare();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n <= 0) throw std::runtime_error("connection ended");
            in_.commit(static_cast<std::size_t>(n));
        }
    }
    Frame ask(std::uint8_t type, const Bytes& payload) {
        send(type, payload);
        return read();
    }
    void login() {
        Bytes p;
        protocol::codec::put_string(p, "root");
        protocol::codec::put_string(p, kPreparedPassword);
        protocol::codec::put_string(p, "main");
        p.insert(p.end(), {0, 0, 0, 0, 0});
        if (ask(mt::LOGIN, p).msg_type != mt::LOGIN_OK) throw std::runtime_error("login refused");
    }

  private:
    int fd_ = -1;
    FrameCodec codec_ = FrameCodec(1u << 30).with_compression_threshold(protocol::codec::kNeverCompress);
    protocol::codec::ReceiveBuffer in_;
    Bytes out_;
};

class StopWhenDone final : public net::server::StopSignal {
  public:
    void arm(net::server::Runtime&, std::function<void()> on_stop) override {
        on_stop_.set_value(std::move(on_stop));
    }
    void fire() { on_stop_future_.get()(); }

  private:
    std::promise<std::function<void()>> on_stop_;
    std::future<std::function<void()>> on_stop_future_ = on_stop_.get_future();
};

// One engine and server for the whole run.
struct Fixture {
    fs::path dir;
    std::shared_ptr<sql::execution::engine::Engine> engine;
    std::unique_ptr<net::server::Runtime> runtime;
    std::shared_ptr<net::server::ServerState> state;
    std::unique_ptr<StopWhenDone> stop;
    std::thread serving;
    std::uint16_t port = 0;

    Fixture() {
        ::setenv("KORVEL_BOOTSTRAP_PASSWORD", kPreparedPassword, 1);
        dir = fs::temp_directory_path() / ("korvel-bench-prepared-wire-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        engine = open_bench_engine(dir);
        auto cfg = std::make_shared<common::config::ServerConfig>();
        cfg->server.host = "127.0.0.1";
        port = prepared_free_port();
        cfg->server.port = port;
        cfg->compression.enabled = false;
        runtime = net::server::Runtime::create(2);
        runtime->start_blocking_pool(net::server::blocking_threads_for(*cfg));
        state = net::server::ServerState::create(cfg, engine);
        stop = std::make_unique<StopWhenDone>();
        serving = std::thread([this] { net::server::serve(*runtime, state, *stop); });
        for (int i = 0; i < 500; ++i) {
            try {
                RawClient probe(port);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("server did not start");
    }
    ~Fixture() {
        stop->fire();
        serving.join();
        runtime.reset();
        engine->shutdown();
        fs::remove_all(dir);
    }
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
        c.login();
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

BENCHMARK_MAIN();
