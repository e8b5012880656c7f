/*
 * Fills one output column by trying up to three evaluators in turn. The earlier ones answer with a
 * whole column or decline; the last gives one value per row, and only on that route does
 * convert_value run. Its DECIMAL results are worked out in 128-bit integers, or in double for
 * floats, and a result beyond 64 bits throws instead of wrapping.
 */
#include "sql/execution/operators/project/evaluate_column.h"

#include <cmath>
#include <optional>
#include <vector>

#include "base/error.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/base/decimal_eval.h"
#include "sql/execution/expr_vec/expr_vec.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/functions/scalar_utils.h"

namespace korvel::sql::execution::operators::project {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

namespace {

std::int64_t ec_decimal_or_fail(__int128 p) {
    if (p < INT64_MIN || p > INT64_MAX) throw DbError::sql("decimal projection value overflow");
    return static_cast<std::int64_t>(p);
}

}  // namespace

ScalarValue convert_value(const ScalarValue& v, const types::ColumnDef& def, std::optional<std::int32_t> source_scale) {
    if (def.data_type != DataType::Decimal || v.is_null()) return helpers::scalar_utils::cast_scalar(v, def.data_type);
    const auto factor = [](std::int32_t digits) {
        return helpers::scalar_utils::decimal_scale_factor(static_cast<std::uint32_t>(digits));
    };
    if (types::is_integer(v.data_type())) {
        // |x| < 2^64 and the factor < 2^60: no wrap
        return ScalarValue::decimal(ec_decimal_or_fail(*v.to_i128() * factor(def.scale)));
    }
    if (types::is_float(v.data_type())) {
        const double scaled = std::round(v.as_f64() * static_cast<double>(factor(def.scale)));
        // 2^63 as a double; NaN fails the test too.
        if (!(std::fabs(scaled) < 9223372036854775808.0)) throw DbError::sql("decimal projection value overflow");
        // The range test above must come first, since casting a double outside 64 bits is
        // undefined.
        return ScalarValue::decimal(static_cast<std::int64_t>(scaled));
    }
    // With no known source scale, or an equal one, there is nothing to rescale by.
    if (v.data_type() != DataType::Decimal || !source_scale || *source_scale == def.scale) {
        return helpers::scalar_utils::cast_scalar(v, def.data_type);
    }
    const __int128 x = v.as_i64();
    if (*source_scale < def.scale) return ScalarValue::decimal(ec_decimal_or_fail(x * factor(def.scale - *source_scale)));
    // Fewer digits: 12350 from scale 3 to 1 has f = 100, q = 123, r = 50, and twice r reaches f,
    // so the result is 124; 12345 stays 123. The quotient only shrinks, so no overflow check is
    // needed.
    const std::int64_t f = factor(*source_scale - def.scale);
    const __int128 q = x / f;
    const __int128 r = x % f;
    const __int128 half = (r < 0 ? -r : r) * 2;
    // The sign comes from x because q may be 0: -5 from scale 2 to 1 has q = 0 and r = -5, and
    // must become -1.
    return ScalarValue::decimal(static_cast<std::int64_t>(half >= f ? q + (x < 0 ? -1 : 1) : q));
}

ColumnArray evaluate_column(const planner::PlanExpr& e, const types::ColumnDef& def, const types::RecordBatch& batch,
                            subquery_runtime::SubqueryRegistry* registry) {
    if (def.data_type == DataType::Decimal) {
        if (std::optional<ColumnArray> v = expr::eval_decimal_column(e, batch)) return std::move(*v);
    }
    // A vectorised column of another type is thrown away and the rows are evaluated again one by
    // one, so that convert_value can bring them to the definition's type.
    if (std::optional<ColumnArray> v = expr_vec::eval_expr(e, batch); v && v->data_type() == def.data_type) {
        return std::move(*v);
    }
    const std::vector<ScalarValue> values = filter::evaluate_expr(e, batch, registry);
    ColumnArray column = ColumnArray::with_capacity(def.data_type, values.size());
    for (const ScalarValue& v : values) column.push_scalar(convert_value(v, def));
    return column;
}

}  // namespace korvel::sql::execution::operators::project
