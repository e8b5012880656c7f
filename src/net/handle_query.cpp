// The SQL requests QUERY and QUERY_SHARED: the payload's two forms, the bulk-import session commands, a
// database named for one statement, the streamed SELECT and the statement run whole by the engine, with
// the events and query-log records each outcome leaves.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "common/password_mask.h"
#include "net/handler.h"
#include "net/query_log.h"
#include "protocol/message_type.h"
#include "protocol/result.h"
#include "protocol/server_timings.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/engine/result_sink.h"
#include "sql/execution/engine/statement_text.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/functions/utf8.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "storage/catalog/auth/auth_manager.h"

namespace korvel::net {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
namespace engine = sql::execution::engine;
using sql::parser::Statement;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopBulkImport = "STOP BULK IMPORT";
constexpr std::string_view kStartBulkImport = "START BULK IMPORT";
// A constant SELECT's answer is kept for the next ask of it only up to this many bytes.
constexpr std::size_t kKeptAnswerLimit = 4096;

// Views into the request's payload.
struct QueryRequest {
    std::string_view database;  // empty: the request names none
    std::string_view sql;       // trimmed
};

std::string_view utf8_or_empty(std::span<const std::uint8_t> bytes) {
    if (base::validate_utf8(bytes)) return {};
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The string at the front of `bytes`, when it is one. The length is tested first: a text-only payload,
// the common form, then costs no exception.
std::optional<protocol::codec::StringRead> try_read_string(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    if (protocol::wire::load_u32(bytes.data()) > bytes.size() - 4) return std::nullopt;
    try {
        return protocol::codec::read_string(bytes);
    } catch (const DbError&) {
        return std::nullopt;  // not UTF-8
    }
}

// A database string and a text string, or the whole payload as the text.
QueryRequest decode_query(std::span<const std::uint8_t> payload) {
    QueryRequest r;
    std::span<const std::uint8_t> after_database = payload;
    if (const std::optional<protocol::codec::StringRead> db = try_read_string(payload)) {
        r.database = db->value;
        after_database = db->rest;
    }
    if (const std::optional<protocol::codec::StringRead> text = try_read_string(after_database)) {
        r.sql = sql::execution::functions::utf8::trim(text->value);
    } else {
        r.sql = sql::execution::functions::utf8::trim(utf8_or_empty(payload));
    }
    return r;
}

bool starts_with_ci(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && common::ascii_iequals(text.substr(0, word.size()), word);
}

bool is_insert_text(std::string_view sql) { return starts_with_ci(sql, "insert"); }

// USE, a space, and the rest: the statement whose database outlives the request.
bool is_use_text(std::string_view sql) { return sql.size() > 3 && starts_with_ci(sql, "use") && sql[3] == ' '; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "SELECT 1", with or without one ";": the clients' liveness probe, not worth an event. `sql` is trimmed.
bool is_probe_text(std::string_view sql) {
    std::string_view t = sql;
    if (!t.empty() && t.back() == ';') {
        t = sql::execution::functions::utf8::trim(t.substr(0, t.size() - 1), false, true);
    }
    std::string_view words[2];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_ascii_space(t[i])) ++i;
        const std::size_t start = i;
        while (i < t.size() && !is_ascii_space(t[i])) ++i;
        if (i == start) break;
        if (count == 2) return false;
        words[count++] = t.substr(start, i - start);
    }
    return count == 2 && common::ascii_iequals(words[0], "select") && words[1] == "1";
}

// The wire's side of a statement's answer: each streamed batch one RESULT_CHUNK frame through the
// request's channel, and the road the engine took, which decides what a failure leaves behind.
class ChunkSink final : public engine::ResultSink {
  public:
    ChunkSink(FrameSender* sender, std::uint64_t max_message_size)
        : sender_(sender), max_message_size_(max_message_size) {}

    bool streams() const override { return sender_ != nullptr; }
    void road(Road road) override { road_ = road; }
    void batch(types::RecordBatch batch) override {
        std::vector<std::uint8_t> payload =
            protocol::result::encode_batches(batch.schema().columns, std::span<const types::RecordBatch>(&batch, 1));
        if (payload.size() > max_message_size_) {
            throw DbError::resource_busy(fmt::format("query result chunk exceeded maximum message size of {} MB",
                                                     max_message_size_ / 1048576));
        }
        if (sender_->send(Frame(message_type::RESULT_CHUNK, std::move(payload))) !=
            common::bounded_channel::SendResult::Sent) {
            throw DbError::network("client disconnected during query stream");
        }
    }
    // A failure on the streamed road is answered as it is: no warning and no query-log record.
    bool whole() const { return road_ == Road::Whole; }

  private:
    FrameSender* sender_;
    std::uint64_t max_message_size_;
    Road road_ = Road::Whole;
};

}  // namespace

