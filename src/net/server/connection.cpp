// The connection task: the TLS handshake, then the request loop. The loop is the socket's only writer; a
// reader coroutine on the same strand decodes frames into an inbox, so reading goes on while the loop
// writes or a request runs. Everything here runs on the connection's strand.

#include <deque>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "net/server/io_detail.h"
#include "net/server/pending_logins.h"
#include "protocol/receive_buffer.h"
#include "sql/execution/engine/engine.h"

namespace korvel::net::server {

namespace log = common::log;
namespace bounded_channel = common::bounded_channel;
using namespace asio::experimental::awaitable_operators;
using protocol::codec::FrameCodec;
using protocol::codec::ReceiveBuffer;

namespace {

// This and the byte bound apply twice, each time on its own: to the reader's inbox, where reaching
// one pauses reading, and to the loop's backlog during a request, where exceeding one closes the
// connection.
constexpr std::size_t kMaxPipelinedFrames = 1024;
constexpr std::uint64_t kMaxPipelinedBytes = 268435456;
// Until LOGIN has succeeded a frame of any type is at most this long: an anonymous peer pins little memory.
constexpr std::uint64_t kConnPreLoginFrameLimit = 65536;
// How long the loop waits for a cancelled worker to stop before it leaves the worker to a reaper.
constexpr Steady::duration kConnDisconnectWait = std::chrono::seconds(5);

// The peer closed between two frames. A close in the middle of a frame is queued as a `DbError`
// instead.
struct EndOfStream {};
using ReadItem = std::variant<Frame, DbError, EndOfStream>;

// What the reader and the loop share; strand-only apart from the notifiers.
struct ConnShared {
    explicit ConnShared(const asio::any_io_executor& ex) : wake(ex), reader_wake(ex) {}
    AsyncNotify wake;         // the loop's: a frame read, a stream or push frame queued, the worker done
    AsyncNotify reader_wake;  // the reader's: the inbox was emptied, or stop
    std::deque<ReadItem> inbox;
    std::uint64_t inbox_bytes = 0;  // payload bytes of the frames in `inbox`
    bool reader_waiting = false;    // the reader waits for room in `inbox`
    // Set after the reader's last item is queued, with no suspension between, so once it is true
    // and the inbox is empty nothing more can come.
    bool reader_done = false;
    bool stop_reader = false;
    // Written by the loop after each request and read by the reader before each decode, which is
    // how the reader changes from the small frame limit to the configured ones.
    bool logged_in = false;
};

// A threshold for pausing, not a hard cap: the reader tests it after decoding all its buffer
// holds, so an inbox at 1023 frames can still grow past 1024 in one round.
bool inbox_full(const ConnShared& sh) {
    return sh.inbox.size() >= kMaxPipelinedFrames || sh.inbox_bytes >= kMaxPipelinedBytes;
}

template <class Stream>
auto& lowest_socket(Stream& stream) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        return stream;
    } else {
        return stream.lowest_layer();
    }
}

