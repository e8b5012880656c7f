#include "sql/execution/scan/row_filter.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/in_list_set.h"
#include "types/array/analytics/constant_compare.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::scan::row_filter {

namespace {

using planner::PlanExpr;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Mask = std::vector<std::uint8_t>;
namespace an = types::analytics;

// ---- binding

PlanExpr rf_bind(const PlanExpr& e, const PositionMap& map);

planner::Box<PlanExpr> rf_bind_box(const planner::Box<PlanExpr>& b, const PositionMap& map) {
    if (!b) return {};
    return planner::box_expr(rf_bind(*b, map));
}

std::uint64_t rf_position(std::uint64_t column, const PositionMap& map) {
    const auto it = map.find(column);
    if (it == map.end()) throw DbError::internal(fmt::format("predicate column {} was not read", column));
    return it->second;
}

PlanExpr rf_bind(const PlanExpr& e, const PositionMap& map) {
    return e.visit(
        [&](const auto& n) -> PlanExpr {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Column>) {
                return PlanExpr::column(rf_position(n.index, map));
            } else if constexpr (std::is_same_v<N, PlanExpr::BinaryOp>) {
                planner::Box<PlanExpr> left = rf_bind_box(n.left, map);
                planner::Box<PlanExpr> right = rf_bind_box(n.right, map);
                return PlanExpr::BinaryOp{std::move(left), n.op, std::move(right)};
            } else if constexpr (std::is_same_v<N, PlanExpr::Not>) {
                return PlanExpr::Not{rf_bind_box(n.expr, map)};
            } else if constexpr (std::is_same_v<N, PlanExpr::IsNull>) {
                return PlanExpr::IsNull{rf_bind_box(n.expr, map)};
            } else if constexpr (std::is_same_v<N, PlanExpr::IsNotNull>) {
                return PlanExpr::IsNotNull{rf_bind_box(n.expr, map)};
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                return planner::AggregateExpr{n.func, rf_bind_box(n.arg, map), n.distinct};
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                return PlanExpr::In{rf_bind_box(n.expr, map), n.values, n.negated};
            } else if constexpr (std::is_same_v<N, PlanExpr::Between>) {
                planner::Box<PlanExpr> expr = rf_bind_box(n.expr, map);
                planner::Box<PlanExpr> low = rf_bind_box(n.low, map);
                planner::Box<PlanExpr> high = rf_bind_box(n.high, map);
                return PlanExpr::Between{std::move(expr), std::move(low), std::move(high), n.negated};
            } else if constexpr (std::is_same_v<N, PlanExpr::Case>) {
                PlanExpr::Case c;
                c.operand = rf_bind_box(n.operand, map);
                c.when_clauses.reserve(n.when_clauses.size());
                for (const auto& [when, then] : n.when_clauses) {
                    PlanExpr w = rf_bind(when, map);
                    c.when_clauses.emplace_back(std::move(w), rf_bind(then, map));
                }
                c.else_clause = rf_bind_box(n.else_clause, map);
                return c;
            } else if constexpr (std::is_same_v<N, PlanExpr::Like>) {
                return PlanExpr::Like{rf_bind_box(n.expr, map), n.pattern, n.negated};
            } else if constexpr (std::is_same_v<N, PlanExpr::Function>) {
                PlanExpr::Function f;
                f.name = n.name;
                f.args.reserve(n.args.size());
                for (const PlanExpr& a : n.args) f.args.push_back(rf_bind(a, map));
                return f;
            } else if constexpr (std::is_same_v<N, PlanExpr::InSubquery>) {
                return PlanExpr::InSubquery{rf_bind_box(n.expr, map), n.subquery, n.negated};
            } else {
                // Literals, the other subqueries and the wildcard keep what they hold.
                return n;
            }
        });
}

// ---- filtering

