#pragma once
// The row order of one column as a typed comparator, built once per sort key: the physical type and
// the NULL test are decided when it is built, so a comparison is one call on the raw buffers, with no
// visit and no lookup of the view's plain copy. The order is `value_order`'s total order (NULLs last,
// NaN after numbers, -0.0 equal to 0.0, bytes unsigned, shorter first). Borrows the column (and, for a
// view, its cached plain copy), which must outlive it; any number of threads may use one comparator.

#include <compare>
#include <cstddef>
#include <cstdint>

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

}  // namespace korvel::types
