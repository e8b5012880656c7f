/*
 * Replaces constant parts of a plan's expressions with their values. fold_plan walks down the plan
 * and hands filter predicates and projection expressions to fold_in_place, which folds operands
 * before the operator above them, so 1 + 2 < 5 becomes 3 < 5 and then true in one pass. Two
 * literals go through evaluate, casts through fold_temporal_cast, and what is left is tried
 * against identities such as x AND true. The bool passed back up says whether anything changed.
 */
#include "sql/optimizer/constant_folding.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/functions/arithmetic.h"
#include "sql/functions/registry.h"
#include "sql/optimizer/rule_util.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using types::DataType;
using types::ScalarValue;
using E = PlanExpr;

std::optional<execution::functions::ArithOp> arith_op_of(BinaryOperator op) {
    using execution::functions::ArithOp;
    switch (op) {
        case BinaryOperator::Add: return ArithOp::Add;
        case BinaryOperator::Sub: return ArithOp::Sub;
        case BinaryOperator::Mul: return ArithOp::Mul;
        case BinaryOperator::Div: return ArithOp::Div;
        case BinaryOperator::Mod: return ArithOp::Mod;
        default: return std::nullopt;
    }
}

// The default case stands for >=, so callers test is_comparison first; an arithmetic operator
// would be computed as >= here.
template <class T>
bool compare(T a, BinaryOperator op, T b) {
    switch (op) {
        case BinaryOperator::Eq: return a == b;
        case BinaryOperator::Neq: return a != b;
        case BinaryOperator::Lt: return a < b;
        case BinaryOperator::Gt: return a > b;
        case BinaryOperator::Lte: return a <= b;
        default: return a >= b;
    }
}

// The value of two non-NULL literals of one kind, when folding them is safe.
std::optional<ScalarValue> evaluate(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    // Relies on the caller having checked that neither value is NULL and that both have the same
    // type, since r is read by l's type alone. An empty result means the expression stays for run
    // time.
    switch (l.data_type()) {
        case DataType::Int64:
            if (parser::is_comparison(op)) return ScalarValue::boolean(compare(l.as_i64(), op, r.as_i64()));
            if (!arith_op_of(op)) return std::nullopt;
            // Division by a constant zero stays in the tree, so its outcome is settled at run time
            // and not here.
            if ((op == BinaryOperator::Div || op == BinaryOperator::Mod) && r.as_i64() == 0) return std::nullopt;
            // Exact in 128 bits: an overflow is the INT64 NULL, and the smallest value % -1 is 0 as at run time.
            return execution::functions::arithmetic(l, *arith_op_of(op), r);
        case DataType::Float64:
            // IEEE comparisons: with a NaN only `Neq` holds.
            if (parser::is_comparison(op)) return ScalarValue::boolean(compare(l.as_f64(), op, r.as_f64()));
            if (!arith_op_of(op)) return std::nullopt;
            if ((op == BinaryOperator::Div || op == BinaryOperator::Mod) && r.as_f64() == 0.0) return std::nullopt;
            return execution::functions::arithmetic(l, *arith_op_of(op), r);
        case DataType::Bool:
            switch (op) {
                case BinaryOperator::Eq: return ScalarValue::boolean(l.as_bool() == r.as_bool());
                case BinaryOperator::Neq: return ScalarValue::boolean(l.as_bool() != r.as_bool());
                case BinaryOperator::And: return ScalarValue::boolean(l.as_bool() && r.as_bool());
                case BinaryOperator::Or: return ScalarValue::boolean(l.as_bool() || r.as_bool());
                default: return std::nullopt;
            }
        default: return std::nullopt;
    }
}

const ScalarValue* literal_of(const PlanExpr& e) {
    const auto* l = e.as_if<E::Literal>();
    return l ? &l->value : nullptr;
}

bool is_bool(const PlanExpr& e, bool v) {
    const ScalarValue* s = literal_of(e);
    return s && s->data_type() == DataType::Bool && !s->is_null() && s->as_bool() == v;
}

bool is_int(const PlanExpr& e, std::int64_t v) {
    const ScalarValue* s = literal_of(e);
    return s && s->data_type() == DataType::Int64 && !s->is_null() && s->as_i64() == v;
}

// `part` lives inside `slot`, so it is moved out to a temporary first; assigning it directly would
// overwrite its owner while it is being read.
void take(PlanExpr& slot, planner::Box<PlanExpr>& part) {
    PlanExpr tmp = std::move(*part);
    slot = std::move(tmp);
}

bool fold_in_place(PlanExpr& e);

