/*
 * Compares two columns of the same variant row by row and yields an answer byte and a null bit per
 * row. The entry point checks row counts and variants, then resolves the element type once. The
 * operator is likewise turned into a compile-time constant before the loop starts, so neither
 * choice is repeated per row. Fixed-width elements and strings differ only in the small callable
 * they hand to the shared row loop, which alone combines NULLs and packs the bitmap.
 */
#include "types/array/analytics/compare_columns.h"

#include <cmath>
#include <compare>
#include <type_traits>

#include "types/array/analytics/kernel_support.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::types::analytics {
namespace {

using detail::null_word;

template <CompareOp O, class T>
inline bool test(T x, T y) {
    if constexpr (O == CompareOp::Eq) return x == y;
    if constexpr (O == CompareOp::Neq) return x != y;
    if constexpr (O == CompareOp::Lt) return x < y;
    if constexpr (O == CompareOp::Lte) return x <= y;
    if constexpr (O == CompareOp::Gt) return x > y;
    if constexpr (O == CompareOp::Gte) return x >= y;
}

template <CompareOp O>
inline bool test_order(std::weak_ordering o) {
    if constexpr (O == CompareOp::Eq) return o == 0;
    if constexpr (O == CompareOp::Neq) return o != 0;
    if constexpr (O == CompareOp::Lt) return o < 0;
    if constexpr (O == CompareOp::Lte) return o <= 0;
    if constexpr (O == CompareOp::Gt) return o > 0;
    if constexpr (O == CompareOp::Gte) return o >= 0;
}

// Passes the operator to f as a type, so that f's body is instantiated per operator and the `if
// constexpr` chains in the tests reduce to one comparison. f's result is dropped, so callers store
// theirs through a captured variable.
template <class F>
void with_op(CompareOp op, F&& f) {
    switch (op) {
        case CompareOp::Eq:
            return f(std::integral_constant<CompareOp, CompareOp::Eq>{});
        case CompareOp::Neq:
            return f(std::integral_constant<CompareOp, CompareOp::Neq>{});
        case CompareOp::Lt:
            return f(std::integral_constant<CompareOp, CompareOp::Lt>{});
        case CompareOp::Lte:
            return f(std::integral_constant<CompareOp, CompareOp::Lte>{});
        case CompareOp::Gt:
            return f(std::integral_constant<CompareOp, CompareOp::Gt>{});
        case CompareOp::Gte:
            return f(std::integral_constant<CompareOp, CompareOp::Gte>{});
    }
}

// One pass: the answer byte and the null bit of every row, the bitmap a word per 64 rows. f(i, byte&)
// returns false for a row whose result is NULL (NaN).
template <class F>
CompareMask compare_rows(std::size_t n, const Bitmap& na, const Bitmap& nb, F&& f) {
    CompareMask m;
    m.values.resize(n);
    // Rounded up so a partial last block gets its own word: 70 rows need (70 + 63) / 64 = 2 words,
    // the second covering 6 rows.
    std::vector<std::uint64_t> words((n + 63) / 64);
    for (std::size_t k = 0, base = 0; base < n; ++k, base += 64) {
        std::uint64_t nw = null_word(na, k) | null_word(nb, k);
        const std::size_t count = std::min<std::size_t>(64, n - base);
        for (std::size_t j = 0; j < count; ++j) {
            bool holds = false;
            // Called for NULL rows too, so f must be able to read the stored element of any row
            // below n.
            const bool ordered = f(base + j, holds);
            const bool null = !ordered || ((nw >> j) & 1u) != 0;
            // Masking is needed because the raw test can be true on a NULL row, for example NaN
            // under Neq.
            m.values[base + j] = holds && !null;
            // Adds the bit for unordered rows; for rows NULL in an input it is already set.
            nw |= std::uint64_t{null} << j;
        }
        words[k] = nw;
    }
    m.nulls = Bitmap::from_words(std::move(words), n);
    return m;
}

template <class A>
inline constexpr bool kComparedFixed = [] {
    // Nested rather than joined with &&, so A::kType is named only for fixed arrays.
    if constexpr (kIsFixedArray<A>) {
        return A::kType != DataType::Bool;
    } else {
        return false;
    }
}();

// One loop per element type and operator; the types sharing an element share it.
template <class E>
CompareMask compare_fixed(CompareOp op, std::size_t n, const std::vector<E>& x, const Bitmap& xn,
                          const std::vector<E>& y, const Bitmap& yn) {
    CompareMask out;
    with_op(op, [&](auto o) {
        out = compare_rows(n, xn, yn, [&](std::size_t i, bool& holds) {
            holds = test<decltype(o)::value>(x[i], y[i]);
            if constexpr (std::is_floating_point_v<E>) {
                return !std::isnan(x[i]) && !std::isnan(y[i]);
            } else {
                return true;
            }
        });
    });
    return out;
}

}  // namespace

std::optional<CompareMask> compare_columns(const ColumnArray& left, CompareOp op, const ColumnArray& right) {
    const std::size_t n = left.len();
    // Must come first: equal variants let the right column be read as the left's type, and equal
    // lengths keep its row indexes in range.
    if (n != right.len() || left.index() != right.index()) return std::nullopt;
    return visit_column(
        [&](const auto& a) -> std::optional<CompareMask> {
            using A = std::decay_t<decltype(a)>;
            const A& b = right.stored<A>();
            std::optional<CompareMask> out;
            if constexpr (kComparedFixed<A>) {
                out = compare_fixed(op, n, a.values, a.nulls, b.values, b.nulls);
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                with_op(op, [&](auto o) {
                    out = compare_rows(n, a.nulls, b.nulls, [&](std::size_t i, bool& holds) {
                        holds = test_order<decltype(o)::value>(
                            value_order::bytes_order(a.data.bytes_at(i), b.data.bytes_at(i)));
                        return true;
                    });
                });
            }
            // Still empty when neither branch above applied to the type.
            return out;
        },
        left);
}

}  // namespace korvel::types::analytics
