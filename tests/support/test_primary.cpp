/*
 * Serves standbys over loopback TCP, answering the three replication requests itself and passing
 * other frames to the server's request handler. One io thread accepts; each connection then has a
 * reader running `serve` and a writer draining a bounded frame channel, so replies and pushed
 * events meet in that channel and one thread writes the socket. An accepted hello adds a push
 * thread that merges the log's backlog with its live queue and feeds the same channel. Threads
 * watch `Conn::stop`, and `TestPrimary::stop` ends them in order: the io thread first, then every
 * connection is cut, then joined.
 */
#include "support/test_primary.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "common/bounded_channel.h"
#include "common/config/server_config.h"
#include "net/handler.h"
#include "net/handler_replies.h"
#include "net/login_throttle.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/replication/replication.h"

namespace korvel::test {

// Named, as the state's members use these types.
namespace primary_detail {

using asio::ip::tcp;
using protocol::codec::Frame;
namespace message_type = protocol::codec::message_type;
namespace chan = common::bounded_channel;
namespace repl = storage::replication;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "korvel::net::handler";
// Both codec limits, for ordinary and for bulk messages, are set to this 256 MiB.
constexpr std::uint64_t kMaxMessage = 256ull << 20;
// Caps the data of one segment reply at 4 MiB. A standby that asks for more gets a shorter chunk
// and has to continue from a later offset.
constexpr std::uint64_t kMaxChunk = 4ull << 20;

// The acceptance of a REPL_HELLO; `hello` queues it itself instead of returning it as a reply.
Frame ok_zero() { return net::ok_count_frame(0); }

// One accepted connection and its threads. The `conns` list keeps it alive until `stop()` has
// joined it, even after the peer has left, which is why push threads may hold a plain pointer to
// it.
struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Set by whichever side ends first: the reader, the writer or `cut()`. The writer and push
    // threads wait at most 100 ms on their queues before they look at it again.
    std::atomic<bool> stop{false};
    std::optional<chan::Sender<Frame>> out;  // the reader's; push threads hold copies
    std::thread reader;
    std::thread writer;
    std::mutex mu;
    std::vector<std::thread> pushes;  // guarded by `mu`

