#include "sql/execution/query/select_exec/set_operations.h"

#include "base/error.h"

namespace korvel::sql::execution::query::select_exec {

// Stand-in until set operations are built.
engine::QueryResult exec_union(engine::Engine& engine, std::string_view current_database,
                               const parser::Statement& statement, std::uint64_t txn_id) {
    (void)engine;
    (void)current_database;
    (void)txn_id;
    if (statement.as_if<parser::Statement::Union>() == nullptr) {
        throw DbError::internal("exec_union called with non-UNION");
    }
    throw DbError::sql("UNION, INTERSECT and EXCEPT are not supported yet");
}

}  // namespace korvel::sql::execution::query::select_exec
