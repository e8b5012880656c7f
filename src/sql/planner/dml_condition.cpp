#include "sql/planner/dml_condition.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sql/functions/scalar_utils.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_type.h"

namespace korvel::sql::planner {

using common::DbError;
using parser::BinaryOperator;
using parser::Expr;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

bool is_number(DataType t) { return types::is_integer(t) || types::is_float(t) || t == DataType::Decimal; }

std::string_view type_name(DataType t) { return types::data_type_variant_name(t); }

// A text met with a date or timestamp is read as one (NULL where it does not read); anything else
// converts to the column's type, which fails for a text that reads as no number.
void check_constant_for(const ColumnDef& def, const ScalarValue& literal) {
    const bool temporal = def.data_type == DataType::Date || def.data_type == DataType::Timestamp;
    if (temporal && !literal.is_null() && literal.data_type() == DataType::VarChar) return;
    (void)execution::helpers::scalar_utils::cast_scalar(literal, def.data_type);
}

// The column name of a `Column` or `QualifiedColumn`: a qualifier names the table's own columns.
const std::string* bare_column(const Expr& e) {
    if (const auto* c = e.as_if<Expr::Column>()) return &c->name;
    if (const auto* q = e.as_if<Expr::QualifiedColumn>()) return &q->column;
    return nullptr;
}

const ScalarValue* literal_of(const Expr& e) {
    const auto* l = e.as_if<Expr::Literal>();
    return l ? &l->value : nullptr;
}

// A literal compared with a column in the condition's AND/OR/NOT frame must convert to the column's type,
// also over a batch without rows: `c = 'abc'` against an integer column fails. A number met with a numeric
// column is compared by number and never fails: `a = 5.0` keeps a = 5 and `b BETWEEN 0.5 AND 2` keeps
// b = 1, as in a SELECT.
void collect_conversion_failures(const Expr& e, std::span<const ColumnDef> schema,
                                 std::vector<DmlConversionFailure>& out) {
    const auto convert = [&](const Expr& column, const Expr& literal) {
        const std::string* name = bare_column(column);
        const ScalarValue* lit = literal_of(literal);
        if (name == nullptr || lit == nullptr) return false;
        const auto pos = types::Schema::column_index(schema, *name);
        if (!pos) return false;
        const ColumnDef& def = schema[*pos];
        if (is_number(def.data_type) && is_number(lit->data_type())) return true;
        try {
            check_constant_for(def, *lit);
        } catch (const DbError& error) {
            out.push_back({*pos, error});
        }
        return true;
    };
    if (const auto* b = e.as_if<Expr::BinaryOp>()) {
        if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
            collect_conversion_failures(*b->left, schema, out);
            collect_conversion_failures(*b->right, schema, out);
        } else if (parser::is_comparison(b->op)) {
            if (!convert(*b->left, *b->right)) (void)convert(*b->right, *b->left);
        }
    } else if (const auto* no = e.as_if<Expr::UnaryNot>()) {
        if (const auto* b = no->expr->as_if<Expr::BinaryOp>(); b && parser::is_comparison(b->op)) {
            collect_conversion_failures(*no->expr, schema, out);
        }
    } else if (const auto* bt = e.as_if<Expr::Between>()) {
        if (!bt->negated && bare_column(*bt->expr) && literal_of(*bt->low) && literal_of(*bt->high)) {
            (void)convert(*bt->expr, *bt->low);
            (void)convert(*bt->expr, *bt->high);
        }
    }
}

// The schema definition a `Column` or `QualifiedColumn` names; null for other expressions and unknown names.
const ColumnDef* column_def_of(const Expr& e, std::span<const ColumnDef> schema) {
    const std::string* name = bare_column(e);
    if (name == nullptr) return nullptr;
    const auto pos = types::Schema::column_index(schema, *name);
    return pos ? &schema[*pos] : nullptr;
}

// What a clause is refused for, found before a row is read, so that a statement fails before it changes
// anything. Where a truth is needed (the clause, the operands of AND, OR and NOT, a searched CASE's WHEN)
// a BOOL value and a literal are taken as a SELECT's WHERE takes them. A number computed there is
// refused: read as TRUE when not zero it would change rows a SELECT with the same WHERE does not show.
// Qualifiers met are gathered for the binding, which reads a qualified name by its column alone.
class ClauseCheck {
  public:
    explicit ClauseCheck(std::span<const ColumnDef> schema)
        : schema_(schema), input_{std::vector<ColumnDef>(schema.begin(), schema.end())} {}