    // The flag alone would not wake a reader blocked in `read_some`; the shutdown does. The
    // descriptor stays open until the Conn is destroyed, so threads still using it cannot hit a
    // reused number.
    void cut() {
        stop = true;
        ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
    // The reader goes first because it alone starts the writer and adds push threads; once it has
    // ended, both are final.
    void join() {
        if (reader.joinable()) reader.join();
        std::vector<std::thread> p;
        {
            std::lock_guard lock(mu);
            // Taken out under the lock and joined outside it, so `mu` is not held while a push
            // thread winds down.
            p.swap(pushes);
        }
        for (std::thread& t : p) t.join();
        if (writer.joinable()) writer.join();
    }
};

// What a push thread owns for its whole life, moved into it by `hello`.
struct PushArgs {
    std::shared_ptr<repl::ReplicationLog> log;
    repl::StandbyRegistration registration;
    repl::StandbyReceiver live;
    std::vector<repl::SequencedEvent> backlog;
    // A copy of the reader's sender, so the channel stays open for this thread after the reader
    // has reset its own.
    chan::Sender<Frame> out;
    // The last number the standby already holds; pushing starts one above it.
    std::uint64_t from_seq = 0;
    Conn* conn = nullptr;
};

// The standby needs `next` next; what overtook an earlier event waits in `pending`.
void push_run(PushArgs a) {
    std::uint64_t next = a.from_seq + 1;
    // Ordered by number and keyed by it, so an event found both in the backlog and in the live
    // queue takes one slot.
    std::map<std::uint64_t, repl::SharedEvent> pending;
    auto offer = [&](const repl::SequencedEvent& e) {
        // Drops what was already sent. With 7 sent, `next` is 8, and a second 7 from the live
        // queue is ignored.
        if (e.seq >= next) pending[e.seq] = e.event;
    };
    // Sends the run that starts at `next`, its highest number persisted first; false once the connection
    // is gone.
    auto round = [&] {
        std::vector<repl::SequencedEvent> run;
        // Takes consecutive numbers and stops at the first gap. With `next` 6 and 6, 7 and 9
        // pending, it takes 6 and 7, then meets 9 where 8 is due and leaves it for a later round.
        for (auto it = pending.find(next); it != pending.end() && it->first == next + run.size(); it = pending.erase(it)) {
            run.push_back({it->first, it->second});
        }
        // Nothing to send yet is no failure; the caller goes on waiting for the missing number.
        if (run.empty()) return true;
        // Has to come before the first send: a crash in between may then skip numbers, but cannot
        // leave a standby holding a number above the stored one.
        a.log->persist_seq(run.back().seq);
        for (const repl::SequencedEvent& e : run) {
            if (a.out.send(Frame(message_type::REPL_EVENT, repl::encode_repl_event(e.seq, *e.event))) !=
                chan::SendResult::Sent) {
                return false;
            }
            next = e.seq + 1;
        }
        return true;
    };
    for (const repl::SequencedEvent& e : a.backlog) offer(e);
    a.backlog.clear();
    // The round runs before the wait, so the backlog goes out even when no live event follows.
    while (round() && !a.conn->stop) {
        std::optional<repl::SequencedEvent> got;
        const chan::RecvStatus st = a.live.recv_for(got, 100ms);
        // The log's end of the live queue is gone, so no further event can come.
        if (st == chan::RecvStatus::Closed) break;
        if (st == chan::RecvStatus::Timeout) continue;
        offer(*got);
        // Whatever is queued already joins this round.
        for (got.reset(); a.live.try_recv(got) == chan::RecvStatus::Item; got.reset()) offer(*got);
    }
    // Reached from each way out of the loop, so the log does not keep a queue that nobody reads.
    a.log->unregister_standby(a.registration);
}

}  // namespace primary_detail

using namespace primary_detail;

// Shared by all threads through plain pointers. They stay valid because `stop()`, which the
// destructor calls, joins those threads before the state is released.
struct TestPrimary::State {
    std::shared_ptr<sql::execution::engine::Engine> engine;
    std::shared_ptr<const common::config::ServerConfig> config;
    std::shared_ptr<net::LoginThrottle> throttle = std::make_shared<net::LoginThrottle>();
    // Declared ahead of `acceptor`, which is built on it and must be destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread io_thread;
    std::uint16_t port = 0;
    // Raised by reader threads and read from any thread without `mu`.
    std::atomic<std::uint64_t> sessions{0};
    std::mutex mu;
    bool stopped = false;                      // guarded by `mu`
    std::list<std::shared_ptr<Conn>> conns;    // guarded by `mu`

    void accept_next();
    void serve(const std::shared_ptr<Conn>& conn);
    std::vector<Frame> dispatch(Conn& conn, net::RequestHandler& handler, Frame frame, bool& close);
    std::vector<Frame> hello(Conn& conn, net::RequestHandler& handler, std::span<const std::uint8_t> payload);
    std::vector<Frame> fetch(net::RequestHandler& handler, std::span<const std::uint8_t> payload);
    void ack(net::RequestHandler& handler, std::span<const std::uint8_t> payload);
    // Asks for the privilege on the global scope; both the hello and the later fetches and acks go
    // through it, so a revoked user is refused again on the next request.
    bool may_replicate(const std::string& user) const {
        return engine->auth()->check_privilege(user, PermissionType::Replication, ObjectType::Global, "*");
    }
};

// Arms one accept; the handler arms the next, which also keeps `io.run()` supplied with work.
void TestPrimary::State::accept_next() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        // An accept error ends the chain, as no further accept is armed.
        if (ec) return;
        auto conn = std::make_shared<Conn>(std::move(socket));
        {
            std::lock_guard lock(mu);
            // `stop()` has already taken the list, so a connection added now would not be joined.
            // Returning drops the last reference and closes the socket.
            if (stopped) return;
            conns.push_back(conn);
            // Started under `mu`, so whoever finds the connection in the list also finds `reader`
            // set.
            conn->reader = std::thread([this, conn] { serve(conn); });
        }
        accept_next();
    });
}

