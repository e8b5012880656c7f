#pragma once
// A scripted server for the client's tests: listens on 127.0.0.1 port 0, serves one connection after the
// other on its own thread and answers each request frame with what the script returns. LOGIN, PING and
// LOGOUT get their usual answers unless the script answers them first. Stops (and joins) when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/client/client.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"
#include "support/bounded_wait.h"

namespace korvel::net::client::testing {

using protocol::codec::Frame;
namespace message_type = protocol::codec::message_type;

// Reply types the fake does not send as frames: the connection is closed there, the payload goes out as
// raw bytes (half a frame, say), or what came before goes out and the fake waits the milliseconds of a u32
// payload (`pause`) before the rest.
inline constexpr std::uint8_t kHangUp = 0;
inline constexpr std::uint8_t kRawBytes = 255;
inline constexpr std::uint8_t kPause = 254;

inline Frame pause(std::uint32_t ms) {
    std::vector<std::uint8_t> payload(4);
    std::memcpy(payload.data(), &ms, 4);
    return Frame(kPause, std::move(payload));
}

// The text of a QUERY payload (an empty database name, then the statement).
inline std::string query_text(const Frame& f) {
    const auto db = protocol::codec::read_string(f.payload.span());
    return std::string(protocol::codec::read_string(db.rest).value);
}

class FakeServer {
  public:
    // No value: the standard answer (or none for other types). An empty list answers nothing.
    using Script = std::function<std::optional<std::vector<Frame>>(const Frame& request)>;

    enum class Family { V4, V6 };

    // Listens on 127.0.0.1, or on ::1.
    explicit FakeServer(Script script, Family family = Family::V4) : script_(std::move(script)), family_(family) {
        sockaddr_storage storage{};
        socklen_t len = 0;
        if (family == Family::V4) {
            auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
            addr->sin_family = AF_INET;
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
            addr->sin6_family = AF_INET6;
            addr->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        listen_fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(listen_fd_, 8) != 0) {
            ADD_FAILURE() << "fake server cannot listen";
        }
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &len);
        port_ = ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        thread_ = std::thread([this] { serve(); });
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::string address() const {
        return family_ == Family::V4 ? fmt::format("127.0.0.1:{}", port_) : fmt::format("[::1]:{}", port_);
    }
    std::uint16_t port() const { return port_; }

    struct Received {
        Frame frame;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Received> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Waits (up to the test wait limit) until `n` frames have arrived: frames the client sends without
    // awaiting an answer may still be on their way.
    std::vector<Received> received_at_least(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + korvel::test::kWaitLimit;
        while (received().size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return received();
    }
    std::vector<std::chrono::steady_clock::time_point> query_times() const {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const Received& r : received()) {
            if (r.frame.msg_type == message_type::QUERY) out.push_back(r.at);
        }
        return out;
    }

  private:
    // Waits for `fd` to become readable, giving up when the server stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(listen_fd_)) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            serve_connection(fd);
            ::close(fd);
        }
    }

    void serve_connection(int fd) {
        const protocol::codec::FrameCodec codec(64ull << 20);
        protocol::codec::ReceiveBuffer rx;
        while (wait_readable(fd)) {
            const auto room = rx.prepare();
            const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
            if (n <= 0) return;
            rx.commit(static_cast<std::size_t>(n));
            while (std::optional<Frame> f = codec.decode(rx)) {
                {
                    std::lock_guard lock(mu_);
                    received_.push_back({*f, std::chrono::steady_clock::now()});
                }
                std::optional<std::vector<Frame>> replies = script_(*f);
                if (!replies) replies = standard_replies(*f);
                if (f->msg_type == message_type::LOGOUT) return;
                std::vector<std::uint8_t> out;
                bool hang_up = false;
                for (const Frame& r : *replies) {
                    if (r.msg_type == kHangUp) {
                        hang_up = true;
                        break;
                    }
                    if (r.msg_type == kPause) {
                        if (!send_all(fd, out)) return;
                        out.clear();
                        std::uint32_t ms = 0;
                        std::memcpy(&ms, r.payload.data(), 4);
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    } else if (r.msg_type == kRawBytes) {
                        out.insert(out.end(), r.payload.data(), r.payload.data() + r.payload.size());
                    } else {
                        codec.encode(r, out);
                    }
                }
                if (!send_all(fd, out) || hang_up) return;
            }
        }
    }

    static bool send_all(int fd, const std::vector<std::uint8_t>& out) {
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t k = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (k <= 0) return false;
            sent += static_cast<std::size_t>(k);
        }
        return true;
    }

    static std::vector<Frame> standard_replies(const Frame& f) {
        switch (f.msg_type) {
            case message_type::LOGIN:
                return {Frame::text(message_type::LOGIN_OK, "00000000-0000-4000-8000-000000000000")};
            case message_type::PING:
                return {Frame(message_type::PONG)};
            default:
                return {};
        }
    }

    Script script_;
    Family family_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Received> received_;
    std::thread thread_;
};

// A temporary file that collects what the client writes to a descriptor.
class CapturedFd {
  public:
    CapturedFd() : file_(std::tmpfile()) {}
    ~CapturedFd() { std::fclose(file_); }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    int fd() const { return ::fileno(file_); }
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd(), buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

  private:
    std::FILE* file_;
};

// What one run of the client wrote and returned.
struct ClientRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the front end with `input` as standard input and captures both output streams (standard output goes
// to the descriptor `out_instead` when given).
inline ClientRun run_captured(const common::cli::ClientArgs& args, const std::string& input = {},
                              int out_instead = -1,
                              const std::string& config_path = "/nonexistent/korvel-config.yaml") {
    CapturedFd out;
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    std::string in_text = input;
    std::FILE* in = in_text.empty() ? std::fopen("/dev/null", "r") : fmemopen(in_text.data(), in_text.size(), "r");
    ClientRun run;
    run.status = run_client(args, config_path,
                            ClientStreams{.in = in, .out = out_instead >= 0 ? out_instead : out.fd(), .err = err});
    std::fclose(in);
    std::fclose(err);
    run.out = out.text();
    run.err.assign(err_buf, err_len);
    std::free(err_buf);
    return run;
}

}  // namespace korvel::net::client::testing
