#pragma once
// `RequestHandler`: one client connection's side of the server. It holds the connection's login session
// (current database, open transaction, bulk-import mode) from one request to the next and turns one request
// frame at a time into its reply frames: LOGIN, LOGOUT, PING, transaction control, FLUSH, BULK_INSERT, the
// SQL requests, prepared statements, subscriptions and a standby's replication requests. Owned by the connection and lent to one request worker at a time, so it is never used
// by two threads at once; the engine, the configuration and the login throttle are shared by every handler
// and must outlive it.
//
//   RequestHandler h(config, engine, "10.1.2.3", throttle);
//   HandleResult r = h.handle(std::move(frame), token, stream_sender);   // DbError: the loop answers ERROR
//   ...
//   h.disconnect();   // once the client has gone, on a blocking thread

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bounded_channel.h"
#include "common/config/server_config.h"
#include "common/query_cancel.h"
#include "net/handler_replies.h"
#include "net/login_throttle.h"
#include "protocol/codec.h"
#include "sql/execution/services/session.h"

namespace asio {
class any_io_executor;
}  // namespace asio
namespace korvel::sql::execution::change_events {
class SubscriberHandle;
}  // namespace korvel::sql::execution::change_events
namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::execution::query_registry {
class QueryRegistration;
struct ListedRequest;
}  // namespace korvel::sql::execution::query_registry

namespace korvel::net {

using sql::execution::engine::Engine;
using sql::execution::engine::Session;
using FrameSender = common::bounded_channel::Sender<Frame>;

inline constexpr std::string_view kHandlerTarget = "korvel::net::handler";

// The request ends the connection without a reply (LOGOUT).
struct CloseConnection {
    friend bool operator==(CloseConnection, CloseConnection) = default;
};
// The reply frames (possibly none), or the end of the connection. A failure is a thrown `DbError`.
using HandleResult = std::variant<std::vector<Frame>, CloseConnection>;

class RequestHandler {
  public:
    // `peer_address` is the client's IP address without the port: the key of the login back-off.
    RequestHandler(std::shared_ptr<const common::config::ServerConfig> config, std::shared_ptr<Engine> engine,
                   std::string peer_address, std::shared_ptr<LoginThrottle> throttle);
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;
    // Rolls back an open transaction and ends bulk-import mode when `disconnect` did not run.
    ~RequestHandler();

    // ---- requests
    // One request: the token is marked running (not cancellable for BULK_INSERT, FLUSH, COMMIT and
    // ROLLBACK) and registered as the thread's running statement, `stream_sender` is the request's stream
    // channel; both and the payload are released before this returns, whatever the outcome. A logged-in
    // session's query, bulk insert, flush, commit or rollback is listed in the engine's running-query
    // registry while it runs.
    HandleResult handle(Frame frame, std::shared_ptr<common::query_cancel::CancelToken> token,
                        std::optional<FrameSender> stream_sender);
    // QUERY and QUERY_SHARED: always exactly one reply frame. The only error thrown is a failed flush of
    // "STOP BULK IMPORT".
    std::vector<Frame> handle_query(std::span<const std::uint8_t> payload);

    // The statements of the next request's QUERY text, parsed by the caller, which has also listed the request
    // under that text and the session's database when `listed`; dropped at the end of that request. `constant`:
    // the text is one SELECT of literals alone, whose answer the connection may keep for the same text.
    void hand_parsed(std::vector<sql::parser::Statement> statements, bool listed, bool constant = false);
    // Whether the QUERY `payload` asks for the constant SELECT whose answer this connection keeps, under the
    // session's own database and time zone, so that the caller may run it at once without parsing it.
    bool keeps_constant_answer(std::span<const std::uint8_t> payload) const;
    // Lists the next request, which `keeps_constant_answer` said is the kept SELECT, under `token`, the text
    // and the session's database; an empty registration without a registry or a token.
    sql::execution::query_registry::QueryRegistration list_kept_answer(
        const std::shared_ptr<common::query_cancel::CancelToken>& token);
    // The caller has listed the next request, a QUERY, under its text and the session's database; dropped at
    // the end of that request.
    void mark_listed() { handed_listed_ = true; }
    // The caller has found (`keeps_constant_answer`) that the next request asks for the kept answer, and has
    // listed it when `listed`; dropped at the end of that request.
    void hand_kept(bool listed) {
        handed_kept_ = true;
        handed_listed_ = listed;
    }

    // ---- the connection's end
    // The client has gone: the open transaction rolled back, bulk-import mode ended and, when no session
    // of the server remains in it, the tables bulk loads left dirty flushed. Once, after the last request.
    void disconnect();
    void rollback_open_transaction();

    // ---- connection state
    // The channel of frames the server sends unasked; replaces (and drops) the one before.
    void set_push_sender(FrameSender sender) { push_sender_ = std::move(sender); }
    // The runtime's executor, on which the delivery tasks of reliable subscriptions run; installed by the
    // connection beside the push sender. Without one a reliable subscription is refused as unavailable.
    void set_executor(const asio::any_io_executor& executor);
    const std::optional<FrameSender>& push_sender() const { return push_sender_; }
    const std::optional<Session>& session() const { return session_; }
    std::optional<Session>& session() { return session_; }
    const std::string& peer_address() const { return peer_address_; }

