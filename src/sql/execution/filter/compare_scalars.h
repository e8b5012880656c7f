#pragma once
// Two values compared as the row operators compare them, the one rule behind `filter::compare_scalars`
// (a plain yes or no, for predicates, IN lists and CASE) and the comparisons of `filter::arith_scalars`
// (a BOOL or its NULL, for value expressions). A text met with a DATE or TIMESTAMP is read as one first,
// by the rule of the DML predicates (`eval::text_as_temporal`), and a temporal value met with a number
// by its stored integer, as the column kernels have it (`eval::temporal_as_number`); then numbers meet
// across types and two values of one type compare by value (`compare_values`). LIKE of one value is here
// too, the row form of the evaluator's matcher. Pure functions; any thread.

#include <compare>
#include <optional>
#include <string_view>

#include "sql/parser/expr.h"
#include "types/scalar_value.h"

namespace korvel::sql::planner {
class LikePattern;
}

namespace korvel::sql::execution::filter {

// SQL LIKE over Unicode characters: "%" any run, "_" one character, "\" escapes "%", "_" and "\" (before
// any other character, or at the end, it is a literal backslash). A NULL value never matches; other
// types match by their text form.
bool value_like(const types::ScalarValue& value, std::string_view pattern);
bool value_like(const types::ScalarValue& value, const planner::LikePattern& pattern);

// Numbers across types (floats as binary64, integers and DECIMAL exactly); two values of one other type
// by value (false before true, temporal values by their stored integers, texts and bytes bytewise). None
// for a NULL side, a NaN, vectors and mixed kinds. No coercion of text: see `comparison_order`.
std::optional<std::weak_ordering> compare_values(const types::ScalarValue& a, const types::ScalarValue& b);

// SQL `=` of the DML evaluator: any two integer types by number; otherwise same type and
// `ScalarValue::eq` (two NULLs of one type are equal, NaN never).
bool values_equal(const types::ScalarValue& a, const types::ScalarValue& b);

// The two operands as compared: each the operand itself, the DATE or TIMESTAMP a text became (its NULL
// when the text does not read), or the stored integer of a temporal value met with a number. Borrows the
// operands, which must outlive it.
class CoercedPair {
  public:
    CoercedPair(const types::ScalarValue& left, const types::ScalarValue& right);

    const types::ScalarValue& left() const { return left_converted_ ? *left_converted_ : *left_; }
    const types::ScalarValue& right() const { return right_converted_ ? *right_converted_ : *right_; }

  private:
    const types::ScalarValue* left_;
    const types::ScalarValue* right_;
    std::optional<types::ScalarValue> left_converted_;
    std::optional<types::ScalarValue> right_converted_;
};

inline CoercedPair coerce_for_comparison(const types::ScalarValue& a, const types::ScalarValue& b) {
    return CoercedPair(a, b);
}

// The order of the coerced pair; none for a NULL side, a NaN, vectors and types that do not meet.
std::optional<std::weak_ordering> comparison_order(const types::ScalarValue& a, const types::ScalarValue& b);

// Whether the order satisfies the comparison; false for every operator that is not one.
bool ordering_holds(parser::BinaryOperator op, std::weak_ordering c);

// False for a NULL side, for pairs without an order and for operators that are not comparisons; two
// floats of one type with a NaN compare as IEEE has it (only `<>` holds).
bool compare_scalars(const types::ScalarValue& a, parser::BinaryOperator op, const types::ScalarValue& b);

}  // namespace korvel::sql::execution::filter
