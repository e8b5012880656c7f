/*
 * Runs FLUSH for one table or for all of them and answers with a row count of 0. The log line
 * comes after the engine call, so it stands for a finished flush.
 */
#include "sql/execution/ddl/introspection_flush.h"

#include <string_view>

#include "base/log.h"
#include "sql/execution/services/services.h"

namespace korvel::sql::execution::ddl::introspection {

namespace log = common::log;

namespace {
constexpr std::string_view kFlushStatementTarget = "korvel::sql::execution::ddl::introspection";
}  // namespace

engine::QueryResult flush_table(engine::EngineServices& engine, const std::string& database,
                                const std::optional<std::string>& table) {
    // Without a table name `database` plays no part: the engine flushes all tables, not just those
    // of that database.
    if (!table) {
        engine.flush_all_tables();
        log::info(kFlushStatementTarget, "FLUSH TABLES executed");
        return engine::QueryResult::affected(0);
    }
    engine.flush_table_buffers(database, *table);
    log::info(kFlushStatementTarget, "FLUSH TABLE executed", {{"db", database}, {"table", *table}});
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::introspection
