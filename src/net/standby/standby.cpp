// The connection to the primary: one thread, one I/O context, one connection at a time. The applier and
// the segment fetch run inside the stream loop and read frames themselves, so the loop never reads while
// they do.

#include "net/standby/standby.h"

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <deque>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "net/standby/applier.h"
#include "net/standby/fetch.h"
#include "net/standby/tail_replay.h"
#include "platform/thread_name.h"
#include "protocol/login.h"
#include "protocol/message_type.h"
#include "protocol/replication.h"
#include "sql/execution/engine/engine.h"
#include "storage/replication/seq_files.h"

namespace korvel::net::standby {

namespace log = common::log;
namespace mt = protocol::codec::message_type;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStandbyTarget = "korvel::storage::replication::standby";
constexpr auto kBackoffResetAfter = std::chrono::seconds(30);

DbError standby_io_error(const asio::error_code& ec) {
    return DbError::io(common::SystemError{ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value())});
}

bool standby_clean_end(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

protocol::codec::FrameCodec standby_codec() {
    return protocol::codec::FrameCodec(kStandbyMaxMessage)
        .with_max_bulk_message_size(kStandbyMaxMessage)
        .with_compression_threshold(protocol::codec::kDefaultCompressionThreshold);
}

// Frames over a connected stream (plain TCP or TLS), with blocking reads and writes.
template <class Stream>
class AsioFrameStream final : public FrameStream {
  public:
    explicit AsioFrameStream(Stream stream) : stream_(std::move(stream)), codec_(standby_codec()) {}

    void send(const Frame& frame) override {
        out_.clear();
        codec_.encode(frame, out_);
        asio::error_code ec;
        const std::size_t n = asio::write(stream_, asio::buffer(out_), ec);
        if (ec) throw standby_io_error(ec);
        if (n != out_.size()) throw DbError::io(common::SystemError{EIO, "failed to write frame to transport"});
    }

    std::optional<Frame> receive() override {
        if (waiting_) return std::exchange(waiting_, std::nullopt);
        while (true) {
            if (std::optional<Frame> f = codec_.decode(rx_)) return f;
            asio::error_code ec;
            const std::span<std::uint8_t> room = rx_.prepare();
            const std::size_t n = stream_.read_some(asio::buffer(room.data(), room.size()), ec);
            rx_.commit(n);
            if (n > 0) continue;
            if (standby_clean_end(ec)) {
                if (rx_.empty()) return std::nullopt;
                throw DbError::io(common::SystemError{EIO, "bytes remaining on stream"});
            }
            if (ec) throw standby_io_error(ec);
        }
    }

    bool frame_waiting() override {
        if (!waiting_) waiting_ = codec_.decode(rx_);
        return waiting_.has_value();
    }

  private:
    Stream stream_;
    protocol::codec::FrameCodec codec_;
    std::optional<Frame> waiting_;  // decoded by `frame_waiting`, returned by the next `receive`
    protocol::codec::ReceiveBuffer rx_;
    std::vector<std::uint8_t> out_;
};

std::pair<std::string, std::string> split_addr(std::string_view addr) {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        throw DbError::storage("connect primary: invalid socket address");
    }
    std::string_view host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(addr.substr(colon + 1))};
}

tcp::socket connect_primary(asio::io_context& io, const std::string& addr) {
    const auto [host, port] = split_addr(addr);
    tcp::resolver resolver(io);
    asio::error_code ec;
    const tcp::resolver::results_type found = resolver.resolve(host, port, ec);
    if (ec) throw DbError::storage(fmt::format("connect primary: {}", standby_io_error(ec).message()));
    tcp::socket socket(io);
    asio::error_code last;
    for (const auto& entry : found) {
        asio::error_code ignored;
        socket.close(ignored);
        socket.connect(entry.endpoint(), last);
        if (!last) return socket;
    }
    if (last) throw DbError::storage(fmt::format("connect primary: {}", standby_io_error(last).message()));
    throw DbError::storage("connect primary: could not resolve to any address");
}