// A CAST of constants to DATE or TIMESTAMP, computed once: a time range written with CAST then reaches the
// scan as a plain bound its zone maps can test, and no row pays for the conversion. A cast that fails is
// left in place, so the statement fails (or not) as it would have.
bool fold_temporal_cast(PlanExpr& e) {
    auto* f = e.as_if<E::Function>();
    // Functions other than CAST are left whole, arguments included: abs(1 + 2) stays as written.
    if (f == nullptr || !common::ascii_iequals(f->name, "cast") || f->args.size() < 2) return false;
    bool changed = false;
    std::vector<ScalarValue> args;
    args.reserve(f->args.size());
    for (PlanExpr& a : f->args) {
        changed = fold_in_place(a) || changed;
        const ScalarValue* v = literal_of(a);
        // Arguments up to this one may already have been folded, so the flag is passed on even
        // though the cast stays.
        if (v == nullptr) return changed;
        args.push_back(*v);
    }
    // The target is given by the data type of the second argument, not by its value.
    const DataType target = args[1].data_type();
    if (target != DataType::Date && target != DataType::Timestamp) return changed;
    const auto cast = execution::functions::FunctionRegistry::shared().lookup("cast");
    if (!cast) return changed;
    try {
        ScalarValue v = (*cast)(args);
        // A result of another type would change the type of the expression, so the cast is kept.
        if (v.data_type() != target) return changed;
        e = PlanExpr::literal(std::move(v));
        return true;
    } catch (const DbError&) {
        return changed;
    }
}

bool fold_in_place(PlanExpr& e) {
    planner::check_walk_stack();
    if (e.is<E::Function>()) return fold_temporal_cast(e);
    if (auto* bt = e.as_if<E::Between>()) {
        bool changed = fold_in_place(*bt->expr);
        // The call stands before `|| changed` because the other order would skip the folding once
        // something had changed.
        changed = fold_in_place(*bt->low) || changed;
        return fold_in_place(*bt->high) || changed;
    }
    if (auto* n = e.as_if<E::Not>()) {
        const bool changed = fold_in_place(*n->expr);
        // NOT NOT x becomes x. The operand was folded first, so in a chain of three the inner pair
        // is already gone and one NOT remains.
        if (auto* inner = n->expr->as_if<E::Not>()) {
            take(e, inner->expr);
            return true;
        }
        return changed;
    }
    auto* b = e.as_if<E::BinaryOp>();
    if (!b) return false;
    bool changed = fold_in_place(*b->left);
    changed = fold_in_place(*b->right) || changed;
    const ScalarValue* l = literal_of(*b->left);
    const ScalarValue* r = literal_of(*b->right);
    // An Int64 with a Float64 is not folded, and neither is a NULL operand; the identities below
    // may still apply.
    if (l && r && !l->is_null() && !r->is_null() && l->data_type() == r->data_type()) {
        if (auto v = evaluate(*l, b->op, *r)) {
            e = PlanExpr::literal(std::move(*v));
            return true;
        }
    }
    switch (b->op) {
        case BinaryOperator::And:
            // False decides an AND even when the other side is NULL, so the other operand is
            // dropped whatever it is.
            if (is_bool(*b->left, false) || is_bool(*b->right, false)) {
                e = PlanExpr::literal(ScalarValue::boolean(false));
                return true;
            }
            if (is_bool(*b->left, true)) return take(e, b->right), true;
            if (is_bool(*b->right, true)) return take(e, b->left), true;
            break;
        case BinaryOperator::Or:
            if (is_bool(*b->left, true) || is_bool(*b->right, true)) {
                e = PlanExpr::literal(ScalarValue::boolean(true));
                return true;
            }
            if (is_bool(*b->left, false)) return take(e, b->right), true;
            if (is_bool(*b->right, false)) return take(e, b->left), true;
            break;
        case BinaryOperator::Add:
        case BinaryOperator::Sub:
            // Only the right operand is tested: x + 0 and x - 0 become x, while 0 + x stays, and 0
            // - x is not x.
            if (is_int(*b->right, 0)) return take(e, b->left), true;
            break;
        case BinaryOperator::Mul:
            if (is_int(*b->right, 1)) return take(e, b->left), true;
            break;
        default: break;
    }
    return changed;
}

bool fold_plan(LogicalPlan& p) {
    planner::check_walk_stack();
    using P = LogicalPlan;
    if (auto* f = p.as_if<P::Filter>()) {
        const bool c = fold_in_place(f->predicate);
        return fold_plan(*f->input) || c;
    }
    if (auto* pr = p.as_if<P::Project>()) {
        bool c = false;
        for (auto& e : pr->expressions) c = fold_in_place(e) || c;
        return fold_plan(*pr->input) || c;
    }
    if (p.is<P::Aggregate>() || p.is<P::Sort>() || p.is<P::Limit>()) return fold_plan(**detail::unary_input(p));
    // Both inputs of a join are walked, but its condition is not folded.
    if (auto* j = p.as_if<P::Join>()) {
        const bool c = fold_plan(*j->left);
        return fold_plan(*j->right) || c;
    }
    // The walk ends at the remaining kinds, such as Scan or TopN, so nothing below them is folded.
    return false;
}

}  // namespace

std::pair<PlanExpr, bool> fold_constants(PlanExpr e) {
    const bool changed = fold_in_place(e);
    return {std::move(e), changed};
}

RuleResult ConstantFolding::apply(LogicalPlan plan) { return detail::run_in_place<&fold_plan>(std::move(plan)); }

}  // namespace korvel::sql::optimizer
