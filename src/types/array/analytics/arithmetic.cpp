// Arithmetic over whole columns. Each operand is first read into one of three forms: signed 64-bit,
// unsigned 64-bit (UINT64 only) or binary64, narrower elements widened once per call. The row loops are
// then instantiated only for these forms, not for every pair of column types.

#include "types/array/analytics/arithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "types/array/analytics/kernel_support.h"
#include "types/buffer_pool.h"
#include "types/plain_traits.h"

namespace korvel::types::analytics {
namespace {

using detail::null_word;

// The integer paths' operands: the integers and DECIMAL by its stored integer.
bool int_operand(DataType t) { return is_integer(t) || t == DataType::Decimal; }
bool divisible_type(DataType t) { return is_integer(t) || is_float(t); }

// One operand of an integer path: its values as signed or unsigned 64-bit integers and its bitmap.
// Borrowed when the column already stores 64-bit values, widened into `owned_*` otherwise.
struct IntOperand {
    bool is_unsigned = false;
    const std::int64_t* s = nullptr;
    const std::uint64_t* u = nullptr;
    const Bitmap* nulls = nullptr;
    std::vector<std::int64_t> owned;
};

template <class E>
void widen_into(IntOperand& op, const std::vector<E>& values, const Bitmap& nulls) {
    op.nulls = &nulls;
    if constexpr (std::is_same_v<E, std::int64_t>) {
        op.s = values.data();
    } else if constexpr (std::is_same_v<E, std::uint64_t>) {
        op.is_unsigned = true;
        op.u = values.data();
    } else {
        op.owned.assign(values.begin(), values.end());
        op.s = op.owned.data();
    }
}

// The plain integer or DECIMAL column read for the integer paths; false for every other column.
bool read_int_operand(const ColumnArray& column, IntOperand& op) {
    if (!int_operand(column.data_type()) || column.is_view()) return false;
    visit_column(
        [&]<class A>(const A& a) {
            if constexpr (kIsFixedArray<A>) widen_into(op, a.values, a.nulls);
        },
        column);
    return op.nulls != nullptr;
}

// One operand of a float path: each row as binary64 and the rows without a value (NULL, BOOL, UINT64
// above 2^63 - 1, text...) in `invalid`, one bit per row.
struct RealOperand {
    std::vector<double> values;
    std::vector<std::uint64_t> invalid;
};

template <class E>
void read_reals(const std::vector<E>& values, const Bitmap& nulls, bool is_bool, std::size_t n, RealOperand& op) {
    op.values.resize(n);
    op.invalid.assign((n + 63) / 64, 0);
    for (std::size_t k = 0, base = 0; base < n; ++k, base += 64) {
        std::uint64_t w = null_word(nulls, k);
        const std::size_t m = std::min<std::size_t>(64, n - base);
        for (std::size_t j = 0; j < m; ++j) {
            const E x = values[base + j];
            bool ok = !is_bool;
            if constexpr (std::is_same_v<E, std::uint64_t>) ok = (x >> 63) == 0;
            op.values[base + j] = static_cast<double>(x);
            w |= std::uint64_t{!ok} << j;
        }
        op.invalid[k] = w;
    }
}

// A column read row by row through `f64_at`: views through their plain form, which holds the same
// readings; a column without numbers (text, vectors) has no valid row.
RealOperand read_real_operand(const ColumnArray& column, std::size_t n) {
    RealOperand op;
    const ColumnArray& plain = column.materialized();
    bool done = false;
    visit_column(
        [&]<class A>(const A& a) {
            if constexpr (kIsFixedArray<A>) {
                read_reals(a.values, a.nulls, A::kType == DataType::Bool, n, op);
                done = true;
            }
        },
        plain);
    if (!done) {
        op.values.assign(n, 0.0);
        op.invalid.assign((n + 63) / 64, ~std::uint64_t{0});
    }
    return op;
}

// A result column under construction: values zero-filled and one null bit per row, allocated up front.
template <class T>
struct Result {
    std::vector<T> values;
    std::vector<std::uint64_t> words;
    explicit Result(std::size_t n) : values(n), words((n + 63) / 64) {}
    ColumnArray finish() && {
        const std::size_t n = values.size();
        if constexpr (std::is_same_v<T, double>) {
            return ColumnArray(Float64Array{std::move(values), Bitmap::from_words(std::move(words), n)});
        } else {
            return ColumnArray(Int64Array{std::move(values), Bitmap::from_words(std::move(words), n)});
        }
    }
};

// Runs f(i, value&) -> ok for every row and stores the value where ok and the row's bit is clear in
// `bad(k)` (the OR of the inputs' NULL words); every other row stores zero and sets its bit.
template <class T, class Bad, class F>
void fill_rows(std::size_t n, Bad&& bad, T* out, std::uint64_t* words, F&& f) {
    for (std::size_t k = 0, base = 0; base < n; ++k, base += 64) {
        std::uint64_t nw = bad(k);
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

// Exact x op y for 64-bit integers of either sign; false when the result leaves the signed 64-bit range,
// for a zero divisor, and when the 128-bit product itself overflows.
template <ArithOp O, class L, class R>
inline bool int_op(L x, R y, std::int64_t& r) {
    if constexpr (std::is_same_v<L, std::int64_t> && std::is_same_v<R, std::int64_t>) {
        if constexpr (O == ArithOp::Add) return !__builtin_add_overflow(x, y, &r);
        if constexpr (O == ArithOp::Sub) return !__builtin_sub_overflow(x, y, &r);
        if constexpr (O == ArithOp::Mul) return !__builtin_mul_overflow(x, y, &r);
        if constexpr (O == ArithOp::Mod) {
            // The remainder follows the dividend; by -1 it is 0 (also for the smallest value).
            r = y == -1 ? 0 : x % (y == 0 ? 1 : y);
            return y != 0;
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
    return false;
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

// Integer rows of `a` op `b` (a constant when `b_constant`): one loop per signedness pair and operator.
template <class L, class R>
void int_rows(ArithOp op, std::size_t n, const L* x, const Bitmap& xn, const R* y, const Bitmap* yn,
              Result<std::int64_t>& res) {
    auto bad = [&](std::size_t k) { return null_word(xn, k) | (yn ? null_word(*yn, k) : 0); };
    with_op(op, [&](auto o) {
        fill_rows(n, bad, res.values.data(), res.words.data(), [&](std::size_t i, std::int64_t& out) {
            return int_op<decltype(o)::value>(x[i], yn ? y[i] : y[0], out);
        });
    });
}

ColumnArray int_columns(ArithOp op, std::size_t n, const IntOperand& a, const IntOperand& b) {
    Result<std::int64_t> res(n);
    if (!a.is_unsigned && !b.is_unsigned) int_rows(op, n, a.s, *a.nulls, b.s, b.nulls, res);
    if (!a.is_unsigned && b.is_unsigned) int_rows(op, n, a.s, *a.nulls, b.u, b.nulls, res);
    if (a.is_unsigned && !b.is_unsigned) int_rows(op, n, a.u, *a.nulls, b.s, b.nulls, res);
    if (a.is_unsigned && b.is_unsigned) int_rows(op, n, a.u, *a.nulls, b.u, b.nulls, res);
    return std::move(res).finish();
}

// x % c for a constant c with 0 < |c| < 2^32: the remainder follows the dividend, so it is |x| mod |c|
// with x's sign. Dividends below 2^32 take the multiply form of the remainder (exact for every 32-bit
// dividend and divisor), sparing the divide instruction a row; larger ones divide as before.
template <class E>
ColumnArray mod_by_small_constant(std::size_t n, const E* x, const Bitmap& nulls, std::uint64_t d) {
    const std::uint64_t magic = std::numeric_limits<std::uint64_t>::max() / d + 1;
    std::vector<std::int64_t> values = buffer_pool::take<std::int64_t>(n);
    std::vector<std::uint64_t> words((n + 63) / 64);
    std::int64_t* out = values.data();
    for (std::size_t k = 0, base = 0; base < n; ++k, base += 64) {
        const std::uint64_t nw = null_word(nulls, k);
        const std::size_t m = std::min<std::size_t>(64, n - base);
        for (std::size_t j = 0; j < m; ++j) {
            const E v = x[base + j];
            bool negative = false;
            std::uint64_t a = static_cast<std::uint64_t>(v);
            if constexpr (std::is_signed_v<E>) {
                negative = v < 0;
                if (negative) a = std::uint64_t{0} - a;
            }
            std::uint64_t r = 0;
            if (a <= std::numeric_limits<std::uint32_t>::max()) {
                r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(magic * a) * d) >> 64);
            } else {
                r = a % d;
            }
            const auto signed_r = static_cast<std::int64_t>(r);
            out[base + j] = ((nw >> j) & 1u) != 0 ? 0 : (negative ? -signed_r : signed_r);
        }
        words[k] = nw;
    }
    return ColumnArray(Int64Array{std::move(values), Bitmap::from_words(std::move(words), n)});
}

ColumnArray real_rows(ArithOp op, std::size_t n, const RealOperand& a, const RealOperand* b, double c) {
    Result<double> res(n);
    auto bad = [&](std::size_t k) { return a.invalid[k] | (b ? b->invalid[k] : 0); };
    fill_rows(n, bad, res.values.data(), res.words.data(), [&](std::size_t i, double& out) {
        return float_op(op, a.values[i], b ? b->values[i] : c, out);
    });
    return std::move(res).finish();
}

ColumnArray divide_rows(std::size_t n, const RealOperand& a, const RealOperand* b, double c) {
    Result<double> res(n);
    auto bad = [&](std::size_t k) { return a.invalid[k] | (b ? b->invalid[k] : 0); };
    fill_rows(n, bad, res.values.data(), res.words.data(), [&](std::size_t i, double& out) {
        const double y = b ? b->values[i] : c;
        out = a.values[i] / (y == 0.0 ? 1.0 : y);
        return y != 0.0;
    });
    return std::move(res).finish();
}

}  // namespace

std::optional<__int128> int128_at(const ColumnArray& column, std::size_t i) {
    if (i >= column.len()) throw InternalFault(fmt::format("ColumnArray::int128_at: index {} out of bounds", i));
    if (!int_operand(column.data_type()) || column.is_view() || column.is_null(i)) return std::nullopt;
    return visit_column(
        [&]<class A>(const A& a) -> std::optional<__int128> {
            if constexpr (kIsFixedArray<A>) {
                return static_cast<__int128>(a.values[i]);
            } else {
                return std::nullopt;
            }
        },
        column);
}

std::optional<ColumnArray> arith_columns(const ColumnArray& left, ArithOp op, const ColumnArray& right) {
    const std::size_t n = left.len();
    if (n != right.len()) return std::nullopt;
    if (op == ArithOp::Div) {
        if (!divisible_type(left.data_type()) && left.data_type() != DataType::Decimal) return std::nullopt;
        const RealOperand a = read_real_operand(left, n);
        const RealOperand b = read_real_operand(right, n);
        return divide_rows(n, a, &b, 0.0);
    }
    IntOperand ia;
    IntOperand ib;
    if (read_int_operand(left, ia) && read_int_operand(right, ib)) return int_columns(op, n, ia, ib);
    const bool floats = (left.is<Float32Array>() || left.is<Float64Array>()) &&
                        (right.is<Float32Array>() || right.is<Float64Array>());
    if (!floats) return std::nullopt;
    const RealOperand a = read_real_operand(left, n);
    const RealOperand b = read_real_operand(right, n);
    return real_rows(op, n, a, &b, 0.0);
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
        const RealOperand a = read_real_operand(column, n);
        return divide_rows(n, a, nullptr, *real);
    }

    const DataType ct = constant.data_type();
    const bool plain_number = !column.is_view() && (int_operand(t) || is_float(t));
    if (!plain_number) return std::nullopt;
    IntOperand ia;
    if (int_operand(ct) && read_int_operand(column, ia)) {
        if (op == ArithOp::Mod && ct != DataType::UInt64) {
            const std::int64_t c = constant.as_i64();
            const std::uint64_t magnitude =
                c < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
            if (magnitude != 0 && magnitude <= std::numeric_limits<std::uint32_t>::max()) {
                return ia.is_unsigned ? mod_by_small_constant(n, ia.u, *ia.nulls, magnitude)
                                      : mod_by_small_constant(n, ia.s, *ia.nulls, magnitude);
            }
        }
        Result<std::int64_t> res(n);
        if (ct == DataType::UInt64) {
            const std::uint64_t c = constant.as_u64();
            if (ia.is_unsigned) int_rows(op, n, ia.u, *ia.nulls, &c, nullptr, res);
            if (!ia.is_unsigned) int_rows(op, n, ia.s, *ia.nulls, &c, nullptr, res);
        } else {
            const std::int64_t c = constant.as_i64();
            if (ia.is_unsigned) int_rows(op, n, ia.u, *ia.nulls, &c, nullptr, res);
            if (!ia.is_unsigned) int_rows(op, n, ia.s, *ia.nulls, &c, nullptr, res);
        }
        return std::move(res).finish();
    }
    if (!real) return std::nullopt;
    const RealOperand a = read_real_operand(column, n);
    return real_rows(op, n, a, nullptr, *real);
}

}  // namespace korvel::types::analytics