// The verifying client side: TLS 1.2 or later, the primary's chain checked against the configured
// certificates, its name against `host`.
std::unique_ptr<asio::ssl::context> client_tls_context(const Engine& engine, const std::string& ca_file) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
        throw DbError::config("replication TLS: cannot require TLS 1.2");
    }
    const std::vector<std::uint8_t> pem = engine.files().read_file(ca_file);
    asio::error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) throw DbError::config(fmt::format("replication TLS: cannot load {}: {}", ca_file, ec.message()));
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return ctx;
}

std::vector<std::uint8_t> login_payload(const StandbyParams& p) {
    // Offset 0 hours; results are not streamed.
    return protocol::login::encode_login({.user = p.user,
                                          .password = p.password,
                                          .database = p.database,
                                          .tz_offset_hours = 0,
                                          .streaming_results = false});
}

void send_ack(FrameStream& stream, std::uint64_t applied) {
    stream.send(Frame(mt::REPL_ACK, protocol::replication::encode_repl_ack(applied)));
}

// Before a snapshot of the primary: every database goes, as if the primary had dropped it, so nothing the
// primary no longer has survives the copy. A standby stopped in the middle is still behind and gets the
// whole snapshot again.
void forget_local_state(Engine& engine, AppliedSeqFile& applied, ApplyContext connection) {
    std::vector<std::string> databases;
    {
        std::shared_lock read(engine.catalogs()->lock);
        for (const auto& [name, catalog] : engine.catalogs()->map) databases.push_back(name);
    }
    std::sort(databases.begin(), databases.end());
    for (const std::string& db : databases) {
        apply_event(storage::replication::ReplicationEvent{storage::replication::CatalogEvent{db, {}}}, 0, engine,
                    applied, connection);
    }
}