// mask[i] stays 1 only where `bytes[i]` is non-zero; the rows left.
std::size_t rf_narrow(Mask& mask, const std::vector<std::uint8_t>& bytes) {
    std::size_t left = 0;
    const std::size_t n = mask.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t m = mask[i] & static_cast<std::uint8_t>(bytes[i] != 0);
        mask[i] = m;
        left += m;
    }
    return left;
}

std::vector<std::uint8_t> rf_compare(const ColumnArray& column, ComparisonOp op, const ScalarValue& value) {
    switch (op) {
        case ComparisonOp::Eq:
            return an::eq_scalar(column, value);
        case ComparisonOp::Lt:
            return an::lt_scalar(column, value);
        case ComparisonOp::Lte:
            return an::le_scalar(column, value);
        case ComparisonOp::Gt:
            return an::gt_scalar(column, value);
        case ComparisonOp::Gte:
            return an::ge_scalar(column, value);
    }
    common::unreachable("every comparison code is listed");
}

template <class E, class P>
std::size_t rf_narrow_by(Mask& mask, const E* v, P pred) {
    std::size_t left = 0;
    const std::size_t n = mask.size();
    std::uint8_t* m = mask.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t k = m[i] & static_cast<std::uint8_t>(pred(v[i]));
        m[i] = k;
        left += k;
    }
    return left;
}

template <class E>
std::size_t rf_narrow_values(Mask& mask, const E* v, E c, ComparisonOp op) {
    switch (op) {
        case ComparisonOp::Eq:
            if constexpr (std::is_integral_v<E> && sizeof(E) == 8) {
                // Without 64-bit lane compares in the baseline instruction set, x != c as the sign bit of
                // d | -d vectorises where == does not.
                const auto k = static_cast<std::uint64_t>(c);
                return rf_narrow_by(mask, v, [k](E x) {
                    const std::uint64_t d = static_cast<std::uint64_t>(x) ^ k;
                    return static_cast<std::uint8_t>(((d | (0 - d)) >> 63) ^ 1);
                });
            }
            return rf_narrow_by(mask, v, [c](E x) { return x == c; });
        case ComparisonOp::Lt:
            return rf_narrow_by(mask, v, [c](E x) { return x < c; });
        case ComparisonOp::Lte:
            return rf_narrow_by(mask, v, [c](E x) { return x <= c; });
        case ComparisonOp::Gt:
            return rf_narrow_by(mask, v, [c](E x) { return x > c; });
        case ComparisonOp::Gte:
            return rf_narrow_by(mask, v, [c](E x) { return x >= c; });
    }
    common::unreachable("every comparison code is listed");
}

// The stored element of a constant of the column's own type.
template <DataType D, class E>
E rf_element(const ScalarValue& v) {
    if constexpr (D == DataType::Float32) {
        return v.as_f32();
    } else if constexpr (D == DataType::Float64) {
        return v.as_f64();
    } else if constexpr (D == DataType::UInt64) {
        return v.as_u64();
    } else {
        return static_cast<E>(v.as_i64());
    }
}

// The conjunct narrows the mask. A plain column met with a constant of its own type (the pushed constants
// are converted to it) is compared in place, element by element; any other pairing goes through the
// column kernels.
std::size_t rf_narrow_compare(Mask& mask, const ColumnArray& column, ComparisonOp op,
                              const ScalarValue& value) {
    if (value.is_null()) {
        std::fill(mask.begin(), mask.end(), 0);
        return 0;
    }
    const std::size_t n = mask.size();
    if (column.form() == types::ColumnForm::Plain && column.data_type() == value.data_type()) {
        std::optional<std::size_t> left;
        types::visit_column(
            [&]<class A>(const A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    using E = typename A::Elem;
                    if (a.values.size() < n) return;
                    const std::size_t l =
                        rf_narrow_values<E>(mask, a.values.data(), rf_element<A::kType, E>(value), op);
                    left = clear_null_rows(mask, a.nulls, l);
                } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                    if (op != ComparisonOp::Eq || a.data.len() < n) return;
                    a.data.check_offsets();
                    const std::string& c = value.as_string();
                    const std::uint32_t* off = a.data.offsets.data();
                    const std::uint8_t* bytes = a.data.bytes.data();
                    std::size_t l = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        if (mask[i] == 0) continue;
                        const std::size_t len = off[i + 1] - off[i];
                        const bool hit =
                            len == c.size() && (len == 0 || std::memcmp(bytes + off[i], c.data(), len) == 0);
                        mask[i] = hit;
                        l += hit;
                    }
                    left = clear_null_rows(mask, a.nulls, l);
                }
            },
            column);
        if (left) return *left;
    }
    return rf_narrow(mask, rf_compare(column, op, value));
}

