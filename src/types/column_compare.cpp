// Row comparison: the total order of sorts and the ordering of a row against a constant.

#include <fmt/format.h>

#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"
#include "types/scalar_compare.h"

namespace korvel::types {

namespace {

template <class T>
std::weak_ordering order_of(T a, T b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

[[noreturn]] void row_out_of_bounds(std::string_view op, std::size_t i, std::size_t len) {
    throw InternalFault(fmt::format("{}: row {} out of bounds for a column of {} rows", op, i, len));
}

template <class Elem>
std::weak_ordering element_order(Elem a, Elem b) {
    if constexpr (std::is_floating_point_v<Elem>) {
        return float_total_order(a, b);
    } else {
        return order_of(a, b);  // the element type carries the width and signedness
    }
}

std::weak_ordering vector_order(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (auto c = float_total_order(a[k], b[k]); c != 0) return c;
    }
    return order_of(a.size(), b.size());
}

}  // namespace

std::weak_ordering ColumnArray::compare_rows(std::size_t a, std::size_t b) const {
    const ColumnArray& p = materialized();
    const std::size_t n = p.len();
    if (a >= n || b >= n) row_out_of_bounds("compare_rows", a >= n ? a : b, n);
    return std::visit(
        [&](const auto& arr) -> std::weak_ordering {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsView<A>) {
                common::unreachable("materialized columns are plain");
            } else {
                const bool a_null = arr.nulls.is_set(a);
                const bool b_null = arr.nulls.is_set(b);
                if (a_null || b_null) {
                    if (a_null && b_null) return std::weak_ordering::equivalent;
                    return a_null ? std::weak_ordering::greater : std::weak_ordering::less;
                }
                if constexpr (kIsFixedArray<A>) {
                    return element_order(arr.values[a], arr.values[b]);
                } else if constexpr (kIsVarArray<A>) {
                    return bytes_order(arr.data.bytes_at(a), arr.data.bytes_at(b));
                } else {
                    static_assert(std::is_same_v<A, VectorArray>);
                    return vector_order(arr.values[a], arr.values[b]);
                }
            }
        },
        p.v_);
}

std::optional<std::weak_ordering> ColumnArray::compare_with_scalar(std::size_t i,
                                                                   const ScalarValue& v) const {
    return std::visit(
        [&](const auto& arr) -> std::optional<std::weak_ordering> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, Gathered>) {
                const auto loc = GatherCursor(arr).locate(i);
                return loc.column->compare_with_scalar(loc.row, v);
            } else if constexpr (kIsView<A>) {
                // Dictionary text and run-length values are ordered exactly as their plain column orders
                // them, temporal runs against their own type included.
                return materialized().compare_with_scalar(i, v);
            } else {
                const DataType t = A::kType;
                if constexpr (kIsFixedArray<A>) {
                    if (i >= arr.values.size())
                        row_out_of_bounds("compare_with_scalar", i, arr.values.size());
                    if (arr.nulls.is_set(i)) return std::nullopt;
                    using Elem = typename A::Elem;
                    if constexpr (std::is_floating_point_v<Elem>) {
                        return compare_with_constant(CompareValue::of_real(t, arr.values[i]),
                                                     CompareValue::of(v));
                    } else {
                        return compare_with_constant(CompareValue::of_integer(t, arr.values[i]),
                                                     CompareValue::of(v));
                    }
                } else if constexpr (kIsVarArray<A>) {
                    if (i >= arr.data.len()) row_out_of_bounds("compare_with_scalar", i, arr.data.len());
                    if (arr.nulls.is_set(i)) return std::nullopt;
                    return compare_with_constant(CompareValue::of_bytes(t, arr.data.bytes_at(i)),
                                                 CompareValue::of(v));
                } else {
                    static_assert(std::is_same_v<A, VectorArray>);
                    if (i >= arr.values.size())
                        row_out_of_bounds("compare_with_scalar", i, arr.values.size());
                    return std::nullopt;  // a vector has no order against any constant
                }
            }
        },
        v_);
}

}  // namespace korvel::types
