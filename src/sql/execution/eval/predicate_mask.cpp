#include "sql/execution/eval/predicate_mask.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/functions/scalar_utils.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_type.h"

namespace korvel::sql::execution::eval {

using common::DbError;
using parser::BinaryOperator;
using parser::Expr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace su = helpers::scalar_utils;

namespace {

// A number met with a DECIMAL column is put in its scale; a text met with a date is read as one; anything
// else converts to the column's type, which fails for a text that reads as no number.
void check_constant_for(const ColumnDef& def, const ScalarValue& literal) {
    if (text_as_temporal(literal, def.data_type)) return;
    if (def.data_type == DataType::Decimal && decimal_constant(literal, def.scale)) return;
    (void)su::cast_scalar(literal, def.data_type);
}

const std::string* bare_column(const Expr& e) {
    const auto* c = e.as_if<Expr::Column>();
    return c ? &c->name : nullptr;
}

const ScalarValue* literal_of(const Expr& e) {
    const auto* l = e.as_if<Expr::Literal>();
    return l ? &l->value : nullptr;
}

bool is_number(DataType t) { return types::is_integer(t) || types::is_float(t) || t == DataType::Decimal; }

// A literal compared with a column in the condition's AND/OR/NOT frame must convert to the column's type,
// also over a batch without rows: `c = 'abc'` against an integer column fails. A number met with a numeric
// column is compared by number and never fails: `a = 5.0` keeps a = 5 and `b BETWEEN 0.5 AND 2` keeps
// b = 1, as in a SELECT. The failures are gathered in walk order; a batch lacking the column skips its own.
void collect_conversion_failures(const Expr& e, std::span<const ColumnDef> schema,
                                 std::vector<BoundPredicate::ConversionFailure>& out) {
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

void check_conversions(const BoundPredicate::Binding& b, const types::RecordBatch& batch) {
    for (const BoundPredicate::ConversionFailure& f : b.conversion_failures) {
        if (f.column < batch.columns().size()) throw f.error;
    }
}

}  // namespace

namespace {

std::string_view type_name(DataType t) { return types::data_type_variant_name(t); }

// The schema definition a `Column` or `QualifiedColumn` names; null for other expressions and unknown names.
const ColumnDef* column_def_of(const Expr& e, std::span<const ColumnDef> schema) {
    const std::string* name = nullptr;
    if (const auto* c = e.as_if<Expr::Column>()) name = &c->name;
    if (const auto* q = e.as_if<Expr::QualifiedColumn>()) name = &q->column;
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
    planner::FromBindings bindings() const {
        planner::FromBindings out;
        for (const std::string& q : qualifiers_) out.emplace(q, planner::ColumnRange{0, schema_.size()});
        return out;
    }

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
        return planner::infer_expr_type(planner::plan_expr(e, input_, bindings()), input_);
    }

