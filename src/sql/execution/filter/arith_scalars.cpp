/*
 * Applies one operator to two scalars in two ways: a lenient one, where a result that cannot be
 * computed becomes NULL, and a strict one for constants, which throws for most such results. Both
 * send arithmetic through `as_arith_op` to the same kernel, and the strict one wraps that call in
 * checks before and after it. Comparisons take their order from `comparison_order` and their
 * verdict from `ordering_holds`. AND and OR are settled here by three-valued logic.
 */
#include "sql/execution/filter/arith_scalars.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"

#include "sql/execution/filter/compare_scalars.h"
#include "sql/functions/arithmetic.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

namespace {

// TRUE, FALSE or unknown: a NULL and any value that is not a BOOL are unknown.
std::optional<bool> truth(const ScalarValue& v) {
    // The type is tested before `as_bool`, so an INT32 1 counts as unknown, not as TRUE.
    if (v.data_type() != DataType::Bool || v.is_null()) return std::nullopt;
    return v.as_bool();
}

// A missing order becomes NULL even for `<>`, unlike in `compare_scalars`, where a NaN of the same
// float type makes `<>` hold.
ScalarValue compare(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    const auto c = comparison_order(l, r);
    if (!c) return ScalarValue::null(DataType::Bool);
    return ScalarValue::boolean(ordering_holds(op, *c));
}

// Every operator without a case of its own comes out as Mod, so callers must rule out
// non-arithmetic operators first: `arith_scalars` does so by its case labels, `arith_constant` by
// throwing.
functions::ArithOp as_arith_op(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Add: return functions::ArithOp::Add;
        case BinaryOperator::Sub: return functions::ArithOp::Sub;
        case BinaryOperator::Mul: return functions::ArithOp::Mul;
        case BinaryOperator::Div: return functions::ArithOp::Div;
        default: return functions::ArithOp::Mod;
    }
}

// Relies on the enumerators from Add to Mod being contiguous: an operator inserted between them
// would count as arithmetic.
bool is_arith_op(BinaryOperator op) { return op >= BinaryOperator::Add && op <= BinaryOperator::Mod; }

}  // namespace

[[noreturn]] void fail_overflow() { throw DbError::sql("integer constant expression overflow"); }

ScalarValue arith_constant(const ScalarValue& left, BinaryOperator op, const ScalarValue& right) {
    if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Int64);
    // Div is never exact, even for two integers, so 7 / 2 passes through the numeric checks below
    // while 7 % 2 skips them.
    const bool exact = op != BinaryOperator::Div && is_arith_op(op) && left.to_i128() && right.to_i128();
    if (!exact) {
        const auto divisor = right.to_f64();
        // The operands are judged before the operator, so a non-numeric operand under an
        // unsupported operator reports the operand.
        if (!left.to_f64() || !divisor) throw DbError::sql("constant arithmetic requires numeric operands");
        if (!is_arith_op(op)) throw DbError::sql("unsupported operator in constant expression");
        if (op == BinaryOperator::Div && *divisor == 0) throw DbError::sql("division by zero");
    }
    // A NULL coming back for exact operands is ambiguous and is sorted out next: INT64 max + 1
    // fails as overflow, while 5 % 0 is returned as NULL.
    ScalarValue out = functions::arithmetic(left, as_arith_op(op), right);
    // The exact kernel is NULL only beyond INT64 or for a zero modulus.
    if (exact && out.is_null() && !(op == BinaryOperator::Mod && *right.to_i128() == 0)) fail_overflow();
    return out;
}

ScalarValue negate_constant(const ScalarValue& v) {
    if (v.is_null()) return ScalarValue::null(DataType::Int64);
    switch (v.data_type()) {
        case DataType::Int32:
            // Negating -2147483648 gives 2147483648, which INT32 cannot hold, so it must fail
            // before the narrowing cast.
            if (v.as_i64() == std::numeric_limits<std::int32_t>::min()) fail_overflow();
            return ScalarValue::int32(static_cast<std::int32_t>(-v.as_i64()));
        case DataType::Int64:
            // Tested before the minus, because negating the smallest INT64 is signed overflow,
            // which is undefined in C++.
            if (v.as_i64() == std::numeric_limits<std::int64_t>::min()) fail_overflow();
            return ScalarValue::int64(-v.as_i64());
        case DataType::Float32: return ScalarValue::float32(-v.as_f32());
        case DataType::Float64: return ScalarValue::float64(-v.as_f64());
        default: throw DbError::sql(fmt::format("cannot negate non-numeric constant {}", v.debug()));
    }
}

ScalarValue arith_scalars(const ScalarValue& left, BinaryOperator op, const ScalarValue& right) {
    switch (op) {
        case BinaryOperator::And: {
            const auto a = truth(left);
            const auto b = truth(right);
            // An empty optional equals neither false nor true, so one known FALSE decides whatever
            // the other side is. The next test, `a && b`, asks whether both are known, not whether
            // both are true: with FALSE already gone, two known sides must be TRUE.
            if (a == false || b == false) return ScalarValue::boolean(false);
            if (a && b) return ScalarValue::boolean(true);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Or: {
            const auto a = truth(left);
            const auto b = truth(right);
            // The mirror of AND: one TRUE decides, two known sides left over are both FALSE, and
            // FALSE OR NULL ends as NULL.
            if (a == true || b == true) return ScalarValue::boolean(true);
            if (a && b) return ScalarValue::boolean(false);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Add:
        case BinaryOperator::Sub:
        case BinaryOperator::Mul:
        case BinaryOperator::Div:
        case BinaryOperator::Mod:
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Int64);
            return functions::arithmetic(left, as_arith_op(op), right);
        case BinaryOperator::Eq:
        case BinaryOperator::Neq:
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::Lte:
        case BinaryOperator::Gte:
            // Catches only operands that arrive as NULL. A text that becomes NULL when read as a
            // date is met inside `compare`, which also answers the BOOL NULL.
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Bool);
            return compare(left, op, right);
        case BinaryOperator::Like:
        case BinaryOperator::NotLike:
        case BinaryOperator::In:
        case BinaryOperator::NotIn: return ScalarValue::null(DataType::Bool);
    }
    // Reached only by a value outside the listed operators, since each case returns.
    return ScalarValue::null(DataType::Bool);
}

}  // namespace korvel::sql::execution::filter
