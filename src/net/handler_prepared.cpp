// PREPARE, EXECUTE, CLOSE_STATEMENT and BATCH_EXECUTE: statements parsed once per session and run with the
// parameter values each request carries, guarded against a table whose column types changed since PREPARE.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/handler.h"
#include "net/prepared_params.h"
#include "protocol/message_type.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/functions/utf8.h"
#include "sql/parser/statement.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::net {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
namespace engine = sql::execution::engine;
using sql::execution::prepared::PreparedStatement;
using sql::execution::prepared::PreparedStatements;
using sql::parser::Statement;

namespace {

using Clock = std::chrono::steady_clock;

// A statement without parameters carries no bytes per row, so nothing but this bounds its row count.
constexpr std::uint64_t kBatchRowLimit = 1048576;
// An insert-like batch is decoded whole before it runs, and a decoded value takes tens of bytes where the
// wire may give it one (a NULL): the values of one batch are bounded, so 64 MiB of NULLs cannot cost GBs.
constexpr std::uint64_t kBatchInsertValueLimit = 4194304;

// PREPARE's text: a str, else the whole payload when it is UTF-8, else nothing.
std::string_view prepared_sql_text(std::span<const std::uint8_t> payload) {
    if (payload.size() >= 4 && protocol::wire::load_u32(payload.data()) <= payload.size() - 4) {
        try {
            return protocol::codec::read_string(payload).value;
        } catch (const DbError&) {
            // not UTF-8: the payload as a whole is tried next
        }
    }
    if (base::validate_utf8(payload)) return {};
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// The target of an INSERT or REPLACE ... VALUES.
struct PreparedTarget {
    const sql::parser::ObjectName* table = nullptr;
    const std::vector<std::string>* columns = nullptr;
};

std::optional<PreparedTarget> prepared_insert_target(const Statement& statement) {
    if (const auto* s = statement.as_if<Statement::Insert>()) return PreparedTarget{&s->table, &s->columns};
    if (const auto* s = statement.as_if<Statement::Replace>()) return PreparedTarget{&s->table, &s->columns};
    return std::nullopt;
}

// Each parameter's target column in the table: the i-th listed name, or the i-th column without a list.
struct PreparedTargets {
    std::string qualified_table;
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
    std::vector<const types::ColumnDef*> columns;  // one per parameter; null: no target
};

std::optional<PreparedTargets> prepared_targets(const Engine& engine, std::string_view session_database,
                                                const PreparedStatement& entry) {
    const std::optional<PreparedTarget> target = prepared_insert_target(entry.statement);
    if (!target) return std::nullopt;
    const std::string database = target->table->database.value_or(std::string(session_database));
    PreparedTargets out;
    out.meta = engine.table_meta(database, target->table->name);
    if (!out.meta) return std::nullopt;
    out.qualified_table = database + "." + target->table->name;
    const std::vector<types::ColumnDef>& table_columns = out.meta->columns;
    const std::vector<std::string>& listed = *target->columns;
    // Counted in the tree, not sent by the client, and bounded by the text's length.
    out.columns.reserve(static_cast<std::size_t>(entry.param_count));
    for (std::uint64_t i = 0; i < entry.param_count; ++i) {
        const types::ColumnDef* column = nullptr;
        if (listed.empty()) {
            if (i < table_columns.size()) column = &table_columns[static_cast<std::size_t>(i)];
        } else if (i < listed.size()) {
            for (const types::ColumnDef& c : table_columns) {
                if (common::ascii_iequals(c.name, listed[static_cast<std::size_t>(i)])) {
                    column = &c;
                    break;
                }
            }
        }
        out.columns.push_back(column);
    }
    return out;
}

// The table and its target columns' type tags when every parameter has a target.
struct PreparedColumnInfo {
    std::string qualified_table;
    std::vector<std::uint8_t> types;
};

std::optional<PreparedColumnInfo> prepared_column_info(PreparedTargets targets) {
    PreparedColumnInfo out{.qualified_table = std::move(targets.qualified_table)};
    out.types.reserve(targets.columns.size());
    for (const types::ColumnDef* c : targets.columns) {
        if (c == nullptr) return std::nullopt;
        out.types.push_back(types::data_type_tag(c->data_type));
    }
    return out;
}

std::optional<PreparedColumnInfo> prepared_column_info(const Engine& engine,
                                                       std::string_view session_database,
                                                       const PreparedStatement& entry) {
    std::optional<PreparedTargets> targets = prepared_targets(engine, session_database, entry);
    if (!targets) return std::nullopt;
    return prepared_column_info(std::move(*targets));
}

// A statement taken out of the session's map for one request; back in the map on every way out, with what
// the request bound into it.
class PreparedLease {
  public:
    PreparedLease(PreparedStatements& store, PreparedStatement entry)
        : store_(&store), entry_(std::move(entry)) {}
    PreparedLease(PreparedLease&& o) noexcept
        : store_(o.store_), entry_(std::exchange(o.entry_, std::nullopt)) {}
    PreparedLease& operator=(PreparedLease&&) = delete;
    ~PreparedLease() {
        try {
            put_back();
        } catch (...) {
            // Only an allocation can fail here; the statement is lost and its id answers "not found".
        }
    }

    PreparedStatement& entry() { return *entry_; }
    void put_back() {
        if (!entry_) return;
        PreparedStatement e = std::move(*entry_);
        entry_.reset();
        store_->put(std::move(e));
    }

  private:
    PreparedStatements* store_;
    std::optional<PreparedStatement> entry_;
};

// EXECUTE (`announced` is its parameter count) and BATCH_EXECUTE word the same faults differently.
std::vector<Frame> prepared_param_error(const ParamDecodeError& e, std::optional<std::uint32_t> announced) {
    switch (e.fault) {
        case ParamFault::Truncated:
            return one_reply(error_frame(
                announced
                    ? fmt::format("truncated parameters: expected {} params, got {}", *announced, e.param)
                    : fmt::format("truncated parameters: row {}, param {}", e.row, e.param)));
        case ParamFault::BadTag:
            return one_reply(error_frame(fmt::format("invalid param type tag {}: {}", e.tag, e.detail)));
        case ParamFault::BadValue:
            return one_reply(error_frame(
                announced ? fmt::format("param {} decode error: {}", e.param, e.detail)
                          : fmt::format("row {} param {} decode error: {}", e.row, e.param, e.detail)));
    }
    throw InternalFault("unknown parameter fault");
}

// The entry taken out of the session's map, or the not-found reply.
struct PreparedLookup {
    std::optional<PreparedLease> lease;
    std::vector<Frame> refusal;
};

PreparedLookup take_prepared(engine::Session& s, std::uint32_t id, std::string_view operation) {
    PreparedLookup out;
    PreparedStatements& store = s.prepared;
    std::optional<PreparedStatement> entry = store.take(id);
    if (entry) {
        out.lease.emplace(store, std::move(*entry));
        return out;
    }
    log::warn(kHandlerTarget,
              fmt::format("prepared statement lookup failed on {}; client may reference an unknown id "
                          "(protocol/version mismatch or stale connection)",
                          operation),
              {{"stmt_id", id}, {"live_statements", store.len()}, {"next_unissued_id", store.next_id}});
    out.refusal = one_reply(error_frame(
        fmt::format("prepared statement {} not found (session has {} prepared statement(s); "
                    "ids start at 1, next unissued id is {})",
                    id, store.len(), store.next_id)));
    return out;
}

// The column types seen at PREPARE against those now: a table altered since would take values the client
// encoded for the old types. A rejected entry goes back into the map and `lookup` carries the reply.
void check_prepared_schema(const Engine& engine, const engine::Session& s, PreparedLookup& lookup,
                           std::uint32_t id) {
    const PreparedStatement& e = lookup.lease->entry();
    if (e.param_types.empty()) return;
    const std::optional<PreparedColumnInfo> now = prepared_column_info(engine, s.database, e);
    if (!now || now->types == e.param_types) return;
    lookup.lease->put_back();
    lookup.lease.reset();
    log::warn(kHandlerTarget, "prepared statement rejected: table schema changed after PREPARE",
              {{"stmt_id", id}, {"table", now->qualified_table}});
    lookup.refusal = one_reply(error_frame(
        fmt::format("prepared statement {} no longer matches current schema of {} "
                    "(table altered after PREPARE); re-prepare the statement",
                    id, now->qualified_table)));
}

}  // namespace

std::vector<Frame> RequestHandler::prepare(std::span<const std::uint8_t> payload) {
    if (!session_) return one_reply(error_frame("not logged in"));
    Session& s = *session_;
    s.last_activity = Clock::now();
    const std::string_view sql = sql::execution::functions::utf8::trim(prepared_sql_text(payload));
    std::optional<PreparedStatement> prepared;
    try {
        prepared.emplace(s.prepared.prepare(sql));
    } catch (const DbError& e) {
        return one_reply(error_frame(e.display()));
    }
    const PreparedStatement& entry = *prepared;

    std::vector<std::uint8_t> reply;
    protocol::wire::put_u32(reply, entry.id);
    protocol::wire::put_u32(reply, static_cast<std::uint32_t>(entry.param_count));
    if (std::optional<PreparedTargets> targets = prepared_targets(*engine_, s.database, entry)) {
        for (const types::ColumnDef* c : targets->columns) {
            reply.push_back(c == nullptr ? 0 : types::data_type_tag(c->data_type));
            reply.push_back(c == nullptr ? 0 : static_cast<std::uint8_t>(c->scale & 0xFF));
        }
        // Kept to refuse the statement once a target column's type changes.
        if (std::optional<PreparedColumnInfo> info = prepared_column_info(std::move(*targets))) {
            if (PreparedStatement* kept = s.prepared.get(entry.id)) {
                kept->param_types = std::move(info->types);
            }
        }
    }
    return one_reply(Frame(message_type::PREPARE, std::move(reply)));
}

std::vector<Frame> RequestHandler::execute(std::span<const std::uint8_t> payload) {
    const Clock::time_point start = Clock::now();
    if (!session_) return one_reply(error_frame("not logged in"));
    Session& s = *session_;
    s.last_activity = start;
    if (payload.size() < 4) return one_reply(error_frame("invalid execute message: missing statement ID"));
    const std::uint32_t id = protocol::wire::load_u32(payload.data());
    std::vector<types::ScalarValue> params;
    if (payload.size() >= 8) {
        const std::uint32_t count = protocol::wire::load_u32(payload.data() + 4);
        ParamRows decoded = decode_param_rows(payload.subspan(8), 1, count);
        if (decoded.error) return prepared_param_error(*decoded.error, count);
        params = std::move(decoded.rows.front());
    }

    PreparedLookup lookup = take_prepared(s, id, "execute");
    if (!lookup.lease) return std::move(lookup.refusal);
    lookup.lease->entry().params = std::move(params);
    check_prepared_schema(*engine_, s, lookup, id);
    if (!lookup.lease) return std::move(lookup.refusal);
    PreparedStatement& entry = lookup.lease->entry();

    const Clock::time_point exec_start = Clock::now();
    engine::QueryResult result;
    try {
        result = engine_->execute_prepared(s, entry);
    } catch (const DbError& e) {
        lookup.lease->put_back();
        return one_reply(error_frame_for(e));
    }
    const Clock::time_point exec_end = Clock::now();
    lookup.lease->put_back();

    if (const auto* affected = std::get_if<engine::QueryResult::Affected>(&result.value)) {
        const Clock::time_point now = Clock::now();
        return one_reply(ok_frame(affected->count, {.total = now - start,
                                                    .execution = exec_end - exec_start,
                                                    .assembly = std::chrono::nanoseconds(0)}));
    }
    auto& rows = std::get<engine::QueryResult::Rows>(result.value);
    const Clock::time_point taken = Clock::now();
    const ServerTimings timings{
        .total = taken - start, .execution = exec_end - exec_start, .assembly = Clock::now() - taken};
    try {
        return one_reply(check_response_size(config_->server.max_message_size,
                                             binary_result_frame(rows.schema, rows.batches, timings)));
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
}

std::vector<Frame> RequestHandler::close_statement(std::span<const std::uint8_t> payload) {
    if (!session_) return one_reply(error_frame("not logged in"));
    if (payload.size() < 4) return one_reply(error_frame("invalid close statement message"));
    (void)session_->prepared.close(protocol::wire::load_u32(payload.data()));
    return one_reply(ok_count_frame(0));
}

std::vector<Frame> RequestHandler::batch_execute(std::span<const std::uint8_t> payload) {
    const Clock::time_point start = Clock::now();
    if (!session_) return one_reply(error_frame("not logged in"));
    Session& s = *session_;
    s.last_activity = start;
    if (payload.size() < 8) {
        return one_reply(error_frame("invalid batch execute message: missing statement ID or batch size"));
    }
    const std::uint32_t id = protocol::wire::load_u32(payload.data());
    const std::uint32_t row_count = protocol::wire::load_u32(payload.data() + 4);

    PreparedLookup lookup = take_prepared(s, id, "batch execute");
    if (lookup.lease) check_prepared_schema(*engine_, s, lookup, id);
    if (!lookup.lease) return std::move(lookup.refusal);
    PreparedStatement& entry = lookup.lease->entry();
    if (entry.param_count == 0 && row_count > kBatchRowLimit) {
        return one_reply(error_frame(
            fmt::format("batch execute row count {} exceeds the limit of {}", row_count, kBatchRowLimit)));
    }
    const std::span<const std::uint8_t> values = payload.subspan(8);
    const bool insert_like = prepared_insert_target(entry.statement).has_value();
    // Each value takes a byte at least: a count the bytes cannot hold is left to the decoding's own error.
    if (insert_like && static_cast<std::uint64_t>(row_count) * entry.param_count > kBatchInsertValueLimit &&
        values.size() > kBatchInsertValueLimit) {
        return one_reply(error_frame(fmt::format("batch execute of {} rows of {} values exceeds the limit of {} values",
                                                 row_count, entry.param_count, kBatchInsertValueLimit)));
    }
    ParamRows decoded;
    if (insert_like) {
        decoded = decode_param_rows(values, row_count, entry.param_count);
    } else {
        // Run one at a time below: only the first failure is wanted now, before any row runs.
        decoded.error = check_param_rows(values, row_count, entry.param_count);
    }
    if (decoded.error) return prepared_param_error(*decoded.error, std::nullopt);
    std::vector<std::vector<types::ScalarValue>>& rows = decoded.rows;

    std::uint64_t changed = 0;
    std::optional<DbError> failure;
    if (insert_like) {
        try {
            engine::QueryResult result = engine_->execute_prepared_batch(s, entry, rows);
            const auto* affected = std::get_if<engine::QueryResult::Affected>(&result.value);
            if (affected == nullptr) {
                return one_reply(error_frame("batch execute returned query result, expected Ok"));
            }
            changed = affected->count;
        } catch (const DbError& e) {
            failure = e;
        }
        if (!rows.empty()) entry.params = std::move(rows.back());
    } else {
        std::size_t at = 0;
        for (std::uint64_t i = 0; i < row_count; ++i) {
            // Checked above: every row decodes.
            if (decode_param_row(values, at, entry.param_count, entry.params)) {
                throw InternalFault("a batch row that decoded before no longer decodes");
            }
            engine::QueryResult result;
            try {
                result = engine_->execute_prepared(s, entry);
            } catch (const DbError& e) {
                failure = DbError::sql(fmt::format("row {} execute error: {}", i, e.display()));
                break;
            }
            const auto* affected = std::get_if<engine::QueryResult::Affected>(&result.value);
            if (affected == nullptr) {
                failure = DbError::sql("batch execute returned query result, expected Ok");
                break;
            }
            changed += affected->count;
        }
    }
    lookup.lease->put_back();

    // Rows earlier rows changed stay changed when a later one fails: the session has written either way.
    if (changed != 0) {
        s.has_written = true;
        if (s.txn_state == engine::kTxnOpen) s.txn_state = engine::kTxnWrites;
    }
    if (failure) return one_reply(error_frame(failure->display()));
    const Clock::time_point now = Clock::now();
    return one_reply(ok_frame(
        changed, {.total = now - start, .execution = now - start, .assembly = std::chrono::nanoseconds(0)}));
}

}  // namespace korvel::net
