/*
 * Judges a join condition on candidate pairs of rows in three-valued logic, where a pair is kept
 * only if the condition is true. A single pair is walked by PairEvaluator; a larger set is laid
 * out as one batch and handed to the filter's predicate evaluation. Both routes first refuse
 * conditions that hold aggregates, subqueries or wildcards. Column positions count through the
 * joined row: those below left_count belong to the left row, the rest to the right. Values are
 * borrowed from the rows and the plan where possible, so both must stay alive and unchanged during
 * a call.
 */
#include "sql/execution/join/join_residual.h"

#include <algorithm>
#include <compare>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/functions/registry.h"
#include "sql/planner/like_pattern.h"

namespace korvel::sql::execution::join_residual {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

// Unknown is the truth of a NULL condition. It has to stay apart from False inside the expression,
// because NOT turns False into True but leaves Unknown alone.
enum class Tri : std::uint8_t { False, True, Unknown };

constexpr std::string_view kUnsupported =
    "unsupported expression in join residual condition; move it into WHERE or rewrite the join condition";

// The operators that yield a truth. They are evaluated as Tri, while the remaining ones go to the
// arithmetic in eval_node.
bool jr_is_logical_or_comparison(BinaryOperator op) {
    return parser::is_comparison(op) || op == BinaryOperator::And || op == BinaryOperator::Or;
}

// A BOOL is itself; NULL and every other value are unknown, as WHERE reads a value where a truth is
// needed: a number does not hold.
Tri jr_truth(const ScalarValue& v) {
    if (v.is_null() || v.data_type() != DataType::Bool) return Tri::Unknown;
    return v.as_bool() ? Tri::True : Tri::False;
}

// Undoes jr_truth for BOOL values: Unknown becomes a BOOL NULL, so a truth can pass through eval
// as a value and be read back unchanged.
ScalarValue jr_value(Tri t) {
    return t == Tri::Unknown ? ScalarValue::null(DataType::Bool) : ScalarValue::boolean(t == Tri::True);
}

Tri jr_and(Tri a, Tri b) {
    // False is tested before Unknown: NULL AND FALSE is FALSE. With the tests swapped it would be
    // Unknown, and a NOT around it would no longer hold.
    if (a == Tri::False || b == Tri::False) return Tri::False;
    if (a == Tri::Unknown || b == Tri::Unknown) return Tri::Unknown;
    return Tri::True;
}

Tri jr_or(Tri a, Tri b) {
    // True decides first here, so NULL OR TRUE is TRUE.
    if (a == Tri::True || b == Tri::True) return Tri::True;
    if (a == Tri::Unknown || b == Tri::Unknown) return Tri::Unknown;
    return Tri::False;
}

Tri jr_not(Tri a) {
    // Neither a test on NULL nor its negation may keep a pair.
    if (a == Tri::Unknown) return a;
    return a == Tri::True ? Tri::False : Tri::True;
}

Tri jr_holds(BinaryOperator op, std::weak_ordering c) {
    return filter::ordering_holds(op, c) ? Tri::True : Tri::False;
}

// One compared operand: its value (borrowed from the row or the plan where it can be), and its exact
// DECIMAL reading when it has one.
struct JrOperand {
    // Null when the value lives in `owned`, or when only `exact` was filled.
    const ScalarValue* borrowed = nullptr;
    ScalarValue owned;
    // The unscaled integer: 150 with scale 2 stands for 1.50.
    std::optional<__int128> exact;
    std::uint32_t scale = 0;

