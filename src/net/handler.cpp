// The request frame's set-up and tear-down, the dispatch on its type, the session requests (LOGIN,
// transaction control, FLUSH, BULK_INSERT) and the clean-up when the connection ends.

#include "net/handler.h"

#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/query_memory.h"
#include "net/bulk_insert.h"
#include "platform/uuid.h"
#include "protocol/login.h"
#include "protocol/message_type.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/parser/statement.h"
#include "storage/catalog/auth/auth_manager.h"

namespace korvel::net {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
namespace engine = sql::execution::engine;
using common::query_cancel::CancelToken;

namespace {

using Clock = std::chrono::steady_clock;

// The bound is inclusive: bulk_insert warns at exactly ten seconds, and it measures only inserts
// that succeeded, since a DbError leaves for the catch block before the elapsed time is taken.
constexpr std::chrono::seconds kSlowBulkInsert{10};

std::vector<Frame> not_logged_in() { return one_reply(error_frame("not logged in")); }

// Decides which of two calls handle makes on the request's token before any work starts: these
// four types are made not cancellable, the rest are marked running. An INSERT sent as QUERY text
// is thus marked running, while the same rows sent as BULK_INSERT are not cancellable.
bool never_cancelled(std::uint8_t type) {
    return type == message_type::BULK_INSERT || type == message_type::FLUSH || type == message_type::COMMIT ||
           type == message_type::ROLLBACK;
}

// The requests listed as running without a statement text; QUERY lists itself with its text.
bool listed_without_text(std::uint8_t type) {
    // The first four types are those of never_cancelled; EXECUTE, BATCH_EXECUTE and
    // REPL_SEGMENT_FETCH are listed too, but their tokens are marked running. Adding QUERY here
    // would list it twice, because handle_query makes its own registration.
    return type == message_type::BULK_INSERT || type == message_type::FLUSH || type == message_type::COMMIT ||
           type == message_type::ROLLBACK || type == message_type::EXECUTE ||
           type == message_type::BATCH_EXECUTE || type == message_type::REPL_SEGMENT_FETCH;
}

}  // namespace

RequestHandler::RequestHandler(std::shared_ptr<const common::config::ServerConfig> config,
                               std::shared_ptr<Engine> engine, std::string peer_address,
                               std::shared_ptr<LoginThrottle> throttle)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      peer_address_(std::move(peer_address)),
      throttle_(std::move(throttle)) {
    // Tests the members, not the parameters: those were moved from in the initializer list and
    // would read as null here.
    if (!config_ || !engine_ || !throttle_) {
        throw InternalFault("a request handler needs a configuration, an engine and a login throttle");
    }
}

// Does the clean-up for a handler destroyed without disconnect. After a disconnect the bulk-import
// part finds the mode already 0 and does nothing. Nothing may be thrown out of a destructor, so
// the flush failure is logged and dropped, whatever its type.
RequestHandler::~RequestHandler() {
    release_subscriptions(true);
    rollback_open_transaction();
    if (session_ && session_->bulk_import_mode != 0) {
        session_->bulk_import_mode = 0;
        try {
            // The last session to leave flushes what bulk loads left dirty and lets compaction run again.
            (void)engine_->bulk().end_bulk_import();
        } catch (const DbError& e) {
            log::warn(kHandlerTarget, "failed to flush bulk-import dirty tables on handler drop",
                      {{"error", e.display()}});
        } catch (...) {
            log::warn(kHandlerTarget, "failed to flush bulk-import dirty tables on handler drop",
                      {{"error", std::string_view("unexpected failure")}});
        }
    }
}

// Sets up the request's state under guards, then returns what dispatch makes. The result is built
// before the locals go, in reverse order: the listing, the stream sender and token, the statement
// memory, the thread's registration, the handed-over statements and last the payload. Handlers
// read the payload through views, so it has to outlive them. A DbError is not caught here: the
// guards still run and the caller receives it.
HandleResult RequestHandler::handle(Frame frame, std::shared_ptr<CancelToken> token,
                                    std::optional<FrameSender> stream_sender) {
    // Released last, after the stream sender and the thread's registration.
    ScopeExit release_payload([&frame] { frame.payload = {}; });
    // Statements handed over belong to this request alone, however it ends.
    ScopeExit drop_handed([this] {
        // handle_query moves the statements out and resets some flags as it reads them, but
        // handed_listed_ is merely read there, and a request of another type or one that fails
        // early takes nothing. Without this reset the next request could run with statements
        // parsed from another text.
        handed_.clear();
        handed_parsed_ = false;
        handed_listed_ = false;
        handed_constant_ = false;
        handed_kept_ = false;
    });
    stream_sender_ = std::move(stream_sender);
    // Copied before the token is moved into the thread's registration below. register_request and
    // list_kept_answer need it to list the request, and without a token they list nothing.
    request_token_ = token;
    if (token) {
        if (never_cancelled(frame.msg_type)) {
            token->make_not_cancellable();
        } else {
            token->mark_running();
        }
    }
    common::query_cancel::ScopedCurrent registered(std::move(token));
    const common::ScopedStatementMemory statement_memory;
    // Dropping the last sender closes the request's stream channel.
    ScopeExit drop_stream([this] {
        stream_sender_.reset();
        request_token_.reset();
    });

    // Answered before dispatch, with no reply frame. The session stays set: an open transaction
    // and the bulk-import mode are undone by disconnect or the destructor, not here.
    if (frame.msg_type == message_type::LOGOUT) {
        if (session_) {
            log::info(kHandlerTarget, "logout", {{"session", session_->session_id}});
        } else {
            log::info(kHandlerTarget, "logout");
        }
        return CloseConnection{};
    }
    // Dropped once the reply is made or the request failed.
    sql::execution::query_registry::QueryRegistration running;
    // Before login this yields an empty registration, so a request that will be refused for want
    // of a session is not listed.
    if (listed_without_text(frame.msg_type)) running = register_request("");
    return dispatch(frame);
}

// Has to be called before handle for the same request, as handle clears all of this when it ends.
// With `listed` set, handle_query skips its own registration; with `constant` set, it may keep the
// answer for the next ask. Both count only when the request names no database.
void RequestHandler::hand_parsed(std::vector<sql::parser::Statement> statements, bool listed, bool constant) {
    handed_ = std::move(statements);
    handed_parsed_ = true;
    handed_listed_ = listed;
    handed_constant_ = constant;
}

// Returns an empty registration when there is no session, token or registry, so callers need no
// check of their own. An empty `database` means the session's. handle_query calls this before it
// switches the session to the request's database, which is why it passes that name along.
sql::execution::query_registry::QueryRegistration RequestHandler::register_request(std::string_view sql,
                                                                                   std::string_view database) {
    const auto& registry = engine_->query_registry();
    if (!session_ || !request_token_ || !registry) return {};
    const Session& s = *session_;
    return sql::execution::query_registry::QueryRegistry::register_query(
        registry, request_token_, s.session_id, s.user, std::string(database.empty() ? s.database : database), sql);
}

// Routes by type alone and catches nothing: a DbError from the engine in begin, commit or
// rollback, for example, passes through to the caller of handle, while bulk_insert and flush turn
// theirs into an error reply.
std::vector<Frame> RequestHandler::dispatch(const Frame& frame) {
    const std::span<const std::uint8_t> payload = frame.payload.span();
    const std::uint8_t type = frame.msg_type;
    switch (type) {
        case message_type::QUERY:
        case message_type::QUERY_SHARED: return handle_query(payload);
        // Needs no login, so a client can test the connection before it has a session.
        case message_type::PING: return one_reply(Frame(message_type::PONG, std::vector<std::uint8_t>{}));
        case message_type::LOGIN: return login(payload);
        case message_type::LOGIN_FAILED: return one_reply(error_frame("authentication failed"));
        case message_type::BINARY_RESULT: return one_reply(error_frame("unexpected binary result message"));
        case message_type::BULK_INSERT: return bulk_insert(payload);
        case message_type::FLUSH: return flush();
        case message_type::BEGIN: return begin();
        case message_type::COMMIT: return commit();
        case message_type::ROLLBACK: return rollback();
        // Each of these checks the login itself: some read their payload first.
        case message_type::PREPARE: return prepare(payload);
        case message_type::EXECUTE: return execute(payload);
        case message_type::CLOSE_STATEMENT: return close_statement(payload);
        case message_type::BATCH_EXECUTE: return batch_execute(payload);
        case message_type::SUBSCRIBE: return subscribe(payload);
        case message_type::UNSUBSCRIBE: return unsubscribe(payload);
        case message_type::RELIABLE_SUBSCRIBE: return reliable_subscribe(payload);
        case message_type::RELIABLE_ACK: return reliable_ack(payload);
        case message_type::RELIABLE_UNSUBSCRIBE: return reliable_unsubscribe(payload);
        case message_type::REPL_HELLO: return repl_hello(payload);
        case message_type::REPL_SEGMENT_FETCH: return repl_segment_fetch(payload);
        case message_type::REPL_ACK: return repl_ack(payload);
        default: break;
    }
    log::warn(kHandlerTarget, "unsupported message type", {{"msg_type", static_cast<unsigned>(type)}});
    // The type is printed as at least two hex digits, so 10 reads as 0x0A. The reply is an
    // ordinary error frame, not CloseConnection.
    return one_reply(error_frame(fmt::format("unsupported message type: 0x{:02X}", type)));
}

// The order of checks decides what a client learns: throttle, password, account lock, database,
// existing session. A locked account or a missing database is named only after the right password.
// The session is stored at the very end, so a refusal at any step leaves the connection as it was.
std::vector<Frame> RequestHandler::login(std::span<const std::uint8_t> payload) {
    const protocol::login::LoginRequest request = protocol::login::decode_login(payload);
    const std::string username(request.user);
    const std::string database =
        request.database.empty() ? config_->storage.default_database : std::string(request.database);
    const std::int32_t timezone_offset_hours = request.tz_offset_hours;
    const bool streaming_results = request.streaming_results;

    // A peer that keeps failing is answered as a wrong password is, without the cost of a check.
    const LoginThrottle::Admission admission = throttle_->admit(peer_address_, username);
    if (!admission.allowed) {
        // Later refusals get the same reply but no log line.
        if (admission.first_refusal) {
            log::warn(kHandlerTarget, "login throttled", {{"peer", peer_address_}, {"username", username}});
        }
        return one_reply(login_failed_frame("invalid username or password"));
    }
    storage::catalog::auth::AuthManager& auth = *engine_->auth();
    if (!auth.authenticate(username, request.password)) {
        throttle_->record_failure(peer_address_, username);
        log::warn(kHandlerTarget, "login failed: invalid credentials", {{"username", username}});
        return one_reply(login_failed_frame("invalid username or password"));
    }
    // Recorded as soon as the password matches, so a login then refused for a lock, a missing
    // database or an existing session does not count as a failure with the throttle.
    throttle_->record_success(peer_address_, username);
    if (auth.is_account_locked(username)) {
        log::warn(kHandlerTarget, "login failed: account locked", {{"username", username}});
        return one_reply(login_failed_frame("account is locked"));
    }
    if (!engine_->database_exists(database)) {
        log::warn(kHandlerTarget, "login failed: database does not exist",
                  {{"username", username}, {"database", database}});
        return one_reply(login_failed_frame(fmt::format("database '{}' does not exist", database)));
    }
    // Overwriting the session would lose its transaction state and bulk-import mode, which the
    // clean-up reads to know what it must undo in the engine.
    if (session_) {
        log::warn(kHandlerTarget,
                  "duplicate login on an authenticated connection rejected to preserve existing session state "
                  "(prepared statements, active transaction)",
                  {{"username", username}});
        return one_reply(login_failed_frame(
            "connection already logged in; reuse the established session or open a new connection"));
    }
    Session s;
    s.user = username;
    s.database = database;
    s.last_activity = Clock::now();
    s.session_id = platform::uuid_text(platform::random_uuid());
    s.tz_offset_hours = timezone_offset_hours;
    s.streaming_results = streaming_results;
    log::info(kHandlerTarget, "login success",
              {{"username", s.user},
               {"database", s.database},
               {"session_id", s.session_id},
               {"timezone_offset_hours", s.tz_offset_hours}});
    session_ = std::move(s);
    // Reads the id from session_, because `s` has just been moved from.
    return one_reply(login_ok_frame(session_->session_id));
}

std::vector<Frame> RequestHandler::bulk_insert(std::span<const std::uint8_t> payload) {
    if (!session_) return not_logged_in();
    Session& s = *session_;
    // Set before the insert runs, so it stays set even when the insert fails. handle_query does it
    // the other way round: there an INSERT sets the flag only after at least one row was affected.
    s.has_written = true;
    const std::string database = s.database;
    const Clock::time_point start = Clock::now();
    try {
        const std::uint64_t rows =
            insert_bulk_payload(*engine_, database, payload, s.bulk_import_mode != 0, s.user);
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed >= kSlowBulkInsert) {
            log::warn(kHandlerTarget,
                      "slow bulk insert request: check the table COMPRESSION_LEVEL (zstd 19 is single-digit MB/s "
                      "per core) and the segment-manager seal WARN",
                      {{"db", database},
                       {"payload_len", payload.size()},
                       {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
        }
        return one_reply(ok_count_frame(rows));
    } catch (const DbError& e) {
        log::warn(kHandlerTarget, "bulk insert error",
                  {{"db", database}, {"session_id", s.session_id}, {"error", e.display()}});
        return one_reply(error_frame(e.display()));
    }
}

std::vector<Frame> RequestHandler::flush() {
    if (!session_) return not_logged_in();
    try {
        // The engine's FLUSH reports no row count.
        engine_->flush_all_tables();
    } catch (const DbError& e) {
        return one_reply(error_frame(e.display()));
    }
    // A constant for both the log and the reply: zero here does not mean that there was nothing to
    // flush.
    const std::uint64_t rows_flushed = 0;
    log::info(kHandlerTarget, "flushed all table buffers", {{"rows_flushed", rows_flushed}});
    return one_reply(ok_count_frame(rows_flushed));
}

std::vector<Frame> RequestHandler::begin() {
    if (!session_) return not_logged_in();
    Session& s = *session_;
    if (s.txn_state != engine::kTxnNone) return one_reply(error_frame("transaction already in progress"));
    // The count field of the reply carries this id, not a number of rows.
    const std::uint64_t id = engine_->begin(s).affected_count();
    return one_reply(ok_count_frame(id));
}

std::vector<Frame> RequestHandler::commit() {
    if (!session_) return not_logged_in();
    Session& s = *session_;
    // Tests for the absence of a transaction rather than for kTxnOpen, because handle_query moves
    // an open one on to kTxnWrites after an insert, and that must be committable too.
    if (s.txn_state == engine::kTxnNone) return one_reply(error_frame("no active transaction"));
    engine_->commit(s);
    return one_reply(ok_count_frame(0));
}

std::vector<Frame> RequestHandler::rollback() {
    if (!session_) return not_logged_in();
    Session& s = *session_;
    if (s.txn_state == engine::kTxnNone) return one_reply(error_frame("no active transaction"));
    const std::uint64_t rows = engine_->rollback(s);
    return one_reply(ok_count_frame(rows));
}

// Needs a session; both callers check for one first. With two sessions in bulk-import mode, the
// first to leave gets no row count and one remaining; the second gets the flushed rows and zero
// remaining.
RequestHandler::BulkExit RequestHandler::leave_bulk_import() {
    BulkExit out;
    if (session_->bulk_import_mode != 0) {
        // Cleared before the engine call: should the flush throw, the destructor will not end the
        // same session's bulk import a second time.
        session_->bulk_import_mode = 0;
        // The engine flushes as the last session in bulk-import mode leaves it.
        out.rows_flushed = engine_->bulk().end_bulk_import();
    }
    // A row count means this was the last session, so the engine is not asked again.
    out.remaining = out.rows_flushed ? 0 : engine_->bulk().active_bulk_imports();
    // Reached when nothing was flushed above and no session is in the mode, for instance on STOP
    // BULK IMPORT from a session that never started one, or when an ordinary session disconnects.
    if (!out.rows_flushed && out.remaining == 0) out.rows_flushed = engine_->bulk().finish_bulk_import();
    return out;
}

// The transaction is rolled back first, before the bulk-import flush. Failures of the rollback and
// DbErrors of the flush are logged, not passed on, so one failed step does not keep the next from
// running.
void RequestHandler::disconnect() {
    rollback_open_transaction();
    release_subscriptions(false);
    if (!session_) return;
    Session& s = *session_;
    // Read now because leave_bulk_import clears the mode, and log_ended needs to know afterwards
    // whether there was one to report.
    const bool was_bulk = s.bulk_import_mode != 0;
    auto log_ended = [&](std::uint64_t remaining) {
        if (!was_bulk) return;
        log::info(kHandlerTarget, "bulk import session ended on disconnect",
                  {{"remaining_bulk_sessions", remaining}, {"session_id", s.session_id}});
    };
    try {
        const BulkExit exit = leave_bulk_import();
        log_ended(exit.remaining);
        // Not tied to was_bulk: an ordinary session's disconnect can flush rows too, through
        // finish_bulk_import, and is then logged here without the line above.
        if (exit.rows_flushed && *exit.rows_flushed > 0) {
            log::info(kHandlerTarget, "flushed bulk-import dirty tables on disconnect",
                      {{"rows_flushed", *exit.rows_flushed}, {"session_id", s.session_id}});
        }
    } catch (const DbError& e) {
        // Only a flush fails, and a flush runs only once no session remains in bulk-import mode.
        log_ended(0);
        log::warn(kHandlerTarget, "failed to flush bulk-import dirty tables on disconnect", {{"error", e.display()}});
    }
    s.has_written = false;
}

// Shared by disconnect and the destructor, so it lets no failure of the rollback out. Does nothing
// without a session or a transaction, which lets both call it without a check.
void RequestHandler::rollback_open_transaction() {
    if (!session_ || session_->txn_state == engine::kTxnNone) return;
    // Taken before the rollback, which receives the session by reference and may change it; the
    // log lines need the id the transaction had.
    const std::uint64_t txn_id = session_->txn_id;
    try {
        const std::uint64_t rows = engine_->rollback(*session_);
        log::info(kHandlerTarget, "open transaction rolled back on disconnect",
                  {{"txn_id", txn_id}, {"rows_rolled_back", rows}});
    } catch (const DbError& e) {
        log::warn(kHandlerTarget, "failed to roll back open transaction on disconnect",
                  {{"txn_id", txn_id}, {"error", e.display()}});
    } catch (...) {
        log::warn(kHandlerTarget, "panicked while rolling back open transaction on disconnect", {{"txn_id", txn_id}});
    }
}

}  // namespace korvel::net
