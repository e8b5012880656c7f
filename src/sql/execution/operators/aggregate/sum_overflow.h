#pragma once
// The error of a SUM whose total leaves the signed 64-bit range, the same text on every road that sums
// (the hash aggregation and the metadata folds of the scans).

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {

// `Sql` "SUM overflow".
DbError sum_overflow_error();

}  // namespace korvel::sql::execution::operators::aggregate