    const ScalarValue& value() const { return borrowed != nullptr ? *borrowed : owned; }
    // `exact` is asked first, because a computed DECIMAL sets it without filling `borrowed` or
    // `owned`.
    bool null() const { return exact ? false : value().is_null(); }
};

// An exact value against a number put in its scale; an inexact constant never equals it.
std::weak_ordering jr_exact_vs(__int128 x, const eval::DecimalConstant& c) {
    // The constant lies at floor, or between floor and floor + 1 if inexact. Against 1.005 at
    // scale 2 the floor is 100, so a stored 100 is less and 101 is greater.
    if (x < c.floor) return std::weak_ordering::less;
    if (x > c.floor) return std::weak_ordering::greater;
    return c.exact ? std::weak_ordering::equivalent : std::weak_ordering::less;
}

// Takes one of three roads: two exact readings are compared as integers, one exact reading is
// compared with the other value put in its scale, and with none the filter's own ordering decides.
// Operands that cannot be ordered give Unknown.
Tri jr_compare_operands(const JrOperand& a, BinaryOperator op, const JrOperand& b) {
    if (!parser::is_comparison(op)) return Tri::Unknown;
    if (a.exact && b.exact) {
        // Both go to the larger scale: 1.5 as 15 at scale 1 becomes 150 and equals 1.50 stored as
        // 150 at scale 2.
        const std::uint32_t s = std::max(a.scale, b.scale);
        const __int128 x = operators::project::scale_up_saturated(*a.exact, s - a.scale);
        const __int128 y = operators::project::scale_up_saturated(*b.exact, s - b.scale);
        return jr_holds(op, x <=> y);
    }
    if (a.null() || b.null()) return Tri::Unknown;
    if (a.exact || b.exact) {
        const JrOperand& x = a.exact ? a : b;
        const JrOperand& other = a.exact ? b : a;
        const auto c = eval::decimal_constant_at(other.value(), static_cast<std::int32_t>(x.scale));
        if (!c) return Tri::Unknown;
        const std::weak_ordering o = jr_exact_vs(*x.exact, *c);
        // The order was found with the exact operand first, so it is reversed when that operand is
        // b. For 2 < 3.00 the exact 300 is greater than 200; reversed, that says less, and the
        // test holds.
        return jr_holds(op, a.exact ? o : 0 <=> o);
    }
    const auto o = filter::comparison_order(a.value(), b.value());
    if (!o) return Tri::Unknown;
    return jr_holds(op, *o);
}

// Evaluates an expression tree for one pair. eval gives values and truth_of gives truths, and they
// call each other as the two kinds of node nest. An object belongs to one pair, since it caches
// that pair's one-row batch, and it keeps references to its inputs.
class PairEvaluator {
  public:
    PairEvaluator(std::span<const ScalarValue> left, std::span<const ScalarValue> right,
                  std::size_t left_count, const types::Schema& columns)
        : left_(left), right_(right), left_count_(left_count), columns_(columns) {}

    ScalarValue eval(const PlanExpr& e) {
        // The recursion is as deep as the expression, so the stack is checked at each level.
        planner::check_walk_stack();
        return e.visit([&](const auto& node) -> ScalarValue { return eval_node(node); });
    }

    Tri truth_of(const PlanExpr& e) {
        planner::check_walk_stack();
        // Logical nodes are handled here directly, so nested AND, OR and NOT stay in Tri without a
        // detour through BOOL values.
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>(); b && jr_is_logical_or_comparison(b->op)) {
            return truth_of_binary(*b);
        }
        if (const auto* n = e.as_if<PlanExpr::Not>()) return jr_not(truth_of(*n->expr));
        return jr_truth(eval(e));
    }

  private:
    static ScalarValue int64_null() { return ScalarValue::null(DataType::Int64); }

    const ScalarValue* column_value(std::uint64_t c) const {
        // The split follows left_count_, not the length of the left list. With left_count_ 3 and
        // two left values, position 2 is missing, while position 3 is still the first right value.
        if (c < left_count_) return c < left_.size() ? &left_[c] : nullptr;
        const std::uint64_t r = c - left_count_;
        return r < right_.size() ? &right_[r] : nullptr;
    }

    ScalarValue eval_node(const PlanExpr::Column& c) {
        const ScalarValue* v = column_value(c.index);
        // A position without a value reads as NULL.
        return v != nullptr ? *v : int64_null();
    }
    ScalarValue eval_node(const PlanExpr::Literal& l) { return l.value; }

