// Row comparison: the total order of sorts and the ordering of a row against a constant.

#include <fmt/format.h>

#include "base/error.h"
#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"
#include "types/value_order.h"
#include "types/scalar_compare.h"

namespace korvel::types {

namespace {

[[noreturn]] void row_out_of_bounds(std::string_view op, std::size_t i, std::size_t len) {
    throw InternalFault(fmt::format("{}: row {} out of bounds for a column of {} rows", op, i, len));
}

}  // namespace

// One pair, checked: the order of `RowComparator`, without the once-per-key set-up (a sort builds the
// comparator instead of calling this per pair).
std::weak_ordering ColumnArray::compare_rows(std::size_t a, std::size_t b) const {
    // A view is compared through its plain copy, so the row numbers are tested against that copy's
    // length and the branches below meet only fixed-width, byte or vector storage.
    const ColumnArray& p = materialized();
    const std::size_t n = p.len();
    if (a >= n || b >= n) row_out_of_bounds("compare_rows", a >= n ? a : b, n);
    const Bitmap& nulls = p.null_bitmap();
    const bool a_null = nulls.is_set(a);
    const bool b_null = nulls.is_set(b);
    // NULL sorts after every value and ties with another NULL, which keeps the order total. This
    // is settled before any payload is read, because a NULL row's stored value must not influence
    // the result: for the rows [NULL, 5], comparing 0 with 1 gives `greater` whatever row 0
    // stores.
    if (a_null || b_null) {
        if (a_null && b_null) return std::weak_ordering::equivalent;
        return a_null ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    return visit_column(
        [&]<class A>(const A& arr) -> std::weak_ordering {
            if constexpr (kIsView<A>) {
                common::unreachable("materialized columns are plain");
            } else if constexpr (kIsFixedArray<A>) {
                // The built-in `<=>` on floats yields a partial order, since NaN is unordered, and
                // that does not convert to the `weak_ordering` returned here, so floats go through
                // their own total order.
                if constexpr (std::is_floating_point_v<typename A::Elem>) {
                    return value_order::float_total_order(arr.values[a], arr.values[b]);
                } else {
                    return value_order::order_of(arr.values[a], arr.values[b]);
                }
            } else if constexpr (kIsVarArray<A>) {
                return value_order::bytes_order(arr.data.bytes_at(a), arr.data.bytes_at(b));
            } else {
                return value_order::vector_total_order(arr.row(a), arr.row(b));
            }
        },
        p);
}

// The result is the order of row `i` relative to `v`, and `nullopt` means there is none. A NULL
// row answers `nullopt` here, whereas `compare_rows` gives it a place after the values.
std::optional<std::weak_ordering> ColumnArray::compare_with_scalar(std::size_t i,
                                                                   const ScalarValue& v) const {
    return visit_column(
        [&](const auto& arr) -> std::optional<std::weak_ordering> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, GatheredBox>) {
                // The row number is translated to a chunk's column and the row inside it, and that
                // column answers, so one lookup does not decode the whole view.
                const auto loc = locate_row(arr.get(), i);
                return loc.column->compare_with_scalar(loc.row, v);
            } else if constexpr (kIsView<A>) {
                // Dictionary text and run-length values are ordered exactly as their plain column orders
                // them, temporal runs against their own type included.
                return materialized().compare_with_scalar(i, v);
            } else {
                const DataType t = A::kType;
                if constexpr (kIsFixedArray<A>) {
                    // The bound is tested before the NULL bit, so a row past the end raises an
                    // error instead of passing for a NULL or a value.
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
                    // The row is still checked, so a bad row number fails for vectors as it does
                    // for the other types.
                    if (i >= arr.len()) row_out_of_bounds("compare_with_scalar", i, arr.len());
                    return std::nullopt;  // a vector has no order against any constant
                }
            }
        },
        *this);
}

}  // namespace korvel::types