// Each round decodes every complete frame in the buffer, wakes the loop once for the batch, waits
// while the inbox is full, then reads more. It refers to `stream` without owning it, so
// `connection_loop` must see `reader_done` before the stream goes.
template <class Stream>
asio::awaitable<void> conn_reader(Stream& stream, std::shared_ptr<ConnShared> sh, FrameCodec before_login,
                                  FrameCodec after_login) {
    ReceiveBuffer buffer;
    for (;;) {
        bool ended = false;
        for (;;) {
            std::optional<Frame> frame;
            try {
                frame = (sh->logged_in ? after_login : before_login).decode(buffer);
            } catch (const DbError& e) {
                // The error is queued behind the frames decoded before it, so the loop meets those
                // first. Nothing after a frame that failed to decode is read.
                sh->inbox.emplace_back(e);
                ended = true;
                break;
            }
            if (!frame) break;
            sh->inbox_bytes += frame->payload.size();
            sh->inbox.emplace_back(std::move(*frame));
        }
        if (!sh->inbox.empty()) sh->wake.notify();
        if (ended) break;
        // The reader runs ahead of the loop by at most the backlog's own bounds.
        while (inbox_full(*sh) && !sh->stop_reader) {
            sh->reader_waiting = true;
            co_await sh->reader_wake.wait();
            sh->reader_waiting = false;
        }
        // Nothing suspends between this test and the start of the read. A stop on the strand is
        // therefore either seen here or comes with the read already pending, where cancelling the
        // socket ends it.
        if (sh->stop_reader) break;
        const std::span<std::uint8_t> room = buffer.prepare();
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                       kAsTuple);
        if (ec) {
            if (sh->stop_reader) break;
            // A TLS peer that drops the connection without a closing alert shows up as
            // `stream_truncated` and is treated like a plain end of stream. Bytes left in the
            // buffer then tell a cut-off frame from a clean close.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                if (buffer.empty()) {
                    sh->inbox.emplace_back(EndOfStream{});
                } else {
                    sh->inbox.emplace_back(DbError::io(common::SystemError{0, "bytes remaining on stream"}));
                }
            } else {
                sh->inbox.emplace_back(io_error(ec));
            }
            break;
        }
        buffer.commit(n);
    }
    sh->reader_done = true;
    sh->wake.notify();
}

// The whole buffer, or an error: `Io` from the socket, `Network` "send timeout" when no byte left for
// `stall_secs` (0: no limit), so a peer that stops reading cannot hold its slots for ever.
template <class Stream>
asio::awaitable<void> write_all(Stream& stream, std::span<const std::uint8_t> bytes, std::uint64_t stall_secs) {
    std::size_t done = 0;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        // Most replies fit the socket buffer: written at once, with no timer and no wake-up.
        asio::error_code ec;
        // Without non-blocking mode the synchronous `write_some` could hold the thread until the
        // peer reads. With it, a full socket buffer gives `would_block`, `done` stays 0 and the
        // loop below takes over.
        if (!stream.non_blocking()) stream.non_blocking(true, ec);
        if (!ec) done = stream.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw io_error(ec);
    }
    while (done < bytes.size()) {
        const auto buf = asio::buffer(bytes.data() + done, bytes.size() - done);
        std::size_t n = 0;
        if (stall_secs == 0) {
            auto [ec, written] = co_await stream.async_write_some(buf, kAsTuple);
            if (ec) throw io_error(ec);
            n = written;
        } else {
            // A new timer for each partial write, so the limit is on standing still and not on the
            // whole reply: with 30 seconds, a large reply may take minutes as long as each write
            // completes within 30.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(stall_secs));
            auto r = co_await (stream.async_write_some(buf, kAsTuple) ||
                               timer.async_wait(kAsTuple));
            if (r.index() == 1) throw DbError::network("send timeout");
            auto [ec, written] = std::get<0>(r);
            if (ec) throw io_error(ec);
            n = written;
        }
        // `buf` is never empty here, so zero bytes without an error means no progress; going round
        // again could spin for ever.
        if (n == 0) throw DbError::io(common::SystemError{0, "failed to write whole buffer"});
        done += n;
    }
}

// A connection's standing until LOGIN succeeds: its place among the pending logins and its deadline.
// Strand-only, apart from the ticket, which the pool itself guards.
struct LoginWait {
    PendingLogins::Ticket ticket;
    Steady::time_point deadline;
    bool evicted = false;
    std::function<void()> on_evict;  // what wakes the phase the connection is in
};

struct ConnContext {
    Runtime::Impl* runtime;
    std::shared_ptr<ServerState> state;
    Strand strand;
    std::string peer_ip;
    std::shared_ptr<LoginWait> login;
};

