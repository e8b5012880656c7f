#pragma once
// The row order of one column as a typed comparator, built once per sort key: the physical type and
// the NULL test are decided when it is built, so a comparison is one call on the raw buffers, with no
// visit and no lookup of the view's plain copy. The order is `value_order`'s total order (NULLs last,
// NaN after numbers, -0.0 equal to 0.0, bytes unsigned, shorter first). Borrows the column (and, for a
// view, its cached plain copy), which must outlive it; any number of threads may use one comparator.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "types/column_array.h"

namespace korvel::types {

class RowComparator {
  public:
    explicit RowComparator(const ColumnArray& column);

    // Row a against row b; both must be below rows().
    std::weak_ordering operator()(std::size_t a, std::size_t b) const { return fn_(*this, a, b); }
    bool less(std::size_t a, std::size_t b) const { return fn_(*this, a, b) < 0; }
    std::size_t rows() const { return rows_; }

  private:
    using Fn = std::weak_ordering (*)(const RowComparator&, std::size_t, std::size_t);
    template <class E, bool Nulls>
    static std::weak_ordering fixed(const RowComparator& c, std::size_t a, std::size_t b);
    template <bool Nulls>
    static std::weak_ordering bytes(const RowComparator& c, std::size_t a, std::size_t b);
    template <bool Nulls>
    static std::weak_ordering vectors(const RowComparator& c, std::size_t a, std::size_t b);
    template <class E>
    void set_fixed(const std::vector<E>& values, const Bitmap& nulls);

    Fn fn_ = nullptr;
    const void* values_ = nullptr;          // fixed-width elements, VECTOR elements, or VARCHAR/BLOB bytes
    const std::uint32_t* offsets_ = nullptr;  // VARCHAR, BLOB, VECTOR
    const Bitmap* nulls_ = nullptr;
    std::size_t rows_ = 0;
};

// The same order as a typed object per physical type, for a single-key sort that wants the comparison
// inlined: `visit_row_order(column, f)` calls f with one of these (built once), and f runs its sort with
// `order.less(a, b)`. Each instantiates f once per element type, so it belongs in the few sorts that need it.
template <class E, bool Nulls>
struct FixedRowOrder {
    const E* values;
    const Bitmap* nulls;
    std::weak_ordering operator()(std::size_t a, std::size_t b) const {
        if constexpr (Nulls) {
            const bool an = nulls->is_set(a);
            const bool bn = nulls->is_set(b);
            if (an || bn) {
                if (an && bn) return std::weak_ordering::equivalent;
                return an ? std::weak_ordering::greater : std::weak_ordering::less;
            }
        }
        const E x = values[a];
        const E y = values[b];
        if constexpr (std::is_floating_point_v<E>) {
            const bool xn = x != x;
            const bool yn = y != y;
            if (xn | yn) {
                if (xn && yn) return std::weak_ordering::equivalent;
                return xn ? std::weak_ordering::greater : std::weak_ordering::less;
            }
        }
        if (x < y) return std::weak_ordering::less;
        if (y < x) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }
    bool less(std::size_t a, std::size_t b) const {
        if constexpr (!Nulls && !std::is_floating_point_v<E>) {
            return values[a] < values[b];
        } else {
            return (*this)(a, b) < 0;
        }
    }
};

// Any other column (text, bytes, vectors): the comparator itself.
struct GenericRowOrder {
    const RowComparator* order;
    std::weak_ordering operator()(std::size_t a, std::size_t b) const { return (*order)(a, b); }
    bool less(std::size_t a, std::size_t b) const { return order->less(a, b); }
};

template <class F>
decltype(auto) visit_row_order(const ColumnArray& column, F&& f) {
    const ColumnArray& plain = column.materialized();
    auto fixed = [&]<class E>(const std::vector<E>& values, const Bitmap& nulls) -> decltype(auto) {
        if (nulls.any_set()) return f(FixedRowOrder<E, true>{values.data(), &nulls});
        return f(FixedRowOrder<E, false>{values.data(), &nulls});
    };
    if (const auto* a = plain.get_if<Int64Array>()) return fixed(a->values, a->nulls);
    if (const auto* a = plain.get_if<TimestampArray>()) return fixed(a->values, a->nulls);
    if (const auto* a = plain.get_if<Int32Array>()) return fixed(a->values, a->nulls);
    if (const auto* a = plain.get_if<Float64Array>()) return fixed(a->values, a->nulls);
    const RowComparator order(plain);
    return f(GenericRowOrder{&order});
}

}  // namespace korvel::types
