/*
 * Runs a whole server inside the benchmark process and drives it over loopback TCP with hand-built
 * frames. Constructing a `BenchServer` opens the engine, starts serving on a thread of its own and
 * returns once a probe connection succeeds. Benchmarks then connect `RawClient`s to its `port`,
 * log in, and exchange frames through one codec and receive buffer per client. Destruction fires
 * the stop signal and joins the serving thread before the engine is shut down.
 */
#pragma once
// What the benchmarks that talk to a real in-process server share: the server over a fresh engine, a free
// loopback port, a blocking raw-frame client and a stop signal the benchmark fires once it is done.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "common/config/server_config.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"

namespace korvel::bench {

// The port is released again before returning, so that the server can bind it itself.
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // `sin_port` stays zero from the initialiser, which makes `bind` pick an unused port;
    // `getsockname` then reads back which one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A blocking raw-frame client; it never compresses what it sends, so the server's work is measured alone.
class RawClient {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Frame = protocol::codec::Frame;

    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // The descriptor is closed by hand here because a constructor that throws never runs the
        // destructor.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        // Without this, Nagle's algorithm could hold back a small frame until earlier data is
        // acknowledged, and the wait would show up in the timings.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    // The client owns its descriptor, so a copy would close it twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // `out_` is reused between calls. The kernel may take only part of a large frame, so the loop
    // continues from `done`; MSG_NOSIGNAL turns a closed peer into an exception instead of a
    // SIGPIPE that ends the process.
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
    // Decoding comes before receiving because one `recv` can bring several frames: the rest wait
    // in `in_` for later calls, and blocking first could hang with a full frame already buffered.
    // A `recv` of 0 means the peer closed.
    Frame read() {
        for (;;) {
            if (std::optional<Frame> f = codec_.decode(in_)) return std::move(*f);
            const std::span<std::uint8_t> room = in_.prepare();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n <= 0) throw std::runtime_error("connection ended");
            in_.commit(static_cast<std::size_t>(n));
        }
    }
    // Returns the next frame in the stream, so replies to earlier `send` calls must have been read
    // first.
    Frame ask(std::uint8_t type, const Bytes& payload) {
        send(type, payload);
        return read();
    }
    // As root into main.
    void login(std::string_view password, bool streaming) {
        Bytes p;
        protocol::codec::put_string(p, "root");
        protocol::codec::put_string(p, password);
        protocol::codec::put_string(p, "main");
        p.insert(p.end(), {0, 0, 0, 0, std::uint8_t(streaming ? 1 : 0)});
        if (ask(protocol::codec::message_type::LOGIN, p).msg_type != protocol::codec::message_type::LOGIN_OK) {
            throw std::runtime_error("login refused");
        }
    }

  private:
    int fd_ = -1;
    protocol::codec::FrameCodec codec_ =
        protocol::codec::FrameCodec(1u << 30).with_compression_threshold(protocol::codec::kNeverCompress);
    protocol::codec::ReceiveBuffer in_;
    Bytes out_;
};

// Returns once a connection to `port` is taken; throws after about five seconds.
inline void wait_until_listening(std::uint16_t port) {
    // A refused connection makes the `RawClient` constructor throw, which counts as not ready yet:
    // 500 tries with 10 ms pauses give the five seconds. The successful probe closes at once
    // without sending a frame.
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

// Completes once, when the benchmark fires it after its last case.
class StopWhenFired final : public net::server::StopSignal {
  public:
    // Hands the callback to `fire` through the promise, so the two may run on different threads in
    // either order. A second `arm` would throw, as a promise takes one value.
    void arm(net::server::Runtime&, std::function<void()> on_stop) override { on_stop_.set_value(std::move(on_stop)); }
    // Blocks until `arm` has supplied the callback, then runs it on the calling thread. `get`
    // empties the future, so this works only once.
    void fire() { on_stop_future_.get()(); }

  private:
    std::promise<std::function<void()>> on_stop_;
    // Initialised from `on_stop_`, which therefore has to be declared first.
    std::future<std::function<void()>> on_stop_future_ = on_stop_.get_future();
};

// A real server on 127.0.0.1 over a fresh engine in a temporary directory named after `name`, root's
// password `password`, compression off; listening once constructed, stopped and removed when destroyed.
struct BenchServer {
    BenchServer(std::string_view name, const char* password, std::size_t io_threads,
                const std::function<void(common::config::ServerConfig&)>& tweak = {}) {
        ::setenv("KORVEL_BOOTSTRAP_PASSWORD", password, 1);
        // The process id keeps concurrent runs apart; within one process, two live servers need
        // different names, or the second would delete the first's directory.
        dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        engine = open_bench_engine(dir);
        auto cfg = std::make_shared<common::config::ServerConfig>();
        cfg->server.host = "127.0.0.1";
        port = free_loopback_port();
        cfg->server.port = port;
        cfg->compression.enabled = false;
        // Runs after the defaults, so it can override them, but it must leave the host and port
        // alone: the wait below and the clients use the `port` already stored.
        if (tweak) tweak(*cfg);
        runtime = net::server::Runtime::create(io_threads);
        runtime->start_blocking_pool(net::server::blocking_threads_for(*cfg));
        state = net::server::ServerState::create(cfg, engine);
        stop = std::make_unique<StopWhenFired>();
        // `serve` occupies this thread until the stop signal fires. The lambda holds `this`, so
        // the object has to stay at its address.
        serving = std::thread([this] { net::server::serve(*runtime, state, *stop); });
        wait_until_listening(port);
    }
    // The order matters: the serving thread uses the runtime, state and stop signal, so it is
    // joined before any of them goes, and the directory is removed only after the engine has shut
    // down.
    ~BenchServer() {
        stop->fire();
        serving.join();
        runtime.reset();
        engine->shutdown();
        std::filesystem::remove_all(dir);
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    std::filesystem::path dir;
    std::shared_ptr<sql::execution::engine::Engine> engine;
    std::unique_ptr<net::server::Runtime> runtime;
    std::shared_ptr<net::server::ServerState> state;
    std::unique_ptr<StopWhenFired> stop;
    std::thread serving;
    std::uint16_t port = 0;
};

}  // namespace korvel::bench