bool rf_hashable(const ColumnArray& column) {
    if (column.form() != types::ColumnForm::Plain) return false;
    const DataType t = column.data_type();
    return t != DataType::Blob && t != DataType::Vector;
}

inline bool rf_null_at(const std::vector<std::uint64_t>& words, std::size_t i) {
    const std::size_t w = i >> 6;
    return w < words.size() && ((words[w] >> (i & 63)) & 1u) != 0;
}

// The key kind and bits of one stored element, as `eval::key_from_scalar` forms them.
template <DataType D>
constexpr InListKeySet::Kind rf_key_kind() {
    using K = InListKeySet::Kind;
    if constexpr (D == DataType::Bool) return K::Bool;
    if constexpr (D == DataType::UInt64) return K::UInt64;
    if constexpr (D == DataType::Float32 || D == DataType::Float64) return K::Float;
    if constexpr (D == DataType::Date) return K::Date;
    if constexpr (D == DataType::Time) return K::Time;
    if constexpr (D == DataType::Timestamp) return K::Timestamp;
    return K::Int64;
}

template <DataType D, class E>
inline std::uint64_t rf_key_bits(E v) {
    if constexpr (D == DataType::Float32 || D == DataType::Float64) {
        return types::value_order::float_key_bits(static_cast<double>(v));
    } else if constexpr (D == DataType::Bool) {
        return v != 0 ? 1 : 0;
    } else if constexpr (std::is_signed_v<E>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

std::size_t rf_in_list_hashed(Mask& mask, const ColumnArray& column, const ColumnInList& list) {
    const InListKeySet set(list.values);
    std::size_t left = 0;
    const std::size_t n = mask.size();
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                const std::vector<std::uint64_t>& nulls = a.nulls.words();
                constexpr InListKeySet::Kind kind = rf_key_kind<A::kType>();
                const auto* values = a.values.data();
                for (std::size_t i = 0; i < n; ++i) {
                    if (mask[i] == 0) continue;
                    const bool hit =
                        !rf_null_at(nulls, i) && set.contains_fixed(kind, rf_key_bits<A::kType>(values[i]));
                    mask[i] = hit;
                    left += hit;
                }
            } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                const std::vector<std::uint64_t>& nulls = a.nulls.words();
                a.data.check_offsets();
                const std::uint32_t* off = a.data.offsets.data();
                const char* bytes = reinterpret_cast<const char*>(a.data.bytes.data());
                for (std::size_t i = 0; i < n; ++i) {
                    if (mask[i] == 0) continue;
                    const bool hit = !rf_null_at(nulls, i) &&
                                     set.contains_text(std::string_view(bytes + off[i], off[i + 1] - off[i]));
                    mask[i] = hit;
                    left += hit;
                }
            } else {
                common::unreachable("the hashed IN path takes plain fixed-width and VARCHAR columns");
            }
        },
        column);
    return left;
}

std::size_t rf_in_list_linear(Mask& mask, const ColumnArray& column, const ColumnInList& list) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0) continue;
        bool hit = false;
        for (const ScalarValue& v : list.values) {
            const std::optional<std::weak_ordering> c = column.compare_with_scalar(i, v);
            if (c && *c == std::weak_ordering::equivalent) {
                hit = true;
                break;
            }
        }
        mask[i] = hit;
        left += hit;
    }
    return left;
}

