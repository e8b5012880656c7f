#pragma once
// Value-level conversions shared by the constant folder, the CAST functions, LIKE and the operators that
// cast pushed-down constants: integer coercion with range checks, the general cast of a value to a type,
// DECIMAL scale factors and the exact scaling of a float to a DECIMAL integer. Pure functions; any thread.
// Every failure is a `Sql` DbError.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::helpers::scalar_utils {

// An integer or DECIMAL value (its stored integer) in one of the eight integer types. Out of range:
// "value '{}' overflows T" above, "negative value '{}' for T" below; another type or a NULL:
// "cannot cast {debug form} to T".
types::ScalarValue coerce_integer_scalar(const types::ScalarValue& v, types::DataType target);

// "cannot cast {debug form} to {SQL name}": the refusal of a value that `target` cannot hold.
common::DbError cast_error(const types::ScalarValue& v, types::DataType target);

// The range error of an integer target for a number shown as `shown` (above or below the range).
[[noreturn]] void fail_integer_range(types::DataType target, bool above, std::string_view shown);

// NULL becomes the target's NULL; a value of the target type is copied; BOOL from INT32, INT64 and the
// words 1/yes/true and 0/no/false ("invalid bool '{}'"); integer targets by `coerce_integer_scalar`; the
// floats from every number ("cannot cast {} to FLOAT64"); VARCHAR by the text form. Other pairs, and the
// targets DECIMAL, DATE, TIME, TIMESTAMP, INTERVAL, BLOB and VECTOR, return the value unchanged.
types::ScalarValue cast_scalar(const types::ScalarValue& v, types::DataType target);

// 10^scale for 0..18; "invalid decimal scale {}" beyond.
std::int64_t decimal_scale_factor(std::uint32_t scale);

// The DECIMAL integer of x at `scale`, read from x's shortest decimal digits so that 1.005 scales to 101
// at scale 2; half away from zero on the first dropped digit. None for a negative scale, a non-finite x
// and any overflow.
std::optional<std::int64_t> float_to_scaled_decimal(double x, std::int32_t scale);

// x * 10^scale rounded half away from zero; "decimal value '{shown}' overflows scale {scale}" when the
// product is not finite or beyond the signed 64-bit range. The factor is checked first.
std::int64_t scale_float_to_decimal(double x, std::uint32_t scale, std::string_view shown);

// v * 10^scale exactly for an integer value; the same overflow message, showing v.
std::int64_t scale_integer_to_decimal(__int128 v, std::uint32_t scale);

}  // namespace korvel::sql::execution::helpers::scalar_utils
