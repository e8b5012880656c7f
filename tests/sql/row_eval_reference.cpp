/*
 * Evaluates an expression tree against one row at a time, giving either a value (eval_value) or a
 * three-valued Truth in which an empty optional stands for SQL's unknown (eval_predicate). The two
 * call each other: comparisons and CASE results need values, while CASE conditions, and IN,
 * BETWEEN or LIKE used as a value, need truths. Comparisons in predicates, list tests, ranges and
 * CASE with an operand all pass through dml_equal or dml_compare, which first adapt the pair with
 * the help of the operands' column definitions. rowwise_mask runs a predicate over a whole batch.
 * Nothing is kept between calls, and unsupported forms raise DbError only when evaluation reaches
 * them.
 */
#include "sql/row_eval_reference.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/functions/registry.h"

namespace korvel::sql::execution::eval {

using common::DbError;
using parser::BinaryOperator;
using parser::Expr;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

std::string_view type_name(const ScalarValue& v) { return types::data_type_variant_name(v.data_type()); }

// Drops the qualifier, so a.x and x resolve alike. Any other expression, even one built on a
// column, gives null. The pointer leads into e and is valid only as long as e is.
const std::string* column_name_of(const Expr& e) {
    if (const auto* c = e.as_if<Expr::Column>()) return &c->name;
    if (const auto* q = e.as_if<Expr::QualifiedColumn>()) return &q->column;
    return nullptr;
}

// The position is looked up in the schema and then used on the batch, so the batch's columns must
// stand in schema order.
ScalarValue read_column(const std::string& name, const types::RecordBatch& batch, std::size_t row,
                        std::span<const ColumnDef> schema) {
    const auto pos = types::Schema::column_index(schema, name);
    if (!pos) throw DbError::sql(fmt::format("column '{}' not found", name));
    if (*pos < batch.columns().size()) return batch.columns()[*pos].scalar(row);
    // A column the schema has but the batch is too short for reads as NULL of its declared type:
    // with two batch columns under a three-column schema, the third is NULL on every row.
    return ScalarValue::null(schema[*pos].data_type);
}

// The most negative value of a signed width has no negation there: NULL of its type.
template <class T>
ScalarValue negate_signed(const ScalarValue& v, ScalarValue (*make)(std::optional<T>)) {
    // v must not be NULL; unary_minus has returned before it gets here with one.
    const auto x = static_cast<T>(v.as_i64());
    // For an 8-bit value, -128 ends here because 128 does not fit. At 64 bits the test also keeps
    // the negation below from overflowing, which would be undefined.
    if (x == std::numeric_limits<T>::min()) return make(std::nullopt);
    return make(static_cast<T>(-x));
}

// Unsigned input turns into Int64 whatever its width, NULL included; signed, DECIMAL and float
// input keeps its type.
ScalarValue unary_minus(const ScalarValue& v) {
    const DataType t = v.data_type();
    if (t == DataType::UInt8 || t == DataType::UInt16 || t == DataType::UInt32 || t == DataType::UInt64) {
        if (v.is_null()) return ScalarValue::null(DataType::Int64);
        const std::uint64_t u = v.as_u64();
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // Exactly 2^63 still passes, being the magnitude of the smallest Int64; 2^63 + 1 has no
        // Int64 negation and becomes NULL.
        if (u > kMinMagnitude) return ScalarValue::null(DataType::Int64);
        // Subtracting in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5,
        // which reads as -5 once cast, and 2^63 becomes itself, which reads as the smallest Int64.
        return ScalarValue::int64(static_cast<std::int64_t>(0 - u));
    }
    if (v.is_null()) return v;
    switch (t) {
        case DataType::Int8: return negate_signed<std::int8_t>(v, &ScalarValue::int8);
        case DataType::Int16: return negate_signed<std::int16_t>(v, &ScalarValue::int16);
        case DataType::Int32: return negate_signed<std::int32_t>(v, &ScalarValue::int32);
        case DataType::Int64: return negate_signed<std::int64_t>(v, &ScalarValue::int64);
        // Negates the stored integer and leaves the scale alone: 1.50 at scale 2 is stored as 150
        // and becomes -150.
        case DataType::Decimal: return negate_signed<std::int64_t>(v, &ScalarValue::decimal);
        case DataType::Float32: return ScalarValue::float32(-v.as_f32());
        case DataType::Float64: return ScalarValue::float64(-v.as_f64());
        // Other types, such as BOOL, come back unchanged rather than raising an error.
        default: return v;
    }
}

ScalarValue call_function(const Expr::Function& f, const types::RecordBatch& batch, std::size_t row,
                          std::span<const ColumnDef> schema) {
    // Arguments are evaluated before the name is looked up, so an error inside an argument is
    // reported ahead of an unknown function. NULL arguments are handed on; the function decides
    // what they mean.
    std::vector<ScalarValue> args = collect_args(f.args, batch, row, schema);
    const auto fn = functions::FunctionRegistry::shared().lookup(f.name);
    if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
    return (*fn)(args);
}

// Takes the first branch that matches and evaluates only that branch's result, so an error in
// another branch's result does not surface.
ScalarValue case_value(const Expr::Case& c, const types::RecordBatch& batch, std::size_t row,
                       std::span<const ColumnDef> schema) {
    const ColumnDef* operand_def = c.operand ? column_def_of(*c.operand, schema) : nullptr;
    for (const auto& [cond, result] : c.when_clauses) {
        bool match = false;
        if (c.operand) {
            // The operand is evaluated anew for each branch tried.
            const ScalarValue a = eval_value(*c.operand, batch, row, schema);
            const ScalarValue b = eval_value(cond, batch, row, schema);
            // NULL matches nothing here, not even another NULL: CASE NULL WHEN NULL goes on to the
            // next branch or ELSE.
            match = !a.is_null() && !b.is_null() && dml_equal(a, operand_def, b, column_def_of(cond, schema));
        } else {
            // An unknown condition does not equal true, so its branch is passed over just as a
            // false one is.
            match = eval_predicate(cond, batch, row, schema) == true;
        }
        if (match) return eval_value(result, batch, row, schema);
    }
    if (c.else_clause) return eval_value(*c.else_clause, batch, row, schema);
    // With no match and no ELSE the result is a NULL typed BOOL, whatever type the branches have.
    return ScalarValue::null(DataType::Bool);
}

Truth like_truth(const Expr::Like& l, const types::RecordBatch& batch, std::size_t row,
                 std::span<const ColumnDef> schema) {
    const ScalarValue v = eval_value(*l.expr, batch, row, schema);
    const ScalarValue p = eval_value(*l.pattern, batch, row, schema);
    if (v.is_null() || p.is_null()) return std::nullopt;
    // Comparing with the negated flag flips the answer for NOT LIKE: a match gives true != true,
    // which is false.
    return filter::value_like(v, *p.to_text()) != l.negated;
}

Truth between_truth(const Expr::Between& b, const types::RecordBatch& batch, std::size_t row,
                    std::span<const ColumnDef> schema) {
    const ScalarValue v = eval_value(*b.expr, batch, row, schema);
    const ScalarValue lo = eval_value(*b.low, batch, row, schema);
    const ScalarValue hi = eval_value(*b.high, batch, row, schema);
    // One NULL among the three makes the answer unknown before either bound is compared.
    if (v.is_null() || lo.is_null() || hi.is_null()) return std::nullopt;
    const ColumnDef* def = column_def_of(*b.expr, schema);
    bool inner = false;
    const auto c_lo = dml_compare(v, def, lo, column_def_of(*b.low, schema));
    // Both bounds are inclusive, so 5 BETWEEN 1 AND 5 holds. A value that has no order against a
    // bound counts as outside the range, which makes BETWEEN false and NOT BETWEEN true.
    if (c_lo && *c_lo >= 0) {
        const auto c_hi = dml_compare(v, def, hi, column_def_of(*b.high, schema));
        inner = c_hi && *c_hi <= 0;
    }
    return inner != b.negated;
}

// Looks for a match first in the ready answer set, if there is one, and then in the listed
// expressions. A match settles the result even after a NULL was seen; without one, a NULL leaves
// it unknown. So 1 IN (NULL, 1) is true, 3 IN (1, NULL) is unknown and 3 NOT IN (1, 2) is true.
Truth in_truth(const Expr::In& in, const types::RecordBatch& batch, std::size_t row,
               std::span<const ColumnDef> schema) {
    const ScalarValue probe = eval_value(*in.expr, batch, row, schema);
    if (probe.is_null()) return std::nullopt;
    const ColumnDef* def = column_def_of(*in.expr, schema);
    bool null_seen = false;
    if (in.answer) {
        // The answer set holds bare values with no column behind them, hence the null definition
        // passed for that side; the probe still brings its own.
        for (const ScalarValue& v : *in.answer) {
            if (v.is_null()) {
                null_seen = true;
            } else if (dml_equal(probe, def, v, nullptr)) {
                return !in.negated;
            }
        }
    }
    // Entries are evaluated one by one and the first match returns, so later entries are not
    // evaluated and cannot raise an error.
    for (const Expr& entry : in.values) {
        const ScalarValue v = eval_value(entry, batch, row, schema);
        if (v.is_null()) {
            null_seen = true;
            continue;
        }
        if (dml_equal(probe, def, v, column_def_of(entry, schema))) return !in.negated;
    }
    if (null_seen) return std::nullopt;
    return in.negated;
}

Truth comparison_truth(const Expr::BinaryOp& b, const types::RecordBatch& batch, std::size_t row,
                       std::span<const ColumnDef> schema) {
    const ScalarValue l = eval_value(*b.left, batch, row, schema);
    const ScalarValue r = eval_value(*b.right, batch, row, schema);
    if (l.is_null() || r.is_null()) return std::nullopt;
    const ColumnDef* ld = column_def_of(*b.left, schema);
    const ColumnDef* rd = column_def_of(*b.right, schema);
    if (b.op == BinaryOperator::Eq) return dml_equal(l, ld, r, rd);
    // Not-equal is the plain opposite of dml_equal, so two values that cannot be equal by type
    // come out as different, not as unknown.
    if (b.op == BinaryOperator::Neq) return !dml_equal(l, ld, r, rd);
    const auto c = dml_compare(l, ld, r, rd);
    // A pair without an order answers false to all four ordering operators, so a < b and a >= b
    // can both be false.
    if (!c) return false;
    switch (b.op) {
        case BinaryOperator::Lt: return *c < 0;
        case BinaryOperator::Gt: return *c > 0;
        case BinaryOperator::Lte: return *c <= 0;
        // eval_predicate sends only the six comparison operators here, which leaves Gte for the
        // default.
        default: return *c >= 0;
    }
}

// The pair as the evaluator compares it: a text adapted to the date or timestamp it meets, a temporal
// value met with a number as its stored integer, and the DECIMAL column's scale when a number meets one.
struct AdaptedPair {
    ScalarValue l;
    ScalarValue r;
    // At most one of these two is set, and when one is, the callers compare with it instead of the
    // plain value on that side.
    std::optional<DecimalConstant> decimal_right;  // l is a stored DECIMAL, r this constant
    std::optional<DecimalConstant> decimal_left;   // r is a stored DECIMAL, l this constant
};

AdaptedPair adapt_pair(const ScalarValue& l, const ColumnDef* ld, const ScalarValue& r, const ColumnDef* rd) {
    AdaptedPair p{l, r, std::nullopt, std::nullopt};
    // A text met with a date or timestamp is read as one, whichever side it stands on; a temporal value
    // met with a number by its stored integer, as the column kernels meet it.
    if (auto a = text_as_temporal(r, l.data_type())) p.r = std::move(*a);
    // Each step tests the original l and r rather than the adapted copies, so changing one side
    // does not affect how the other is judged.
    if (auto a = text_as_temporal(l, r.data_type())) p.l = std::move(*a);
    if (auto a = temporal_as_number(l, r)) p.l = std::move(*a);
    if (auto a = temporal_as_number(r, l)) p.r = std::move(*a);
    // Needs both a DECIMAL column definition and a DECIMAL value, because the scale comes from the
    // definition alone. When both sides are DECIMAL columns, the left one sets the scale.
    if (ld && ld->data_type == DataType::Decimal && l.data_type() == DataType::Decimal && !l.is_null()) {
        p.decimal_right = decimal_constant(r, ld->scale);
    } else if (rd && rd->data_type == DataType::Decimal && r.data_type() == DataType::Decimal && !r.is_null()) {
        p.decimal_left = decimal_constant(l, rd->scale);
    }
    return p;
}

}  // namespace

