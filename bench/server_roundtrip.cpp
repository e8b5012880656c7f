// The server's request path over loopback against an Asio echo on the same I/O threads, measured in the
// same run: SELECT 1 round trips (1 and 64 clients), a streamed INT64 column decoded by the client (from
// memory, then flushed), LOGIN against one Argon2id hash, and PING while 64 logins run.

#include <argon2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>

#include "bench_engine.h"
#include "bench_timing.h"
#include "bench_wire_client.h"
#include "net/server/io_detail.h"
#include "net/server/server.h"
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

constexpr const char* kRoundtripPassword = "bench-secret";

// Heap requests of the whole process (client and server alike) while `g_count_allocs` is set.
std::atomic<bool> g_count_allocs{false};
std::atomic<std::uint64_t> g_roundtrip_allocs{0};

Bytes sql_bytes(const std::string& sql) { return {sql.begin(), sql.end()}; }

// Sums one INT64 column of a binary result payload (the decoding a client does); the row count.
std::uint64_t decode_int64_column(const Frame& f, std::int64_t& sum) {
    const std::uint8_t* p = f.payload.span().data();
    auto u32 = [&p] {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    const std::uint32_t columns = u32();
    for (std::uint32_t c = 0; c < columns; ++c) p += u32() + 3;
    const std::uint32_t rows = u32();
    for (std::uint32_t c = 0; c < columns; ++c) {
        p += u32();
        const std::uint32_t lv = u32();
        for (std::uint32_t i = 0; i + 8 <= lv; i += 8) {
            std::int64_t v;
            std::memcpy(&v, p + i, 8);
            sum += v;
        }
        p += lv;
    }
    return rows;
}

// The echo: every frame read is answered by the frames `reply` gives for it, on the server's own threads.
struct Echo {
    std::function<const std::vector<Bytes>&(const Frame&)> reply;
    asio::thread_pool* pool = nullptr;  // set: every reply is made there, as a request handler is
};

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket, std::shared_ptr<Echo> echo) {
    FrameCodec codec(1u << 30);
    protocol::codec::ReceiveBuffer in;
    for (;;) {
        std::optional<Frame> f = codec.decode(in);
        if (!f) {
            const std::span<std::uint8_t> room = in.prepare();
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                           net::server::kAsTuple);
            if (ec) co_return;
            in.commit(n);
            continue;
        }
        if (echo->pool) {
            // The reply is made on the blocking pool and written back here: a handler's two hops, no more.
            auto made = [echo, frame = std::move(*f)]() -> const std::vector<Bytes>* { return &echo->reply(frame); };
            const std::vector<Bytes>* frames = co_await net::server::run_blocking(*echo->pool, std::move(made));
            for (const Bytes& frame : *frames) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), net::server::kAsTuple);
                if (ec) co_return;
            }
            continue;
        }
        for (const Bytes& frame : echo->reply(*f)) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), net::server::kAsTuple);
            if (ec) co_return;
        }
    }
}

asio::awaitable<void> echo_accept(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Echo> echo) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::server::kAsTuple);
        if (ec) co_return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::co_spawn(asio::make_strand(acceptor.get_executor()), echo_connection(std::move(socket), echo),
                       asio::detached);
    }
}

// One engine, server and echo for the whole run.
struct Fixture : BenchServer {
    std::unique_ptr<asio::ip::tcp::acceptor> echo_acceptor;
    std::shared_ptr<Echo> echo = std::make_shared<Echo>();
    std::uint16_t echo_port = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> pool_echo_acceptor;
    std::shared_ptr<Echo> pool_echo = std::make_shared<Echo>();
    std::uint16_t pool_echo_port = 0;

