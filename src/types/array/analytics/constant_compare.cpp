// Column-against-constant comparisons. The pairing of column type and constant is decided once per call
// (per chunk for a gathered view) and reduced to one predicate over the stored element; the row loop is
// then branch-free. Integer-like pairs meet exactly: a constant outside the column's range settles every
// row at once, one inside it is narrowed to the element type. Only float operands compare as binary64.
// The answers are those of `compare_with_constant`, so views, plain columns and the row comparison agree;
// the one deliberate difference is IEEE `<>` on a plain float column, where NaN rows are unequal.

#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "types/array/analytics/constant_compare.h"

#include "base/error.h"
#include "types/array/analytics/kernel_support.h"
#include "types/gathered_view.h"
#include "types/column_array.h"
#include "types/plain_traits.h"
#include "types/scalar_compare.h"

namespace korvel::types {
namespace {

using analytics::detail::ChunkSpan;
using analytics::detail::clear_null_rows;
using analytics::detail::for_each_chunk_span;
using analytics::detail::null_bits_at;

// NeIeee is `<>` over a plain float column: true when unordered. Everywhere else `<>` means less or
// greater, so NULL and NaN rows stay false.
enum class Op : std::uint8_t { Eq, Ne, NeIeee, Lt, Le, Gt, Ge };

bool holds(Op op, std::weak_ordering o) {
    switch (op) {
        case Op::Eq:
            return o == 0;
        case Op::Ne:
        case Op::NeIeee:
            return o != 0;
        case Op::Lt:
            return o < 0;
        case Op::Le:
            return o <= 0;
        case Op::Gt:
            return o > 0;
        case Op::Ge:
            return o >= 0;
    }
    common::unreachable("every comparison operator is listed");
}

template <class F>
void with_op(Op op, F&& f) {
    switch (op) {
        case Op::Eq:
            return f(std::integral_constant<Op, Op::Eq>{});
        case Op::Ne:
            return f(std::integral_constant<Op, Op::Ne>{});
        case Op::NeIeee:
            return f(std::integral_constant<Op, Op::NeIeee>{});
        case Op::Lt:
            return f(std::integral_constant<Op, Op::Lt>{});
        case Op::Le:
            return f(std::integral_constant<Op, Op::Le>{});
        case Op::Gt:
            return f(std::integral_constant<Op, Op::Gt>{});
        case Op::Ge:
            return f(std::integral_constant<Op, Op::Ge>{});
    }
}

// ---- predicates over one stored element, each returning 0 or 1

// Every non-NULL row has the same answer (a constant beyond the column's range).
template <class E>
struct ConstPred {
    std::uint8_t value;
    std::uint8_t operator()(E) const { return value; }
};

// 64-bit lanes have no compare instruction in the baseline instruction set, so the 64-bit forms are
// written with sign-bit identities, which vectorise; narrower types use the plain operators.
inline std::uint8_t ne64(std::uint64_t x, std::uint64_t y) {
    const std::uint64_t d = x ^ y;
    return static_cast<std::uint8_t>((d | (0 - d)) >> 63);
}

template <class E, Op O>
struct IntPred {
    E c;
    std::uint8_t operator()(E x) const {
        if constexpr (sizeof(E) == 8 && (O == Op::Eq || O == Op::Ne || O == Op::NeIeee)) {
            const std::uint8_t ne = ne64(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(c));
            return O == Op::Eq ? ne ^ 1 : ne;
        } else {
            if constexpr (O == Op::Eq) return x == c;
            if constexpr (O == Op::Ne || O == Op::NeIeee) return x != c;
            if constexpr (O == Op::Lt) return x < c;
            if constexpr (O == Op::Le) return x <= c;
            if constexpr (O == Op::Gt) return x > c;
            if constexpr (O == Op::Ge) return x >= c;
        }
    }
};

// x < c over 64 bits with c fixed, in three vector operations: for c >= 0 a negative x is less and a
// non-negative one cannot overflow x - c; for c < 0 a non-negative x is not less and a negative one cannot
// overflow. Unsigned values are moved to the signed order by flipping the top bit. `Invert` gives >=.
template <bool Unsigned, bool NonNegative, bool Invert>
struct Lt64Pred {
    std::uint64_t c;  // already flipped for unsigned
    template <class E>
    std::uint8_t operator()(E e) const {
        const std::uint64_t x = static_cast<std::uint64_t>(e) ^ (Unsigned ? std::uint64_t{1} << 63 : 0);
        const std::uint64_t d = x - c;
        const std::uint64_t r = NonNegative ? (d | x) : (d & x);
        return static_cast<std::uint8_t>((r >> 63) ^ (Invert ? 1 : 0));
    }
};

// Hands `run` the predicate of `op` against the integer `c` of the element type E.
template <class E, class Run>
void with_int_predicate(Op op, E c, Run&& run) {
    if constexpr (sizeof(E) == 8) {
        if (op != Op::Eq && op != Op::Ne && op != Op::NeIeee) {
            // <= c is < c + 1 and > c is >= c + 1; at the largest c they hold for every row or none.
            const bool strict_after = op == Op::Le || op == Op::Gt;
            const bool invert = op == Op::Ge || op == Op::Gt;
            if (strict_after && c == std::numeric_limits<E>::max()) return run(ConstPred<E>{!invert});
            const E bound = strict_after ? static_cast<E>(c + 1) : c;
            constexpr bool kUnsigned = std::is_unsigned_v<E>;
            const std::uint64_t flipped =
                static_cast<std::uint64_t>(bound) ^ (kUnsigned ? std::uint64_t{1} << 63 : 0);
            const bool non_negative = (flipped >> 63) == 0;
            if (non_negative) {
                return invert ? run(Lt64Pred<kUnsigned, true, true>{flipped})
                              : run(Lt64Pred<kUnsigned, true, false>{flipped});
            }
            return invert ? run(Lt64Pred<kUnsigned, false, true>{flipped})
                          : run(Lt64Pred<kUnsigned, false, false>{flipped});
        }
    }
    with_op(op, [&](auto o) { run(IntPred<E, decltype(o)::value>{c}); });
}

// Element read as C (the element's own float type, or binary64 when the pair is mixed) against c.
template <class E, class C, Op O>
struct RealPred {
    C c;
    std::uint8_t operator()(E e) const {
        const C x = static_cast<C>(e);
        if constexpr (O == Op::Eq) return x == c;
        if constexpr (O == Op::Ne) return (x < c) | (x > c);
        if constexpr (O == Op::NeIeee) return !(x == c);
        if constexpr (O == Op::Lt) return x < c;
        if constexpr (O == Op::Le) return x <= c;
        if constexpr (O == Op::Gt) return x > c;
        if constexpr (O == Op::Ge) return x >= c;
    }
};

template <Op O>
struct BytesPred {
    std::span<const std::uint8_t> c;
    std::uint8_t operator()(std::span<const std::uint8_t> x) const {
        if constexpr (O == Op::Eq || O == Op::Ne || O == Op::NeIeee) {
            const bool eq =
                x.size() == c.size() && (x.empty() || std::memcmp(x.data(), c.data(), x.size()) == 0);
            return O == Op::Eq ? eq : !eq;
        } else {
            return holds(O, bytes_order(x, c));
        }
    }
};

// Value i of a payload, with the offsets checked: a broken pair is a fault, never a wild read.
inline std::span<const std::uint8_t> var_value(const VarData& d, std::size_t i) {
    const std::uint32_t a = d.offsets[i];
    const std::uint32_t b = d.offsets[i + 1];
    if (a > b || b > d.bytes.size()) throw InternalFault("VarData: offsets out of order or beyond the bytes");
    return {d.bytes.data() + a, b - a};
}

// ---- sinks: where a predicate's answers go

template <class E, class P>
inline void block64(const E* __restrict v, std::uint8_t* __restrict o, P p) {
    for (int j = 0; j < 64; ++j) o[j] = p(v[j]);
}

// Clears the answers of NULL rows among rows [first, first + n), 64 rows at a time; a column without
// NULLs costs nothing here (the caller tested the bitmap once).
void clear_nulls(std::uint8_t* out, std::size_t n, const Bitmap& nulls, std::size_t first) {
    const std::size_t covered = nulls.len() > first ? std::min(n, nulls.len() - first) : 0;
    for (std::size_t base = 0; base < covered; base += 64) {
        if (const std::uint64_t w = null_bits_at(nulls, first + base); w != 0) {
            clear_null_rows(out + base, w, std::min<std::size_t>(64, n - base));
        }
    }
}

// Rows [first, first + n) of a plain column, answers at out[0..n).
struct SliceSink {
    std::uint8_t* out;
    std::size_t n;
    std::size_t first;
    bool column_has_nulls;

