#include "types/array/analytics/arithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "types/array/analytics/kernel_support.h"
#include "types/plain_traits.h"

namespace korvel::types {

std::optional<__int128> ColumnArray::int128_at(std::size_t i) const {
    if (i >= len()) throw InternalFault(fmt::format("ColumnArray::int128_at: index {} out of bounds", i));
    return std::visit(
        [&](const auto& arr) -> std::optional<__int128> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsFixedArray<A>) {
                constexpr DataType t = A::kType;
                if constexpr (t == DataType::Bool || is_float(t) || t == DataType::Date ||
                              t == DataType::Time || t == DataType::Timestamp || t == DataType::Interval) {
                    return std::nullopt;
                } else {
                    if (arr.nulls.is_set(i)) return std::nullopt;
                    return static_cast<__int128>(arr.values[i]);
                }
            } else {
                return std::nullopt;
            }
        },
        v_);
}

namespace analytics {
namespace {

using detail::null_word;

// Plain columns of the integer paths: the integers and DECIMAL by its stored integer.
template <class A>
inline constexpr bool kIntOperand = [] {
    if constexpr (kIsFixedArray<A>) {
        return is_integer(A::kType) || A::kType == DataType::Decimal;
    } else {
        return false;
    }
}();
template <class A>
inline constexpr bool kFloatOperand = std::is_same_v<A, Float32Array> || std::is_same_v<A, Float64Array>;

// The numeric reading of a stored element on the float paths: BOOL has none, nor has a UINT64 above
// 2^63 - 1; every other fixed-width element converts to binary64.
template <DataType D>
inline bool has_f64(element_t<D> x) {
    if constexpr (D == DataType::Bool) return false;
    if constexpr (D == DataType::UInt64) return (x >> 63) == 0;
    return true;
}

// A result column under construction: values zero-filled and one null bit per row, allocated up front.
template <class Arr>
struct Result {
    std::vector<typename Arr::Elem> values;
    std::vector<std::uint64_t> words;
    explicit Result(std::size_t n) : values(n), words((n + 63) / 64) {}
    ColumnArray finish() && {
        const std::size_t n = values.size();
        return ColumnArray(Arr{std::move(values), Bitmap::from_words(std::move(words), n)});
    }
};

// Runs f(i, value&) -> ok for every row and stores the value where ok and the row is not NULL in either
// input bitmap; every other row stores zero and sets its bit.
template <class T, class F>
void fill_rows(std::size_t n, const Bitmap* na, const Bitmap* nb, T* out, std::uint64_t* words, F&& f) {
    for (std::size_t k = 0, base = 0; base < n; ++k, base += 64) {
        std::uint64_t nw = (na ? null_word(*na, k) : 0) | (nb ? null_word(*nb, k) : 0);
        const std::size_t m = std::min<std::size_t>(64, n - base);
        for (std::size_t j = 0; j < m; ++j) {
            T r{};
            const bool ok = f(base + j, r) && ((nw >> j) & 1u) == 0;
            out[base + j] = ok ? r : T{};
            nw |= std::uint64_t{!ok} << j;
        }
        words[k] = nw;
    }
}

// Calls `f` with the operator as a compile-time constant; division has loops of its own.
template <class F>
void with_op(ArithOp op, F&& f) {
    switch (op) {
        case ArithOp::Add:
            return f(std::integral_constant<ArithOp, ArithOp::Add>{});
        case ArithOp::Sub:
            return f(std::integral_constant<ArithOp, ArithOp::Sub>{});
        case ArithOp::Mul:
            return f(std::integral_constant<ArithOp, ArithOp::Mul>{});
        case ArithOp::Mod:
            return f(std::integral_constant<ArithOp, ArithOp::Mod>{});
        case ArithOp::Div:
            common::unreachable("division has its own loop");
    }
}

// Exact x op y for integers up to 64 bits of either sign; false when the result leaves the signed 64-bit
// range, for a zero divisor, and when the 128-bit product itself overflows.
template <ArithOp O, class L, class R>
inline bool int_op(L x, R y, std::int64_t& r) {
    if constexpr (!std::is_same_v<L, std::uint64_t> && !std::is_same_v<R, std::uint64_t>) {
        const auto a = static_cast<std::int64_t>(x);
        const auto b = static_cast<std::int64_t>(y);
        if constexpr (O == ArithOp::Add) return !__builtin_add_overflow(a, b, &r);
        if constexpr (O == ArithOp::Sub) return !__builtin_sub_overflow(a, b, &r);
        if constexpr (O == ArithOp::Mul) return !__builtin_mul_overflow(a, b, &r);
        if constexpr (O == ArithOp::Mod) {
            // The remainder follows the dividend; by -1 it is 0 (also for the smallest value).
            r = b == -1 ? 0 : a % (b == 0 ? 1 : b);
            return b != 0;
        }
    } else {
        const auto a = static_cast<__int128>(x);
        const auto b = static_cast<__int128>(y);
        __int128 w = 0;
        if constexpr (O == ArithOp::Add) w = a + b;
        if constexpr (O == ArithOp::Sub) w = a - b;
        if constexpr (O == ArithOp::Mul) {
            if (__builtin_mul_overflow(a, b, &w)) return false;
        }
        if constexpr (O == ArithOp::Mod) {
            if (b == 0) return false;
            w = a % b;
        }
        if (w < std::numeric_limits<std::int64_t>::min() || w > std::numeric_limits<std::int64_t>::max()) {
            return false;
        }
        r = static_cast<std::int64_t>(w);
        return true;
    }
}

// The float rule for Add, Sub, Mul and Mod; Mod by a zero divisor is NULL, by NaN it is computed.
inline bool float_op(ArithOp op, double x, double y, double& r) {
    switch (op) {
        case ArithOp::Add:
            r = x + y;
            return true;
        case ArithOp::Sub:
            r = x - y;
            return true;
        case ArithOp::Mul:
            r = x * y;
            return true;
        case ArithOp::Mod:
            if (y == 0.0) return false;
            r = std::fmod(x, y);
            return true;
        case ArithOp::Div:
            break;
    }
    common::unreachable("division has its own loop");
}

bool divisible_type(DataType t) {
    return is_integer(t) || is_float(t);
}

// Division of two columns as binary64; the row counts are equal.
ColumnArray divide_columns(const ColumnArray& left, const ColumnArray& right) {
    const std::size_t n = left.len();
    Result<Float64Array> res(n);
    // Views are read through their plain form, which holds the same numeric readings.
    const ColumnArray& l = left.materialized();
    const ColumnArray& r = right.materialized();
    std::visit(
        [&](const auto& a, const auto& b) {
            using A = std::decay_t<decltype(a)>;
            using B = std::decay_t<decltype(b)>;
            if constexpr (kIsFixedArray<A> && kIsFixedArray<B>) {
                fill_rows(n, &a.nulls, &b.nulls, res.values.data(), res.words.data(),
                          [&](std::size_t i, double& out) {
                              const auto x = a.values[i];
                              const auto y = b.values[i];
                              const double dy = static_cast<double>(y);
                              out = static_cast<double>(x) / (dy == 0.0 ? 1.0 : dy);
                              return has_f64<A::kType>(x) && has_f64<B::kType>(y) && dy != 0.0;
                          });
            } else {
                // A right side without numbers (text, vectors) makes every row NULL.
                fill_rows(n, nullptr, nullptr, res.values.data(), res.words.data(),
                          [](std::size_t, double&) { return false; });
            }
        },
        l.variant(), r.variant());
    return std::move(res).finish();
}

}  // namespace

std::optional<ColumnArray> arith_columns(const ColumnArray& left, ArithOp op, const ColumnArray& right) {
    const std::size_t n = left.len();
    if (n != right.len()) return std::nullopt;
    if (op == ArithOp::Div) {
        if (!divisible_type(left.data_type()) && left.data_type() != DataType::Decimal) return std::nullopt;
        return divide_columns(left, right);
    }
    return std::visit(
        [&](const auto& a, const auto& b) -> std::optional<ColumnArray> {
            using A = std::decay_t<decltype(a)>;
            using B = std::decay_t<decltype(b)>;
            if constexpr (kIntOperand<A> && kIntOperand<B>) {
                Result<Int64Array> res(n);
                with_op(op, [&](auto o) {
                    fill_rows(n, &a.nulls, &b.nulls, res.values.data(), res.words.data(),
                              [&](std::size_t i, std::int64_t& out) {
                                  return int_op<decltype(o)::value>(a.values[i], b.values[i], out);
                              });
                });
                return std::move(res).finish();
            } else if constexpr (kFloatOperand<A> && kFloatOperand<B>) {
                Result<Float64Array> res(n);
                with_op(op, [&](auto o) {
                    fill_rows(n, &a.nulls, &b.nulls, res.values.data(), res.words.data(),
                              [&](std::size_t i, double& out) {
                                  return float_op(decltype(o)::value, static_cast<double>(a.values[i]),
                                                  static_cast<double>(b.values[i]), out);
                              });
                });
                return std::move(res).finish();
            } else {
                return std::nullopt;
            }
        },
        left.variant(), right.variant());
}

std::optional<ColumnArray> arith_column_scalar(const ColumnArray& column, ArithOp op,
                                               const ScalarValue& constant) {
    const std::size_t n = column.len();
    const DataType t = column.data_type();
    if (t == DataType::Decimal) return std::nullopt;
    if (constant.is_null()) {
        return ColumnArray(Int64Array{std::vector<std::int64_t>(n), Bitmap::new_all_set(n)});
    }
    const std::optional<double> real = constant.to_f64();

    if (op == ArithOp::Div) {
        if (!divisible_type(t) || !real) return std::nullopt;
        const double c = *real;
        Result<Float64Array> res(n);
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (kIsFixedArray<A>) {
                    fill_rows(n, &a.nulls, nullptr, res.values.data(), res.words.data(),
                              [&](std::size_t i, double& out) {
                                  out = static_cast<double>(a.values[i]) / (c == 0.0 ? 1.0 : c);
                                  return has_f64<A::kType>(a.values[i]) && c != 0.0;
                              });
                }
            },
            column.materialized().variant());
        return std::move(res).finish();
    }

    const DataType ct = constant.data_type();
    return std::visit(
        [&](const auto& a) -> std::optional<ColumnArray> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (kIntOperand<A>) {
                if (is_integer(ct) || ct == DataType::Decimal) {
                    Result<Int64Array> res(n);
                    const auto run = [&](auto c) {
                        with_op(op, [&](auto o) {
                            fill_rows(n, &a.nulls, nullptr, res.values.data(), res.words.data(),
                                      [&](std::size_t i, std::int64_t& out) {
                                          return int_op<decltype(o)::value>(a.values[i], c, out);
                                      });
                        });
                    };
                    if (ct == DataType::UInt64) {
                        run(constant.as_u64());
                    } else {
                        run(constant.as_i64());
                    }
                    return std::move(res).finish();
                }
            }
            if constexpr (kIntOperand<A> || kFloatOperand<A>) {
                if (!real) return std::nullopt;
                const double c = *real;
                Result<Float64Array> res(n);
                with_op(op, [&](auto o) {
                    fill_rows(n, &a.nulls, nullptr, res.values.data(), res.words.data(),
                              [&](std::size_t i, double& out) {
                                  const auto x = a.values[i];
                                  return float_op(decltype(o)::value, static_cast<double>(x), c, out) &&
                                         has_f64<A::kType>(x);
                              });
                });
                return std::move(res).finish();
            } else {
                return std::nullopt;
            }
        },
        column.variant());
}

}  // namespace analytics
}  // namespace korvel::types
