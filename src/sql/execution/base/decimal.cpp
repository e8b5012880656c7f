/*
 * Carries DECIMAL values, stored as unscaled 64-bit integers, into the forms other code reads:
 * text, a double, another scale or a column. For scalar functions the work has two stages:
 * `decimal_arguments` takes the scales and the result type from the plan, then
 * `adapt_decimal_arguments` applies that record to the values of a call, rewriting `args` in place
 * or answering a `cast` to DECIMAL itself. Rescaling works in 128 bits and narrows at the end, so
 * a value that does not fit is noticed there. Batch expressions are passed on to
 * `expr::eval_decimal`.
 */
#include "sql/execution/base/decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/base/decimal_eval.h"
#include "sql/planner/expr_info.h"
#include "sql/planner/expr_type.h"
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

// The text of a stored integer at `scale`, with its point: 150 at 2 is "1.50", -5 at 2 is "-0.05".
std::string decimal_text(std::int64_t v, std::uint32_t scale) {
    // Widened before the negation, since the lowest 64-bit value has no positive counterpart in 64
    // bits.
    const unsigned __int128 m = v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    std::string digits = fmt::format("{}", static_cast<std::uint64_t>(m));
    if (scale > 0) {
        // Pads until one digit stands before the point: for -5 at scale 2, "5" becomes "005" and
        // then "0.05".
        if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - scale, 1, '.');
    }
    return v < 0 ? "-" + digits : digits;
}

// v, a stored integer at scale `from`, at scale `to`: exact when it grows, ties away from zero when it
// shrinks. None beyond 64 bits.
std::optional<std::int64_t> rescaled(std::int64_t v, std::uint32_t from, std::uint32_t to) {
    __int128 x = v;
    if (to >= from) {
        const std::optional<__int128> f = dec_pow10(to - from);
        if (!f) return std::nullopt;
        // `cast` limits `to` to 18, so the factor is at most 10^18 and the product stays within
        // 128 bits.
        x *= *f;
    } else {
        const std::optional<__int128> f = dec_pow10(from - to);
        // A divisor above 10^38 is more than twice any 64-bit value, so the result rounds to 0.
        if (!f) return 0;
        const __int128 q = x / *f;
        const __int128 r = x % *f;
        // The sign comes from `x` because the quotient may be 0: -5 from scale 1 to 0 has q = 0
        // and r = -5, and gives -1. Likewise -125 from scale 2 to 1 gives -13.
        x = q + (2 * (r < 0 ? -r : r) >= *f ? (x < 0 ? -1 : 1) : 0);
    }
    if (x != static_cast<std::int64_t>(x)) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

}  // namespace

DecimalArguments decimal_arguments(const PlanExpr::Function& f, const types::Schema& schema) {
    DecimalArguments how;
    how.scales.reserve(f.args.size());
    std::vector<DataType> types_in;
    types_in.reserve(f.args.size());
    for (const PlanExpr& a : f.args) {
        how.scales.push_back(planner::decimal_operand_scale(a, schema));
        how.any = how.any || how.scales.back().has_value();
        types_in.push_back(planner::infer_expr_type(a, schema));
    }
    // Without a DECIMAL argument `result` keeps its default, which `adapt_decimal_arguments` does
    // not read because it returns on `any` first.
    if (how.any) how.result = planner::function_result_type(f.name, types_in);
    return how;
}

std::optional<ScalarValue> adapt_decimal_arguments(std::string_view name, const DecimalArguments& how,
                                                   std::vector<ScalarValue>& args) {
    if (!how.any) return std::nullopt;
    const std::vector<std::optional<std::uint32_t>>& scales = how.scales;
    const auto scale_of = [&](std::size_t k) -> std::optional<std::uint32_t> {
        // Gives a scale only for a non-NULL value that really arrived as DECIMAL, so the `as_i64`
        // calls below read a stored integer. Other arguments pass through unchanged.
        if (k >= scales.size() || k >= args.size() || !scales[k]) return std::nullopt;
        if (args[k].data_type() != DataType::Decimal || args[k].is_null()) return std::nullopt;
        return scales[k];
    };
    if (common::ascii_iequals(name, "cast")) {
        const std::optional<std::uint32_t> from = scale_of(0);
        if (!from || args.size() < 2) return std::nullopt;
        // The target is the type of the second argument; its value is not read here.
        const DataType target = args[1].data_type();
        const std::int64_t v = args[0].as_i64();
        if (target == DataType::Decimal) {
            // Stays 0 when the scale argument is missing, NULL, a float or a DECIMAL, so 12.50
            // (1250 at scale 2) is then cast to 13.
            std::int64_t to = 0;
            if (args.size() > 2 && !args[2].is_null()) {
                if (const std::optional<__int128> i = args[2].to_i128(); i && !types::is_float(args[2].data_type()) &&
                                                                        args[2].data_type() != DataType::Decimal) {
                    to = static_cast<std::int64_t>(*i);
                }
            }
            if (to < 0 || to > 18) throw DbError::sql(fmt::format("invalid decimal scale {} in CAST", to));
            const std::optional<std::int64_t> r = rescaled(v, *from, static_cast<std::uint32_t>(to));
            if (!r) throw DbError::sql(fmt::format("decimal value '{}' overflows scale {}", decimal_text(v, *from), to));
            return ScalarValue::decimal(*r);
        }
        if (types::is_integer(target)) {
            // Going to scale 0 cannot enlarge the value, so a result is present: 250 at scale 2
            // becomes 3.
            const std::optional<std::int64_t> r = rescaled(v, *from, 0);
            args[0] = ScalarValue::int64(r.value_or(0));
        } else if (target == DataType::VarChar) {
            args[0] = ScalarValue::varchar(decimal_text(v, *from));
        } else if (types::is_float(target)) {
            args[0] = decimal_as_real(args[0], *from);
        }
        // No answer here means that the function still has to run, now on the rewritten `args[0]`.
        return std::nullopt;
    }
    const DataType result = how.result;
    // The stored integers stay as they are, without being brought to a common scale.
    if (result == DataType::Decimal) return std::nullopt;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::optional<std::uint32_t> s = scale_of(k);
        if (!s) continue;
        args[k] = result == DataType::VarChar ? ScalarValue::varchar(decimal_text(args[k].as_i64(), *s))
                                              : decimal_as_real(args[k], *s);
    }
    return std::nullopt;
}

std::optional<DecimalValues> eval_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    return expr::eval_decimal(e, batch);
}

ScalarValue decimal_as_real(const ScalarValue& v, std::uint32_t scale) {
    if (v.data_type() != DataType::Decimal || v.is_null()) return v;
    // 150 at scale 2 gives 1.5. Stored integers beyond 2^53 may lose low digits in the double.
    return ScalarValue::float64(static_cast<double>(v.as_i64()) / std::pow(10.0, static_cast<double>(scale)));
}

types::ColumnArray decimal_column(const DecimalValues& v) {
    const std::size_t n = v.values.size();
    types::DecimalArray out;
    out.values.resize(n);
    out.nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 x = v.values[i];
        // The narrowing cast changes a value outside 64 bits, so the comparison fails exactly for
        // those.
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
    // Zero is settled before the missing-factor test, which would otherwise turn 0 scaled by 39
    // digits into the upper bound.
    if (v == 0) return 0;
    // The factor is positive, so the sign of `v` tells which bound was passed.
    if (!f || __builtin_mul_overflow(v, *f, &out)) return v < 0 ? kI128Min : kI128Max;
    return out;
}

}  // namespace korvel::sql::execution::operators::project
