#include "sql/execution/query/select_exec/nested_query.h"

#include "base/error.h"

// Stand-in until nested queries run.
namespace korvel::sql::execution::query::select_exec {

void run_scalar_subquery(engine::Engine&, std::string_view, const parser::Statement&, std::uint64_t,
                         std::uint64_t&, std::optional<types::ScalarValue>&) {}

DerivedResult exec_derived_table(engine::Engine&, std::string_view, const parser::Statement&, std::uint64_t) {
    throw DbError::sql("derived tables are not supported yet");
}

}  // namespace korvel::sql::execution::query::select_exec