// The reader thread's body. It decodes frames, queues their replies in order and, when it ends,
// takes the connection down with it.
void TestPrimary::State::serve(const std::shared_ptr<Conn>& conn) {
    const protocol::codec::FrameCodec codec =
        protocol::codec::FrameCodec(kMaxMessage).with_max_bulk_message_size(kMaxMessage);
    auto [tx, rx] = chan::make<Frame>(1024);
    conn->out = std::move(tx);
    // The lambda's own shared pointer keeps the connection alive while it writes.
    conn->writer = std::thread([conn, codec, rx = std::move(rx)]() mutable {
        for (;;) {
            std::optional<Frame> f;
            const chan::RecvStatus st = rx.recv_for(f, 100ms);
            if (st == chan::RecvStatus::Closed || conn->stop) break;
            if (st == chan::RecvStatus::Timeout) continue;
            std::vector<std::uint8_t> bytes;
            codec.encode(*f, bytes);
            asio::error_code ec;
            asio::write(conn->socket, asio::buffer(bytes), ec);
            if (ec) break;
        }
        conn->stop = true;
    });
    net::RequestHandler handler(config, engine, "127.0.0.1", throttle);
    protocol::codec::ReceiveBuffer buffer;
    bool close = false;
    while (!close && !conn->stop) {
        std::optional<Frame> frame;
        try {
            frame = codec.decode(buffer);
        } catch (const DbError&) {
            // A frame the codec rejects ends the connection without a reply, unlike a DbError from
            // `dispatch`, which becomes an error frame and leaves it open.
            break;
        }
        // No whole frame is buffered yet: read more and decode again. A large frame may take many
        // turns.
        if (!frame) {
            std::span<std::uint8_t> room = buffer.prepare();
            asio::error_code ec;
            const std::size_t n = conn->socket.read_some(asio::buffer(room.data(), room.size()), ec);
            if (ec || n == 0) break;
            buffer.commit(n);
            continue;
        }
        std::vector<Frame> replies;
        try {
            replies = dispatch(*conn, handler, std::move(*frame), close);
        } catch (const DbError& e) {
            replies = net::one_reply(net::error_frame_for(e));
        }
        for (Frame& r : replies) {
            // The writer has gone, so the loop ends instead of serving requests whose replies
            // cannot be delivered.
            if (conn->out->send(std::move(r)) != chan::SendResult::Sent) close = true;
        }
    }
    handler.disconnect();
    conn->stop = true;
    conn->out.reset();
    ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
}

std::vector<Frame> TestPrimary::State::dispatch(Conn& conn, net::RequestHandler& handler, Frame frame, bool& close) {
    // Points into `frame`, so it is read just by the cases that return before `frame` is moved
    // into the handler.
    const std::span<const std::uint8_t> payload = frame.payload.span();
    switch (frame.msg_type) {
        case message_type::REPL_HELLO: return hello(conn, handler, payload);
        case message_type::REPL_SEGMENT_FETCH: return fetch(handler, payload);
        case message_type::REPL_ACK: ack(handler, payload); return {};
        default: break;
    }
    net::HandleResult r = handler.handle(std::move(frame), nullptr, std::nullopt);
    if (std::holds_alternative<net::CloseConnection>(r)) {
        close = true;
        return {};
    }
    return std::get<std::vector<Frame>>(std::move(r));
}