    template <class E, class P>
    void fixed(const E* values, const Bitmap& nulls, P p) const {
        const E* v = values + first;
        const std::size_t blocks = n / 64;
        for (std::size_t b = 0; b < blocks; ++b) block64(v + 64 * b, out + 64 * b, p);
        for (std::size_t i = blocks * 64; i < n; ++i) out[i] = p(v[i]);
        if (column_has_nulls) clear_nulls(out, n, nulls, first);
    }
    template <class P>
    void bytes(const VarData& d, const Bitmap& nulls, P p) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = p(var_value(d, first + i));
        if (column_has_nulls) clear_nulls(out, n, nulls, first);
    }
};

// One span of a gathered view: rows rows[0..count) of a plain chunk column, answers at out[0..count).
struct GatherSink {
    std::uint8_t* out;
    const std::uint32_t* rows;
    std::size_t count;
    bool column_has_nulls;

    template <class E, class P>
    void fixed(const E* v, const Bitmap& nulls, P p) const {
        for (std::size_t j = 0; j < count; ++j) out[j] = p(v[rows[j]]);
        if (column_has_nulls) clear_gathered_nulls(nulls);
    }
    template <class P>
    void bytes(const VarData& d, const Bitmap& nulls, P p) const {
        for (std::size_t j = 0; j < count; ++j) out[j] = p(var_value(d, rows[j]));
        if (column_has_nulls) clear_gathered_nulls(nulls);
    }
    void clear_gathered_nulls(const Bitmap& nulls) const {
        for (std::size_t j = 0; j < count; ++j) {
            if (nulls.is_set(rows[j])) out[j] = 0;
        }
    }
};

// ---- the decision, once per plain column


// Hands `sink` the predicate that answers `op` against `k` for every row of the plain column `plain`.
// Writes nothing when no row can be true.
template <class Sink>
void dispatch_plain(const ColumnArray& plain, const CompareValue& k, Op op, const Sink& sink) {
    const DataType t = plain.data_type();
    visit_column(
        [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsFixedArray<A>) {
                using E = typename A::Elem;
                const E* v = arr.values.data();
                if (t == k.type) {
                    if constexpr (std::is_floating_point_v<E>) {
                        const E c = static_cast<E>(k.real);
                        with_op(op, [&](auto o) {
                            sink.fixed(v, arr.nulls, RealPred<E, E, decltype(o)::value>{c});
                        });
                    } else {
                        with_int_predicate(op, static_cast<E>(k.integer),
                                           [&](auto p) { sink.fixed(v, arr.nulls, p); });
                    }
                    return;
                }
                if (!row_has_number(t) || !constant_has_number(k.type)) return;
                if (op == Op::NeIeee) op = Op::Ne;  // only a same-type float pair is IEEE
                if (std::is_floating_point_v<E> || is_float(k.type)) {
                    const double c = is_float(k.type) ? k.real : static_cast<double>(k.integer);
                    with_op(op, [&](auto o) {
                        sink.fixed(v, arr.nulls, RealPred<E, double, decltype(o)::value>{c});
                    });
                    return;
                }
                if constexpr (!std::is_floating_point_v<E>) {
                    const __int128 lo = std::numeric_limits<E>::min();
                    const __int128 hi = std::numeric_limits<E>::max();
                    if (k.integer < lo || k.integer > hi) {
                        const auto side =
                            k.integer < lo ? std::weak_ordering::greater : std::weak_ordering::less;
                        sink.fixed(v, arr.nulls, ConstPred<E>{holds(op, side)});
                        return;
                    }
                    with_int_predicate(op, static_cast<E>(k.integer),
                                       [&](auto p) { sink.fixed(v, arr.nulls, p); });
                }
            } else if constexpr (kIsVarArray<A>) {
                if (t != k.type) return;
                with_op(op, [&](auto o) {
                    sink.bytes(arr.data, arr.nulls, BytesPred<decltype(o)::value>{k.bytes});
                });
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                // a vector has no order against any constant
            } else {
                throw InternalFault("constant comparison: a view reached the plain dispatch");
            }
        },
        plain);
}

