#include "sql/execution/eval/predicate_mask.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/eval/row_eval.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/functions/scalar_utils.h"
#include "sql/execution/helpers/value_compare.h"
#include "types/array/analytics/constant_compare.h"
#include "storage/index/codec.h"
#include "types/row_keys.h"

namespace korvel::sql::execution::eval {

using common::DbError;
using parser::BinaryOperator;
using parser::Expr;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace su = helpers::scalar_utils;
namespace an = types::analytics;

namespace {

constexpr std::size_t kHashInMinEntries = 5;

std::optional<MaskKernel> kernel_of(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq: return MaskKernel::Eq;
        case BinaryOperator::Neq: return MaskKernel::Ne;
        case BinaryOperator::Lt: return MaskKernel::Lt;
        case BinaryOperator::Gt: return MaskKernel::Gt;
        case BinaryOperator::Lte: return MaskKernel::Le;
        case BinaryOperator::Gte: return MaskKernel::Ge;
        default: return std::nullopt;
    }
}

// c op k read as k op' c.
MaskKernel mirrored(MaskKernel k) {
    switch (k) {
        case MaskKernel::Lt: return MaskKernel::Gt;
        case MaskKernel::Gt: return MaskKernel::Lt;
        case MaskKernel::Le: return MaskKernel::Ge;
        case MaskKernel::Ge: return MaskKernel::Le;
        default: return k;
    }
}

MaskKernel negated(MaskKernel k) {
    switch (k) {
        case MaskKernel::Eq: return MaskKernel::Ne;
        case MaskKernel::Ne: return MaskKernel::Eq;
        case MaskKernel::Lt: return MaskKernel::Ge;
        case MaskKernel::Ge: return MaskKernel::Lt;
        case MaskKernel::Gt: return MaskKernel::Le;
        default: return MaskKernel::Gt;
    }
}

Mask run_kernel(const ColumnArray& column, MaskKernel k, const ScalarValue& constant) {
    switch (k) {
        case MaskKernel::Eq: return an::eq_scalar(column, constant);
        case MaskKernel::Ne: return an::ne_scalar(column, constant);
        case MaskKernel::Lt: return an::lt_scalar(column, constant);
        case MaskKernel::Le: return an::le_scalar(column, constant);
        case MaskKernel::Gt: return an::gt_scalar(column, constant);
        default: return an::ge_scalar(column, constant);
    }
}

bool holds(MaskKernel k, std::weak_ordering c) {
    switch (k) {
        case MaskKernel::Eq: return c == 0;
        case MaskKernel::Ne: return c != 0;
        case MaskKernel::Lt: return c < 0;
        case MaskKernel::Le: return c <= 0;
        case MaskKernel::Gt: return c > 0;
        default: return c >= 0;
    }
}

// A DECIMAL column against a number in the column's scale; NULL rows give 0.
Mask decimal_mask(const ColumnArray& column, MaskKernel k, const DecimalConstant& c) {
    return decimal_column_mask(column, c, [k](std::weak_ordering o) { return holds(k, o); });
}

// The constant as the column's kernels meet it: text read as a DATE or TIMESTAMP, numbers put in a
// DECIMAL column's scale (`decimal`), everything else converted to the column's type.
struct ColumnConstant {
    ScalarValue value;
    std::optional<DecimalConstant> decimal;
};

ColumnConstant constant_for(const ColumnDef& def, const ScalarValue& literal) {
    if (auto t = text_as_temporal(literal, def.data_type)) return {std::move(*t), std::nullopt};
    if (def.data_type == DataType::Decimal) {
        if (auto d = decimal_constant(literal, def.scale)) return {literal, d};
    }
    return {su::cast_scalar(literal, def.data_type), std::nullopt};
}

Mask kernel_mask(const ColumnArray& column, MaskKernel k, const ColumnConstant& c) {
    if (c.decimal) return decimal_mask(column, k, *c.decimal);
    return run_kernel(column, k, c.value);
}

struct ResolvedColumn {
    const ColumnDef* def;
    const ColumnArray* column;
};

std::optional<ResolvedColumn> resolve_in_batch(std::string_view name, const types::RecordBatch& batch,
                                               std::span<const ColumnDef> schema) {
    const auto pos = types::Schema::column_index(schema, name);
    if (!pos || *pos >= batch.columns().size()) return std::nullopt;
    return ResolvedColumn{&schema[*pos], &batch.columns()[*pos]};
}

const std::string* bare_column(const Expr& e) {
    const auto* c = e.as_if<Expr::Column>();
    return c ? &c->name : nullptr;
}

const ScalarValue* literal_of(const Expr& e) {
    const auto* l = e.as_if<Expr::Literal>();
    return l ? &l->value : nullptr;
}

// column op literal, or literal op column read with the mirrored kernel; none when neither form applies.
std::optional<Mask> comparison_fast(const Expr::BinaryOp& b, MaskKernel k, const types::RecordBatch& batch,
                                    std::span<const ColumnDef> schema) {
    if (const std::string* c = bare_column(*b.left)) {
        if (const ScalarValue* lit = literal_of(*b.right)) {
            if (auto m = column_literal_mask(*c, *lit, batch, schema, k)) return m;
        }
    }
    if (const std::string* c = bare_column(*b.right)) {
        if (const ScalarValue* lit = literal_of(*b.left)) {
            return column_literal_mask(*c, *lit, batch, schema, mirrored(k));
        }
    }
    return std::nullopt;
}

std::optional<Mask> between_fast(const Expr::Between& b, const types::RecordBatch& batch,
                                 std::span<const ColumnDef> schema) {
    const std::string* name = bare_column(*b.expr);
    const ScalarValue* lo = literal_of(*b.low);
    const ScalarValue* hi = literal_of(*b.high);
    if (b.negated || !name || !lo || !hi) return std::nullopt;
    const auto col = resolve_in_batch(*name, batch, schema);
    if (!col) return std::nullopt;
    const ColumnConstant low = constant_for(*col->def, *lo);
    const ColumnConstant high = constant_for(*col->def, *hi);
    return and_masks(kernel_mask(*col->column, MaskKernel::Ge, low), kernel_mask(*col->column, MaskKernel::Le, high));
}

struct InKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using InKeySet = std::unordered_set<std::string, InKeyHash, std::equal_to<>>;

std::optional<Mask> in_hash(const Expr::In& in, const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    const std::size_t entries = in.answer ? in.answer->size() : in.values.size();
    if (entries < kHashInMinEntries) return std::nullopt;
    const std::string* name = bare_column(*in.expr);
    if (!name) return std::nullopt;
    const auto col = resolve_in_batch(*name, batch, schema);
    if (!col) return std::nullopt;
    const DataType t = col->def->data_type;
    if (t == DataType::Interval || t == DataType::Blob || t == DataType::Vector) return std::nullopt;
    if (!in.answer) {
        for (const Expr& v : in.values) {
            if (!v.is<Expr::Literal>()) return std::nullopt;
        }
    }

    bool list_null = false;
    const ColumnArray& column = *col->column;
    // Keys are the bytes `types::RowKeys` writes for the column's rows, so that the rows are keyed a batch
    // at a time from the buffers. A constant of another type than the column's (its bytes would carry
    // another tag) is compared by value instead.
    InKeySet keys;
    keys.reserve(entries);
    std::vector<ScalarValue> residual;
    auto add_key = [&](const ScalarValue& v) {
        if (v.data_type() != column.data_type()) {
            residual.push_back(v);
            return;
        }
        std::string bytes;
        const ScalarValue one[] = {v};
        storage::index::index_codec::append_key(bytes, one, types::KeyFloats::Canonical);
        keys.insert(std::move(bytes));
    };
    auto take = [&](const ScalarValue& lit) {
        if (lit.is_null()) {
            list_null = true;
            return;
        }
        if (auto temporal = text_as_temporal(lit, t)) {
            // Unreadable text equals no row.
            if (!temporal->is_null()) add_key(*temporal);
            return;
        }
        if (t == DataType::Decimal) {
            if (const auto d = decimal_constant(lit, col->def->scale)) {
                if (d->exact && d->floor >= std::numeric_limits<std::int64_t>::min() &&
                    d->floor <= std::numeric_limits<std::int64_t>::max()) {
                    add_key(ScalarValue::decimal(static_cast<std::int64_t>(d->floor)));
                }
                return;
            }
        }
        try {
            ScalarValue converted = su::cast_scalar(lit, t);
            if (su::values_equal(converted, lit)) {
                add_key(converted);
                return;
            }
        } catch (const DbError&) {
            // Kept unconverted below: it can still equal nothing or a row by number.
        }
        residual.push_back(lit);
    };
    if (in.answer) {
        for (const ScalarValue& v : *in.answer) take(v);
    } else {
        for (const Expr& entry : in.values) take(entry.as_if<Expr::Literal>()->value);
    }

    const std::size_t n = batch.num_rows();
    Mask out(n, 0);
    const std::uint8_t miss = (in.negated && !list_null) ? 1 : 0;
    const std::uint8_t hit = in.negated ? 0 : 1;
    types::RowKeys row_keys;
    const ColumnArray* key_columns[] = {&column};
    row_keys.encode(key_columns, 0, n, types::KeyFloats::Canonical);
    for (std::size_t i = 0; i < n; ++i) {
        if (row_keys.has_null(i)) continue;
        bool found = !keys.empty() && keys.contains(row_keys.key(i));
        if (!found && !residual.empty()) {
            const ScalarValue v = column.scalar(i);
            found = std::any_of(residual.begin(), residual.end(),
                                [&](const ScalarValue& r) { return dml_equal(v, col->def, r, nullptr); });
        }
        out[i] = found ? hit : miss;
    }
    return out;
}

}  // namespace

