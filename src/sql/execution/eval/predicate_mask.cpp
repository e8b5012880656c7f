#include "sql/execution/eval/predicate_mask.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "sql/execution/filter/evaluate_predicate.h"

namespace korvel::sql::execution::eval {

using parser::Expr;
using types::ColumnArray;
using types::ColumnDef;

namespace {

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
    return {std::vector<ColumnDef>(schema.begin(), schema.end()), planner::plan_dml_condition(predicate, schema)};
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
    for (const planner::DmlConversionFailure& f : b.condition.conversion_failures) {
        // A batch lacking the column reads it as NULL, which converts.
        if (f.column < batch.columns().size()) throw f.error;
    }
    if (b.condition.refusal) throw *b.condition.refusal;
    const BoundView view = bound_view(batch, b.schema);
    if (!view.readable) return binding_mask(predicate, bind_clause(predicate, held_schema(batch, b.schema)), batch);
    Mask mask = filter::evaluate_predicate(*b.condition.bound, view.batch ? *view.batch : batch, nullptr);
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
