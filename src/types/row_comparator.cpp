/*
 * Orders the rows of one column through a function pointer chosen once. The constructor takes the
 * column's plain form, stores raw pointers to its values, offsets and NULL bitmap, and picks an
 * instantiation by physical type and by whether the bitmap has a set bit. A call then hands the
 * comparator itself to that static function, which settles NULLs before it looks at values.
 * Offsets are checked during construction only, so the column must not change while the comparator
 * is in use.
 */
#include "types/row_comparator.h"

#include <cstring>

#include "base/error.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::types {
namespace {

// NULLs after every value and equal to each other; `decided` is false when neither row is NULL.
inline std::weak_ordering null_order(const Bitmap& nulls, std::size_t a, std::size_t b, bool& decided) {
    const bool a_null = nulls.is_set(a);
    const bool b_null = nulls.is_set(b);
    decided = a_null || b_null;
    if (a_null && b_null) return std::weak_ordering::equivalent;
    // With neither row NULL this still yields `less`, which means nothing: callers must test
    // `decided` first.
    return a_null ? std::weak_ordering::greater : std::weak_ordering::less;
}

}  // namespace

template <class E, bool Nulls>
std::weak_ordering RowComparator::fixed(const RowComparator& c, std::size_t a, std::size_t b) {
    if constexpr (Nulls) {
        bool decided = false;
        const auto o = null_order(*c.nulls_, a, b, decided);
        if (decided) return o;
    }
    // `values_` has lost its type; the cast holds because `set_fixed<E>` stores the pointer and
    // the matching `fixed<E, ...>` together.
    const E* v = static_cast<const E*>(c.values_);
    if constexpr (std::is_floating_point_v<E>) {
        return value_order::float_total_order(v[a], v[b]);
    } else {
        return value_order::order_of(v[a], v[b]);  // the element type carries the width and signedness
    }
}

template <bool Nulls>
std::weak_ordering RowComparator::bytes(const RowComparator& c, std::size_t a, std::size_t b) {
    if constexpr (Nulls) {
        bool decided = false;
        const auto o = null_order(*c.nulls_, a, b, decided);
        if (decided) return o;
    }
    const auto* base = static_cast<const std::uint8_t*>(c.values_);
    const std::uint32_t* off = c.offsets_;
    // Row a ends where row a + 1 begins, so there is one more offset than rows. With offsets 0, 3,
    // 3, 5, row 1 is the empty range [3, 3) and sorts before both others.
    return value_order::bytes_order(std::span(base + off[a], off[a + 1] - off[a]),
                                    std::span(base + off[b], off[b + 1] - off[b]));
}

template <bool Nulls>
std::weak_ordering RowComparator::vectors(const RowComparator& c, std::size_t a, std::size_t b) {
    if constexpr (Nulls) {
        bool decided = false;
        const auto o = null_order(*c.nulls_, a, b, decided);
        if (decided) return o;
    }
    const auto* base = static_cast<const float*>(c.values_);
    // These offsets count float elements, not bytes, as `base` is a float pointer.
    const std::uint32_t* off = c.offsets_;
    return value_order::vector_total_order(std::span(base + off[a], off[a + 1] - off[a]),
                                           std::span(base + off[b], off[b + 1] - off[b]));
}

template <class E>
void RowComparator::set_fixed(const std::vector<E>& values, const Bitmap& nulls) {
    values_ = values.data();
    rows_ = values.size();
    fn_ = nulls.any_set() ? &fixed<E, true> : &fixed<E, false>;
}

RowComparator::RowComparator(const ColumnArray& column) {
    const ColumnArray& plain = column.materialized();
    nulls_ = &plain.null_bitmap();
    const bool has_nulls = nulls_->any_set();
    visit_column(
        [&]<class A>(const A& arr) {
            if constexpr (kIsView<A>) {
                // `materialized` has already replaced views; the branch exists because the visitor
                // must compile for every array type.
                common::unreachable("materialized columns are plain");
            } else if constexpr (kIsVarArray<A>) {
                // Offsets are checked once here, so the comparisons read them unchecked.
                arr.data.check_offsets();
                values_ = arr.data.bytes.data();
                offsets_ = arr.data.offsets.data();
                rows_ = arr.data.len();
                fn_ = has_nulls ? &bytes<true> : &bytes<false>;
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                // `row` is called for its offset check alone, so that `vectors` can index the
                // elements unchecked.
                for (std::size_t r = 0; r < arr.len(); ++r) (void)arr.row(r);
                values_ = arr.elements.data();
                offsets_ = arr.offsets.data();
                rows_ = arr.len();
                fn_ = has_nulls ? &vectors<true> : &vectors<false>;
            } else {
                set_fixed(arr.values, arr.nulls);
            }
        },
        plain);
}

}  // namespace korvel::types