    Fixture()
        : BenchServer("korvel-bench-roundtrip", kRoundtripPassword,
                      std::max<std::size_t>(std::thread::hardware_concurrency(), 2),
                      [](common::config::ServerConfig& cfg) { cfg.server.max_connections = 4096; }) {
        auto& io = runtime->impl().io();
        echo_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        echo_port = echo_acceptor->local_endpoint().port();
        asio::co_spawn(asio::make_strand(io), echo_accept(*echo_acceptor, echo), asio::detached);
        pool_echo->pool = runtime->impl().blocking.get();
        pool_echo_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        pool_echo_port = pool_echo_acceptor->local_endpoint().port();
        asio::co_spawn(asio::make_strand(io), echo_accept(*pool_echo_acceptor, pool_echo), asio::detached);
    }
    // The echoes close while the runtime still runs; the server stops after them.
    ~Fixture() {
        echo_acceptor->close();
        pool_echo_acceptor->close();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

Bytes encoded(const Frame& f) {
    Bytes out;
    FrameCodec(1u << 30).with_compression_threshold(protocol::codec::kNeverCompress).encode(f, out);
    return out;
}

// SELECT 1 from `clients` connections at once; the echo answers each frame with one of the reply's size.
void BM_SelectOneRoundTrip(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    guarded(state, [&] {
        Fixture& fx = fixture();
        std::vector<std::unique_ptr<RawClient>> server_clients, echo_clients, pool_echo_clients;
        for (int i = 0; i < clients; ++i) {
            server_clients.push_back(std::make_unique<RawClient>(fx.port));
            server_clients.back()->login(kRoundtripPassword, false);
            echo_clients.push_back(std::make_unique<RawClient>(fx.echo_port));
            pool_echo_clients.push_back(std::make_unique<RawClient>(fx.pool_echo_port));
        }
        server_clients[0]->send(mt::QUERY, sql_bytes("SELECT 1"));
        const Frame sample = server_clients[0]->read();
        const std::vector<Bytes> echo_reply{encoded(Frame(mt::BINARY_RESULT, Bytes(sample.payload.size(), 0)))};
        fx.echo->reply = [&echo_reply](const Frame&) -> const std::vector<Bytes>& { return echo_reply; };
        fx.pool_echo->reply = fx.echo->reply;
        const Bytes query = sql_bytes("SELECT 1");
        const int calls = static_cast<int>(scaled(clients == 1 ? 4000 : 400));
        double server_ns = 1e300, echo_ns = 1e300, pool_echo_ns = 1e300;
        for (auto _ : state) {
            pool_echo_ns = std::min(pool_echo_ns, parallel_ns(clients, calls, [&](int t, int) {
                pool_echo_clients[t]->send(mt::QUERY, query);
                (void)pool_echo_clients[t]->read();
            }));
            echo_ns = std::min(echo_ns, parallel_ns(clients, calls, [&](int t, int) {
                echo_clients[t]->send(mt::QUERY, query);
                (void)echo_clients[t]->read();
            }));
            server_ns = std::min(server_ns, parallel_ns(clients, calls, [&](int t, int) {
                server_clients[t]->send(mt::QUERY, query);
                (void)server_clients[t]->read();
            }));
        }
        // Where the time goes: the statement alone on one thread, without the wire and the thread hops.
        auto session = root_session();
        const double execute_ns = batch_ns(static_cast<int>(scaled(2000)), [&] {
            benchmark::DoNotOptimize(fx.engine->execute(session, "SELECT 1"));
        });
        state.counters["execute_only_ns"] = execute_ns;
        // Per round trip of one client; the ratio of throughputs is echo_ns / server_ns.
        set_ratio_counters(state, "", "server", server_ns, "echo", echo_ns);
        state.counters["throughput_x_echo"] = echo_ns / server_ns;
        // The ceiling with handlers on the blocking pool: an echo that hops there and back once per reply.
        state.counters["pool_echo_ns"] = pool_echo_ns;
        state.counters["pool_echo_x_echo"] = echo_ns / pool_echo_ns;
        state.counters["throughput_x_pool_echo"] = pool_echo_ns / server_ns;
    });
}
BENCHMARK(BM_SelectOneRoundTrip)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// SELECT 1 and PING alternated on one streaming connection, as a client probing liveness sees them: the
// median round trip of each, and the heap requests one SELECT 1 makes beyond a PING's. "uncached" is a
// SELECT 2 asked where the connection keeps the answer of SELECT 1, so it takes the whole road.
void BM_SelectOneAgainstPing(benchmark::State& state) {
    guarded(state, [&] {
        Fixture& fx = fixture();
        RawClient c(fx.port);
        c.login(kRoundtripPassword, true);
        const Bytes query = sql_bytes("SELECT 1");
        const Bytes other = sql_bytes("SELECT 2");
        const auto select_one = [&] {
            if (c.ask(mt::QUERY, query).msg_type != mt::BINARY_RESULT) throw std::runtime_error("SELECT 1 failed");
        };
        const auto select_uncached = [&] {
            if (c.ask(mt::QUERY, other).msg_type != mt::BINARY_RESULT) throw std::runtime_error("SELECT 2 failed");
        };
        const auto ping = [&] {
            if (c.ask(mt::PING, {}).msg_type != mt::PONG) throw std::runtime_error("PING failed");
        };
        const auto allocs_of = [](int n, const std::function<void()>& op) {
            g_roundtrip_allocs.store(0);
            g_count_allocs.store(true);
            for (int i = 0; i < n; ++i) op();
            g_count_allocs.store(false);
            return static_cast<double>(g_roundtrip_allocs.load()) / n;
        };
        const int pairs = static_cast<int>(scaled(20000));
        std::vector<double> select_ns, ping_ns, uncached_ns, uncached_ping_ns;
        for (auto _ : state) {
            select_ns.clear();
            ping_ns.clear();
            for (int i = 0; i < pairs; ++i) {
                select_ns.push_back(batch_ns(1, select_one));
                ping_ns.push_back(batch_ns(1, ping));
            }
            // Apart from the pairs above, whose kept road would otherwise follow a whole one each time.
            uncached_ns.clear();
            uncached_ping_ns.clear();
            for (int i = 0; i < pairs / 4; ++i) {
                uncached_ns.push_back(batch_ns(1, select_uncached));
                uncached_ping_ns.push_back(batch_ns(1, ping));
                select_one();  // SELECT 1 kept again
            }
        }
        const auto median = [](std::vector<double>& v) {
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        set_ratio_counters(state, "", "select1", median(select_ns), "ping", median(ping_ns));
        state.counters["uncached_ns"] = median(uncached_ns);
        state.counters["uncached_x_ping"] = median(uncached_ns) / median(uncached_ping_ns);
        const double ping_allocs = allocs_of(1000, ping);
        state.counters["select1_allocs_over_ping"] = allocs_of(1000, select_one) - ping_allocs;
    });
}
BENCHMARK(BM_SelectOneAgainstPing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10M INT64 rows streamed and decoded; the echo sends the very same frames.
void BM_StreamInt64Column(benchmark::State& state) {
    guarded(state, [&] {
        Fixture& fx = fixture();
        const std::size_t rows = scaled(10'000'000);
        auto session = root_session();
        fx.engine->execute(session, "CREATE TABLE s (v INT64)");
        constexpr std::size_t kPerStatement = 100000;
        for (std::size_t at = 0; at < rows; at += kPerStatement) {
            std::string sql = "INSERT INTO s VALUES ";
            for (std::size_t i = at; i < std::min(rows, at + kPerStatement); ++i) {
                if (i > at) sql += ',';
                sql += '(' + std::to_string(i) + ')';
            }
            fx.engine->execute(session, sql);
        }
        RawClient server(fx.port);
        server.login(kRoundtripPassword, true);
        RawClient echo(fx.echo_port);
        std::vector<Bytes> recorded;
        // One pass of the stream; the frames are kept for the echo the first time.
        auto stream_once = [&](RawClient& c, bool record) {
            c.send(mt::QUERY, sql_bytes("SELECT v FROM s"));
            std::int64_t sum = 0;
            std::uint64_t seen = 0, bytes = 0;
            for (;;) {
                Frame f = c.read();
                bytes += f.payload.size() + protocol::codec::kHeaderSize;
                if (record) recorded.push_back(encoded(f));
                if (f.msg_type == mt::RESULT_END) break;
                if (f.msg_type != mt::RESULT_CHUNK && f.msg_type != mt::BINARY_RESULT) {
                    throw std::runtime_error("unexpected reply type " + std::to_string(f.msg_type));
                }
                seen += decode_int64_column(f, sum);
                if (f.msg_type == mt::BINARY_RESULT) break;
            }
            if (seen != rows) throw std::runtime_error("rows streamed: " + std::to_string(seen));
            benchmark::DoNotOptimize(sum);
            return bytes;
        };
        const std::uint64_t total_bytes = stream_once(server, true);
        fx.echo->reply = [&recorded](const Frame&) -> const std::vector<Bytes>& { return recorded; };
        double memory_s = 1e300, echo_s = 1e300, flushed_s = 1e300;
        for (auto _ : state) {
            echo_s = std::min(echo_s, seconds_of([&] { stream_once(echo, false); }));
            memory_s = std::min(memory_s, seconds_of([&] { stream_once(server, false); }));
        }
        fx.engine->flush_all_tables();
        for (int i = 0; i < 2; ++i) flushed_s = std::min(flushed_s, seconds_of([&] { stream_once(server, false); }));
        const double mb = static_cast<double>(total_bytes) / 1e6;
        state.counters["stream_MB"] = mb;
        state.counters["memory_MBps"] = mb / memory_s;
        state.counters["echo_MBps"] = mb / echo_s;
        state.counters["flushed_MBps"] = mb / flushed_s;
        state.counters["memory_x_echo"] = echo_s / memory_s;
        state.counters["flushed_x_echo"] = echo_s / flushed_s;
        fx.engine->execute(session, "DROP TABLE s");
    });
}
BENCHMARK(BM_StreamInt64Column)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

double argon2_once_ns() {
    std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t out[32];
    const char* pw = kRoundtripPassword;
    return batch_ns(1, [&] { argon2id_hash_raw(2, 19456, 1, pw, std::strlen(pw), salt, sizeof salt, out, sizeof out); });
}

// LOGIN to LOGIN_OK on a fresh connection against one hash of the same cost.
void BM_LoginLatency(benchmark::State& state) {
    guarded(state, [&] {
        Fixture& fx = fixture();
        double login_ns = 1e300, hash_ns = 1e300;
        for (auto _ : state) {
            for (int i = 0; i < 3; ++i) {
                hash_ns = std::min(hash_ns, argon2_once_ns());
                RawClient c(fx.port);
                login_ns = std::min(login_ns, batch_ns(1, [&] { c.login(kRoundtripPassword, false); }));
            }
        }
        set_ratio_counters(state, "", "login", login_ns, "argon2id", hash_ns);
    });
}
BENCHMARK(BM_LoginLatency)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// PING on a logged-in connection while 64 other connections log in, against PING on an idle server.
void BM_PingDuringLogins(benchmark::State& state) {
    guarded(state, [&] {
        Fixture& fx = fixture();
        RawClient pinger(fx.port);
        pinger.login(kRoundtripPassword, false);
        auto ping_ns = [&] {
            double best = 1e300, worst = 0;
            for (int i = 0; i < 50; ++i) {
                const double ns = batch_ns(1, [&] {
                    pinger.send(mt::PING, {});
                    (void)pinger.read();
                });
                best = std::min(best, ns);
                worst = std::max(worst, ns);
            }
            return std::pair(best, worst);
        };
        double idle_worst = 0, busy_worst = 0;
        for (auto _ : state) {
            idle_worst = ping_ns().second;
            std::atomic<bool> done{false};
            std::vector<std::thread> logins;
            for (int i = 0; i < 64; ++i) {
                logins.emplace_back([&] {
                    RawClient c(fx.port);
                    c.login(kRoundtripPassword, false);
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            busy_worst = ping_ns().second;
            for (std::thread& t : logins) t.join();
        }
        set_ratio_counters(state, "", "ping_during_logins", busy_worst, "ping_idle", idle_worst);
    });
}
BENCHMARK(BM_PingDuringLogins)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::bench

void* operator new(std::size_t n) {
    if (korvel::bench::g_count_allocs.load(std::memory_order_relaxed)) {
        korvel::bench::g_roundtrip_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The replaced operator new above takes from malloc, so free is the matching release; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
