// One statement from its text to its answer: the parse a request shares with the query log, the choice
// of the streamed road, and the whole road `execute` also takes: the standby gate, the fast INSERT road
// and the parse, in front of dispatch.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/scope_exit.h"
#include "common/query_memory.h"
#include "sql/execution/dml_insert/fast_insert.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/engine/result_sink.h"
#include "sql/execution/engine/statement_text.h"
#include "sql/execution/query/select_exec/nested_query.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/parser/contains_subquery.h"
#include "sql/parser/parser.h"

namespace korvel::sql::execution::engine {

using parser::Statement;

namespace {

bool starts_with_ci(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && common::ascii_iequals(text.substr(0, word.size()), word);
}

// What the streamed road did with a text: streamed it, or left it to the whole road with or without
// having checked its privileges.
enum class StreamOutcome { Streamed, Authorized, NotChecked };

// A single SELECT with FROM and without subqueries, outside a transaction, streamed batch by batch;
// nothing is handed over for any other text. The privileges are checked before the FROM and subquery
// tests, as the whole road checks them first.
StreamOutcome stream_select(Engine& engine, const Session& s, StatementText& text, ResultSink& sink) {
    if (s.txn_state != kTxnNone && s.txn_id != 0) return StreamOutcome::NotChecked;
    const std::vector<Statement>& parsed = text.statements();
    if (parsed.size() != 1) return StreamOutcome::NotChecked;
    const Statement& statement = parsed.front();
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr) return StreamOutcome::NotChecked;
    engine.authorize(s, statement);
    if (!select->from || parser::contains_subquery(statement)) return StreamOutcome::Authorized;
    query::select_exec::stream_plain_select(engine, s.database, statement, [&](types::RecordBatch batch) {
        sink.batch(std::move(batch));
        return true;
    });
    return StreamOutcome::Streamed;
}

}  // namespace

const std::vector<Statement>& StatementText::statements() {
    if (!statements_ && !error_) {
        try {
            statements_ = parser::parse_sql(sql_);
        } catch (const DbError&) {
            error_ = std::current_exception();
        }
    }
    if (error_) std::rethrow_exception(error_);
    return *statements_;
}

std::optional<std::vector<Statement>> StatementText::take() {
    std::optional<std::vector<Statement>> out = std::move(statements_);
    statements_.reset();
    return out;
}

QueryResult Engine::execute(Session& session, std::string_view sql) {
    StatementText text(sql);
    return run_whole(session, text, false);
}

QueryResult Engine::run_whole(Session& session, StatementText& text, bool authorized) {
    const std::string_view sql = text.sql();
    statements_in_flight_.fetch_add(1);
    const ScopeExit in_flight([this] { statements_in_flight_.fetch_sub(1); });
    const common::ScopedStatementMemory statement_memory;
    read_only_gate::check_standby(read_only(), sql);
    std::optional<std::vector<Statement>> statements = text.take();
    // A text already parsed takes no fast road. A session whose COMMIT outcome is unknown, or whose
    // transaction may only be rolled back, may not write: dispatch refuses that, so such a session never
    // takes the fast road either.
    if (!statements && !sql.empty() && common::ascii_lower(sql.front()) == 'i' && !session.commit_outcome_unknown &&
        !session.rollback_only) {
        const std::optional<std::uint64_t> rows =
            dml_insert::fast::try_fast_insert(*this, session.database, sql, session.tz_offset_hours, session.txn(),
                                              session.bulk_import_mode, session.user);
        if (rows) {
            if (session.txn_state != kTxnNone && session.txn_id != 0) session.txn_state = kTxnWrites;
            return QueryResult::affected(*rows);
        }
    }
    if (!statements) {
        // Parses now, or gives again the error of a parse the caller already tried.
        (void)text.statements();
        statements = text.take();
    }
    return run_statements(session, std::move(*statements), authorized);
}

std::optional<QueryResult> Engine::run(Session& session, StatementText& text, ResultSink& sink) {
    bool authorized = false;
    // An INSERT never streams: its text is left to the fast road rather than parsed first.
    if (!starts_with_ci(text.sql(), "insert") && sink.streams()) {
        sink.road(ResultSink::Road::Streamed);
        // The attempt is a statement in flight until its stream ends, as `execute` counts itself; a text
        // that does not stream is counted again by the whole road.
        statements_in_flight_.fetch_add(1);
        const ScopeExit in_flight([this] { statements_in_flight_.fetch_sub(1); });
        const StreamOutcome outcome = stream_select(*this, session, text, sink);
        if (outcome == StreamOutcome::Streamed) return std::nullopt;
        authorized = outcome == StreamOutcome::Authorized;
    }
    sink.road(ResultSink::Road::Whole);
    return run_whole(session, text, authorized);
}

}  // namespace korvel::sql::execution::engine