std::optional<Mask> column_literal_mask(std::string_view column, const ScalarValue& literal,
                                        const types::RecordBatch& batch, std::span<const ColumnDef> schema,
                                        MaskKernel kernel) {
    const auto col = resolve_in_batch(column, batch, schema);
    if (!col) return std::nullopt;
    return kernel_mask(*col->column, kernel, constant_for(*col->def, literal));
}

Mask rowwise_mask(const Expr& predicate, const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    const std::size_t n = batch.num_rows();
    Mask out(n, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = eval_predicate(predicate, batch, i, schema) == true;
    return out;
}

Mask and_masks(const Mask& a, const Mask& b) {
    const std::size_t n = std::min(a.size(), b.size());
    Mask out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] & b[i];
    return out;
}

Mask or_masks(const Mask& a, const Mask& b) {
    const std::size_t n = std::min(a.size(), b.size());
    Mask out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] | b[i];
    return out;
}

Mask predicate_mask(const Expr& predicate, const types::RecordBatch& batch, std::span<const ColumnDef> schema) {
    const std::size_t n = batch.num_rows();
    if (const ScalarValue* lit = literal_of(predicate)) {
        return Mask(n, scalar_truth(*lit) == true ? 1 : 0);
    }
    if (const auto* b = predicate.as_if<Expr::BinaryOp>()) {
        if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
            const Mask l = predicate_mask(*b->left, batch, schema);
            const Mask r = predicate_mask(*b->right, batch, schema);
            return b->op == BinaryOperator::And ? and_masks(l, r) : or_masks(l, r);
        }
        if (const auto k = kernel_of(b->op)) {
            if (auto m = comparison_fast(*b, *k, batch, schema)) return std::move(*m);
        }
        return rowwise_mask(predicate, batch, schema);
    }
    if (const auto* no = predicate.as_if<Expr::UnaryNot>()) {
        if (const auto* b = no->expr->as_if<Expr::BinaryOp>()) {
            if (const auto k = kernel_of(b->op)) {
                if (auto m = comparison_fast(*b, negated(*k), batch, schema)) return std::move(*m);
            }
        }
        return rowwise_mask(predicate, batch, schema);
    }
    const bool is_null = predicate.is<Expr::IsNull>();
    if (is_null || predicate.is<Expr::IsNotNull>()) {
        const Expr& operand = is_null ? *predicate.as_if<Expr::IsNull>()->expr : *predicate.as_if<Expr::IsNotNull>()->expr;
        if (const std::string* name = bare_column(operand)) {
            if (const auto col = resolve_in_batch(*name, batch, schema)) {
                const types::Bitmap& nulls = col->column->null_bitmap();
                Mask out(n);
                for (std::size_t i = 0; i < n; ++i) out[i] = nulls.is_set(i) == is_null;
                return out;
            }
        }
        return rowwise_mask(predicate, batch, schema);
    }
    if (const auto* in = predicate.as_if<Expr::In>()) {
        if (auto m = in_hash(*in, batch, schema)) return std::move(*m);
        return rowwise_mask(predicate, batch, schema);
    }
    if (const auto* bt = predicate.as_if<Expr::Between>()) {
        if (auto m = between_fast(*bt, batch, schema)) return std::move(*m);
    }
    return rowwise_mask(predicate, batch, schema);
}

}  // namespace korvel::sql::execution::eval