    void predicate(const Expr& e) {
        if (const auto* l = e.as_if<Expr::Literal>()) {
            const DataType t = l->value.data_type();
            if (l->value.is_null() || t == DataType::Bool || is_number(t)) return;
            throw DbError::sql(fmt::format("predicate must be boolean or numeric, got {}", type_name(t)));
        }
        if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
            value(e);
            const ColumnDef* def = column_def_of(e, schema_);
            if (def == nullptr || def->data_type != DataType::Bool) {
                throw DbError::sql("column reference cannot be used as a boolean predicate");
            }
            return;
        }
        if (const auto* b = e.as_if<Expr::BinaryOp>()) {
            if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
                predicate(*b->left);
                predicate(*b->right);
                return;
            }
            if (!parser::is_comparison(b->op)) {
                throw DbError::sql(
                    fmt::format("operator {} cannot be used as a boolean predicate", parser::variant_name(b->op)));
            }
            value(*b->left);
            value(*b->right);
            return;
        }
        if (const auto* no = e.as_if<Expr::UnaryNot>()) {
            // NOT of a number is NULL in a SELECT, not the truth the number is read as alone.
            if (const auto* l = no->expr->as_if<Expr::Literal>()) {
                const DataType t = l->value.data_type();
                if (!l->value.is_null() && t != DataType::Bool) {
                    throw DbError::sql(fmt::format("NOT requires a boolean operand, got {}", type_name(t)));
                }
            }
            return predicate(*no->expr);
        }
        if (e.is<Expr::IsNull>() || e.is<Expr::IsNotNull>() || e.is<Expr::In>() || e.is<Expr::Between>() ||
            e.is<Expr::Like>()) {
            return children(e);
        }
        if (e.is<Expr::Exists>() || e.is<Expr::Subquery>()) {
            throw DbError::sql("subqueries are not supported in this DML statement's WHERE clause");
        }
        if (e.is<Expr::Correlated>()) throw DbError::sql("correlated subqueries are not supported in this context");
        if (e.is<Expr::Function>() || e.is<Expr::Case>()) {
            value(e);
            const DataType t = type_of(e);
            if (t == DataType::Bool) return;
            if (is_number(t)) {
                throw DbError::sql(fmt::format(
                    "condition must be boolean, got {}: compare the number, as in x <> 0, to test it", type_name(t)));
            }
            throw DbError::sql(fmt::format("predicate must be boolean or numeric, got {}", type_name(t)));
        }
        throw DbError::sql("unsupported predicate expression in DML statement");
    }

    // The qualifiers met, each naming the table's columns.
    FromBindings bindings() const {
        FromBindings out;
        for (const std::string& q : qualifiers_) out.emplace(q, ColumnRange{0, schema_.size()});
        return out;
    }

    const types::Schema& input() const { return input_; }

  private:
    void value(const Expr& e) {
        if (e.is<Expr::Placeholder>()) throw DbError::sql("unresolved placeholder in expression");
        if (e.is<Expr::Exists>() || e.is<Expr::Subquery>()) {
            throw DbError::sql("subqueries are not supported in this row-level expression context");
        }
        if (e.is<Expr::Correlated>()) throw DbError::sql("correlated subqueries are not supported in this context");
        if (e.is<Expr::WindowFunction>()) throw DbError::sql("window functions are not supported in this context");
        if (const auto* q = e.as_if<Expr::QualifiedColumn>()) qualifiers_.push_back(q->table);
        if (const auto* c = e.as_if<Expr::Case>(); c != nullptr && !c->operand) {
            for (const auto& [when, then] : c->when_clauses) {
                predicate(when);
                value(then);
            }
            if (c->else_clause) value(*c->else_clause);
            return;
        }
        children(e);
        if (const auto* no = e.as_if<Expr::UnaryNot>()) {
            const auto* l = no->expr->as_if<Expr::Literal>();
            const DataType t = type_of(*no->expr);
            if ((l == nullptr || !l->value.is_null()) && t != DataType::Bool) {
                throw DbError::sql(fmt::format("NOT requires a boolean operand, got {}", type_name(t)));
            }
        }
    }

    void children(const Expr& e) {
        e.for_each_child([this](const Expr& child) { value(child); });
    }

    // The type the bound expression yields; a shape the binder refuses fails with its error.
    DataType type_of(const Expr& e) {
        if (const auto* l = e.as_if<Expr::Literal>()) return l->value.data_type();
        return infer_expr_type(plan_expr(e, input_, bindings()), input_);
    }

    std::span<const ColumnDef> schema_;
    types::Schema input_;
    std::vector<std::string> qualifiers_;
};

}  // namespace

DmlCondition plan_dml_condition(const Expr& predicate, std::span<const ColumnDef> schema) {
    DmlCondition out;
    collect_conversion_failures(predicate, schema, out.conversion_failures);
    // A refusal is the statement's to raise, before its first batch or on it.
    try {
        ClauseCheck check(schema);
        check.predicate(predicate);
        out.bound.emplace(plan_expr(predicate, check.input(), check.bindings()));
    } catch (const DbError& error) {
        out.refusal = error;
    }
    return out;
}

}  // namespace korvel::sql::planner