// Checks run from cheap to costly, and nothing is registered with the log until all have passed.
// The payload is the user, the password and an 8-byte little-endian sequence number.
std::vector<Frame> TestPrimary::State::hello(Conn& conn, net::RequestHandler& handler,
                                             std::span<const std::uint8_t> payload) {
    if (!handler.session()) return net::one_reply(net::error_frame("REPL_HELLO requires LOGIN first"));
    const std::shared_ptr<repl::ReplicationLog>& log = engine->replication_log();
    if (!log) return net::one_reply(net::error_frame("server is not a replication primary"));
    const protocol::codec::StringRead user = protocol::codec::read_string(payload);
    const protocol::codec::StringRead password = protocol::codec::read_string(user.rest);
    if (password.rest.size() < 8) return net::one_reply(net::error_frame("REPL_HELLO payload truncated"));
    const std::uint64_t from_seq = protocol::wire::load_le(password.rest.data(), 8);
    const std::string& session_user = handler.session()->user;
    if (user.value != session_user) {
        return net::one_reply(net::error_frame(fmt::format(
            "REPL_HELLO user '{}' does not match the logged-in user '{}'", user.value, session_user)));
    }
    bool valid = false;
    try {
        // An authentication that throws leaves `valid` false, and the standby gets the same answer
        // as for a wrong password.
        valid = engine->auth()->authenticate(user.value, password.value);
    } catch (const DbError&) {
    }
    if (!valid) {
        return net::one_reply(net::error_frame(fmt::format("REPL_HELLO credentials for user '{}' are invalid", session_user)));
    }
    if (!may_replicate(session_user)) {
        return net::one_reply(net::error_frame(fmt::format("access denied for user '{}' to REPLICATION", session_user)));
    }
    // The number in the hello counts as an ack: the standby states that it holds everything up to
    // it.
    log->record_standby_ack(from_seq);
    auto [tx, rx] = chan::make<repl::SequencedEvent>(repl::kStandbyQueueCapacity);
    // Must precede the backlog read. An event logged between the two then reaches the queue, at
    // worst twice, and `push_run` drops the repeat; in the other order it could be in neither.
    const repl::StandbyRegistration registration = log->register_standby(std::move(tx));
    std::vector<repl::SequencedEvent> backlog;
    try {
        backlog = log->backlog_since(from_seq);
    } catch (const DbError& e) {
        log->unregister_standby(registration);
        return net::one_reply(net::error_frame(e.display()));
    }
    // Ahead of every push, so the standby reads the acceptance first.
    if (conn.out->send(ok_zero()) != chan::SendResult::Sent) {
        log->unregister_standby(registration);
        return {};
    }
    PushArgs args{log, registration, std::move(rx), std::move(backlog), *conn.out, from_seq, &conn};
    {
        std::lock_guard lock(conn.mu);
        conn.pushes.emplace_back([args = std::move(args)]() mutable { push_run(std::move(args)); });
    }
    // The acceptance was queued earlier, so a standby may read it a moment before this count
    // rises.
    sessions.fetch_add(1);
    // Empty because the acceptance is already in the channel; returning it here would send it
    // twice.
    return {};
}

// Answers with a chunk, a "gone" frame or an error frame. The payload is three strings, then an
// 8-byte offset and a 4-byte length.
std::vector<Frame> TestPrimary::State::fetch(net::RequestHandler& handler, std::span<const std::uint8_t> payload) {
    if (!handler.session()) return net::one_reply(net::error_frame("REPL_SEGMENT_FETCH requires LOGIN first"));
    const std::shared_ptr<repl::ReplicationLog>& log = engine->replication_log();
    if (!log) return net::one_reply(net::error_frame("server is not a replication primary"));
    const std::string& user = handler.session()->user;
    if (!may_replicate(user)) {
        return net::one_reply(net::error_frame(fmt::format("access denied for user '{}' to REPLICATION", user)));
    }
    const protocol::codec::StringRead db = protocol::codec::read_string(payload);
    const protocol::codec::StringRead table = protocol::codec::read_string(db.rest);
    const protocol::codec::StringRead file = protocol::codec::read_string(table.rest);
    if (file.rest.size() < 12) return net::one_reply(net::error_frame("REPL_SEGMENT_FETCH payload truncated"));
    const std::uint64_t offset = protocol::wire::load_le(file.rest.data(), 8);
    // A requested length of 0 is raised to 1, so a fetch below the end of the file returns at
    // least one byte.
    const std::uint64_t max_len = std::max<std::uint32_t>(protocol::wire::load_u32(file.rest.data() + 8), 1);
    for (std::string_view name : {db.value, table.value, file.value}) {
        // Each name has to be a single path component. The test is on text, so a harmless name
        // such as "a..b" is refused too.
        if (name.find_first_of("/\\:") != std::string_view::npos || name.find("..") != std::string_view::npos) {
            return net::one_reply(net::error_frame("REPL_SEGMENT_FETCH: unsafe path"));
        }
    }
    const std::filesystem::path path = engine->data_dir() / db.value / table.value / file.value;
    platform::File f;
    try {
        f = engine->files().open(path, platform::OpenMode::Read);
    } catch (const DbError& e) {
        // A missing file that the log knows was superseded gets its own frame, so the standby can
        // tell it from a failed read.
        if (e.os_code() == ENOENT && log->segment_superseded(db.value, table.value, file.value)) {
            return net::one_reply(Frame(message_type::REPL_SEGMENT_GONE));
        }
        return net::one_reply(net::error_frame(
            fmt::format("segment fetch failed for {}.{}/{}: {}", db.value, table.value, file.value, common::os_error_text(e))));
    }
    const std::uint64_t size = f.size();
    // Testing the offset first keeps `size - offset` from wrapping. For a 10 MiB file, offset 8
    // MiB and length 16 MiB, the smallest of 16, 4 and 2 MiB gives 2 MiB.
    const std::uint64_t n = offset >= size ? 0 : std::min({max_len, kMaxChunk, size - offset});
    std::vector<std::uint8_t> reply;
    // The reply starts with 16 bytes, file size and offset, and the data follows. At or past the
    // end just these 16 go out, which still tells the standby the size.
    reply.reserve(16 + n);
    protocol::wire::put_u64(reply, size);
    protocol::wire::put_u64(reply, offset);
    reply.resize(16 + n);
    if (n > 0) f.pread_exact(std::span(reply).subspan(16), offset);
    return net::one_reply(Frame(message_type::REPL_SEGMENT_CHUNK, std::move(reply)));
}