RecordBatch rf_copy(const RecordBatch& batch) {
    return RecordBatch::try_new_with_rows(batch.schema_ptr(), ColumnArray::clone_vec(batch.columns()),
                                          batch.num_rows());
}

bool rf_has_dictionary(const RecordBatch& batch) {
    return std::any_of(batch.columns().begin(), batch.columns().end(),
                       [](const ColumnArray& c) { return c.form() == types::ColumnForm::Dictionary; });
}

}  // namespace

PositionMap position_map(std::span<const std::uint64_t> columns, std::uint64_t base) {
    PositionMap map;
    map.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) map[columns[i]] = base + i;
    return map;
}

PlanExpr bind_predicate(const PlanExpr& predicate, const PositionMap& map) {
    return rf_bind(predicate, map);
}

BoundRowFilter bind_row_filter(const ScanSpec& spec, const PositionMap& map) {
    BoundRowFilter f;
    f.equalities.reserve(spec.equalities.size());
    for (const ColumnEquality& e : spec.equalities)
        f.equalities.push_back({rf_position(e.column, map), e.value});
    f.ranges.reserve(spec.ranges.size());
    for (const ColumnComparison& r : spec.ranges)
        f.ranges.push_back({r.value, rf_position(r.column, map), r.op});
    f.in_lists.reserve(spec.in_lists.size());
    for (const ColumnInList& l : spec.in_lists) f.in_lists.push_back({l.values, rf_position(l.column, map)});
    if (spec.residual_filter) f.residual = rf_bind(*spec.residual_filter, map);
    return f;
}

RecordBatch materialize_dictionary_columns(const RecordBatch& batch) {
    std::vector<ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) {
        columns.push_back(c.form() == types::ColumnForm::Dictionary ? c.decode_dictionary() : c);
    }
    return RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), batch.num_rows());
}

RecordBatch filter_batch(const RecordBatch& batch, std::span<const ColumnEquality> equalities,
                         std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                         const PlanExpr* residual) {
    const std::size_t rows = batch.num_rows();
    if (rows == 0) return rf_copy(batch);
    if (rf_has_dictionary(batch)) {
        return filter_batch(materialize_dictionary_columns(batch), equalities, ranges, in_lists, residual);
    }
    const std::size_t width = batch.columns().size();
    Mask mask(rows, 1);
    std::size_t left = rows;
    // A condition on a column the batch lacks cannot be tested, so it keeps no row.
    for (const ColumnEquality& e : equalities) {
        if (e.column >= width) return empty_batch(batch.schema_ptr());
        left = rf_narrow_compare(mask, batch.columns()[e.column], ComparisonOp::Eq, e.value);
        if (left == 0) return empty_batch(batch.schema_ptr());
    }
    for (const ColumnComparison& r : ranges) {
        if (r.column >= width) return empty_batch(batch.schema_ptr());
        left = rf_narrow_compare(mask, batch.columns()[r.column], r.op, r.value);
        if (left == 0) return empty_batch(batch.schema_ptr());
    }
    for (const ColumnInList& l : in_lists) {
        if (l.column >= width) return empty_batch(batch.schema_ptr());
        const ColumnArray& column = batch.columns()[l.column];
        left = l.values.size() >= 5 && rf_hashable(column) ? rf_in_list_hashed(mask, column, l)
                                                           : rf_in_list_linear(mask, column, l);
        if (left == 0) return empty_batch(batch.schema_ptr());
    }
    const std::size_t kept = residual ? rf_narrow(mask, filter::evaluate_predicate(*residual, batch)) : left;
    if (kept == rows) return rf_copy(batch);
    if (kept == 0) return empty_batch(batch.schema_ptr());
    return keep_rows(batch, mask, kept);
}

RecordBatch filter_batch(const RecordBatch& batch, const BoundRowFilter& filter) {
    return filter_batch(batch, filter.equalities, filter.ranges, filter.in_lists,
                        filter.residual ? &*filter.residual : nullptr);
}

}  // namespace korvel::sql::execution::scan::row_filter
