#include "sql/execution/base/decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "sql/execution/base/decimal_eval.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::operators::project {

using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;

// 10^k for k up to 38; none beyond, where it exceeds every 128-bit value.
std::optional<__int128> dec_pow10(std::uint32_t k) {
    if (k > 38) return std::nullopt;
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

}  // namespace

std::optional<DecimalValues> eval_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    return expr::eval_decimal(e, batch);
}

ScalarValue decimal_as_real(const ScalarValue& v, std::uint32_t scale) {
    if (v.data_type() != DataType::Decimal || v.is_null()) return v;
    return ScalarValue::float64(static_cast<double>(v.as_i64()) / std::pow(10.0, static_cast<double>(scale)));
}

types::ColumnArray decimal_column(const DecimalValues& v) {
    const std::size_t n = v.values.size();
    types::DecimalArray out;
    out.values.resize(n);
    out.nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 x = v.values[i];
        const bool fits = x == static_cast<std::int64_t>(x);
        if (v.null[i] || !fits) {
            out.nulls.set(i);
        } else {
            out.values[i] = static_cast<std::int64_t>(x);
        }
    }
    return types::ColumnArray(std::move(out));
}

__int128 scale_up_saturated(__int128 v, std::uint32_t digits) {
    const std::optional<__int128> f = dec_pow10(digits);
    __int128 out = 0;
    if (v == 0) return 0;
    if (!f || __builtin_mul_overflow(v, *f, &out)) return v < 0 ? kI128Min : kI128Max;
    return out;
}

}  // namespace korvel::sql::execution::operators::project