    std::span<const ColumnDef> schema_;
    types::Schema input_;
    std::vector<std::string> qualifiers_;
};

// The batch as the bound expression reads it: a column per schema entry of the entry's type, one the
// batch lacks as all NULL (`batch` empty when the batch itself reads so). Not `readable` when a column
// has another type than its entry, as under a former definition.
struct BoundView {
    bool readable = true;
    std::optional<types::RecordBatch> batch;
};

BoundView bound_view(const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    const auto& columns = batch.columns();
    const auto& defs = batch.schema().columns;
    bool same = columns.size() == schema.size() && defs.size() == schema.size();
    for (std::size_t i = 0; same && i < schema.size(); ++i) {
        same = defs[i].data_type == schema[i].data_type && defs[i].scale == schema[i].scale &&
               columns[i].data_type() == schema[i].data_type;
    }
    if (same) return {};
    const std::size_t n = batch.num_rows();
    std::vector<ColumnArray> view;
    view.reserve(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (i < columns.size()) {
            if (columns[i].data_type() != schema[i].data_type) return {false, std::nullopt};
            view.push_back(columns[i]);
            continue;
        }
        ColumnArray nulls = ColumnArray::new_empty(schema[i].data_type);
        for (std::size_t r = 0; r < n; ++r) nulls.push_null();
        view.push_back(std::move(nulls));
    }
    auto view_schema = std::make_shared<const types::Schema>(
        types::Schema{std::vector<ColumnDef>(schema.begin(), schema.end())});
    return {true, types::RecordBatch::try_new_with_rows(std::move(view_schema), std::move(view), n)};
}

BoundPredicate::Binding bind_clause(const Expr& predicate, std::span<const ColumnDef> schema) {
    BoundPredicate::Binding b;
    b.schema.assign(schema.begin(), schema.end());
    collect_conversion_failures(predicate, schema, b.conversion_failures);
    try {
        ClauseCheck check(schema);
        check.predicate(predicate);
        const types::Schema input{b.schema};
        b.bound.emplace(planner::plan_expr(predicate, input, check.bindings()));
    } catch (const DbError& error) {
        b.refusal = error;
    }
    return b;
}

// The schema with each column's type as the batch holds it, as under a former definition of a column.
std::vector<ColumnDef> held_schema(const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    std::vector<ColumnDef> out(schema.begin(), schema.end());
    const auto& columns = batch.columns();
    const auto& defs = batch.schema().columns;
    for (std::size_t i = 0; i < out.size() && i < columns.size(); ++i) {
        if (columns[i].data_type() == out[i].data_type) continue;
        out[i].data_type = columns[i].data_type();
        if (i < defs.size() && defs[i].data_type == columns[i].data_type()) {
            out[i].scale = defs[i].scale;
            out[i].precision = defs[i].precision;
        }
    }
    return out;
}

Mask binding_mask(const Expr& predicate, const BoundPredicate::Binding& b, const types::RecordBatch& batch) {
    check_conversions(b, batch);
    if (b.refusal) throw *b.refusal;
    const BoundView view = bound_view(batch, b.schema);
    if (!view.readable) return binding_mask(predicate, bind_clause(predicate, held_schema(batch, b.schema)), batch);
    Mask mask = filter::evaluate_predicate(*b.bound, view.batch ? *view.batch : batch, nullptr);
    mask.resize(batch.num_rows(), 0);
    return mask;
}

}  // namespace

BoundPredicate::BoundPredicate(Expr predicate, std::span<const ColumnDef> schema)
    : predicate_(std::move(predicate)), binding_(bind_clause(predicate_, schema)) {}

namespace {

bool same_schema(std::span<const ColumnDef> a, const std::vector<ColumnDef>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Enough for the schemas one statement meets; past it a batch is bound for itself.
constexpr std::size_t kKeptBindings = 4;

}  // namespace

const BoundPredicate::Binding* BoundPredicate::kept_binding(std::span<const ColumnDef> schema) const {
    const std::lock_guard lock(others_mutex_);
    for (const Binding& b : others_) {
        if (same_schema(schema, b.schema)) return &b;
    }
    return nullptr;
}

Mask BoundPredicate::mask(const types::RecordBatch& batch, std::span<const ColumnDef> schema) const {
    if (same_schema(schema, binding_.schema)) return binding_mask(predicate_, binding_, batch);
    if (const Binding* kept = kept_binding(schema)) return binding_mask(predicate_, *kept, batch);
    Binding made = bind_clause(predicate_, schema);
    const Binding* use = nullptr;
    {
        // Kept bindings are never dropped, so a task goes on reading one after the lock.
        const std::lock_guard lock(others_mutex_);
        for (const Binding& b : others_) {
            if (same_schema(schema, b.schema)) use = &b;  // another task kept it meanwhile
        }
        if (use == nullptr && others_.size() < kKeptBindings) {
            others_.push_back(std::move(made));
            use = &others_.back();
        }
    }
    return binding_mask(predicate_, use != nullptr ? *use : made, batch);
}

Mask predicate_mask(const Expr& predicate, const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    return binding_mask(predicate, bind_clause(predicate, schema), batch);
}

}  // namespace korvel::sql::execution::eval