    ScalarValue eval_node(const PlanExpr::BinaryOp& b) {
        if (jr_is_logical_or_comparison(b.op)) return jr_value(truth_of_binary(b));
        ScalarValue l = eval(*b.left);
        ScalarValue r = eval(*b.right);
        // A DECIMAL operand is its stored integer: read as the number it stands for at its scale (the
        // comparisons take the exact road before they come here).
        if (const std::optional<std::uint32_t> s = decimal_scale_of(*b.left)) {
            // Without this step 12.50 at scale 2 would enter the arithmetic as 1250.
            l = operators::project::decimal_as_real(l, *s);
        }
        if (const std::optional<std::uint32_t> s = decimal_scale_of(*b.right)) {
            r = operators::project::decimal_as_real(r, *s);
        }
        return filter::arith_scalars(l, b.op, r);
    }

    Tri truth_of_binary(const PlanExpr::BinaryOp& b) {
        // Comparisons receive the expressions, not their values, because the DECIMAL scale is
        // found from the expression and the column definitions.
        if (parser::is_comparison(b.op)) return compare_exprs(*b.left, b.op, *b.right);
        // Both sides are evaluated, so an unsupported form fails whatever the left decides.
        const Tri l = truth_of(*b.left);
        const Tri r = truth_of(*b.right);
        return b.op == BinaryOperator::And ? jr_and(l, r) : jr_or(l, r);
    }

    ScalarValue eval_node(const PlanExpr::Not& n) { return jr_value(jr_not(truth_of(*n.expr))); }
    // NULL tests answer TRUE or FALSE even where the operand is NULL.
    ScalarValue eval_node(const PlanExpr::IsNull& n) { return ScalarValue::boolean(eval(*n.expr).is_null()); }
    ScalarValue eval_node(const PlanExpr::IsNotNull& n) {
        return ScalarValue::boolean(!eval(*n.expr).is_null());
    }

    // Compares the operand with the list values in order and stops at the first match. 1 IN (NULL,
    // 1) is TRUE, 2 IN (NULL, 1) is NULL and 2 NOT IN (1) is TRUE.
    ScalarValue eval_node(const PlanExpr::In& in) {
        const PlanExpr* x_expr = in.expr.get();
        // Only the tested expression can ask for the exact road: list items are bare values
        // without a scale and are put in the operand's scale by the comparison.
        const bool exact = exact_road({&x_expr, 1});
        const JrOperand x = operand(*in.expr, exact);
        // This comes before the list is looked at, so a NULL operand gives NULL even for an empty
        // list.
        if (x.null()) return ScalarValue::null(DataType::Bool);
        bool saw_null = false;
        for (const ScalarValue& v : in.values) {
            if (v.is_null()) {
                saw_null = true;
                continue;
            }
            JrOperand item;
            item.borrowed = &v;
            // An item that cannot be ordered against the operand gives Unknown here and counts as
            // no match, unlike a NULL item.
            if (jr_compare_operands(x, BinaryOperator::Eq, item) == Tri::True) {
                return ScalarValue::boolean(!in.negated);
            }
        }
        // NULL items matter only once nothing has matched, for NOT IN as well.
        if (saw_null) return ScalarValue::null(DataType::Bool);
        return ScalarValue::boolean(in.negated);
    }

    ScalarValue eval_node(const PlanExpr::Between& b) {
        // One DECIMAL among the three puts all of them on the exact road, so both bounds are
        // compared by the same rule.
        const PlanExpr* all[] = {b.expr.get(), b.low.get(), b.high.get()};
        const bool exact = exact_road(all);
        const JrOperand x = operand(*b.expr, exact);
        if (x.null()) return ScalarValue::null(DataType::Bool);
        const JrOperand lo = operand(*b.low, exact);
        const JrOperand hi = operand(*b.high, exact);
        // A NULL bound need not make the result NULL: 5 BETWEEN 7 AND NULL is FALSE, because the
        // lower test already fails, and NOT BETWEEN is then TRUE.
        Tri t = jr_and(jr_compare_operands(x, BinaryOperator::Gte, lo),
                       jr_compare_operands(x, BinaryOperator::Lte, hi));
        if (b.negated) t = jr_not(t);
        return jr_value(t);
    }