// Serves one connection: `run` takes the next frame from `backlog_` or `idle_wait` and gives it to
// `run_request`, one at a time. `closing_` ends the loop and `result_` is what it ends with, empty
// for a close without an error. The handler moves to a worker for each request and comes back with
// its output. `ctx_` and `stream_` are references and must outlive the object, as must the
// configuration reached through them.
template <class Stream>
class ConnectionLoop {
  public:
    // `codec` is the logged-in codec the reader uses too: replies are encoded by the same rules.
    ConnectionLoop(Stream& stream, ConnContext& ctx, std::shared_ptr<ConnShared> sh, FrameCodec codec)
        : stream_(stream), ctx_(ctx), cfg_(*ctx.state->config), sh_(std::move(sh)), codec_(codec),
          stall_secs_(cfg_.server.connection_idle_timeout_secs),
          pools_{ctx.state->shared_slots, ctx.state->query_slots, ctx.state->admin_slots, ctx.state->login_slots} {}

    asio::awaitable<std::optional<DbError>> run();

  private:
    // Clears `send_buffer_` first, so frames encoded there and not yet flushed would be lost:
    // flush before calling this.
    asio::awaitable<void> write(const Frame& frame) {
        send_buffer_.clear();
        codec_.encode(frame, send_buffer_);
        co_await flush_send_buffer();
    }
    // What is queued in `send_buffer_`, in one write.
    asio::awaitable<void> flush_send_buffer() {
        co_await write_all(stream_, send_buffer_, stall_secs_);
        // One very large frame must not pin its memory for the rest of the connection. Smaller
        // buffers are kept, which saves an allocation per reply.
        if (send_buffer_.capacity() > 4 * protocol::codec::ReceiveBuffer::kRetainedBlock) {
            std::vector<std::uint8_t>().swap(send_buffer_);
        }
    }
    // False means that the connection must end. The error is only logged: both callers close
    // without putting it in the connection's result.
    asio::awaitable<bool> send_push(const Frame& frame) {
        try {
            co_await write(frame);
            co_return true;
        } catch (const DbError& e) {
            log::error(kServerTarget, "pubsub push send error", {{"error", e.display()}});
            co_return false;
        }
    }
    // Takes the oldest item and its bytes off the inbox's count. The reader is woken only if it
    // waits for room and there is some now; an error or end of stream carries no counted bytes.
    std::optional<ReadItem> take_read() {
        if (sh_->inbox.empty()) return std::nullopt;
        ReadItem item = std::move(sh_->inbox.front());
        sh_->inbox.pop_front();
        if (const Frame* f = std::get_if<Frame>(&item)) sh_->inbox_bytes -= std::min(sh_->inbox_bytes, f->payload.size());
        if (sh_->reader_waiting && !inbox_full(*sh_)) sh_->reader_wake.notify();
        return item;
    }
    // Chosen anew at each idle wait, because a session can enter or leave bulk import between
    // requests. 0 means no limit.
    std::uint64_t idle_limit() const {
        const bool bulk = handler_ && handler_->session() && handler_->session()->bulk_import_mode != 0;
        return bulk ? cfg_.server.bulk_import_idle_timeout_secs : cfg_.server.connection_idle_timeout_secs;
    }
    // Not logged in, and pushed out by newer connections or past the login deadline (which requests do not
    // extend): the connection is closed.
    bool login_overdue() {
        // An eviction that arrives after LOGIN has succeeded is ignored: the flag may be set, but
        // it no longer counts.
        if (sh_->logged_in) return false;
        const bool evicted = ctx_.login->evicted;
        if (!evicted && Steady::now() < ctx_.login->deadline) return false;
        log::warn(kServerTarget, evicted ? "closing connection not logged in: too many connections waiting to log in"
                                         : "closing connection not logged in: login deadline passed",
                  {{"peer", ctx_.peer_ip}});
        closing_ = true;
        return true;
    }
    // The idle wait: the next frame to dispatch, or none with `closing_` set (or a push written).
    asio::awaitable<std::optional<Frame>> idle_wait();
    // One request from dispatch to its last reply.
    asio::awaitable<void> run_request(Frame frame);

