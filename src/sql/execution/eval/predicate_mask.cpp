#include "sql/execution/eval/predicate_mask.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/eval/row_eval.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/functions/scalar_utils.h"
#include "sql/planner/expr.h"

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

// The shapes the SELECT evaluator does not take here, row by row. A literal condition is judged once,
// also over a batch without rows.
Mask row_road_mask(const Expr& predicate, const BoundPredicate::Binding& b, const types::RecordBatch& batch) {
    if (const ScalarValue* lit = literal_of(predicate)) {
        return Mask(batch.num_rows(), scalar_truth(*lit) == true ? 1 : 0);
    }
    check_conversions(b, batch);
    return rowwise_mask(predicate, batch, b.schema);
}

}  // namespace

Mask rowwise_mask(const Expr& predicate, const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    const std::size_t n = batch.num_rows();
    Mask out(n, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = eval_predicate(predicate, batch, i, schema) == true;
    return out;
}

namespace {

// Whether the parsed condition binds into a plan expression that means, on the SELECT evaluator, what
// the row evaluator makes of it. Shapes that evaluator refuses with an error of its own (a column, an
// arithmetic operator, a text or a unary minus as the condition, NOT of a value, subqueries, placeholders)
// or reads lazily stay on the row road, so their errors are unchanged. Qualifiers met are gathered for
// the binding: the row road reads a qualified name by its column alone.
class BoundShape {
  public:
    explicit BoundShape(std::span<const ColumnDef> schema) : schema_(schema) {}

    bool predicate(const Expr& e) {
        if (const auto* l = e.as_if<Expr::Literal>()) {
            const DataType t = l->value.data_type();
            return l->value.is_null() || t == DataType::Bool || types::is_integer(t) || types::is_float(t) ||
                   t == DataType::Decimal;
        }
        if (const auto* b = e.as_if<Expr::BinaryOp>()) {
            if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
                return predicate(*b->left) && predicate(*b->right);
            }
            return parser::is_comparison(b->op) && value(*b->left) && value(*b->right);
        }
        if (const auto* no = e.as_if<Expr::UnaryNot>()) return truth_valued(*no->expr) && predicate(*no->expr);
        if (const auto* x = e.as_if<Expr::IsNull>()) return value(*x->expr);
        if (const auto* x = e.as_if<Expr::IsNotNull>()) return value(*x->expr);
        if (const auto* in = e.as_if<Expr::In>()) {
            if (!value(*in->expr)) return false;
            if (in->answer) return in->values.empty();
            return std::all_of(in->values.begin(), in->values.end(),
                               [](const Expr& v) { return v.is<Expr::Literal>(); });
        }
        if (const auto* bt = e.as_if<Expr::Between>()) return value(*bt->expr) && value(*bt->low) && value(*bt->high);
        if (const auto* l = e.as_if<Expr::Like>()) {
            const auto* pattern = l->pattern->as_if<Expr::Literal>();
            return value(*l->expr) && pattern != nullptr && pattern->value.data_type() == DataType::VarChar &&
                   !pattern->value.is_null();
        }
        return false;
    }

    const std::vector<std::string>& qualifiers() const { return qualifiers_; }

  private:
    // A condition whose value is a truth (or NULL), so that NOT of it reads alike on both roads.
    static bool truth_valued(const Expr& e) {
        if (const auto* l = e.as_if<Expr::Literal>()) {
            return l->value.is_null() || l->value.data_type() == DataType::Bool;
        }
        return !e.is<Expr::Column>() && !e.is<Expr::QualifiedColumn>() && !e.is<Expr::Function>() &&
               !e.is<Expr::Case>() && !e.is<Expr::UnaryMinus>();
    }

    bool column(std::string_view name) const { return types::Schema::column_index(schema_, name).has_value(); }

    bool value(const Expr& e) {
        if (e.is<Expr::Literal>()) return true;
        if (const auto* c = e.as_if<Expr::Column>()) return column(c->name);
        if (const auto* q = e.as_if<Expr::QualifiedColumn>()) {
            if (!column(q->column)) return false;
            qualifiers_.push_back(q->table);
            return true;
        }
        if (const auto* b = e.as_if<Expr::BinaryOp>()) {
            const bool arithmetic = b->op >= BinaryOperator::Add && b->op <= BinaryOperator::Mod;
            return (arithmetic || parser::is_comparison(b->op)) && value(*b->left) && value(*b->right);
        }
        if (const auto* x = e.as_if<Expr::IsNull>()) return value(*x->expr);
        if (const auto* x = e.as_if<Expr::IsNotNull>()) return value(*x->expr);
        // A negated value reads as 0 - value, as in a SELECT: -x of TINYINT -128 is 128, not NULL.
        if (const auto* m = e.as_if<Expr::UnaryMinus>()) return value(*m->expr);
        if (e.is<Expr::In>() || e.is<Expr::Between>() || e.is<Expr::Like>()) return predicate(e);
        if (const auto* c = e.as_if<Expr::Case>()) {
            if (c->operand && !value(*c->operand)) return false;
            for (const auto& [when, then] : c->when_clauses) {
                if (!(c->operand ? value(when) : predicate(when)) || !value(then)) return false;
            }
            return !c->else_clause || value(*c->else_clause);
        }
        if (const auto* f = e.as_if<Expr::Function>()) {
            if (f->distinct || planner::aggregate_kind(f->name) || !planner::is_scalar_function(f->name)) return false;
            return std::all_of(f->args.begin(), f->args.end(), [this](const Expr& a) { return value(a); });
        }
        return false;
    }

    std::span<const ColumnDef> schema_;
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
    BoundShape shape(schema);
    if (!shape.predicate(predicate)) return b;
    planner::FromBindings bindings;
    for (const std::string& q : shape.qualifiers()) bindings.emplace(q, planner::ColumnRange{0, schema.size()});
    const types::Schema input{b.schema};
    try {
        b.bound.emplace(planner::plan_expr(predicate, input, bindings));
    } catch (const DbError&) {
        // A shape the binder refuses keeps the row road's answer or error.
    }
    return b;
}

Mask binding_mask(const Expr& predicate, const BoundPredicate::Binding& b, const types::RecordBatch& batch) {
    if (!b.bound) return row_road_mask(predicate, b, batch);
    check_conversions(b, batch);
    const BoundView view = bound_view(batch, b.schema);
    if (!view.readable) return row_road_mask(predicate, b, batch);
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