// Row i of any column read for the row comparison, following views to the plain row.
CompareValue row_value(const ColumnArray& column, std::size_t i) {
    const ColumnArray* c = &column;
    for (;;) {
        if (const auto* g = c->get_if<Gathered>()) {
            const auto loc = find_row(*g, i);
            if (!loc || loc->row >= loc->column->len())
                throw InternalFault("gathered view: row beyond its chunks");
            c = loc->column;
            i = loc->row;
            continue;
        }
        if (c->is<RunLength>() || c->is<DictionaryVarChar>()) {
            c = &c->materialized();
            continue;
        }
        const DataType t = c->data_type();
        if (c->null_bitmap().is_set(i)) return CompareValue::null_of(t);
        return visit_column(
            [&](const auto& arr) -> CompareValue {
                using A = std::decay_t<decltype(arr)>;
                if constexpr (kIsFixedArray<A>) {
                    using E = typename A::Elem;
                    if constexpr (std::is_floating_point_v<E>) {
                        return CompareValue::of_real(t, static_cast<double>(arr.values[i]));
                    } else {
                        return CompareValue::of_integer(t, static_cast<__int128>(arr.values[i]));
                    }
                } else if constexpr (kIsVarArray<A>) {
                    return CompareValue::of_bytes(t, var_value(arr.data, i));
                } else if constexpr (std::is_same_v<A, VectorArray>) {
                    return CompareValue{t, false, 0, 0.0, {}};
                } else {
                    throw InternalFault("constant comparison: unresolved view");
                }
            },
            *c);
    }
}