    Stream& stream_;
    ConnContext& ctx_;
    const common::config::ServerConfig& cfg_;
    std::shared_ptr<ConnShared> sh_;
    FrameCodec codec_;
    // The ordinary idle limit, also used for stalled writes; bulk import does not change it.
    std::uint64_t stall_secs_;
    SlotPools pools_;
    std::vector<std::uint8_t> send_buffer_;
    // Null while a worker has it, and for good when that worker is abandoned.
    std::unique_ptr<RequestHandler> handler_;
    std::optional<FrameSender> push_sender_;
    bounded_channel::Receiver<Frame> push_receiver_;
    // Frames that arrived while a request ran, waiting for their turn, with their payload bytes in
    // `pending_bytes_`.
    std::deque<Frame> backlog_;
    std::uint64_t pending_bytes_ = 0;
    bool closing_ = false;
    bool push_first_ = false;
    std::optional<DbError> result_;
};

// The handler and the push channel are set up once, then requests run strictly one after another.
// The login deadline is tested before each frame, so a peer that is not logged in cannot put it
// off with a full backlog.
template <class Stream>
asio::awaitable<std::optional<DbError>> ConnectionLoop<Stream>::run() {
    auto [push_tx, push_rx] =
        bounded_channel::make<Frame>(std::max<std::uint64_t>(cfg_.pubsub.notification_channel_capacity, 1));
    push_receiver_ = std::move(push_rx);
    // Pushes come from outside the strand; the waker only notifies, and the loop takes the frame
    // itself when it runs next.
    push_receiver_.set_waker([sh = sh_] { sh->wake.notify(); });
    push_sender_ = push_tx;
    handler_ = std::make_unique<RequestHandler>(ctx_.state->config, ctx_.state->engine, ctx_.peer_ip,
                                                ctx_.state->throttle);
    handler_->set_push_sender(std::move(push_tx));
    // The executor beneath the strand: what the handler starts on it is not serialized with this
    // loop.
    handler_->set_executor(ctx_.strand.get_inner_executor());

    while (!closing_) {
        if (login_overdue()) break;
        std::optional<Frame> next;
        // The backlog goes before the inbox because its frames are older: `run_request` moved them
        // out of the inbox in order, and later ones still lie there. Requests thus run in the
        // order they were sent.
        if (!backlog_.empty()) {
            next = std::move(backlog_.front());
            backlog_.pop_front();
            pending_bytes_ -= std::min<std::uint64_t>(pending_bytes_, next->payload.size());
        } else {
            next = co_await idle_wait();
        }
        // No frame means that a push was written or `closing_` was set; the loop condition tells
        // which.
        if (!next) continue;
        log::debug(kServerTarget, "message received", {{"msg_type", static_cast<unsigned>(next->msg_type)}});
        co_await run_request(std::move(*next));
        if (sh_->logged_in) ctx_.login->ticket.leave();
    }

    // No handler is left when the last worker was abandoned: the reaper has it then, and cleaning
    // up here as well would be a second time.
    if (handler_) co_await cleanup_connection(*ctx_.runtime, std::move(handler_), ctx_.state->shared_slots);
    log::info(kServerTarget, "connection closed");
    push_sender_.reset();
    push_receiver_.close();
    backlog_.clear();
    co_return std::move(result_);
}

