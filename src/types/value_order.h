#pragma once
// The one module of value semantics: per data type, the equalities, the total order of the sorts, the
// hash that agrees with key equality, and the display text. Every kernel, codec scan, statistic, key set
// and catalog reader that compares, orders or hashes a value by its type does it through these functions
// (or the element-level forms below for tight loops), so pruning by bounds, value sets and bloom filters
// agrees with what the filter kernels select. Pure functions; any thread.
//
// - IEEE equality (`ieee_equal`): SQL `=` of two values of one type. NaN differs from everything, itself
//   included; -0.0 equals 0.0.
// - Bitwise equality (`bitwise_equal`, `ScalarValue::operator==`): same type, presence and payload bits;
//   what plans and caches need to tell two literals apart (NaN equals the same NaN, -0.0 differs from 0.0).
// - Key equality (`key_equal`, `key_hash`): the equivalence of the total order, for hash sets and group
//   keys. NaN equals NaN, -0.0 equals 0.0; an equivalence relation, so it is safe inside containers.
// - Total order (`total_order`): NULL after every value and equal to NULL; numbers ascending with -0.0
//   equal to 0.0 and every NaN after them (all NaNs equal, before NULL); bytes unsigned, shorter first;
//   vectors element by element under the float rule, then shorter first.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "types/scalar_value.h"

namespace korvel::types::value_order {

// ---- element-level forms, for the typed loops

template <class T>
constexpr std::weak_ordering order_of(T a, T b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Numbers ascending with -0.0 equal to 0.0, then every NaN, all NaNs equal: a total order, unlike IEEE
// comparison, so it is safe for std::sort.
inline std::weak_ordering float_total_order(double a, double b) {
    const bool a_nan = a != a;
    const bool b_nan = b != b;
    if (a_nan | b_nan) {
        if (a_nan && b_nan) return std::weak_ordering::equivalent;
        return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    return order_of(a, b);
}

// IEEE order: none when either side is NaN; -0.0 equals 0.0.
inline std::optional<std::weak_ordering> float_ieee_order(double a, double b) {
    if (a != a || b != b) return std::nullopt;
    return order_of(a, b);
}

// Unsigned bytes over the common length, then the shorter first.
inline std::weak_ordering bytes_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0) {
        if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) {
            return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
    }
    return order_of(a.size(), b.size());
}
inline std::weak_ordering bytes_order(std::string_view a, std::string_view b) {
    return bytes_order(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                       std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}
inline bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Vectors element by element under the float total order, then the shorter first.
std::weak_ordering vector_total_order(std::span<const float> a, std::span<const float> b);

// The total order of two elements of one plain fixed-width column.
template <class E>
inline std::weak_ordering element_order(E a, E b) {
    if constexpr (std::is_floating_point_v<E>) {
        return float_total_order(a, b);
    } else {
        return order_of(a, b);
    }
}

// An order-preserving image of such an element, for the sorts and merges that compare integers: signed
// integers with the sign bit flipped, floats (FLOAT32 widened exactly) by their ordered bits with -0.0 as
// 0.0 and every NaN as the largest image. Images compare as `element_order` does; equal images are
// equivalent elements.
template <class E>
inline std::uint64_t order_image(E v) {
    if constexpr (std::is_floating_point_v<E>) {
        const double d = static_cast<double>(v);
        if (d != d) return ~std::uint64_t{0};
        std::uint64_t bits;
        const double z = d + 0.0;  // -0.0 becomes 0.0
        std::memcpy(&bits, &z, sizeof bits);
        return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    } else if constexpr (std::is_signed_v<E>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) ^ (std::uint64_t{1} << 63);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// The key bits of a float under key equality: one quiet NaN for every NaN, +0.0 for -0.0.
inline std::uint32_t float_key_bits(float v) {
    if (v != v) return 0x7fc00000u;
    const float z = v + 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &z, sizeof bits);
    return bits;
}
inline std::uint64_t float_key_bits(double v) {
    if (v != v) return 0x7ff8000000000000ull;
    const double z = v + 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &z, sizeof bits);
    return bits;
}

// ---- whole values

bool ieee_equal(const ScalarValue& a, const ScalarValue& b);
bool bitwise_equal(const ScalarValue& a, const ScalarValue& b);
bool key_equal(const ScalarValue& a, const ScalarValue& b);
// Agrees with `key_equal`: the type tag, the presence flag and the payload (floats by their key bits).
std::size_t key_hash(const ScalarValue& v);

// The total order of two values of one type (above). Values of different types order by type tag, so the
// order stays total over any mix.
std::weak_ordering total_order(const ScalarValue& a, const ScalarValue& b);

// The order within one type where the type has one: none for a NULL side, for different types, for a
// NaN, and for vectors. Floats compare numerically (-0.0 equal to 0.0).
std::optional<std::weak_ordering> partial_order(const ScalarValue& a, const ScalarValue& b);

// The SQL comparison across numeric types (see `ScalarValue::partial_cmp`): none for a NULL side, a NaN,
// and two types without a common order. Its total completion, the order of the sorts, is
// `types::compare_scalars`.
std::optional<std::weak_ordering> sql_partial_order(const ScalarValue& a, const ScalarValue& b);

// The text form of `ScalarValue::to_text`; none for NULL.
std::optional<std::string> value_text(const ScalarValue& v);

// The text of a value as users see it: NULL, true/false, integers in decimal, floats in shortest form
// (nan, inf, -inf), text as is, bytes and vectors as bracketed lists joined by ", ".
std::string display_text(const ScalarValue& v);

}  // namespace korvel::types::value_order