    // Takes the first WHEN that holds and evaluates that THEN alone, so an error in another
    // branch's result is not raised.
    ScalarValue eval_node(const PlanExpr::Case& c) {
        if (c.operand) {
            std::vector<const PlanExpr*> compared{c.operand.get()};
            // The bindings are references, so the stored addresses point into the plan. Binding by
            // value would leave them dangling after each turn.
            for (const auto& [when, then] : c.when_clauses) compared.push_back(&when);
            const bool exact = exact_road(compared);
            const JrOperand x = operand(*c.operand, exact);
            for (const auto& [when, then] : c.when_clauses) {
                const JrOperand w = operand(when, exact);
                // A NULL operand compares as Unknown with every WHEN, so it ends at the ELSE.
                if (jr_compare_operands(x, BinaryOperator::Eq, w) == Tri::True) return eval(then);
            }
        } else {
            for (const auto& [when, then] : c.when_clauses) {
                if (truth_of(when) == Tri::True) return eval(then);
            }
        }
        // Without an ELSE the result is NULL, typed INT64.
        return c.else_clause ? eval(*c.else_clause) : int64_null();
    }

    ScalarValue eval_node(const PlanExpr::Like& l) {
        const ScalarValue v = eval(*l.expr);
        if (v.is_null()) return ScalarValue::null(DataType::Bool);
        // Declared ahead of `pattern`, which may refer to it when the plan has no compiled
        // pattern, so both must share this scope.
        std::optional<planner::LikePattern> local;
        const planner::LikePattern& pattern = planner::pattern_or_compile(l.compiled, l.pattern, local);
        // The inequality flips the match for NOT LIKE and leaves it as it is otherwise.
        return ScalarValue::boolean(filter::value_like(v, pattern) != l.negated);
    }

    ScalarValue eval_node(const PlanExpr::Function& f) {
        std::vector<ScalarValue> args;
        args.reserve(f.args.size());
        // All arguments are evaluated before the call, in order, so an error in one surfaces
        // whether or not the function would use that argument.
        for (const PlanExpr& a : f.args) args.push_back(eval(a));
        const std::optional<functions::ScalarFn> fn = functions::FunctionRegistry::shared().lookup(f.name);
        if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
        const operators::project::DecimalArguments decimals =
            operators::project::decimal_arguments(f, columns_);
        // DECIMAL arguments arrive as stored integers, so their scales are dealt with before the
        // call. If this step already yields a value, it is the result and the registered function
        // is not run.
        if (std::optional<ScalarValue> made =
                operators::project::adapt_decimal_arguments(f.name, decimals, args)) {
            return std::move(*made);
        }
        return (*fn)(args);
    }

    template <class Shape>
    ScalarValue eval_node(const Shape&) {
        // This template catches the node types without an overload of their own. The assertion
        // lists them, so adding a node type to the plan stops the build until it is handled here.
        static_assert(
            std::is_same_v<Shape, PlanExpr::Aggregate> || std::is_same_v<Shape, PlanExpr::ScalarSubquery> ||
            std::is_same_v<Shape, PlanExpr::ExistsSubquery> || std::is_same_v<Shape, PlanExpr::InSubquery> ||
            std::is_same_v<Shape, PlanExpr::CorrelatedSubquery> || std::is_same_v<Shape, PlanExpr::Wildcard>);
        throw DbError::sql(std::string(kUnsupported));
    }

    Tri compare_exprs(const PlanExpr& l, BinaryOperator op, const PlanExpr& r) {
        // Both operands are made with the same flag, so one DECIMAL side also asks the other for
        // its exact reading.
        const PlanExpr* both[] = {&l, &r};
        const bool exact = exact_road(both);
        const JrOperand a = operand(l, exact);
        const JrOperand b = operand(r, exact);
        return jr_compare_operands(a, op, b);
    }

