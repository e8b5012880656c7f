#pragma once
// The WHERE clause of UPDATE and DELETE planned against the table's columns into the `PlanExpr` the
// SELECT filter evaluates, with the refusals a DML condition has beyond a SELECT's WHERE: a number
// computed where a truth is needed (a SELECT keeps no row for it), a text literal, an arithmetic operator
// or a column not BOOL as the condition. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "sql/parser/expr.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::planner {

// A literal compared with the column at `column` that does not convert to the column's type: it fails
// every batch that holds the column, also one without rows.
struct DmlConversionFailure {
    std::size_t column = 0;
    common::DbError error;
};

// The planned clause or what refused it, and the conversion failures in walk order.
struct DmlCondition {
    std::optional<PlanExpr> bound;
    std::optional<common::DbError> refusal;
    std::vector<DmlConversionFailure> conversion_failures;
};

// Nothing fails here: a refusal and a failed conversion are kept for the statement to raise.
DmlCondition plan_dml_condition(const parser::Expr& predicate, std::span<const types::ColumnDef> schema);

}  // namespace korvel::sql::planner
