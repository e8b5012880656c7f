#pragma once
// `Client`: one framed TCP connection of the command-line client to a server, with its own event loop. Moves
// single frames under an I/O time limit, sets unsolicited subscription pushes aside so that they are never
// taken for a reply, and runs the login, ping and logout exchanges. Owned and driven by one thread; requests
// are not pipelined. After a failure that leaves unread replies or a part of a frame on the stream the
// connection is out of step: every later send and receive fails at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"

namespace korvel::net::client {

using protocol::codec::Frame;

class Client {
  public:
    static constexpr std::uint64_t kMaxMessageSize = 64ull << 20;
    static constexpr std::size_t kMaxQueuedPushes = 8192;
    static constexpr std::chrono::seconds kIoTimeout{300};

    // Resolves "host:port" and connects. The failure is an `Io` error ("could not resolve to any address"
    // when the name gives no address).
    static Client connect(std::string_view host);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // ---- single frames
    // Encodes and writes the frame; `Network` "send timeout" past the I/O time limit (the connection is then
    // out of step).
    void send_frame(const Frame& frame);
    // The next frame that is not a push. `Network` "connection closed" at a clean end of stream, "recv timeout"
    // when no frame arrives within the limit (restarted after each push set aside); `Io` "bytes remaining on
    // stream" when the stream ends inside a frame; the codec's errors unchanged. A time-out and a frame the
    // codec refuses leave the connection out of step.
    Frame recv_frame();
    // Waits on the connection's timer without leaving the event loop.
    void sleep_for(std::chrono::nanoseconds delay);

    // ---- exchanges
    // LOGIN with the user, password and database; `Auth` with the server's reason on LOGIN_FAILED.
    void login(std::string_view user, std::string_view password, std::string_view database);
    // The time one PING took to be answered by PONG.
    std::chrono::nanoseconds ping();
    // LOGOUT without waiting for a reply, then shuts the sending side down; failures are ignored.
    void close();

    // ---- state
    const std::optional<std::string>& session_id() const;
    // Change pushes (98, 100, 101) and reliable-subscription frames (104, 105) that arrived while a reply was
    // awaited, oldest first; nothing reads them beyond tests.
    const std::deque<Frame>& push_queue() const;
    const std::deque<Frame>& reliable_queue() const;
    // Tests shorten the limit to see it pass.
    void set_io_timeout(std::chrono::nanoseconds timeout);
    // From here on `send_frame` and `recv_frame` fail with `Network` "connection out of step after an
    // earlier failure; reconnect"; for exchanges that broke off with their replies unread.
    void mark_out_of_step();
    bool out_of_step() const;

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::net::client