// Returns after a single event. A written push also returns, so the next call starts a new idle
// limit, whereas the login deadline is a fixed point in time that nothing here moves.
template <class Stream>
asio::awaitable<std::optional<Frame>> ConnectionLoop<Stream>::idle_wait() {
    const std::uint64_t limit = idle_limit();
    const Steady::time_point idle_deadline =
        limit > 0 ? Steady::now() + std::chrono::seconds(limit) : Steady::time_point::max();
    // The earlier of the two decides when to wake. With 300 seconds of idle limit and 10 left to
    // log in, the wait lasts 10 and `login_overdue` then closes the connection.
    const Steady::time_point deadline = sh_->logged_in ? idle_deadline : std::min(idle_deadline, ctx_.login->deadline);
    for (;;) {
        // Which source goes first alternates, so neither pushes nor requests starve the other.
        push_first_ = !push_first_;
        for (int turn = 0; turn < 2; ++turn) {
            // The first pass flips the flag to true, so turn 0 tries pushes and turn 1 the inbox;
            // the next pass flips it to false and the inbox comes first.
            if ((turn == 0) == push_first_) {
                std::optional<Frame> push;
                if (push_receiver_.try_recv(push) == bounded_channel::RecvStatus::Item) {
                    if (!co_await send_push(*push)) closing_ = true;
                    co_return std::nullopt;
                }
                continue;
            }
            std::optional<ReadItem> item = take_read();
            if (!item) continue;
            if (Frame* frame = std::get_if<Frame>(&*item)) co_return std::move(*frame);
            closing_ = true;
            if (const DbError* e = std::get_if<DbError>(&*item)) {
                log::error(kServerTarget, "decode error", {{"error", e->display()}});
                // The peer learns why it is dropped; a failed write changes nothing.
                const Frame refusal = error_frame(e->display());
                try {
                    co_await write(refusal);
                } catch (const DbError&) {
                }
                result_ = *e;
            }
            co_return std::nullopt;
        }
        // Nothing can arrive any more, and without this test the wait below could last until the
        // idle limit, or for ever without one.
        if (sh_->reader_done && sh_->inbox.empty()) {
            closing_ = true;
            co_return std::nullopt;
        }
        if (login_overdue()) co_return std::nullopt;
        const Steady::time_point now = Steady::now();
        if (now >= idle_deadline) {
            log::warn(kServerTarget, "closing idle connection", {{"idle_timeout_secs", limit}});
            closing_ = true;
            co_return std::nullopt;
        }
        // Only reached when neither source had anything, so a frame that is ready is served even
        // if a limit has just run out. A wake-up promises nothing; everything is tested again.
        if (deadline != Steady::time_point::max()) {
            co_await sh_->wake.wait_for(deadline - now);
        } else {
            co_await sh_->wake.wait();
        }
    }
}