    // The scale of an operand that is a DECIMAL of known scale, as the filter states it.
    std::optional<std::uint32_t> decimal_scale_of(const PlanExpr& e) const {
        if (const auto* c = e.as_if<PlanExpr::Column>()) {
            if (c->index >= columns_.columns.size()) return std::nullopt;
            const types::ColumnDef& d = columns_.columns[c->index];
            if (d.data_type != DataType::Decimal) return std::nullopt;
            // A negative scale is read as 0, which keeps the cast to unsigned from wrapping.
            return d.scale < 0 ? 0u : static_cast<std::uint32_t>(d.scale);
        }
        // A literal is read by its value, but a DECIMAL one with a scale of its own at that scale.
        if (const auto* l = e.as_if<PlanExpr::Literal>()) {
            // The answer for a literal ends here: a DECIMAL without a scale of its own has none
            // and does not fall through to the planner's rule below.
            if (!l->decimal_scale || l->value.data_type() != DataType::Decimal) return std::nullopt;
            return l->decimal_scale;
        }
        return planner::decimal_operand_scale(e, columns_);
    }

    // True as soon as one operand is a DECIMAL of known scale. Its stored integer cannot be set
    // against a plain number directly: 1.50 at scale 2 is stored as 150.
    bool exact_road(std::span<const PlanExpr* const> operands) const {
        return std::any_of(operands.begin(), operands.end(),
                           [&](const PlanExpr* e) { return decimal_scale_of(*e).has_value(); });
    }

    // Reads an expression for a comparison, trying the cheapest source first: a literal or column
    // is borrowed, DECIMAL arithmetic is computed exactly, and the rest goes through eval. Without
    // `exact`, just the value is filled in.
    JrOperand operand(const PlanExpr& e, bool exact) {
        JrOperand out;
        if (const auto* l = e.as_if<PlanExpr::Literal>()) {
            out.borrowed = &l->value;
            // A NULL gets no exact reading, as null() would then report it as present.
            if (exact && !l->value.is_null()) {
                if (const auto s = decimal_scale_of(e)) {
                    out.exact = l->value.as_i64();
                    out.scale = *s;
                }
            }
            return out;
        }
        if (const auto* c = e.as_if<PlanExpr::Column>()) {
            out.borrowed = column_value(c->index);
            if (out.borrowed == nullptr) {
                out.owned = int64_null();
                return out;
            }
            // The value's own type is checked besides the definition, because a pair may hold
            // another type than its column declares, and only a DECIMAL may be read as an unscaled
            // integer.
            if (exact && out.borrowed->data_type() == DataType::Decimal && !out.borrowed->is_null()) {
                if (const auto s = decimal_scale_of(e)) {
                    out.exact = out.borrowed->as_i64();
                    out.scale = *s;
                }
            }
            return out;
        }
        // Plain eval would turn DECIMAL operands into real numbers and could round. If the pair
        // does not fit a batch, or no single exact value comes back, control falls to eval below.
        if (exact && decimal_scale_of(e)) {
            if (const types::RecordBatch* row = row_batch()) {
                if (auto d = operators::project::eval_decimal(e, *row); d && d->values.size() == 1) {
                    if (d->null[0]) {
                        out.owned = ScalarValue::null(DataType::Decimal);
                    } else {
                        // The 128-bit result is kept as it is, so it need not fit a 64-bit DECIMAL
                        // value.
                        out.exact = d->values[0];
                        out.scale = d->scale;
                    }
                    return out;
                }
            }
        }
        out.owned = eval(e);
        // A call such as coalesce gives its DECIMAL values as stored integers at the scale it is typed by.
        if (exact && out.owned.data_type() == DataType::Decimal && !out.owned.is_null()) {
            if (const auto s = decimal_scale_of(e)) {
                out.exact = out.owned.as_i64();
                out.scale = *s;
            }
        }
        return out;
    }

