#include "sql/execution/query/select_exec/subqueries.h"

namespace korvel::sql::execution::query::select_exec {

void materialize_statement_subqueries(engine::Engine& engine, std::string_view current_database,
                                      parser::Statement& statement) {
    (void)engine;
    (void)current_database;
    (void)statement;
}

}  // namespace korvel::sql::execution::query::select_exec