// Everything of one connection after the login; ends only by throwing.
[[noreturn]] void stream_loop(FrameStream& stream, const StandbyParams& params, Engine& engine,
                              const StopFlag& stop) {
    stream.send(Frame(mt::LOGIN, login_payload(params)));
    {
        std::optional<Frame> reply = stream.receive();
        if (!reply) throw DbError::storage("connection closed during handshake");
        if (reply->msg_type != mt::LOGIN_OK) {
            if (reply->payload.size() == 0) {
                throw DbError::auth(fmt::format("handshake failed (frame 0x{:02X})", reply->msg_type));
            }
            throw DbError::auth(lossy_utf8(reply->payload.span()));
        }
    }
    AppliedSeqFile applied = AppliedSeqFile::open(engine.data_dir(), engine.files());
    const std::uint64_t from_seq = applied.persisted();
    const protocol::replication::ReplHello hello{
        .user = params.user, .password = params.password, .from_seq = from_seq};
    stream.send(Frame(mt::REPL_HELLO, protocol::replication::encode_repl_hello(hello)));
    log::info(kStandbyTarget, "replication stream connected",
              {{"primary", params.primary_addr}, {"from_seq", from_seq}});

    // Frames that had already arrived when a batch began, taken off the stream before their turn so that
    // the sidecars among them are staged meanwhile; older than any event a segment fetch defers.
    struct Arrived {
        Frame frame;
        std::optional<EventFrame> event;  // REPL_EVENT's, parsed
    };
    std::deque<Arrived> ahead;
    DeferredQueue deferred;
    TailRowCache tail_rows;
    UnsyncedWrites unsynced;
    // The loop ends only by throwing: appends of a batch left without its sync must not read as held later.
    ScopeExit take_back([&] { take_back_unsynced(engine, unsynced); });
    // Read again by every connection: an event that failed part way may have changed the one in memory.
    ParkedMemtables parked = load_parked(engine);
    std::uint64_t applied_since_ack = 0;
    // Events numbered 0 are a snapshot of the primary, which comes first when its ring cannot serve this
    // standby; the first live event after them ends it.
    bool in_snapshot = false;
    const auto count_applied = [&] {
        if (++applied_since_ack < kAckEvery) return;
        send_ack(stream, applied.persisted());
        applied_since_ack = 0;
    };
    // Events that arrived together are recorded as applied once, after the last of them and after the
    // syncs they put off (one per tail and directory); one that comes again after a crash in between is
    // applied as before.
    std::uint64_t unrecorded_seq = 0;
    std::uint64_t unrecorded = 0;
    // The last batch's record, written while the next batch is applied.
    common::exec_pool::Pending recording;
    const auto recorded = [&] {
        if (recording.active()) recording.wait();
    };
    // An event that records itself.
    const auto apply_one = [&](const ReplicationEvent& event, std::uint64_t seq) {
        recorded();
        apply_event(event, seq, engine, applied, ApplyContext{stream, deferred, tail_rows, parked, &unsynced});
    };
    const auto apply_live = [&](const ReplicationEvent& event, std::uint64_t seq) {
        apply_event(event, seq, engine, applied, ApplyContext{stream, deferred, tail_rows, parked, &unsynced}, false);
        unrecorded_seq = seq;
        if (++unrecorded >= kApplyBatch || (ahead.empty() && deferred.events.empty() && !stream.frame_waiting())) {
            record_batch(engine, applied, unsynced, unrecorded_seq, recording);
            unrecorded = 0;
        }
        count_applied();
    };
    const auto parsed = [](Frame frame) {
        Arrived a{std::move(frame), std::nullopt};
        if (a.frame.msg_type == mt::REPL_EVENT) a.event = parse_event_frame(a.frame.payload.span());
        return a;
    };
    // The frames waiting behind `first` read, and the sidecars among the tail events that lead them staged.
    const auto read_ahead = [&](const EventFrame& first) {
        const std::uint64_t done = std::max(applied.persisted(), unrecorded_seq);
        std::vector<std::pair<std::uint64_t, const ReplicationEvent*>> run;
        if (first.seq > done) run.emplace_back(first.seq, &first.event);
        bool leading = first.seq != 0;
        while (ahead.size() < kApplyBatch && stream.frame_waiting()) {
            std::optional<Frame> f = stream.receive();
            if (!f) break;
            ahead.push_back(parsed(std::move(*f)));
            const std::optional<EventFrame>& e = ahead.back().event;
            if (!e || e->seq == 0) leading = false;
            if (leading && e->seq > done) run.emplace_back(e->seq, &e->event);
        }
        stage_ahead(run, engine, tail_rows, unsynced);
    };
    while (true) {
        if (stop->load(std::memory_order_relaxed)) throw DbError::storage("applier stopped");
        if (ahead.empty() && !deferred.events.empty()) {
            DeferredEvent next = deferred.pop();
            if (next.seq == 0) {
                apply_one(next.event, 0);
                continue;
            }
            in_snapshot = false;
            apply_live(next.event, next.seq);
            continue;
        }
        Arrived next = [&] {
            if (!ahead.empty()) {
                Arrived a = std::move(ahead.front());
                ahead.pop_front();
                return a;
            }
            std::optional<Frame> f = stream.receive();
            if (!f) throw DbError::storage("primary closed the stream");
            return parsed(std::move(*f));
        }();
        const Frame* frame = &next.frame;
        switch (frame->msg_type) {
            case mt::REPL_EVENT: {
                const EventFrame& e = *next.event;
                // Not while events a fetch deferred wait: they are older than what the stream holds.
                if (ahead.empty() && deferred.events.empty() && stream.frame_waiting()) read_ahead(e);
                if (e.seq == 0) {
                    if (!in_snapshot) {
                        log::warn(kStandbyTarget, "standby replaces its data with a snapshot of the primary",
                                  {{"applied_seq", applied.persisted()}});
                        // The snapshot replaces the whole state: nothing parked before it waits for anything.
                        parked.clear();
                        recorded();
                        forget_local_state(engine, applied, ApplyContext{stream, deferred, tail_rows, parked, &unsynced});
                        in_snapshot = true;
                    }
                    apply_one(e.event, 0);
                    break;
                }
                if (e.seq <= std::max(applied.persisted(), unrecorded_seq)) break;
                if (in_snapshot) {
                    log::info(kStandbyTarget, "standby snapshot of the primary applied", {{"seq", e.seq}});
                    in_snapshot = false;
                }
                if (stop->load(std::memory_order_relaxed)) throw DbError::storage("applier stopped");
                apply_live(e.event, e.seq);
                break;
            }
            case mt::OK:
                break;
            case mt::ERROR:
                throw DbError::storage(fmt::format("primary rejected the replication handshake: {}",
                                                   lossy_utf8(frame->payload.span())));
            default:
                log::debug(kStandbyTarget, "ignoring frame on replication stream", {{"msg_type", frame->msg_type}});
                break;
        }
    }
}

