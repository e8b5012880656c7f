#pragma once
// The simple conjuncts of a DML WHERE clause as column-against-constant entries, which the row matching
// uses to read fewer rows; the whole predicate still decides each row. Pure function; any thread.

#include <span>
#include <vector>

#include "sql/parser/expr.h"
#include "storage/segment/catalog_view.h"
#include "types/column_def.h"

namespace korvel::sql::execution::helpers::scan_predicates {

// {constant as written, column position, code 0 = 1 < 2 <= 3 > 4 >=}. A NULL constant with code 0 stands
// for NOT (column IS NULL), that is IS NOT NULL; it never means "= NULL".
using ScanPredicate = storage::segment::PredicateTerm;

// Appends, left to right, one entry per top-level AND conjunct of the forms column op literal (op one of
// = < <= > >=, the column unqualified and known) and NOT (column IS NULL); skips every other conjunct
// without looking inside it.
void collect_conjuncts(const parser::Expr& predicate, std::span<const types::ColumnDef> schema,
                       std::vector<ScanPredicate>& out);

}  // namespace korvel::sql::execution::helpers::scan_predicates
