/*
 * Folds a parsed constant expression into one value and converts it to a column's type. Both
 * column entry points run fold_for_column, which folds the tree, settles the scale of a DECIMAL
 * and hands the value to coerce; they differ only in the Fit they pass. The scale has to be
 * settled first, because coerce returns a value already of the target type as it is and has no way
 * to tell that its stored integer stands at another scale. No state is kept between calls.
 */
#include "sql/execution/helpers/constant_expr.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/functions/date.h"
#include "sql/execution/filter/evaluate_constant.h"
#include "sql/functions/scalar_utils.h"
#include "sql/planner/plan_constant.h"

namespace korvel::sql::execution::helpers::scalar_utils {

using parser::Expr;
using types::DataType;
using types::ScalarValue;
namespace date = functions::date;

namespace {

// Expects a non-NULL value, which coerce ensures. A value that reads neither as an integer nor as
// a double comes back unchanged, and the type check at the end of coerce then keeps or refuses it
// according to Fit.
ScalarValue coerce_to_decimal(const ScalarValue& v, std::uint32_t scale) {
    if (v.data_type() == DataType::Int64) return ScalarValue::decimal(scale_integer_to_decimal(v.as_i64(), scale));
    if (v.data_type() == DataType::Float64) {
        if (const auto d = float_to_scaled_decimal(v.as_f64(), static_cast<std::int32_t>(scale)))
            return ScalarValue::decimal(*d);
        return ScalarValue::decimal(scale_float_to_decimal(v.as_f64(), scale, *v.to_text()));
    }
    (void)decimal_scale_factor(scale);
    // The integer reading goes before the double, which cannot hold every whole number above 2^53
    // exactly.
    if (const auto i = v.to_i128()) return ScalarValue::decimal(scale_integer_to_decimal(*i, scale));
    if (const auto f = v.to_f64()) return ScalarValue::decimal(scale_float_to_decimal(*f, scale, *v.to_text()));
    return v;
}

// Whether a value the column's type cannot hold stays as it is (text that reads as no date then becomes
// NULL) or is refused.
enum class Fit : std::uint8_t { Lenient, Strict };

ScalarValue coerce(const ScalarValue& v, DataType target, std::uint32_t scale, std::int32_t hour_offset, Fit fit) {
    // NULL takes the target type under both fits, so Strict does not refuse it.
    if (v.is_null()) return ScalarValue::null(target);
    if (v.data_type() == target) return v;
    const auto unreadable = [&](DataType t) {
        if (fit == Fit::Strict) throw cast_error(v, t);
        return ScalarValue::null(t);
    };
    ScalarValue out;
    switch (target) {
        case DataType::Decimal: out = coerce_to_decimal(v, scale); break;
        case DataType::Date:
            if (v.data_type() == DataType::Int64) {
                const std::int64_t d = v.as_i64();
                // The day count is stored in 32 bits, so 2147483648 is refused here instead of
                // wrapping in the cast below. This throws under Lenient too.
                if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
                    throw DbError::sql(fmt::format("value '{}' overflows DATE", d));
                return ScalarValue::date(static_cast<std::int32_t>(d));
            }
            if (v.data_type() == DataType::VarChar) {
                const auto micros = date::parse_datetime_text(v.as_string(), hour_offset);
                if (!micros) return unreadable(DataType::Date);
                return ScalarValue::date(date::day_of_micros(*micros));
            }
            // Other source types are left unconverted; the last check lets them through under
            // Lenient and throws under Strict.
            out = v;
            break;
        case DataType::Timestamp:
            if (v.data_type() == DataType::Int64) return ScalarValue::timestamp(date::epoch_number_to_micros(v.as_i64()));
            if (v.data_type() == DataType::VarChar) {
                const auto micros = date::parse_timestamp_literal(v.as_string(), hour_offset);
                if (!micros) return unreadable(DataType::Timestamp);
                return ScalarValue::timestamp(*micros);
            }
            out = v;
            break;
        case DataType::Time:
        case DataType::Interval:
            // An integer is the stored number, as the fast INSERT road stores it.
            if (types::is_integer(v.data_type())) {
                // The range is tested in 128 bits before narrowing, so an integer such as
                // 9223372036854775808 raises the error and does not turn negative.
                const __int128 i = *v.to_i128();
                if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max()) {
                    throw DbError::sql(fmt::format("value '{}' overflows {}", i, types::data_type_sql_name(target)));
                }
                const auto stored = static_cast<std::int64_t>(i);
                return target == DataType::Time ? ScalarValue::time(stored) : ScalarValue::interval(stored);
            }
            out = v;
            break;
        case DataType::VarChar: return ScalarValue::varchar(v.to_text());
        default: out = cast_scalar(v, target); break;
    }
    // Only the branches that set `out` arrive here; those that return directly have already built
    // a value of the target type or thrown.
    if (fit == Fit::Strict && out.data_type() != target) throw cast_error(v, target);
    return out;
}

// A DECIMAL of `from` digits at `to` digits, half away from zero on the first dropped digit;
// "decimal value '{shown}' overflows scale {scale}" beyond 64 bits.
ScalarValue ce_rescale(const ScalarValue& v, std::uint32_t from, std::uint32_t to) {
    if (v.is_null() || from == to) return v;
    __int128 x = v.as_i64();
    if (to > from) {
        // Widening multiplies the stored integer: 1.5 held as 15 at scale 1 becomes 1500 at scale
        // 3. Overflow of the 128-bit product and a product beyond 64 bits both lead to the throw.
        if (!__builtin_mul_overflow(x, filter::pow10(to - from), &x) && filter::fits64(x)) {
            return ScalarValue::decimal(static_cast<std::int64_t>(x));
        }
        throw DbError::sql(
            fmt::format("decimal value '{}' overflows scale {}", *filter::decimal_as_float(v, from).to_text(), to));
    }
    const __int128 unit = filter::pow10(from - to);
    __int128 q = x / unit;
    const __int128 rest = x % unit;
    // Division truncates toward zero and the remainder has the sign of x, so at most one of these
    // adjustments applies. From scale 2 to 1, 125 gives q 12 and rest 5, hence 13; -125 gives -12
    // and -5, hence -13.
    if (rest * 2 >= unit) ++q;
    if (rest * 2 <= -unit) --q;
    return ScalarValue::decimal(static_cast<std::int64_t>(q));
}

ScalarValue fold_for_column(const Expr& expr, DataType target, std::uint32_t scale, std::int32_t hour_offset,
                            Fit fit) {
    // Tested first so that a bare column gets a message with its name; a column deeper in the tree
    // is left to the folding.
    if (const auto* col = expr.as_if<Expr::Column>()) {
        throw DbError::sql(fmt::format(
            "column reference '{}' is not allowed here; only constant expressions are supported", col->name));
    }
    if (expr.is<Expr::Literal>() || expr.is<Expr::BinaryOp>() || expr.is<Expr::UnaryMinus>() ||
        expr.is<Expr::Function>()) {
        FoldedConstant folded = fold_constant_expr(expr);
        // A DECIMAL with a scale of its own is put at the column's; at another type it counts as the
        // number it stands for.
        if (folded.decimal_scale && folded.value.data_type() == DataType::Decimal) {
            if (target == DataType::Decimal) return ce_rescale(folded.value, *folded.decimal_scale, scale);
            // The stored integer 150 at scale 2 must reach another type as 1.5, not as 150. At
            // scale 0 the integer already is the number, so it is kept exact.
            if (*folded.decimal_scale > 0) folded.value = filter::decimal_as_float(folded.value, *folded.decimal_scale);
        }
        return coerce(folded.value, target, scale, hour_offset, fit);
    }
    throw DbError::sql("unsupported expression: only constant expressions are allowed in this context");
}

}  // namespace

ScalarValue eval_constant_expr(const Expr& expr) { return filter::evaluate_constant(planner::plan_constant(expr)); }

// A bare literal binds to itself, so INSERT, which folds every value it stores, skips the binding.
FoldedConstant fold_constant_expr(const Expr& expr) {
    if (const auto* lit = expr.as_if<Expr::Literal>()) return filter::fold_literal(lit->value, lit->decimal_scale);
    return filter::fold_constant(planner::plan_constant(expr));
}

// Lenient covers unreadable text and unconverted types only; integers out of range for DATE, TIME
// or INTERVAL and DECIMAL rescaling overflow still throw.
ScalarValue eval_constant_for_column(const Expr& expr, DataType target, std::uint32_t scale, std::int32_t hour_offset) {
    return fold_for_column(expr, target, scale, hour_offset, Fit::Lenient);
}

ScalarValue eval_constant_into_column(const Expr& expr, DataType target, std::uint32_t scale,
                                      std::int32_t hour_offset) {
    return fold_for_column(expr, target, scale, hour_offset, Fit::Strict);
}

}  // namespace korvel::sql::execution::helpers::scalar_utils
