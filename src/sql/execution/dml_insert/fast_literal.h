#pragma once
// One literal of a fast INSERT, as its scanner left it in the statement text, converted straight into the
// typed storage of its column: no expression and no intermediate value on the way. Pure apart from the
// column it appends to; any thread. Every failure is a `Sql` DbError and leaves the column unchanged.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "types/column_array.h"

namespace korvel::sql::execution::dml_insert::fast {

enum class LiteralKind : std::uint8_t { Null, Quoted, Bare };

// A view into the statement text: for `Quoted` the bytes between the quotes, doubled quotes still doubled.
struct ScannedLiteral {
    LiteralKind kind = LiteralKind::Null;
    std::string_view text;
};

// Appends the literal's value in the column's type (`scale` as the column declares it, texts read as
// local times at UTC + `tz_offset_hours`). A NULL literal is the caller's: here it is "unexpected NULL".
void convert_literal(types::ColumnArray& column, const ScannedLiteral& literal, std::int32_t scale,
                     std::int32_t tz_offset_hours);

// An optional sign and decimal digits: "invalid integer literal '{}'", "value '{}' overflows".
std::int64_t parse_i64_literal(std::string_view text);
// An optional '+' and decimal digits; the same two errors.
std::uint64_t parse_u64_literal(std::string_view text);
// Decimal notation rounded to the nearest double, or inf, infinity, nan in any case with a sign:
// "invalid float literal", "cannot parse float from empty string".
double parse_f64_literal(std::string_view text);

// "value '{}' overflows {}".
DbError signed_overflow_error(std::int64_t value, std::string_view type_name);
DbError unsigned_overflow_error(std::uint64_t value, std::string_view type_name);

}  // namespace korvel::sql::execution::dml_insert::fast