// An unknown column gives null here without an error; it is read_column that reports it when the
// value is read. The result points into the schema, so the schema must outlive it.
const ColumnDef* column_def_of(const Expr& e, std::span<const ColumnDef> schema) {
    const std::string* name = column_name_of(e);
    if (name == nullptr) return nullptr;
    const auto pos = types::Schema::column_index(schema, *name);
    return pos ? &schema[*pos] : nullptr;
}

// The callers in this file rule out NULL on both sides beforehand, since a bool has no room for
// unknown.
bool dml_equal(const ScalarValue& l, const ColumnDef* ld, const ScalarValue& r, const ColumnDef* rd) {
    const AdaptedPair p = adapt_pair(l, ld, r, rd);
    if (p.decimal_right) return compare_stored_decimal(p.l.as_i64(), *p.decimal_right) == 0;
    if (p.decimal_left) return compare_stored_decimal(p.r.as_i64(), *p.decimal_left) == 0;
    // A float meets an integer by number, as the SELECT filter compares them: 7 = 7.0 holds.
    const DataType lt = p.l.data_type();
    const DataType rt = p.r.data_type();
    if ((types::is_float(lt) && (types::is_integer(rt) || types::is_float(rt))) ||
        (types::is_float(rt) && types::is_integer(lt))) {
        const auto c = filter::compare_values(p.l, p.r);
        return c && *c == 0;
    }
    return filter::values_equal(p.l, p.r);
}