// Hands the handler to a worker and, until that is done, forwards its streamed frames, writes
// pushes and keeps reading from the peer. It ends in one of two ways: with the worker's output
// sent as the reply, or, when the connection breaks first, with the worker cancelled and
// `closing_` set.
template <class Stream>
asio::awaitable<void> ConnectionLoop<Stream>::run_request(Frame frame) {
    const common::config::ServerSettings& s = cfg_.server;
    ctx_.state->requests_in_flight.fetch_add(1, std::memory_order_relaxed);
    // Runs on every way out, also when the worker is left to the reaper, so an abandoned worker no
    // longer counts as a request in flight.
    const ScopeExit replied([&] { ctx_.state->requests_in_flight.fetch_sub(1, std::memory_order_release); });
    std::shared_ptr<CancelToken> token = CancelToken::create(s.statement_timeout_secs);
    // Room for one frame: a worker that streams a large result is held to the pace of the socket
    // instead of piling the result up in memory.
    auto [stream_tx, stream_rx] = bounded_channel::make<Frame>(1);
    stream_rx.set_waker([sh = sh_] { sh->wake.notify(); });
    std::shared_ptr<WorkerState> worker =
        spawn_request_worker(*ctx_.runtime, ctx_.strand, std::move(handler_), std::move(frame), pools_, token,
                             std::move(stream_tx), s.request_queue_timeout_secs, ctx_.state->engine);
    worker->set_on_done([sh = sh_] { sh->wake.notify(); });

    // Set when the connection must end while the request runs: the connection's result.
    std::optional<std::optional<DbError>> exit_reason;
    while (!worker->done() && !exit_reason) {
        // Whether this pass handled something. If so the sources are tried again before sleeping,
        // since each pass takes at most one streamed frame and one push.
        bool any = false;
        std::optional<Frame> chunk;
        if (stream_rx.try_recv(chunk) == bounded_channel::RecvStatus::Item) {
            any = true;
            try {
                co_await write(*chunk);
            } catch (const DbError& e) {
                log::error(kServerTarget, "query stream send error", {{"error", e.display()}});
                token->cancel_disconnected();
                exit_reason.emplace(e);
                break;
            }
        }
        std::optional<Frame> push;
        if (push_receiver_.try_recv(push) == bounded_channel::RecvStatus::Item) {
            any = true;
            if (!co_await send_push(*push)) {
                token->cancel_disconnected();
                exit_reason.emplace(std::nullopt);
                break;
            }
        }
        // The inbox is drained even though no second request can start: this is how a peer that
        // left is noticed while its request runs, and how the reader gets room again.
        while (std::optional<ReadItem> item = take_read()) {
            any = true;
            if (Frame* f = std::get_if<Frame>(&*item)) {
                const std::uint64_t len = f->payload.size();
                // The frame about to be added is counted in: with 1024 frames waiting the next is
                // refused, and a payload that brings the total to exactly the byte bound still
                // fits.
                if (backlog_.size() < kMaxPipelinedFrames && pending_bytes_ + len <= kMaxPipelinedBytes) {
                    pending_bytes_ += len;
                    backlog_.push_back(std::move(*f));
                    continue;
                }
                log::warn(kServerTarget, "pipelined request backlog limit reached; closing connection",
                          {{"limit", kMaxPipelinedFrames}, {"byte_limit", kMaxPipelinedBytes},
                           {"pending_bytes", pending_bytes_}});
                DbError busy = DbError::resource_busy(fmt::format(
                    "too many pipelined requests (limit {} frames / {} bytes)", kMaxPipelinedFrames, kMaxPipelinedBytes));
                // Cancelled before the refusal is written, so the worker is already stopping while
                // a slow peer holds up that write.
                token->cancel_disconnected();
                const Frame refusal = error_frame(busy.display());
                try {
                    co_await write(refusal);
                } catch (const DbError& e) {
                    log::error(kServerTarget, "send backlog error response failed", {{"error", e.display()}});
                }
                exit_reason.emplace(busy);
            } else if (const DbError* e = std::get_if<DbError>(&*item)) {
                log::error(kServerTarget, "decode error while query was running", {{"error", e->display()}});
                token->cancel_disconnected();
                const Frame refusal = error_frame(e->display());
                try {
                    co_await write(refusal);
                } catch (const DbError&) {
                }
                exit_reason.emplace(*e);
            } else {
                // A peer that closes its sending side during a request counts as gone: the request
                // is cancelled and no reply is sent.
                token->cancel_disconnected();
                exit_reason.emplace(std::nullopt);
            }
            break;
        }
        if (exit_reason) break;
        if (!any && !worker->done()) co_await sh_->wake.wait();
    }

    if (exit_reason) {
        // Nothing more is read from the stream: a worker blocked on it is released at once.
        stream_rx.close();
        const Steady::time_point deadline = Steady::now() + kConnDisconnectWait;
        while (!worker->done()) {
            const Steady::time_point now = Steady::now();
            if (now >= deadline) break;
            // Pushes and the reader use the same notifier, so a wake-up need not mean that the
            // worker is done; the remaining time is worked out again each round.
            co_await sh_->wake.wait_for(deadline - now);
        }
        if (worker->done()) {
            WorkerOutput out = worker->take();
            if (const DbError* e = std::get_if<DbError>(&out.result)) {
                log::error(kServerTarget, "request worker failed while disconnecting", {{"error", e->display()}});
            }
            // Taken back so that `run` can clean it up; the worker's reply is dropped.
            handler_ = std::move(out.handler);
        } else {
            log::warn(kServerTarget,
                      "client disconnected but the request worker did not stop; a reaper task will clean up when "
                      "it does");
            // The loop's callback is removed before the worker changes hands. `handler_` stays
            // null, which makes `run` skip its own cleanup.
            worker->set_on_done(nullptr);
            reap_abandoned_worker(*ctx_.runtime, worker, ctx_.state->shared_slots);
        }
        result_ = std::move(*exit_reason);
        closing_ = true;
        co_return;
    }

    WorkerOutput out = worker->take();
    handler_ = std::move(out.handler);
    // The reader sees this at its next decode. Frames it decoded while LOGIN was still running
    // were held to the limit that applies before login.
    sh_->logged_in = handler_ && handler_->session().has_value();
    // The frames still streamed and the replies go out together, in one write where they fit the buffer.
    send_buffer_.clear();
    std::optional<Frame> chunk;
    try {
        // The worker may finish with its last frame still in the channel, so that is emptied
        // before the reply to keep the order. Below the block size frames only gather in the
        // buffer.
        while (stream_rx.try_recv(chunk) == bounded_channel::RecvStatus::Item) {
            codec_.encode(*chunk, send_buffer_);
            chunk.reset();
            if (send_buffer_.size() < protocol::codec::ReceiveBuffer::kRetainedBlock) continue;
            co_await flush_send_buffer();
            send_buffer_.clear();
        }
        // On an error the refusal goes through `write`, which clears the buffer, so the streamed
        // frames have to leave first. A normal reply is appended to them instead.
        if (!send_buffer_.empty() && !std::holds_alternative<HandleResult>(out.result)) {
            co_await flush_send_buffer();
            send_buffer_.clear();
        }
    } catch (const DbError& e) {
        log::error(kServerTarget, "query stream send error", {{"error", e.display()}});
        result_ = e;
        closing_ = true;
        co_return;
    }
    // A `DbError` from the worker ends the connection once the peer has been told. If even that
    // cannot be written, the write's error becomes the result.
    if (const DbError* e = std::get_if<DbError>(&out.result)) {
        log::error(kServerTarget, "request handler error", {{"error", e->display()}});
        result_ = *e;
        closing_ = true;
        const Frame refusal = error_frame(e->display());
        try {
            co_await write(refusal);
        } catch (const DbError& w) {
            log::error(kServerTarget, "send error response failed", {{"error", w.display()}});
            result_ = w;
        }
        co_return;
    }
    const HandleResult& reply = std::get<HandleResult>(out.result);
    // A closing reply has no frames of its own, but streamed frames still in the buffer are sent
    // before the connection ends.
    const bool close = std::holds_alternative<CloseConnection>(reply);
    try {
        if (!close) {
            for (const Frame& f : std::get<std::vector<Frame>>(reply)) codec_.encode(f, send_buffer_);
        }
        if (!send_buffer_.empty()) co_await flush_send_buffer();
    } catch (const DbError& e) {
        log::error(kServerTarget, close ? "query stream send error" : "send error", {{"error", e.display()}});
        result_ = e;
        closing_ = true;
        co_return;
    }
    if (close) closing_ = true;
}

