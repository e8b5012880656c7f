#include "net/client/connection.h"

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "protocol/login.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"
#include "storage/segment/path_text.h"

namespace korvel::net::client {
namespace {

namespace message_type = protocol::codec::message_type;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSocketBufferBytes = 8 << 20;

// An operating-system failure carries its number as the server's lines show it; a resolver failure's
// number is no errno, so it has its text alone.
DbError connection_io_error(const asio::error_code& ec) {
    if (ec.category() != asio::system_category()) return DbError::io(common::SystemError{ec.value(), ec.message()});
    return DbError::io(common::SystemError{ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value())});
}

DbError connection_input_error(std::string text) { return DbError::io(common::SystemError{EINVAL, std::move(text)}); }

// "host:port", "[v6]:port": the host part and the port; a malformed text is an `Io` error.
std::pair<std::string, std::uint16_t> connection_split_host(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) throw connection_input_error("invalid socket address");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
        throw connection_input_error("invalid port value");
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), port};
}

bool connection_is_push(std::uint8_t type) {
    return type == message_type::CHANGE_INSERT || type == message_type::CHANGE_DELETE ||
           type == message_type::CHANGE_UPDATE;
}

bool connection_is_reliable_push(std::uint8_t type) {
    return type == message_type::CHANGE_BATCH || type == message_type::SEQUENCE_GAP;
}

}  // namespace

