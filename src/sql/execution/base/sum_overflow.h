#pragma once
// The errors of a SUM, the same text on every road that sums (the hash aggregation, the metadata folds of
// the scans and the window frames).

#include "base/error.h"
#include "types/data_type.h"

namespace korvel::sql::execution::operators::aggregate {

// `Sql` "SUM overflow".
DbError sum_overflow_error();

// SUM adds integers, DECIMAL and INTERVAL as 64-bit integers and floats as doubles; any other type has no
// sum, and saying so beats dropping every value or failing on the result's type later: `Sql` "SUM is not
// supported for {} values".
void check_summable(types::DataType t);

}  // namespace korvel::sql::execution::operators::aggregate