    // The pair as one row over `columns`, for the exact DECIMAL arithmetic of the filter; none when the
    // values do not fit the definitions.
    const types::RecordBatch* row_batch() {
        if (row_batch_tried_) return row_batch_ ? &*row_batch_ : nullptr;
        // Set before the attempt, so a failure is remembered too and later operands of this pair
        // return at once.
        row_batch_tried_ = true;
        const auto& defs = columns_.columns;
        // Both lists must be complete, or values would land under the definitions of other
        // positions.
        if (left_.size() != left_count_ || defs.size() != left_.size() + right_.size()) return nullptr;
        std::vector<types::ColumnArray> cols;
        cols.reserve(defs.size());
        for (std::size_t k = 0; k < defs.size(); ++k) {
            const ScalarValue& v = k < left_.size() ? left_[k] : right_[k - left_.size()];
            // The type is compared even for a NULL, so a NULL of another type also rules the batch
            // out.
            if (v.data_type() != defs[k].data_type) return nullptr;
            types::ColumnArray col = types::ColumnArray::with_capacity(defs[k].data_type, 1);
            col.push_scalar(v);
            cols.push_back(std::move(col));
        }
        row_batch_ = types::RecordBatch::try_new(columns_, std::move(cols));
        // The pointer leads into this object and is valid as long as the evaluator is.
        return &*row_batch_;
    }

    std::span<const ScalarValue> left_;
    std::span<const ScalarValue> right_;
    std::size_t left_count_;
    const types::Schema& columns_;
    // Tells a batch not yet attempted from one that could not be made; row_batch_ is empty in both
    // cases.
    bool row_batch_tried_ = false;
    std::optional<types::RecordBatch> row_batch_;
};

// Searches the whole tree, so a refused shape is found even deep inside a function argument or a
// CASE branch.
bool jr_unsupported(const PlanExpr& e) {
    planner::check_walk_stack();
    if (e.is<PlanExpr::Aggregate>() || e.is<PlanExpr::ScalarSubquery>() || e.is<PlanExpr::ExistsSubquery>() ||
        e.is<PlanExpr::InSubquery>() || e.is<PlanExpr::CorrelatedSubquery>() || e.is<PlanExpr::Wildcard>()) {
        return true;
    }
    return e.any_child([](const PlanExpr& c) { return jr_unsupported(c); });
}

// The filter would read an aggregate as a column of the batch and fail on a subquery as an internal
// shape; here both are the condition's own fault, refused before any pair is judged.
void jr_check(const PlanExpr& condition) {
    if (jr_unsupported(condition)) throw DbError::sql(std::string(kUnsupported));
}

void jr_mark_reads(const PlanExpr& e, std::vector<std::uint8_t>& read) {
    planner::check_walk_stack();
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        // A position outside the schema is skipped; it has no column to fill.
        if (c->index < read.size()) read[c->index] = 1;
        return;
    }
    e.for_each_child([&](const PlanExpr& child) { jr_mark_reads(child, read); });
}

// The positions of the joined row `e` reads, one byte each.
std::vector<std::uint8_t> jr_reads(const PlanExpr& e, const types::Schema& columns) {
    std::vector<std::uint8_t> read(columns.columns.size(), 0);
    jr_mark_reads(e, read);
    return read;
}

// Where the pairs' values come from: pair i is `rows[i]` on the `rows_left` side and `probe` on the other.
struct JrPairs {
    std::span<const std::vector<ScalarValue>> rows;
    std::span<const ScalarValue> probe;
    bool rows_left = true;
    std::size_t left_count = 0;
    // 1 at each position the condition reads; the others become NULL columns, their values never copied.
    std::span<const std::uint8_t> read;

    // A position beyond the marks counts as unread.
    bool reads(std::size_t k) const { return k < read.size() && read[k] != 0; }
    std::size_t size() const { return rows.size(); }
    // Pair i's value at joined position k; null beyond its list.
    const ScalarValue* at(std::size_t i, std::size_t k) const {
        const bool left = k < left_count;
        const std::size_t p = left ? k : k - left_count;
        // The probe supplies the side on which rows[i] does not stand. With rows_left true and
        // left_count 2, position 1 is rows[i][1] and position 3 is probe[1].
        const std::span<const ScalarValue> side =
            left != rows_left ? probe : std::span<const ScalarValue>(rows[i]);
        return p < side.size() ? &side[p] : nullptr;
    }
};