// Starts the reader beside the loop and does not return before both have ended, whatever ended the
// loop. From here on an eviction wakes the loop, which finds it in `login_overdue`.
template <class Stream>
asio::awaitable<std::optional<DbError>> connection_loop(Stream& stream, ConnContext& ctx) {
    const common::config::ServerConfig& cfg = *ctx.state->config;
    const std::uint64_t threshold =
        cfg.compression.enabled ? protocol::codec::kDefaultCompressionThreshold : protocol::codec::kNeverCompress;
    const FrameCodec after_login = FrameCodec(cfg.server.max_message_size)
                                       .with_max_bulk_message_size(cfg.server.max_bulk_message_size)
                                       .with_compression_threshold(threshold);
    // Before LOGIN nothing a peer sends grows past the frame limit, inflated or not.
    const FrameCodec before_login = FrameCodec(kConnPreLoginFrameLimit)
                                        .with_compression_threshold(threshold)
                                        .with_max_inflated_size(kConnPreLoginFrameLimit);
    auto sh = std::make_shared<ConnShared>(co_await asio::this_coro::executor);
    ctx.login->on_evict = [sh] { sh->wake.notify(); };
    const ScopeExit forget_loop([&] { ctx.login->on_evict = nullptr; });
    asio::co_spawn(ctx.strand, conn_reader(stream, sh, before_login, after_login), asio::detached);

    std::optional<DbError> result;
    std::exception_ptr failure;
    try {
        ConnectionLoop<Stream> loop(stream, ctx, sh, after_login);
        result = co_await loop.run();
    } catch (...) {
        // Kept and thrown again later: the reader must be waited for first, and `co_await` is not
        // allowed inside a handler.
        failure = std::current_exception();
    }
    // The reader refers to the stream: it ends before the stream goes.
    sh->stop_reader = true;
    sh->reader_wake.notify();
    asio::error_code ignored;
    lowest_socket(stream).cancel(ignored);
    while (!sh->reader_done) co_await sh->wake.wait();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Runs one connection from handshake to close and turns what escapes as a `DbError` or standard
// exception into a logged result. The permit is given back last, after the TLS stream is gone.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, SlotPool::Permit permit, ConnContext ctx,
                                      std::string peer) {
    std::optional<DbError> result;
    try {
        if (ctx.state->tls) {
            log::debug(kServerTarget, "Performing TLS handshake");
            asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), ctx.state->tls->context);
            // Pushed out of the pending logins meanwhile: the handshake ends at once.
            ctx.login->on_evict = [&tls] {
                asio::error_code ignored;
                tls.lowest_layer().cancel(ignored);
            };
            const ScopeExit forget_tls([&] { ctx.login->on_evict = nullptr; });
            if (ctx.login->evicted) ctx.login->on_evict();
            const std::uint64_t limit = ctx.state->config->server.tls_handshake_timeout_secs;
            asio::error_code ec;
            bool timed_out = false;
            if (limit > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(limit));
                auto r = co_await (tls.async_handshake(asio::ssl::stream_base::server, kAsTuple) ||
                                   timer.async_wait(kAsTuple));
                // Index 1 is the timer. The operator cancels the side that lost, so no handshake
                // is still using `tls` here.
                if (r.index() == 1) {
                    timed_out = true;
                } else {
                    ec = std::get<0>(std::get<0>(r));
                }
            } else {
                auto [e] = co_await tls.async_handshake(asio::ssl::stream_base::server, kAsTuple);
                ec = e;
            }
            if (timed_out) {
                result = DbError::network("TLS handshake timed out");
            } else if (ec) {
                result = DbError::network(fmt::format("TLS handshake failed: {}", ec.message()));
            } else {
                log::debug(kServerTarget, "TLS handshake completed");
                result = co_await connection_loop(tls, ctx);
            }
        } else {
            result = co_await connection_loop(socket, ctx);
        }
    } catch (const DbError& e) {
        result = e;
    } catch (const std::exception& e) {
        result = DbError::internal(e.what());
    }
    if (result) log::error(kServerTarget, "connection error", {{"peer", peer}, {"error", result->display()}});
    permit.reset();
}

}  // namespace

