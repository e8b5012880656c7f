/*
 * Supplies the SUM errors: the overflow error is returned for the caller to raise, while
 * check_summable throws its own.
 */
#include "sql/execution/base/sum_overflow.h"

#include <fmt/format.h>

namespace korvel::sql::execution::operators::aggregate {

DbError sum_overflow_error() {
    return DbError::sql("SUM overflow");
}

void check_summable(types::DataType t) {
    if (types::is_integer(t) || types::is_float(t) || t == types::DataType::Decimal ||
        t == types::DataType::Interval) {
        // Acceptance is silent; only refusal throws.
        return;
    }
    throw DbError::sql(fmt::format("SUM is not supported for {} values", types::data_type_sql_name(t)));
}

}  // namespace korvel::sql::execution::operators::aggregate
