#include "sql/execution/query/select_exec/subqueries.h"

#include "base/error.h"

// Stand-in until uncorrelated subqueries are evaluated: statements are left as they are.
namespace korvel::sql::execution::query::select_exec {

std::vector<types::ScalarValue> eval_in_subquery(engine::Engine&, std::string_view, const parser::Statement&,
                                                 std::uint64_t) {
    throw DbError::sql("subqueries are not supported yet");
}
bool eval_exists_subquery(engine::Engine&, std::string_view, const parser::Statement&, std::uint64_t) {
    throw DbError::sql("subqueries are not supported yet");
}
types::ScalarValue eval_scalar_subquery(engine::Engine&, std::string_view, const parser::Statement&,
                                        std::uint64_t) {
    throw DbError::sql("subqueries are not supported yet");
}
void materialize_subqueries(engine::Engine&, std::string_view, parser::Expr&, std::uint64_t) {}
void materialize_statement_subqueries(engine::Engine&, std::string_view, parser::Statement&, std::uint64_t) {}
parser::Statement with_materialized_subqueries(engine::Engine&, std::string_view, const parser::Statement& statement,
                                               std::uint64_t) {
    return statement;
}
std::vector<types::ScalarValue> column_values(const std::vector<types::RecordBatch>&, std::size_t) { return {}; }

}  // namespace korvel::sql::execution::query::select_exec