// The login deadline starts here, before the coroutine runs, so time spent in the TLS handshake
// counts against it.
void spawn_connection_task(Runtime::Impl& runtime, RuntimeIo& io, asio::ip::tcp::socket socket,
                           SlotPool::Permit permit, std::shared_ptr<ServerState> state) {
    asio::error_code ec;
    // Fails when the peer has already left; the task then runs with an empty address and logs the
    // peer as "unknown".
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    std::string peer_ip = ec ? std::string() : remote.address().to_string();
    std::string peer = ec ? std::string("unknown") : fmt::format("{}:{}", peer_ip, remote.port());
    Strand strand = asio::make_strand(io);
    auto login = std::make_shared<LoginWait>();
    login->deadline = Steady::now() + state->pending_logins->deadline();
    // The eviction is posted because `evicted` and `on_evict` belong to the strand. The pointer is
    // weak because `LoginWait` holds the ticket: a strong one would let the callback keep its own
    // ticket alive, and a connection that has ended is simply skipped.
    login->ticket = state->pending_logins->enter([strand, weak = std::weak_ptr<LoginWait>(login)] {
        asio::post(strand, [weak] {
            const std::shared_ptr<LoginWait> l = weak.lock();
            if (!l) return;
            l->evicted = true;
            if (l->on_evict) l->on_evict();
        });
    });
    ConnContext ctx{&runtime, std::move(state), strand, std::move(peer_ip), std::move(login)};
    asio::co_spawn(strand, connection_task(std::move(socket), std::move(permit), std::move(ctx), std::move(peer)),
                   asio::detached);
}

}  // namespace korvel::net::server