void compare_into(const ColumnArray& column, const CompareValue& k, Op op, std::uint8_t* out, std::size_t n) {
    if (const auto* g = column.get_if<Gathered>()) {
        // Through a view `<>` is the row comparison's: a NaN row is unordered, so false.
        if (op == Op::NeIeee) op = Op::Ne;
        const ColumnArray* last = nullptr;
        bool last_has_nulls = false;
        for_each_chunk_span(*g, 0, n, [&](const ChunkSpan& s) {
            const ColumnArray* src = &s.column;
            if (src->is<RunLength>() || src->is<DictionaryVarChar>()) src = &src->materialized();
            std::uint8_t* o = out + s.view_row;
            if (src->is<Gathered>()) {
                for (std::size_t j = 0; j < s.count; ++j) {
                    const auto ord = compare_with_constant(row_value(*src, s.rows[j]), k);
                    o[j] = ord && holds(op, *ord);
                }
                return;
            }
            if (src != last) {
                last = src;
                last_has_nulls = src->null_bitmap().any_set();
            }
            if (s.consecutive) {
                dispatch_plain(*src, k, op, SliceSink{o, s.count, s.rows[0], last_has_nulls});
            } else {
                dispatch_plain(*src, k, op, GatherSink{o, s.rows, s.count, last_has_nulls});
            }
        });
        return;
    }
    if (column.is<RunLength>() || column.is<DictionaryVarChar>()) {
        // The decoded copy gives the plain column's answers, exactly.
        compare_into(column.materialized(), k, op, out, n);
        return;
    }
    dispatch_plain(column, k, op, SliceSink{out, n, 0, column.null_bitmap().any_set()});
}

std::vector<std::uint8_t> compare_constant(const ColumnArray& column, const ScalarValue& constant, Op op) {
    const std::size_t n = column.len();
    std::vector<std::uint8_t> out(n);
    if (n == 0 || constant.is_null()) return out;
    compare_into(column, CompareValue::of(constant), op, out.data(), n);
    return out;
}

}  // namespace

}  // namespace korvel::types

namespace korvel::types::analytics {

std::vector<std::uint8_t> eq_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::Eq);
}
std::vector<std::uint8_t> ne_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::NeIeee);
}
std::vector<std::uint8_t> lt_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::Lt);
}
std::vector<std::uint8_t> le_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::Le);
}
std::vector<std::uint8_t> gt_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::Gt);
}
std::vector<std::uint8_t> ge_scalar(const ColumnArray& column, const ScalarValue& c) {
    return compare_constant(column, c, Op::Ge);
}

std::vector<std::uint8_t> null_flags_range(const ColumnArray& column, std::size_t start, std::size_t end) {
    if (end <= start) return {};
    const Bitmap& nulls = column.null_bitmap();
    std::vector<std::uint8_t> out(end - start);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nulls.is_set(start + i);
    return out;
}

}  // namespace korvel::types::analytics
