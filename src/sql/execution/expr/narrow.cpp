/*
 * Turns the comparison of a plain signed integer column with a constant into 0/1 mask bytes and a
 * count of the rows left set. Both public entry points run nr_apply, which checks the shapes,
 * finds the element type and hands the values to nr_values; that picks a loop by operator, and
 * nr_loop picks the instruction set. NULL rows are compared like the rest and cleared afterwards
 * from the null bitmap. Callers ask narrows first, since a shape it refuses makes nr_apply throw.
 */
#include "sql/execution/expr/narrow.h"

#include <limits>
#include <optional>
#include <type_traits>

#include "base/error.h"
#include "platform/cpu_features.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::expr {

using parser::BinaryOperator;
using types::DataType;

namespace {

bool nr_signed(DataType t) {
    return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64;
}

// The constant as an int64 when it is a non-NULL integer that int64 holds.
std::optional<std::int64_t> nr_constant(const types::ScalarValue& v) {
    if (v.is_null() || !types::is_integer(v.data_type())) return std::nullopt;
    // Read as 128 bits first, so that an integer such as 2^63 is refused here instead of wrapping
    // to a negative constant.
    const std::optional<__int128> x = v.to_i128();
    if (!x || *x < std::numeric_limits<std::int64_t>::min() ||
        *x > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*x);
}

// Rows go in blocks of a fixed count, the form the compiler vectorises at every optimisation level; at
// most 64 rows kept per block fit the byte count.
constexpr std::size_t kNrBlock = 64;

// With kSet the old mask bytes are not read, so their content does not matter; without it a row
// stays set only if it was set before and the comparison holds. hit is 0 or 1, so the bytes
// written are too, and their sum is the row count.
template <bool kSet, class E, class P>
[[gnu::always_inline]] inline std::size_t nr_loop_body(std::uint8_t* __restrict m, const E* __restrict v,
                                                       std::size_t n, P pred) {
    std::size_t left = 0;
    std::size_t i = 0;
    for (; i + kNrBlock <= n; i += kNrBlock) {
        std::uint8_t kept = 0;
        for (std::size_t j = 0; j < kNrBlock; ++j) {
            const std::uint8_t hit = static_cast<std::uint8_t>(pred(static_cast<std::int64_t>(v[i + j])));
            const std::uint8_t keep = kSet ? hit : static_cast<std::uint8_t>(m[i + j] & hit);
            m[i + j] = keep;
            kept = static_cast<std::uint8_t>(kept + keep);
        }
        left += kept;
    }
    // The rows after the last full block: for n = 130 the blocks cover rows 0 to 127 and this loop
    // rows 128 and 129.
    for (; i < n; ++i) {
        const std::uint8_t hit = static_cast<std::uint8_t>(pred(static_cast<std::int64_t>(v[i])));
        const std::uint8_t keep = kSet ? hit : static_cast<std::uint8_t>(m[i] & hit);
        m[i] = keep;
        left += keep;
    }
    return left;
}

// Compares of 64-bit lanes need AVX2, so the loop is built twice and chosen once per process.
template <bool kSet, class E, class P>
[[gnu::target("avx2")]] std::size_t nr_loop_avx2(std::uint8_t* m, const E* v, std::size_t n, P pred) {
    return nr_loop_body<kSet>(m, v, n, pred);
}

template <bool kSet, class E, class P>
std::size_t nr_loop(std::uint8_t* m, const E* v, std::size_t n, P pred) {
    // AVX2 code may run only behind this check, since a CPU without it would stop on an illegal
    // instruction. Both builds share one body and give the same mask.
    const bool avx2 = platform::cpu_has_avx2();
    if (avx2) return nr_loop_avx2<kSet>(m, v, n, pred);
    return nr_loop_body<kSet>(m, v, n, pred);
}

template <bool kSet, class E>
std::size_t nr_values(std::uint8_t* m, const E* v, std::size_t n, BinaryOperator op, std::int64_t c) {
    // The operator is chosen outside the loop, so no row pays for the switch. Elements are widened
    // to int64 before the compare, so a constant beyond the column's own range still works: an
    // INT8 column < 1000 holds for every value.
    switch (op) {
        case BinaryOperator::Eq:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x == c; });
        case BinaryOperator::Neq:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x != c; });
        case BinaryOperator::Lt:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x < c; });
        case BinaryOperator::Gt:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x > c; });
        case BinaryOperator::Lte:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x <= c; });
        case BinaryOperator::Gte:
            return nr_loop<kSet>(m, v, n, [c](std::int64_t x) { return x >= c; });
        default:
            throw common::InternalFault("narrowing by an operator that compares nothing");
    }
}

// The mask narrowed (or, with kSet, written afresh) by the comparison; the rows left set.
template <bool kSet>
std::size_t nr_apply(std::vector<std::uint8_t>& mask, const types::ColumnArray& column, BinaryOperator op,
                     const types::ScalarValue& constant) {
    const std::optional<std::int64_t> c = nr_constant(constant);
    const std::size_t n = mask.size();
    // The loops index mask and column with the same n, so the lengths must agree before any value
    // is read.
    if (!c || column.len() != n || column.form() != types::ColumnForm::Plain ||
        !nr_signed(column.data_type())) {
        throw common::InternalFault("narrowing by a comparison it does not take");
    }
    std::size_t left = 0;
    const types::Bitmap* nulls = nullptr;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (std::is_integral_v<typename A::Elem> && std::is_signed_v<typename A::Elem>) {
                    left = nr_values<kSet>(mask.data(), a.values.data(), n, op, *c);
                    nulls = &a.nulls;
                    return;
                }
            }
            throw common::InternalFault("narrowing by a comparison it does not take");
        },
        column);
    // The value stored under a NULL row may have satisfied the comparison and been counted, so it
    // leaves both the mask and the count. Rows already 0 are skipped, or they would be subtracted
    // without having been added.
    if (nulls->any_set()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (mask[i] != 0 && nulls->is_set(i)) {
                mask[i] = 0;
                --left;
            }
        }
    }
    return left;
}

}  // namespace

bool narrows(const types::ColumnArray& column, const types::ScalarValue& constant) {
    return column.form() == types::ColumnForm::Plain && nr_signed(column.data_type()) &&
           nr_constant(constant).has_value();
}

std::size_t narrow_by_comparison(std::vector<std::uint8_t>& mask, const types::ColumnArray& column,
                                 BinaryOperator op, const types::ScalarValue& constant) {
    return nr_apply<false>(mask, column, op, constant);
}

std::size_t mask_by_comparison(std::vector<std::uint8_t>& mask, const types::ColumnArray& column,
                               BinaryOperator op, const types::ScalarValue& constant) {
    // Gives the mask the length nr_apply checks for; its bytes need no clearing, as each one is
    // overwritten.
    mask.resize(column.len());
    return nr_apply<true>(mask, column, op, constant);
}

}  // namespace korvel::sql::execution::expr