const RequestHandler::ConstantAnswer* RequestHandler::kept_answer_for(std::string_view database,
                                                                     std::string_view sql) const {
    if (!session_ || !database.empty() || !constant_answer_ || constant_answer_->sql != sql ||
        constant_answer_->tz_offset_hours != session_->tz_offset_hours) {
        return nullptr;
    }
    return &*constant_answer_;
}

bool RequestHandler::keeps_constant_answer(std::span<const std::uint8_t> payload) const {
    if (!constant_answer_) return false;
    // The kept text sent as it is, the common form: it was trimmed and valid UTF-8 when it was kept, so unless
    // it reads as a database string the decode would give it back unchanged.
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (raw == constant_answer_->sql && !try_read_string(payload)) return kept_answer_for({}, raw) != nullptr;
    const QueryRequest request = decode_query(payload);
    return kept_answer_for(request.database, request.sql) != nullptr;
}

sql::execution::query_registry::QueryRegistration RequestHandler::list_kept_answer(
    const std::shared_ptr<common::query_cancel::CancelToken>& token) {
    namespace query_registry = sql::execution::query_registry;
    const auto& registry = engine_->query_registry();
    if (!session_ || !constant_answer_ || !token || !registry) return {};
    const Session& s = *session_;
    std::shared_ptr<const query_registry::ListedRequest>& listed = constant_answer_->listed;
    if (!listed || listed->database != s.database) {
        listed = query_registry::QueryRegistry::listing(s.session_id, s.user, s.database, constant_answer_->sql);
    }
    return query_registry::QueryRegistry::register_query(registry, token, listed);
}