void TestPrimary::State::ack(net::RequestHandler& handler, std::span<const std::uint8_t> payload) {
    // Acks have no reply, so a short, unauthenticated or unprivileged one is dropped silently.
    if (payload.size() < 8 || !handler.session() || !may_replicate(handler.session()->user)) return;
    const std::uint64_t applied = protocol::wire::load_le(payload.data(), 8);
    if (const std::shared_ptr<repl::ReplicationLog>& log = engine->replication_log()) log->record_standby_ack(applied);
    common::log::debug(kTarget, "standby replication ack", {{"applied_seq", applied}});
}

std::unique_ptr<TestPrimary> TestPrimary::start(std::shared_ptr<sql::execution::engine::Engine> engine) {
    if (!engine || !engine->replication_log()) throw InternalFault("a test primary needs an engine with a replication log");
    auto state = std::make_shared<State>();
    state->engine = std::move(engine);
    state->config = std::make_shared<const common::config::ServerConfig>(common::config::ServerConfig::defaults());
    // Port 0 lets the system choose a free port, which can be read back only after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    state->port = state->acceptor.local_endpoint().port();
    // Armed before the io thread starts, because `run()` returns at once when it has no work.
    state->accept_next();
    state->io_thread = std::thread([s = state.get()] { s->io.run(); });
    return std::unique_ptr<TestPrimary>(new TestPrimary(std::move(state)));
}

TestPrimary::TestPrimary(std::shared_ptr<State> state) : state_(std::move(state)) {}

TestPrimary::~TestPrimary() { stop(); }

std::uint16_t TestPrimary::port() const { return state_->port; }

std::string TestPrimary::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::uint64_t TestPrimary::sessions_started() const { return state_->sessions.load(); }

// A second call returns at once, even while the first is still joining.
void TestPrimary::stop() {
    std::list<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopped) return;
        state_->stopped = true;
        // Flag and list change under one lock, so a connection is either in this list or turned
        // away by the accept handler.
        conns.swap(state_->conns);
    }
    asio::post(state_->io, [s = state_.get()] {
        asio::error_code ec;
        s->acceptor.close(ec);
    });
    state_->io.stop();
    if (state_->io_thread.joinable()) state_->io_thread.join();
    // All are cut before the first join, so they wind down side by side instead of one after
    // another.
    for (const std::shared_ptr<Conn>& c : conns) c->cut();
    for (const std::shared_ptr<Conn>& c : conns) c->join();
}

}  // namespace korvel::test
