/*
 * Keeps the SUM overflow message in one function so that callers share its text.
 */
#include "sql/execution/operators/aggregate/sum_overflow.h"

namespace korvel::sql::execution::operators::aggregate {

DbError sum_overflow_error() {
    return DbError::sql("SUM overflow");
}

}  // namespace korvel::sql::execution::operators::aggregate