// The kept answer's road: what the whole road below does for this text, without its parse, plan or encoding.
std::vector<Frame> RequestHandler::answer_kept(const ConstantAnswer& kept, Clock::time_point start) {
    const Session& s = *session_;
    const bool recorded =
        query_log::is_eligible(kept.sql, [&]() -> const std::vector<Statement>& { return kept.statements; });
    if (kept.logged && log::enabled(log::Level::Info, kHandlerTarget)) {
        log::info(kHandlerTarget, "query received", {{"sql", *kept.logged}});
    }
    const sql::execution::query_registry::QueryRegistration running =
        handed_listed_ ? sql::execution::query_registry::QueryRegistration() : list_kept_answer(request_token_);
    // Nothing runs: the execution time is none.
    const Clock::time_point end = Clock::now();
    Frame frame = binary_result_frame(kept.encoded, {.total = end - start, .execution = Clock::duration::zero()});
    try {
        frame = check_response_size(config_->server.max_message_size, std::move(frame));
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    if (recorded) query_log::record(s.user, s.database, kept.sql, "ok", end - start);
    return one_reply(std::move(frame));
}

std::vector<Frame> RequestHandler::handle_query(std::span<const std::uint8_t> payload) {
    const Clock::time_point start = Clock::now();
    if (session_) session_->last_activity = start;
    if (std::exchange(handed_kept_, false) && session_ && constant_answer_) return answer_kept(*constant_answer_, start);
    const QueryRequest request = decode_query(payload);
    // The kept answer of this very constant SELECT, under the session's own database and time zone.
    if (const ConstantAnswer* kept = kept_answer_for(request.database, request.sql)) return answer_kept(*kept, start);
    const std::string_view sql = request.sql;
    const bool insert = is_insert_text(sql);
    const bool listed = handed_listed_ && request.database.empty();
    const bool constant = std::exchange(handed_constant_, false) && request.database.empty();
    std::optional<std::vector<Statement>> handed;
    if (std::exchange(handed_parsed_, false)) handed = std::move(handed_);
    engine::StatementText text(sql, std::move(handed));
    const auto statements = [&]() -> const std::vector<Statement>& { return text.statements(); };
    const bool recorded = query_log::is_eligible(sql, statements);
    // The mask costs a scan of the text: only for an event that is written.
    if (!insert && log::enabled(log::Level::Info, kHandlerTarget) && !is_probe_text(sql)) {
        log::info(kHandlerTarget, "query received", {{"sql", common::mask_password_literals(sql)}});
    }
    if (!session_) {
        if (recorded) query_log::record("", request.database, sql, "error:not_logged_in", Clock::now() - start);
        return one_reply(error_frame("not logged in"));
    }
    Session& s = *session_;
    // Listed until the reply is made, under the database the statement runs in.
    const sql::execution::query_registry::QueryRegistration running =
        listed ? sql::execution::query_registry::QueryRegistration() : register_request(sql, request.database);
    // What a record names, as the request starts; only a recorded request needs them.
    std::string user;
    std::string database;
    if (recorded) {
        user = s.user;
        database = request.database.empty() ? s.database : std::string(request.database);
    }

    if (sql == kStopBulkImport) return stop_bulk_import();
    if (sql.starts_with(kStartBulkImport)) return start_bulk_import();

    std::optional<std::string> kept;  // the session's own database while the request's is in force
    bool keep_request_database = false;
    ScopeExit restore([&] {
        if (kept && !keep_request_database) s.database = std::move(*kept);
    });
    if (!request.database.empty()) {
        if (!engine_->database_exists(request.database)) {
            return one_reply(error_frame(fmt::format("database '{}' does not exist", request.database)));
        }
        kept = s.database;
        s.database = request.database;
    }

    const Clock::time_point exec_start = Clock::now();
    // A constant SELECT's statements, kept for its answer; the engine takes the ones it runs.
    std::optional<std::vector<Statement>> constant_statements;
    if (constant) constant_statements = text.statements();
    std::optional<FrameSender> chunks;
    if (s.streaming_results && stream_sender_) chunks = *stream_sender_;
    ChunkSink sink(chunks ? &*chunks : nullptr, config_->server.max_message_size);
    std::optional<engine::QueryResult> outcome;
    try {
        outcome = engine_->run(s, text, sink);
    } catch (const DbError& e) {
        if (!sink.whole()) return one_reply(error_frame_for(e));
        keep_request_database = is_use_text(sql);
        if (!insert && log::enabled(log::Level::Warn, kHandlerTarget)) {
            log::warn(kHandlerTarget, "query error",
                      {{"error", e.display()}, {"sql", common::mask_password_literals(sql)}});
        }
        if (recorded) query_log::record(user, database, sql, "error:" + e.display(), Clock::now() - start);
        return one_reply(error_frame_for(e));
    }
    if (!outcome) {
        const Clock::time_point end = Clock::now();
        return one_reply(append_timings(Frame(message_type::RESULT_END, std::vector<std::uint8_t>{}),
                                        {.total = end - start, .execution = end - exec_start}));
    }
    keep_request_database = is_use_text(sql);
    engine::QueryResult& result = *outcome;
    const Clock::time_point exec_end = Clock::now();

    if (const auto* affected = std::get_if<engine::QueryResult::Affected>(&result.value)) {
        const std::uint64_t n = affected->count;
        if (insert && n > 0) {
            s.has_written = true;
            if (s.txn_state == engine::kTxnOpen) s.txn_state = engine::kTxnWrites;
        }
        if (recorded) query_log::record(user, database, sql, "ok", exec_end - start);
        return one_reply(ok_frame(n, {.total = exec_end - start, .execution = exec_end - exec_start}));
    }

    // The result set is taken up as the engine hands it over, and the timings are fixed there and then:
    // nothing lies between the two that an assembly time could show.
    auto& rows = std::get<engine::QueryResult::Rows>(result.value);
    const ServerTimings timings{.total = exec_end - start, .execution = exec_end - exec_start};
    Frame frame;
    try {
        frame = check_response_size(config_->server.max_message_size,
                                    binary_result_frame(rows.schema, rows.batches, timings));
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    if (constant_statements && frame.payload.size() <= kKeptAnswerLimit + protocol::kTimingsSize) {
        const std::span<const std::uint8_t> payload = frame.payload.span();
        constant_answer_ = ConstantAnswer{
            .sql = std::string(sql),
            .tz_offset_hours = s.tz_offset_hours,
            .statements = std::move(*constant_statements),
            .encoded = {payload.begin(), payload.end() - protocol::kTimingsSize},
            .logged = is_probe_text(sql) ? std::nullopt : std::optional(common::mask_password_literals(sql)),
            .listed = nullptr,
        };
    }
    if (recorded) query_log::record(user, database, sql, "ok", Clock::now() - start);
    return one_reply(std::move(frame));
}

std::vector<Frame> RequestHandler::start_bulk_import() {
    Session& s = *session_;
    using storage::catalog::auth::ObjectType;
    using storage::catalog::auth::PermissionType;
    // The session's own database: a database named in the request does not apply to the session commands.
    if (!engine_->auth()->check_privilege(s.user, PermissionType::Insert, ObjectType::Database, s.database)) {
        return one_reply(error_frame(
            fmt::format("access denied for user '{}' to {} on {} '{}'", s.user, "Insert", "Database", s.database)));
    }
    if (s.bulk_import_mode == 0) {
        // Unique-index compaction waits while any session is in bulk-import mode.
        engine_->bulk().start_bulk_import();
        s.bulk_import_mode = 1;
    }
    const std::uint64_t active = engine_->bulk().active_bulk_imports();
    log::info(kHandlerTarget, "bulk import mode started", {{"active_bulk_sessions", active}});
    return one_reply(ok_count_frame(0));
}

std::vector<Frame> RequestHandler::stop_bulk_import() {
    const BulkExit exit = leave_bulk_import();
    const std::uint64_t rows = exit.rows_flushed.value_or(0);
    log::info(kHandlerTarget, "bulk import mode stopped",
              {{"rows_flushed", rows}, {"remaining_bulk_sessions", exit.remaining}});
    return one_reply(ok_count_frame(rows));
}

}  // namespace korvel::net