// An empty result means the two values have no order. The callers here treat that as a failed
// comparison.
std::optional<std::weak_ordering> dml_compare(const ScalarValue& l, const ColumnDef* ld, const ScalarValue& r,
                                              const ColumnDef* rd) {
    const AdaptedPair p = adapt_pair(l, ld, r, rd);
    if (p.decimal_right) return compare_stored_decimal(p.l.as_i64(), *p.decimal_right);
    // The stored side is the right one, so the helper's ordering is the wrong way round; 0 <=>
    // reverses it. For l = 2 against a stored 1.00 it reports less, and this returns greater.
    if (p.decimal_left) return 0 <=> compare_stored_decimal(p.r.as_i64(), *p.decimal_left);
    return filter::compare_values(p.l, p.r);
}

// NULL of any type is unknown, text included; the type error below is raised only for a value that
// is present.
Truth scalar_truth(const ScalarValue& v) {
    const DataType t = v.data_type();
    if (t == DataType::Bool) return v.is_null() ? Truth{} : Truth{v.as_bool()};
    if (v.is_null()) return std::nullopt;
    // A DECIMAL can be tested by its stored integer because zero is zero at any scale: 0.05 at
    // scale 2 is stored as 5 and is true.
    if (types::is_integer(t) || t == DataType::Decimal) return v.as_i64() != 0;
    // NaN counts as true.
    if (types::is_float(t)) return v.as_f64() != 0.0 || std::isnan(v.as_f64());
    throw DbError::sql(fmt::format("predicate must be boolean or numeric, got {}", type_name(v)));
}