[[noreturn]] void run_connection(asio::io_context& io, asio::ssl::context* tls, const StandbyParams& params,
                                 Engine& engine, const StopFlag& stop) {
    tcp::socket socket = connect_primary(io, params.primary_addr);
    if (!tls) {
        AsioFrameStream<tcp::socket> stream(std::move(socket));
        stream_loop(stream, params, engine, stop);
    }
    asio::ssl::stream<tcp::socket> secured(std::move(socket), *tls);
    const std::string host = split_addr(params.primary_addr).first;
    // The name a certificate is for, and the one the primary is asked to present.
    SSL_set_tlsext_host_name(secured.native_handle(), host.c_str());
    secured.set_verify_callback(asio::ssl::host_name_verification(host));
    asio::error_code ec;
    secured.handshake(asio::ssl::stream_base::client, ec);
    if (ec) throw DbError::storage(fmt::format("connect primary: TLS handshake failed: {}", ec.message()));
    AsioFrameStream<asio::ssl::stream<tcp::socket>> stream(std::move(secured));
    stream_loop(stream, params, engine, stop);
}

}  // namespace

void follow_stream(FrameStream& stream, const StandbyParams& params, Engine& engine, const StopFlag& stop) {
    stream_loop(stream, params, engine, stop);
}

void run(const StandbyParams& params, const std::shared_ptr<Engine>& engine, const StopFlag& stop,
         const StandbyOptions& options) {
    asio::io_context io(1);
    std::unique_ptr<asio::ssl::context> tls;
    if (params.tls_ca_file.empty()) {
        log::warn(kStandbyTarget, "replication link to the primary is not encrypted",
                  {{"primary", params.primary_addr}});
    }
    const auto sleep = [&](std::chrono::milliseconds d) {
        if (options.sleep) return options.sleep(d);
        asio::steady_timer timer(io, d);
        asio::error_code ignored;
        timer.wait(ignored);
    };
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!stop->load(std::memory_order_relaxed)) {
        const Steady::time_point attempt_start = Steady::now();
        std::string error;
        try {
            if (!params.tls_ca_file.empty() && !tls) tls = client_tls_context(*engine, params.tls_ca_file);
            run_connection(io, tls.get(), params, *engine, stop);
        } catch (const DbError& e) {
            error = e.display();
        } catch (const std::exception& e) {
            // An applier fault or an allocation that failed ends this connection, not the follower.
            error = DbError::internal(e.what()).display();
        }
        log::warn(kStandbyTarget, "replication stream ended; reconnecting",
                  {{"error", error}, {"backoff_ms", static_cast<std::uint64_t>(backoff.count())}});
        if (stop->load(std::memory_order_relaxed)) return;
        if (Steady::now() - attempt_start > kBackoffResetAfter) backoff = kFirstBackoff;
        sleep(backoff);
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

StopFlag start(std::shared_ptr<Engine> engine, StandbyParams params, StandbyOptions options) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([engine = std::move(engine), params = std::move(params), options = std::move(options), stop] {
            platform::set_current_thread_name("korvel-standby");
            run(params, engine, stop, options);
        }).detach();
    } catch (const std::system_error& e) {
        throw DbError::internal(fmt::format("failed to spawn standby replication thread: {}", e.what()));
    }
    return stop;
}

}  // namespace korvel::net::standby