struct Client::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    protocol::codec::FrameCodec codec{kMaxMessageSize};
    protocol::codec::ReceiveBuffer rx;
    std::vector<std::uint8_t> tx;
    std::deque<Frame> pushes;
    std::deque<Frame> reliable;
    std::optional<std::string> session_id;
    std::chrono::nanoseconds io_timeout = kIoTimeout;

    bool out_of_step = false;

    // Runs the loop until the socket operation started just before has completed (`done`), with a timer of
    // its own that cancels the operation at `deadline`; both handlers have run when this returns, so nothing
    // they refer to is left behind. True when the timer cancelled the operation (which may still have
    // completed first: callers look at the operation's result).
    bool run_with_deadline(const bool& done, Clock::time_point deadline) {
        asio::steady_timer timer(io, deadline);
        bool fired = false;
        bool timer_done = false;
        timer.async_wait([&](const asio::error_code& ec) {
            timer_done = true;
            if (ec || done) return;
            fired = true;
            asio::error_code ignored;
            socket.cancel(ignored);
        });
        io.restart();
        while (!done) io.run_one();
        timer.cancel();
        while (!timer_done) io.run_one();
        return fired;
    }

    void check_in_step() const {
        if (out_of_step) throw DbError::network("connection out of step after an earlier failure; reconnect");
    }

    // The codec's next frame from what has arrived. A frame it refuses leaves the stream at an unknown
    // place, so the connection is out of step unless this returns.
    std::optional<Frame> decode_buffered() {
        out_of_step = true;
        std::optional<Frame> f = codec.decode(rx);
        out_of_step = false;
        return f;
    }

    // A late reply stays on the stream and would be read as the answer to the next request.
    [[noreturn]] void recv_timed_out() {
        out_of_step = true;
        throw DbError::network("recv timeout");
    }

    Frame read_frame() {
        const Clock::time_point deadline = Clock::now() + io_timeout;
        for (;;) {
            // A frame already buffered wins over a deadline that has passed.
            if (std::optional<Frame> f = decode_buffered()) return std::move(*f);
            const std::span<std::uint8_t> room = rx.prepare();
            bool done = false;
            asio::error_code result;
            std::size_t got = 0;
            socket.async_read_some(asio::buffer(room.data(), room.size()),
                                   [&](const asio::error_code& ec, std::size_t n) {
                                       result = ec;
                                       got = n;
                                       done = true;
                                   });
            const bool timed_out = run_with_deadline(done, deadline);
            if (got != 0) rx.commit(got);
            if (result == asio::error::eof) {
                if (rx.empty()) throw DbError::network("connection closed");
                throw DbError::io(common::SystemError{EPIPE, "bytes remaining on stream"});
            }
            if (result == asio::error::operation_aborted && timed_out) {
                if (std::optional<Frame> f = decode_buffered()) return std::move(*f);
                recv_timed_out();
            }
            if (result) throw connection_io_error(result);
        }
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::connect(std::string_view host_text) {
    auto impl = std::make_unique<Impl>();
    const auto [host, port] = connection_split_host(host_text);
    tcp::resolver resolver(impl->io);
    const std::string service = std::to_string(port);
    asio::error_code ec;
    const tcp::resolver::results_type first = resolver.resolve(host, service, tcp::resolver::numeric_service, ec);
    tcp::socket& socket = impl->socket;
    bool connected = false;
    if (!ec && !first.empty()) {
        const tcp::endpoint target = first.begin()->endpoint();
        // Large buffers first: a result of many megabytes then arrives in few reads.
        asio::error_code step;
        socket.open(tcp::v4(), step);
        if (!step) {
            asio::error_code ignored;
            socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
            socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
            socket.connect(target, step);
            connected = !step;
        }
        if (!connected) {
            // An address of another family than IPv4 (or a socket that would not open) gets a plain socket.
            asio::error_code ignored;
            socket.close(ignored);
            socket.connect(target, step);
            if (step) throw connection_io_error(step);
            connected = true;
        }
    } else {
        const tcp::resolver::results_type again = resolver.resolve(host, service, tcp::resolver::numeric_service, ec);
        if (ec) throw connection_io_error(ec);
        asio::error_code last;
        for (const auto& entry : again) {
            asio::error_code ignored;
            socket.close(ignored);
            socket.connect(entry.endpoint(), last);
            if (!last) {
                connected = true;
                break;
            }
        }
        if (!connected && last) throw connection_io_error(last);
        if (!connected) throw connection_input_error("could not resolve to any address");
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return Client(std::move(impl));
}

void Client::send_frame(const Frame& frame) {
    Impl& s = *impl_;
    s.check_in_step();
    const Clock::time_point deadline = Clock::now() + s.io_timeout;
    s.tx.clear();
    s.codec.encode(frame, s.tx);
    bool done = false;
    asio::error_code result;
    std::size_t written = 0;
    asio::async_write(s.socket, asio::buffer(s.tx), [&](const asio::error_code& ec, std::size_t n) {
        result = ec;
        written = n;
        done = true;
    });
    const bool timed_out = s.run_with_deadline(done, deadline);
    if (result == asio::error::operation_aborted && timed_out) {
        // Part of the frame may be out: the server reads the rest of the stream as its remainder.
        s.out_of_step = true;
        throw DbError::network("send timeout");
    }
    if (result) throw connection_io_error(result);
    if (written != s.tx.size()) throw DbError::io(common::SystemError{EPIPE, "failed to write frame to transport"});
}

Frame Client::recv_frame() {
    Impl& s = *impl_;
    s.check_in_step();
    for (;;) {
        Frame f = s.read_frame();
        std::deque<Frame>* queue = connection_is_push(f.msg_type)            ? &s.pushes
                                   : connection_is_reliable_push(f.msg_type) ? &s.reliable
                                                                             : nullptr;
        if (queue == nullptr) return f;
        // As a view the push would keep the whole receive block it arrived in alive (a large reply's among
        // them) while it waits, unread; its own copy keeps the queue's memory to its payloads.
        f.payload = protocol::SharedBytes::copy_of(f.payload.span());
        if (queue->size() >= kMaxQueuedPushes) queue->pop_front();
        queue->push_back(std::move(f));
    }
}

void Client::sleep_for(std::chrono::nanoseconds delay) {
    Impl& s = *impl_;
    asio::steady_timer timer(s.io, delay);
    bool done = false;
    timer.async_wait([&](const asio::error_code&) { done = true; });
    s.io.restart();
    while (!done) s.io.run_one();
}

void Client::login(std::string_view user, std::string_view password, std::string_view database) {
    // Time-zone offset 0 hours, and the client takes streamed results.
    send_frame(Frame(message_type::LOGIN, protocol::login::encode_login({.user = user,
                                                                          .password = password,
                                                                          .database = database,
                                                                          .tz_offset_hours = 0,
                                                                          .streaming_results = true})));
    const Frame reply = recv_frame();
    switch (reply.msg_type) {
        case message_type::LOGIN_OK:
            impl_->session_id = storage::segment::path_text::utf8_lossy(reply.payload.span());
            return;
        case message_type::LOGIN_FAILED:
            throw DbError::auth(storage::segment::path_text::utf8_lossy(reply.payload.span()));
        default:
            impl_->out_of_step = true;
            throw DbError::protocol(fmt::format("unexpected login response type: {}", reply.msg_type));
    }
}

std::chrono::nanoseconds Client::ping() {
    const Clock::time_point start = Clock::now();
    send_frame(Frame(message_type::PING));
    const Frame reply = recv_frame();
    if (reply.msg_type != message_type::PONG) {
        impl_->out_of_step = true;
        throw DbError::protocol(fmt::format("expected PONG, got {}", reply.msg_type));
    }
    return Clock::now() - start;
}

void Client::close() {
    try {
        send_frame(Frame(message_type::LOGOUT));
    } catch (const DbError&) {
        // The server may be gone already; the connection ends either way.
    }
    asio::error_code ignored;
    impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

const std::optional<std::string>& Client::session_id() const { return impl_->session_id; }
const std::deque<Frame>& Client::push_queue() const { return impl_->pushes; }
const std::deque<Frame>& Client::reliable_queue() const { return impl_->reliable; }
void Client::set_io_timeout(std::chrono::nanoseconds timeout) { impl_->io_timeout = timeout; }
void Client::mark_out_of_step() { impl_->out_of_step = true; }
bool Client::out_of_step() const { return impl_->out_of_step; }

}  // namespace korvel::net::client