std::vector<ScalarValue> collect_args(std::span<const Expr> args, const types::RecordBatch& batch, std::size_t row,
                                      std::span<const ColumnDef> schema) {
    std::vector<ScalarValue> out;
    out.reserve(args.size());
    for (const Expr& a : args) out.push_back(eval_value(a, batch, row, schema));
    return out;
}

namespace {

// A DECIMAL column met by arithmetic stands for its number, not its stored integer, which only the
// column's scale gives meaning (as the filter reads an operand it cannot compute exactly).
ScalarValue re_arith_operand(const Expr& e, BinaryOperator op, ScalarValue v, std::span<const ColumnDef> schema) {
    // Relies on the arithmetic operators standing together in the enum from Add to Mod; an
    // operator inserted between them would have its operands converted too.
    if (op < BinaryOperator::Add || op > BinaryOperator::Mod) return v;
    if (v.is_null() || v.data_type() != DataType::Decimal) return v;
    const ColumnDef* d = column_def_of(e, schema);
    // At scale 0 the stored integer already is the number, and a DECIMAL that does not come
    // straight from a column has no scale to be found here, so both stay as they are.
    if (d == nullptr || d->data_type != DataType::Decimal || d->scale <= 0) return v;
    // A stored 1250 at scale 2 becomes 12.5.
    return ScalarValue::float64(static_cast<double>(v.as_i64()) / std::pow(10.0, static_cast<double>(d->scale)));
}

}  // namespace