// Position k's type over pairs [begin, end): its definition's when every value is of that type or NULL;
// the type the values share instead when they share another; none when two types meet, which only a batch
// per pair can hold.
std::optional<DataType> jr_type(const JrPairs& pairs, std::size_t k, DataType def, std::size_t begin,
                                std::size_t end) {
    // An unread position becomes a column of NULLs, so its values cannot force another type.
    if (!pairs.reads(k)) return def;
    if ((k < pairs.left_count) != pairs.rows_left) {
        // The probe row's side: one value for every pair.
        const ScalarValue* v = begin < end ? pairs.at(begin, k) : nullptr;
        return v != nullptr && !v->is_null() ? v->data_type() : def;
    }
    std::optional<DataType> seen;
    for (std::size_t i = begin; i < end; ++i) {
        const ScalarValue* v = pairs.at(i, k);
        if (v == nullptr || v->is_null()) continue;
        // INT64, NULL, INT64 settles on INT64, while INT64 next to BOOL has no common type.
        if (seen && *seen != v->data_type()) return std::nullopt;
        seen = v->data_type();
    }
    // With nothing but NULLs the definition decides.
    return seen.value_or(def);
}

// The pairs [begin, end) as one batch; none when two types meet at one position. The batch lives only
// for one evaluation inside this file, so where every value fits its definition it borrows `columns`
// instead of copying them for each probe row.
std::optional<RecordBatch> jr_batch(const JrPairs& pairs, const types::Schema& columns, std::size_t begin,
                                    std::size_t end) {
    const std::size_t n = end - begin;
    std::shared_ptr<types::Schema> changed;
    for (std::size_t k = 0; k < columns.columns.size(); ++k) {
        const std::optional<DataType> t = jr_type(pairs, k, columns.columns[k].data_type, begin, end);
        if (!t) return std::nullopt;
        if (*t == columns.columns[k].data_type) continue;
        // The schema is copied at the first difference only; later differences change that same
        // copy.
        if (!changed) changed = std::make_shared<types::Schema>(columns);
        ColumnDef& def = changed->columns[k];
        def.data_type = *t;
        // A scale has meaning for DECIMAL alone. A column that turns into DECIMAL keeps the scale
        // of its definition.
        if (*t != DataType::Decimal) def.scale = 0;
    }
    // The second form is a shared_ptr with an empty owner: it points at `columns` without counting
    // or deleting it, so the batch must not outlive the caller's schema.
    std::shared_ptr<const types::Schema> schema =
        changed ? std::shared_ptr<const types::Schema>(std::move(changed))
                : std::shared_ptr<const types::Schema>(std::shared_ptr<void>(), &columns);
    std::vector<types::ColumnArray> cols;
    cols.reserve(schema->columns.size());
    for (std::size_t k = 0; k < schema->columns.size(); ++k) {
        types::ColumnArray col = types::ColumnArray::with_capacity(schema->columns[k].data_type, n);
        if (!pairs.reads(k)) {
            // The column still needs its n entries, so that later columns keep their positions and
            // all have the same length.
            for (std::size_t i = begin; i < end; ++i) col.push_null();
            cols.push_back(std::move(col));
            continue;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const ScalarValue* v = pairs.at(i, k);
            if (v == nullptr || v->is_null()) {
                col.push_null();
            } else {
                col.push_scalar(*v);
            }
        }
        cols.push_back(std::move(col));
    }
    // The row count is passed on its own, since with an empty schema there is no column to take it
    // from.
    return RecordBatch::try_new_with_rows(std::move(schema), std::move(cols), n);
}