  private:
    std::vector<Frame> dispatch(const Frame& frame);
    std::vector<Frame> login(std::span<const std::uint8_t> payload);
    std::vector<Frame> bulk_insert(std::span<const std::uint8_t> payload);
    std::vector<Frame> flush();
    std::vector<Frame> begin();
    std::vector<Frame> commit();
    std::vector<Frame> rollback();
    // The query path's session commands.
    std::vector<Frame> start_bulk_import();
    std::vector<Frame> stop_bulk_import();
    // Leaves bulk-import mode when the session is in it and, when no session of the server remains in it,
    // flushes the tables bulk loads left dirty. A failed flush is thrown, with the mode left all the same.
    struct BulkExit {
        std::uint64_t remaining = 0;                // sessions of the server still in bulk-import mode
        std::optional<std::uint64_t> rows_flushed;  // when a flush ran
    };
    BulkExit leave_bulk_import();

    // Prepared statements (handler_prepared.cpp).
    std::vector<Frame> prepare(std::span<const std::uint8_t> payload);
    std::vector<Frame> execute(std::span<const std::uint8_t> payload);
    std::vector<Frame> close_statement(std::span<const std::uint8_t> payload);
    std::vector<Frame> batch_execute(std::span<const std::uint8_t> payload);

    // Subscriptions, plain and reliable (handler_subscribe.cpp).
    std::vector<Frame> subscribe(std::span<const std::uint8_t> payload);
    std::vector<Frame> unsubscribe(std::span<const std::uint8_t> payload);
    std::vector<Frame> reliable_subscribe(std::span<const std::uint8_t> payload);
    std::vector<Frame> reliable_ack(std::span<const std::uint8_t> payload);
    std::vector<Frame> reliable_unsubscribe(std::span<const std::uint8_t> payload);
    // The connection's plain subscriptions leave the hub and the session's reliable ones are released with
    // their bookmarks; `on_drop` picks the destructor's log texts. Never throws.
    void release_subscriptions(bool on_drop) noexcept;

    // A standby's requests (handler_replication.cpp). REPL_ACK answers nothing.
    std::vector<Frame> repl_hello(std::span<const std::uint8_t> payload);
    std::vector<Frame> repl_segment_fetch(std::span<const std::uint8_t> payload);
    std::vector<Frame> repl_ack(std::span<const std::uint8_t> payload);
    // Lists the running request in the engine's registry under `sql` and `database` (empty: the session's)
    // until the result is dropped; an empty registration without a session or a request token.
    sql::execution::query_registry::QueryRegistration register_request(std::string_view sql,
                                                                       std::string_view database = {});

    std::shared_ptr<const common::config::ServerConfig> config_;
    std::shared_ptr<Engine> engine_;
    std::string peer_address_;
    std::shared_ptr<LoginThrottle> throttle_;
    std::optional<Session> session_;
    std::optional<FrameSender> stream_sender_;  // the running request's, cleared at its end
    std::shared_ptr<common::query_cancel::CancelToken> request_token_;  // the running request's, cleared at its end
    // `hand_parsed`'s, `mark_listed`'s and `hand_kept`'s, cleared at the request's end.
    std::vector<sql::parser::Statement> handed_;
    bool handed_parsed_ = false;
    bool handed_listed_ = false;
    bool handed_constant_ = false;
    bool handed_kept_ = false;
    // The last constant SELECT answered whole: a SELECT of literals alone answers the same for the same text
    // under the same time zone, so the next ask of it is answered without a parse, a plan or an encoding.
    struct ConstantAnswer {
        std::string sql;
        std::int32_t tz_offset_hours = 0;
        std::vector<sql::parser::Statement> statements;  // what the query log's test reads
        std::vector<std::uint8_t> encoded;               // the result payload without its trailer
        std::optional<std::string> logged;  // the masked text a "query received" event shows; none for a probe
        // The running-query listing, made at the first ask under the session's database and made again
        // once that database has changed.
        std::shared_ptr<const sql::execution::query_registry::ListedRequest> listed;
    };
    std::optional<ConstantAnswer> constant_answer_;
    // The kept answer when `sql`, asked under `database` (empty: none named), is its text.
    const ConstantAnswer* kept_answer_for(std::string_view database, std::string_view sql) const;
    std::vector<Frame> answer_kept(const ConstantAnswer& kept, std::chrono::steady_clock::time_point start);
    std::optional<FrameSender> push_sender_;
    // The segment a standby is fetching, copied whole at its first chunk: every later chunk comes from the
    // same copy, so the standby never joins two versions of a file that changed between requests.
    struct SegmentCopy {
        std::string database, table, file;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<SegmentCopy> segment_copy_;
    // The connection's registration with the pub/sub hub, made by its first SUBSCRIBE.
    std::shared_ptr<const sql::execution::change_events::SubscriberHandle> subscriber_;
    std::shared_ptr<asio::any_io_executor> executor_;
};

}  // namespace korvel::net
