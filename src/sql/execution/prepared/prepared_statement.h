#pragma once
// One prepared statement: the text and its parsed template, fixed at PREPARE, and what each execution sets
// or keeps: the parameter values of the current execution and the plan cache of a parameterless SELECT.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/planner/plan.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::prepared {

struct PreparedStatement {
    std::uint32_t id = 0;
    std::string sql;              // the whole text received
    parser::Statement statement;  // its first statement, markers in place; executions bind a copy
    std::uint64_t param_count = 0;  // marker occurrences in `statement`
    std::vector<types::ScalarValue> params;  // the current execution's values, set by the request handler
    // A prepared INSERT or REPLACE: one `DataType` tag per parameter, as the request handler derives them.
    std::vector<std::uint8_t> param_types;
    // The plan cache: the optimised plan, the session database it was built under, and the fingerprint of
    // the referenced tables' schemas then.
    std::optional<planner::LogicalPlan> cached_plan;
    std::optional<std::string> cached_database;
    std::optional<std::uint64_t> schema_fingerprint;
};

}  // namespace korvel::sql::execution::prepared