// Judges all pairs in one batch if their types allow it, else one batch per pair. Either way the
// mask has one byte per pair, in pair order.
std::vector<std::uint8_t> jr_mask(const PlanExpr& condition, const JrPairs& pairs,
                                  const types::Schema& columns) {
    const std::size_t n = pairs.size();
    if (std::optional<RecordBatch> batch = jr_batch(pairs, columns, 0, n)) {
        std::vector<std::uint8_t> mask = filter::evaluate_predicate(condition, *batch, nullptr);
        // Keeps the mask at one entry per pair; an entry added here is 0, a pair not kept.
        mask.resize(n, 0);
        return mask;
    }
    // Values of two types at one position: each pair is its own batch of one row.
    std::vector<std::uint8_t> mask(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<RecordBatch> one = jr_batch(pairs, columns, i, i + 1);
        // One pair has a single value at each position, so jr_type cannot meet two types; getting
        // here means that rule was broken.
        if (!one) throw InternalFault("a single candidate pair has two types at one position");
        mask[i] = filter::evaluate_predicate(condition, *one, nullptr).at(0);
    }
    return mask;
}

}  // namespace

ScalarValue eval_expr(const PlanExpr& e, std::span<const ScalarValue> left,
                      std::span<const ScalarValue> right, std::size_t left_count,
                      const types::Schema& columns) {
    // The check runs before the walk, so a refused shape is reported even in a CASE branch this
    // pair would not reach.
    jr_check(e);
    return PairEvaluator(left, right, left_count, columns).eval(e);
}

bool eval_predicate(const PlanExpr& condition, std::span<const ScalarValue> left,
                    std::span<const ScalarValue> right, std::size_t left_count,
                    const types::Schema& columns) {
    jr_check(condition);
    // Unknown drops the pair just as False does.
    return PairEvaluator(left, right, left_count, columns).truth_of(condition) == Tri::True;
}

bool batch_condition(const PlanExpr& condition) {
    // The same test that makes the evaluating functions throw, given as an answer, so a caller can
    // choose another plan beforehand.
    return !jr_unsupported(condition);
}

// Judges many rows against one probe row and returns one byte per row, 1 where the condition is
// true. `rows_left` says which side the rows stand on, since column positions depend on it.
std::vector<std::uint8_t> eval_pairs(const PlanExpr& condition,
                                     std::span<const std::vector<ScalarValue>> rows,
                                     std::span<const ScalarValue> probe, bool rows_left,
                                     std::size_t left_count, const types::Schema& columns) {
    // Comes before the check, so an unsupported condition raises no error while there are no rows.
    if (rows.empty()) return {};
    jr_check(condition);
    // Below this many pairs, making the batch costs more than judging them one by one, the more so the
    // wider the rows (`bench_dml_eval`, residual_pairs_vs_one_by_one).
    constexpr std::size_t kBatchPairs = 32;
    if (rows.size() >= kBatchPairs) {
        // Named rather than passed as a temporary because JrPairs keeps only a span over it, which
        // must hold until the mask is made.
        const std::vector<std::uint8_t> read = jr_reads(condition, columns);
        return jr_mask(condition, JrPairs{rows, probe, rows_left, left_count, read}, columns);
    }
    std::vector<std::uint8_t> mask(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::span<const ScalarValue> row = rows[i];
        // Built anew for each row, as the cached one-row batch belongs to a single pair. The
        // arguments swap with the side, so the left row comes first either way.
        PairEvaluator pair = rows_left ? PairEvaluator(row, probe, left_count, columns)
                                       : PairEvaluator(probe, row, left_count, columns);
        mask[i] = pair.truth_of(condition) == Tri::True ? 1 : 0;
    }
    return mask;
}

// Compares two bare values by the same rules as the condition's operands. A stored 150 with scale
// 2 equals 1.5, because 1.5 is put at scale 2 as 150. The result is a BOOL, NULL where the
// comparison is Unknown.
ScalarValue compare(const ScalarValue& a, BinaryOperator op, const ScalarValue& b, OperandScales scales) {
    const auto side = [](const ScalarValue& v, std::optional<std::uint32_t> scale) {
        JrOperand o;
        o.borrowed = &v;
        // A scale given for a value that is not a DECIMAL, or is NULL, is ignored, and the value
        // is then compared as it stands.
        if (scale && v.data_type() == DataType::Decimal && !v.is_null()) {
            o.exact = v.as_i64();
            o.scale = *scale;
        }
        return o;
    };
    return jr_value(jr_compare_operands(side(a, scales.left), op, side(b, scales.right)));
}

}  // namespace korvel::sql::execution::join_residual