ScalarValue eval_value(const Expr& e, const types::RecordBatch& batch, std::size_t row,
                       std::span<const ColumnDef> schema) {
    return e.visit(
        [&](const auto& n) -> ScalarValue {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Expr::Literal>) {
                return n.value;
            } else if constexpr (std::is_same_v<N, Expr::Placeholder>) {
                throw DbError::sql("unresolved placeholder in expression");
            } else if constexpr (std::is_same_v<N, Expr::Column>) {
                return read_column(n.name, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::QualifiedColumn>) {
                return read_column(n.column, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
                // Both sides are evaluated whatever the operator, AND and OR included;
                // short-circuiting exists only in eval_predicate.
                const ScalarValue l = re_arith_operand(*n.left, n.op, eval_value(*n.left, batch, row, schema), schema);
                const ScalarValue r =
                    re_arith_operand(*n.right, n.op, eval_value(*n.right, batch, row, schema), schema);
                return filter::arith_scalars(l, n.op, r);
            } else if constexpr (std::is_same_v<N, Expr::UnaryNot>) {
                const ScalarValue v = eval_value(*n.expr, batch, row, schema);
                // Checked ahead of the type, so NOT of a NULL number is NULL while NOT of a number
                // that is present raises the error below.
                if (v.is_null()) return ScalarValue::null(DataType::Bool);
                if (v.data_type() != DataType::Bool) {
                    throw DbError::sql(fmt::format("NOT requires a boolean operand, got {}", type_name(v)));
                }
                return ScalarValue::boolean(!v.as_bool());
            } else if constexpr (std::is_same_v<N, Expr::UnaryMinus>) {
                return unary_minus(eval_value(*n.expr, batch, row, schema));
            } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
                return ScalarValue::boolean(eval_value(*n.expr, batch, row, schema).is_null());
            } else if constexpr (std::is_same_v<N, Expr::IsNotNull>) {
                return ScalarValue::boolean(!eval_value(*n.expr, batch, row, schema).is_null());
            } else if constexpr (std::is_same_v<N, Expr::In> || std::is_same_v<N, Expr::Between> ||
                                 std::is_same_v<N, Expr::Like>) {
                // As BETWEEN: the predicate form, its truth as a BOOL.
                return ScalarValue::boolean(eval_predicate(e, batch, row, schema));
            } else if constexpr (std::is_same_v<N, Expr::Case>) {
                return case_value(n, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::Exists> || std::is_same_v<N, Expr::Subquery>) {
                throw DbError::sql("subqueries are not supported in this row-level expression context");
            } else if constexpr (std::is_same_v<N, Expr::Correlated>) {
                throw DbError::sql("correlated subqueries are not supported in this context");
            } else if constexpr (std::is_same_v<N, Expr::Function>) {
                return call_function(n, batch, row, schema);
            } else {
                // Catches every node kind not listed above, so a newly added kind would end here
                // with this message until it gets its own branch.
                throw DbError::sql("window functions are not supported in this context");
            }
        });
}

Truth eval_predicate(const Expr& e, const types::RecordBatch& batch, std::size_t row,
                     std::span<const ColumnDef> schema) {
    return e.visit(
        [&](const auto& n) -> Truth {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Expr::Literal>) {
                return scalar_truth(n.value);
            } else if constexpr (std::is_same_v<N, Expr::Column> || std::is_same_v<N, Expr::QualifiedColumn>) {
                // Refuses even a BOOL column, and NOT around one as well, since NOT evaluates its
                // operand as a predicate. Writing flag = true goes through the comparison instead.
                throw DbError::sql("column reference cannot be used as a boolean predicate");
            } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
                switch (n.op) {
                    case BinaryOperator::Eq:
                    case BinaryOperator::Neq:
                    case BinaryOperator::Lt:
                    case BinaryOperator::Gt:
                    case BinaryOperator::Lte:
                    case BinaryOperator::Gte: return comparison_truth(n, batch, row, schema);
                    case BinaryOperator::And: {
                        const Truth l = eval_predicate(*n.left, batch, row, schema);
                        // A false left side settles AND without evaluating the right. An unknown
                        // left side does not, because unknown AND false is still false.
                        if (l == false) return false;
                        const Truth r = eval_predicate(*n.right, batch, row, schema);
                        if (r == false) return false;
                        // Neither side is false at this point, so a single unknown leaves the
                        // whole unknown.
                        if (!r || !l) return std::nullopt;
                        return true;
                    }
                    case BinaryOperator::Or: {
                        const Truth l = eval_predicate(*n.left, batch, row, schema);
                        // The mirror of AND: only true settles the result early, and unknown OR
                        // true is true.
                        if (l == true) return true;
                        const Truth r = eval_predicate(*n.right, batch, row, schema);
                        if (r == true) return true;
                        if (!r || !l) return std::nullopt;
                        return false;
                    }
                    default:
                        throw DbError::sql(
                            fmt::format("operator {} cannot be used as a boolean predicate", parser::variant_name(n.op)));
                }
            } else if constexpr (std::is_same_v<N, Expr::UnaryNot>) {
                const Truth t = eval_predicate(*n.expr, batch, row, schema);
                // NOT of unknown stays unknown, so a row whose comparison met a NULL is selected
                // neither by the condition nor by its negation.
                if (!t) return std::nullopt;
                return !*t;
            } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
                return eval_value(*n.expr, batch, row, schema).is_null();
            } else if constexpr (std::is_same_v<N, Expr::IsNotNull>) {
                return !eval_value(*n.expr, batch, row, schema).is_null();
            } else if constexpr (std::is_same_v<N, Expr::In>) {
                return in_truth(n, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::Between>) {
                return between_truth(n, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::Case>) {
                // The chosen result may be a number: THEN 1 counts as true and THEN 0 as false. No
                // match and no ELSE gives NULL, hence unknown.
                return scalar_truth(case_value(n, batch, row, schema));
            } else if constexpr (std::is_same_v<N, Expr::Like>) {
                return like_truth(n, batch, row, schema);
            } else if constexpr (std::is_same_v<N, Expr::Function>) {
                return scalar_truth(call_function(n, batch, row, schema));
            } else if constexpr (std::is_same_v<N, Expr::Exists> || std::is_same_v<N, Expr::Subquery>) {
                throw DbError::sql("subqueries are not supported in this DML statement's WHERE clause");
            } else if constexpr (std::is_same_v<N, Expr::Correlated>) {
                throw DbError::sql("correlated subqueries are not supported in this context");
            } else {
                // Takes the kinds that eval_value may accept but that have no branch here, such as
                // a unary minus standing alone as the condition.
                throw DbError::sql("unsupported predicate expression in DML statement");
            }
        });
}

// Returns one byte per row, 1 where the predicate is true and 0 where it is false or unknown. An
// error on any row abandons the whole mask. An empty batch gives an empty mask without evaluating
// the predicate, so a bad column name goes unreported there.
std::vector<std::uint8_t> rowwise_mask(const Expr& predicate, const types::RecordBatch& batch,
                                       std::span<const ColumnDef> schema) {
    const std::size_t n = batch.num_rows();
    std::vector<std::uint8_t> out(n, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = eval_predicate(predicate, batch, i, schema) == true;
    return out;
}

}  // namespace korvel::sql::execution::eval
