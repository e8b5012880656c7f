#include "sql/execution/base/decimal_eval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "platform/cpu_features.h"
#include "sql/planner/decimal_scale.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::expr {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

using I128 = __int128;
constexpr I128 kI128Max = static_cast<I128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr I128 kI128Min = -kI128Max - 1;
constexpr std::uint32_t kMaxScale = 18;
// Rows per chunk: a multiple of 64 (NULL bitmaps are read by the word), the registers of a few steps in
// the first-level cache.
constexpr std::size_t kChunk = 512;

bool de_fits64(I128 v) { return v == static_cast<std::int64_t>(v); }

// 10^k for k up to 38; none beyond, where it exceeds every 128-bit value.
std::optional<I128> de_pow10(std::uint32_t k) {
    if (k > 38) return std::nullopt;
    I128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

// A double rounded half away from zero into 128 bits; NaN is 0, beyond the range the nearest bound.
I128 de_saturate(double x) {
    const double r = std::round(x);
    if (r != r) return 0;
    constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
    if (r >= kTwo127) return kI128Max;
    if (r < -kTwo127) return kI128Min;
    return static_cast<I128>(r);
}

// An operand the program reads: a DECIMAL column's stored integers, an integer column (read through its
// element type), or a constant (a NULL one makes every row NULL).
struct DeLeaf {
    enum class Kind : std::uint8_t { Decimal, Integer, Constant };
    Kind kind = Kind::Constant;
    const std::int64_t* decimals = nullptr;
    const types::ColumnArray* integers = nullptr;
    const types::Bitmap* nulls = nullptr;  // set only when some row is NULL
    I128 constant = 0;
    bool constant_null = false;
};

enum class DeOp : std::uint8_t { Add, Sub, Mul, Mod };

// Operand slots: a leaf k is -(k + 1), a step's output its index.
struct DeStep {
    DeOp op = DeOp::Add;
    int left = 0;
    int right = 0;
    I128 lf = 1;       // Add, Sub, Mod: the factors that bring both sides to the output's scale
    I128 rf = 1;
    I128 divisor = 1;  // Mul: what brings the product down to the capped scale; 0 beyond 10^38
};

struct DeProgram {
    std::vector<DeLeaf> leaves;
    std::vector<DeStep> steps;
    int result = 0;
    std::uint32_t scale = 0;
    bool narrow = true;  // every constant, factor and divisor fits 64 bits
    bool all_null = false;
};

struct DeSlot {
    int slot;
    std::uint32_t scale;
};

int de_leaf(DeProgram& p, DeLeaf leaf) {
    p.leaves.push_back(leaf);
    return -static_cast<int>(p.leaves.size());
}

std::uint32_t de_column_scale(const types::ColumnDef& d) {
    return d.scale < 0 ? 0 : static_cast<std::uint32_t>(d.scale);
}

const types::Bitmap* de_nulls_if_any(const types::Bitmap& b) { return b.any_set() ? &b : nullptr; }

std::optional<DeSlot> de_compile(const PlanExpr& e, const types::RecordBatch& batch, DeProgram& p);

std::optional<DeSlot> de_column(const PlanExpr::Column& c, const types::RecordBatch& batch, DeProgram& p) {
    const auto& defs = batch.schema().columns;
    if (c.index >= defs.size() || c.index >= batch.columns().size()) return std::nullopt;
    const std::size_t n = batch.num_rows();
    const types::ColumnArray& column = batch.columns()[c.index].materialized();
    if (defs[c.index].data_type == DataType::Decimal) {
        const auto* d = column.get_if<types::DecimalArray>();
        if (d == nullptr || d->values.size() != n) return std::nullopt;
        DeLeaf leaf;
        leaf.kind = DeLeaf::Kind::Decimal;
        leaf.decimals = d->values.data();
        leaf.nulls = de_nulls_if_any(d->nulls);
        return DeSlot{de_leaf(p, leaf), de_column_scale(defs[c.index])};
    }
    if (!types::is_integer(defs[c.index].data_type) || column.len() != n) return std::nullopt;
    DeLeaf leaf;
    leaf.kind = DeLeaf::Kind::Integer;
    leaf.integers = &column;
    bool read = false;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (std::is_integral_v<typename A::Elem>) {
                    leaf.nulls = de_nulls_if_any(a.nulls);
                    read = true;
                }
            }
        },
        column);
    if (!read) return std::nullopt;
    return DeSlot{de_leaf(p, leaf), 0};
}

// A float times 10^fraction digits, the integers and DECIMAL as stored (a DECIMAL at the literal's own
// scale where it has one); texts, BOOL and the other types are NULL.
DeSlot de_literal(const PlanExpr::Literal& l, DeProgram& p) {
    const ScalarValue& v = l.value;
    DeLeaf leaf;
    std::uint32_t scale = v.data_type() == DataType::Decimal ? l.decimal_scale.value_or(0) : 0;
    if (types::is_float(v.data_type())) {
        scale = fraction_digits(v.as_f64());
        leaf.constant = de_saturate(v.as_f64() * std::pow(10.0, static_cast<double>(scale)));
    } else if (const auto i = v.to_i128()) {
        leaf.constant = *i;  // the integers (unsigned zero-extended) and DECIMAL's stored integer
    } else {
        leaf.constant_null = true;
        p.all_null = true;
    }
    if (!de_fits64(leaf.constant)) p.narrow = false;
    return DeSlot{de_leaf(p, leaf), scale};
}

std::optional<DeSlot> de_binary(const PlanExpr::BinaryOp& b, const types::RecordBatch& batch, DeProgram& p) {
    DeStep step;
    switch (b.op) {
        case BinaryOperator::Add: step.op = DeOp::Add; break;
        case BinaryOperator::Sub: step.op = DeOp::Sub; break;
        case BinaryOperator::Mul: step.op = DeOp::Mul; break;
        case BinaryOperator::Mod: step.op = DeOp::Mod; break;
        default: return std::nullopt;
    }
    const std::optional<DeSlot> l = de_compile(*b.left, batch, p);
    if (!l) return std::nullopt;
    const std::optional<DeSlot> r = de_compile(*b.right, batch, p);
    if (!r) return std::nullopt;
    step.left = l->slot;
    step.right = r->slot;
    std::uint32_t scale = 0;
    if (step.op == DeOp::Mul) {
        const std::uint32_t total = l->scale + r->scale;
        scale = std::min(total, kMaxScale);
        step.divisor = de_pow10(total - scale).value_or(0);
        if (!de_fits64(step.divisor)) p.narrow = false;
    } else {
        scale = std::max(l->scale, r->scale);
        step.lf = *de_pow10(std::min(scale - l->scale, kMaxScale));
        step.rf = *de_pow10(std::min(scale - r->scale, kMaxScale));
        // A constant side takes its factor once, where that stays within 128 bits (past them every row
        // is NULL, which the per-row check still finds).
        auto fold = [&](int slot, I128& factor) {
            if (slot >= 0 || factor == 1) return;
            DeLeaf& leaf = p.leaves[static_cast<std::size_t>(-slot - 1)];
            I128 v;
            if (leaf.kind != DeLeaf::Kind::Constant || __builtin_mul_overflow(leaf.constant, factor, &v)) return;
            DeLeaf scaled = leaf;
            scaled.constant = v;
            if (!de_fits64(v)) p.narrow = false;
            (slot == step.left ? step.left : step.right) = de_leaf(p, scaled);
            factor = 1;
        };
        fold(step.left, step.lf);
        fold(step.right, step.rf);
    }
    p.steps.push_back(step);
    return DeSlot{static_cast<int>(p.steps.size()) - 1, scale};
}

std::optional<DeSlot> de_compile(const PlanExpr& e, const types::RecordBatch& batch, DeProgram& p) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) return de_column(*c, batch, p);
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (l->value.is_null()) return std::nullopt;
        return de_literal(*l, p);
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) return de_binary(*b, batch, p);
    return std::nullopt;
}

std::optional<DeProgram> de_program(const PlanExpr& e, const types::RecordBatch& batch) {
    DeProgram p;
    const std::optional<DeSlot> top = de_compile(e, batch, p);
    if (!top) return std::nullopt;
    p.result = top->slot;
    p.scale = top->scale;
    return p;
}

// ---- running a program over one chunk, in T (int64 or 128 bits)

inline bool de_mul(std::int64_t a, std::int64_t b, std::int64_t* p) { return __builtin_mul_overflow(a, b, p); }
// 64-bit operands, the common case, multiply plainly: the checked 128-bit product is a library call.
inline bool de_mul(I128 a, I128 b, I128* p) {
    if (de_fits64(a) && de_fits64(b)) {
        *p = a * b;
        return false;
    }
    return __builtin_mul_overflow(a, b, p);
}

template <class T>
struct DeArray {
    const T* p;
    T at(std::size_t i) const { return p[i]; }
};
template <class T>
struct DeConstant {
    T c;
    T at(std::size_t) const { return c; }
};

// In 64 bits, a constant plus or minus an array read inside the multiplication that takes it, so the sum
// is not stored and read again; `bad(i)` is the sum's overflow, tested by the signs as the step does.
template <bool Sub, bool ConstantLeft>
struct DeShifted {
    std::int64_t k;
    const std::int64_t* p;
    std::int64_t at(std::size_t i) const {
        using U = std::uint64_t;
        const U a = static_cast<U>(ConstantLeft ? k : p[i]);
        const U b = static_cast<U>(ConstantLeft ? p[i] : k);
        return static_cast<std::int64_t>(Sub ? a - b : a + b);
    }
    std::uint64_t bad(std::size_t i) const {
        using U = std::uint64_t;
        const U a = static_cast<U>(ConstantLeft ? k : p[i]);
        const U b = static_cast<U>(ConstantLeft ? p[i] : k);
        const U v = Sub ? a - b : a + b;
        return (Sub ? ((a ^ b) & (a ^ v)) : ((a ^ v) & (b ^ v))) >> 63;
    }
};

template <class R>
constexpr bool kDeShifted = false;
template <bool Sub, bool ConstantLeft>
constexpr bool kDeShifted<DeShifted<Sub, ConstantLeft>> = true;

// One step over `len` rows into `out`; `err[i]` marks a row that overflowed or met a zero modulus. The
// loops for factors and divisors of 1 are separate, the common shapes being plain.
template <class T, class L, class R>
void de_step(const DeStep& s, L l, R r, T* __restrict out, std::uint8_t* __restrict err, std::size_t len) {
    const T lf = static_cast<T>(s.lf);
    const T rf = static_cast<T>(s.rf);
    const T divisor = static_cast<T>(s.divisor);
    constexpr T min = std::is_same_v<T, I128> ? kI128Min : std::numeric_limits<std::int64_t>::min();
    switch (s.op) {
        case DeOp::Mul:
            if (s.divisor == 1) {
                for (std::size_t i = 0; i < len; ++i) err[i] |= de_mul(l.at(i), r.at(i), &out[i]);
            } else {
                for (std::size_t i = 0; i < len; ++i) {
                    T v;
                    err[i] |= de_mul(l.at(i), r.at(i), &v);
                    out[i] = divisor == 0 ? 0 : v / divisor;
                }
            }
            return;
        case DeOp::Add:
        case DeOp::Sub: {
            const bool add = s.op == DeOp::Add;
            if (s.lf == 1 && s.rf == 1) {
                if (add) {
                    for (std::size_t i = 0; i < len; ++i) err[i] |= __builtin_add_overflow(l.at(i), r.at(i), &out[i]);
                } else {
                    for (std::size_t i = 0; i < len; ++i) err[i] |= __builtin_sub_overflow(l.at(i), r.at(i), &out[i]);
                }
                return;
            }
            for (std::size_t i = 0; i < len; ++i) {
                T a;
                T b;
                std::uint8_t bad = de_mul(l.at(i), lf, &a) | de_mul(r.at(i), rf, &b);
                bad |= add ? __builtin_add_overflow(a, b, &out[i]) : __builtin_sub_overflow(a, b, &out[i]);
                err[i] |= bad;
            }
            return;
        }
        case DeOp::Mod:
            for (std::size_t i = 0; i < len; ++i) {
                T a;
                T b;
                std::uint8_t bad = de_mul(l.at(i), lf, &a) | de_mul(r.at(i), rf, &b);
                if (b == 0 || (a == min && b == -1)) {
                    bad = 1;
                    out[i] = 0;
                } else {
                    out[i] = a % b;
                }
                err[i] |= bad;
            }
            return;
    }
}

// The 64-bit form of a step, where only whether some row of the chunk overflowed matters (the chunk is
// then computed again in 128 bits). Add and Sub test overflow by the signs, so that blocks of a fixed
// row count vectorise; the result is nonzero when some row overflowed or met a zero modulus.
constexpr std::size_t kDeBlock = 64;

template <class L, class R, class F>
[[gnu::always_inline]] inline std::uint64_t de_blocks(L l, R r, std::int64_t* __restrict out, std::size_t len,
                                                     F f) {
    std::uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + kDeBlock <= len; i += kDeBlock) {
        // `out` is a register of its own, apart from every operand.
#pragma GCC ivdep
        for (std::size_t j = 0; j < kDeBlock; ++j) bad |= f(l.at(i + j), r.at(i + j), out[i + j]);
    }
    for (; i < len; ++i) bad |= f(l.at(i), r.at(i), out[i]);
    return bad;
}

// Operands within 32 bits, as most stored values are, multiply in vector lanes; a block with a wider operand
// is multiplied again with the overflow test. A shifted right operand (see `DeRunner::shifted`) adds its own
// overflow of the sum it folds in.
template <class L, class R>
[[gnu::always_inline]] inline std::uint64_t de_mul_narrow(L l, R r, std::int64_t* out, std::size_t len) {
    using U = std::uint64_t;
    constexpr U kHalf = U{1} << 31;
    U bad = 0;
    std::size_t i = 0;
    for (; i + kDeBlock <= len; i += kDeBlock) {
        std::int64_t* block = out + i;
        U wide = 0;
#pragma GCC ivdep
        for (std::size_t j = 0; j < kDeBlock; ++j) {
            const std::int64_t a = l.at(i + j);
            const std::int64_t b = r.at(i + j);
            if constexpr (kDeShifted<R>) bad |= r.bad(i + j);
            wide |= (static_cast<U>(a) + kHalf) | (static_cast<U>(b) + kHalf);
            block[j] = static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * static_cast<std::int32_t>(b);
        }
        if ((wide >> 32) != 0) {
            for (std::size_t j = 0; j < kDeBlock; ++j) bad |= __builtin_mul_overflow(l.at(i + j), r.at(i + j), &block[j]);
        }
    }
    for (; i < len; ++i) {
        if constexpr (kDeShifted<R>) bad |= r.bad(i);
        bad |= __builtin_mul_overflow(l.at(i), r.at(i), &out[i]);
    }
    return bad;
}

template <class L, class R>
[[gnu::always_inline]] inline std::uint64_t de_step_narrow_body(const DeStep& s, L l, R r, std::int64_t* out,
                                                                std::size_t len) {
    using U = std::uint64_t;
    if constexpr (kDeShifted<R>) {
        // Only a multiplication without a divisor takes a shifted operand (see `DeRunner::shifted`).
        return de_mul_narrow(l, r, out, len);
    } else {
    if ((s.op == DeOp::Add || s.op == DeOp::Sub) && s.lf == 1 && s.rf == 1) {
        if (s.op == DeOp::Add) {
            return de_blocks(l, r, out, len, [](std::int64_t a, std::int64_t b, std::int64_t& o) -> U {
                const U v = static_cast<U>(a) + static_cast<U>(b);
                o = static_cast<std::int64_t>(v);
                return ((static_cast<U>(a) ^ v) & (static_cast<U>(b) ^ v)) >> 63;
            });
        }
        return de_blocks(l, r, out, len, [](std::int64_t a, std::int64_t b, std::int64_t& o) -> U {
            const U v = static_cast<U>(a) - static_cast<U>(b);
            o = static_cast<std::int64_t>(v);
            return ((static_cast<U>(a) ^ static_cast<U>(b)) & (static_cast<U>(a) ^ v)) >> 63;
        });
    }
    if (s.op == DeOp::Mul && s.divisor == 1) return de_mul_narrow(l, r, out, len);
    std::uint8_t err[kChunk] = {};
    de_step<std::int64_t>(s, l, r, out, err, len);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < len; ++i) any |= err[i];
    return any;
    }
}

template <class L, class R>
[[gnu::target("avx2")]] std::uint64_t de_step_narrow_avx2(const DeStep& s, L l, R r, std::int64_t* out,
                                                          std::size_t len) {
    return de_step_narrow_body(s, l, r, out, len);
}

template <class L, class R>
std::uint64_t de_step_narrow(const DeStep& s, L l, R r, std::int64_t* out, std::size_t len) {
    const bool avx2 = platform::cpu_has_avx2();
    if (avx2) return de_step_narrow_avx2(s, l, r, out, len);
    return de_step_narrow_body(s, l, r, out, len);
}

// The registers of a run: one chunk per step and per leaf read through a copy.
template <class T>
class DeRunner {
  public:
    // Registers are not cleared: every row a step or leaf reads is written first.
    DeRunner(const DeProgram& p, std::size_t rows)
        : p_(p),
          rows_(rows),
          steps_(new T[std::max<std::size_t>(p.steps.size(), 1) * kChunk]),
          leaves_(new T[std::max<std::size_t>(p.leaves.size(), 1) * kChunk]),
          folded_(p.steps.size(), false),
          shifted_(p.steps.size(), -1) {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            // Each step's output is read once (the program is a tree), so a shift read inside its
            // multiplication need not be run as a step of its own.
            for (std::size_t s = 0; s < p.steps.size(); ++s) {
                const DeStep& step = p.steps[s];
                if (step.op != DeOp::Mul || step.divisor != 1) continue;
                for (int slot : {step.right, step.left}) {
                    if (slot >= 0 && shiftable(p.steps[static_cast<std::size_t>(slot)])) {
                        shifted_[s] = slot;
                        folded_[static_cast<std::size_t>(slot)] = true;
                        break;
                    }
                }
            }
        }
    }

    // The chunk at `base` of `len` rows: the result's values. In 128 bits `err` marks the rows that
    // overflowed or met a zero modulus; in 64 bits `overflowed` says that some row left them.
    const T* run(std::size_t base, std::size_t len, std::uint8_t* err, bool& overflowed) {
        overflowed = false;
        if (base == 0) prefetch_next(kChunk);
        prefetch_next(base + 2 * kChunk);
        for (std::size_t k = 0; k < p_.leaves.size(); ++k) load_leaf(k, base, len, err, overflowed);
        for (std::size_t s = 0; s < p_.steps.size(); ++s) {
            const DeStep& step = p_.steps[s];
            T* out = steps_.get() + s * kChunk;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                if (folded_[s]) continue;
                if (shifted_[s] >= 0) {
                    const int other = shifted_[s] == step.right ? step.left : step.right;
                    with_operand(other, base, [&](auto l) {
                        with_shifted(p_.steps[static_cast<std::size_t>(shifted_[s])], base, [&](auto r) {
                            overflowed |= de_step_narrow(step, l, r, out, len) != 0;
                        });
                    });
                    continue;
                }
            }
            with_operand(step.left, base, [&](auto l) {
                with_operand(step.right, base, [&](auto r) {
                    if constexpr (std::is_same_v<T, std::int64_t>) {
                        overflowed |= de_step_narrow(step, l, r, out, len) != 0;
                    } else {
                        de_step<T>(step, l, r, out, err, len);
                    }
                });
            });
        }
        if (p_.result >= 0) return steps_.get() + static_cast<std::size_t>(p_.result) * kChunk;
        return leaf_values(static_cast<std::size_t>(-p_.result - 1), base, len);
    }

  private:
    // An Add or Sub of a constant and a value read from memory, both at one scale.
    bool shiftable(const DeStep& st) const {
        if ((st.op != DeOp::Add && st.op != DeOp::Sub) || st.lf != 1 || st.rf != 1) return false;
        auto constant = [&](int slot) {
            return slot < 0 && p_.leaves[static_cast<std::size_t>(-slot - 1)].kind == DeLeaf::Kind::Constant;
        };
        return constant(st.left) != constant(st.right);
    }

    template <class F>
    void with_shifted(const DeStep& st, std::size_t base, F&& f) {
        const bool constant_left = st.left < 0 && p_.leaves[static_cast<std::size_t>(-st.left - 1)].kind ==
                                                      DeLeaf::Kind::Constant;
        const int cslot = constant_left ? st.left : st.right;
        const std::int64_t k = static_cast<std::int64_t>(p_.leaves[static_cast<std::size_t>(-cslot - 1)].constant);
        with_operand(constant_left ? st.right : st.left, base, [&](auto a) {
            if constexpr (std::is_same_v<decltype(a), DeArray<std::int64_t>>) {
                if (st.op == DeOp::Sub) {
                    if (constant_left) return f(DeShifted<true, true>{k, a.p});
                    return f(DeShifted<true, false>{k, a.p});
                }
                return f(DeShifted<false, true>{k, a.p});
            } else {
                common::unreachable("a shifted operand reads no array");
            }
        });
    }

    // The steps read a column one at a time, each in a short run the hardware prefetcher barely starts
    // on; asking for the next chunk's stored integers now lets that memory arrive while this one runs.
    void prefetch_next(std::size_t next) const {
        if (next >= rows_) return;
        const std::size_t end = std::min(rows_, next + kChunk);
        for (const DeLeaf& leaf : p_.leaves) {
            if (leaf.kind != DeLeaf::Kind::Decimal) continue;
            for (std::size_t i = next; i < end; i += 64 / sizeof(std::int64_t)) __builtin_prefetch(leaf.decimals + i);
        }
    }

    void load_leaf(std::size_t k, std::size_t base, std::size_t len, std::uint8_t* err, bool& overflowed) {
        const DeLeaf& leaf = p_.leaves[k];
        T* out = leaves_.get() + k * kChunk;
        if (leaf.kind == DeLeaf::Kind::Decimal) {
            if constexpr (!std::is_same_v<T, std::int64_t>) {
                for (std::size_t i = 0; i < len; ++i) out[i] = leaf.decimals[base + i];
            }
            return;
        }
        if (leaf.kind != DeLeaf::Kind::Integer) return;
        (void)err;
        types::visit_column(
            [&]<class A>(const A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    if constexpr (std::is_integral_v<typename A::Elem>) {
                        const auto* v = a.values.data() + base;
                        bool wide = false;
                        for (std::size_t i = 0; i < len; ++i) {
                            const I128 x = static_cast<I128>(v[i]);
                            wide |= !de_fits64(x);
                            out[i] = static_cast<T>(x);
                        }
                        if constexpr (std::is_same_v<T, std::int64_t>) overflowed |= wide;
                    }
                }
            },
            *leaf.integers);
    }

    const T* leaf_values(std::size_t k, std::size_t base, std::size_t len) {
        const DeLeaf& leaf = p_.leaves[k];
        T* out = leaves_.get() + k * kChunk;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (leaf.kind == DeLeaf::Kind::Decimal) return leaf.decimals + base;
        }
        if (leaf.kind == DeLeaf::Kind::Constant) std::fill(out, out + len, static_cast<T>(leaf.constant));
        return out;
    }

    template <class F>
    void with_operand(int slot, std::size_t base, F&& f) {
        if (slot >= 0) return f(DeArray<T>{steps_.get() + static_cast<std::size_t>(slot) * kChunk});
        const std::size_t k = static_cast<std::size_t>(-slot - 1);
        const DeLeaf& leaf = p_.leaves[k];
        if (leaf.kind == DeLeaf::Kind::Constant) return f(DeConstant<T>{static_cast<T>(leaf.constant)});
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (leaf.kind == DeLeaf::Kind::Decimal) return f(DeArray<T>{leaf.decimals + base});
        }
        return f(DeArray<T>{leaves_.get() + k * kChunk});
    }

    const DeProgram& p_;
    std::size_t rows_;
    std::unique_ptr<T[]> steps_;
    std::unique_ptr<T[]> leaves_;
    std::vector<bool> folded_;  // a step read inside the multiplication that takes it
    std::vector<int> shifted_;  // per multiplication, the step it reads that way, or -1
};

// Runs the program chunk by chunk: 64 bits first where the program allows, the chunk again in 128 bits
// when a row left them. `emit(base, len, values64, values128, null)` takes each chunk, exactly one of
// the value pointers set; `null` marks the NULL rows (a NULL operand, an overflow, a zero modulus).
template <class Emit>
void de_run(const DeProgram& p, std::size_t n, Emit&& emit) {
    std::vector<std::uint8_t> null(kChunk);
    std::vector<std::uint8_t> err(kChunk);
    std::optional<DeRunner<std::int64_t>> narrow;
    std::optional<DeRunner<I128>> wide;
    if (p.narrow) narrow.emplace(p, n);
    bool null_leaves = p.all_null;
    for (const DeLeaf& leaf : p.leaves) null_leaves |= leaf.nulls != nullptr;
    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t len = std::min(kChunk, n - base);
        if (null_leaves) {
            std::fill(null.begin(), null.end(), p.all_null ? 1 : 0);
            for (const DeLeaf& leaf : p.leaves) {
                if (leaf.nulls == nullptr) continue;
                const auto& words = leaf.nulls->words();
                for (std::size_t i = 0; i < len; ++i) {
                    const std::size_t at = base + i;
                    const std::size_t w = at >> 6;
                    null[i] |= static_cast<std::uint8_t>(w < words.size() && at < leaf.nulls->len() &&
                                                         ((words[w] >> (at & 63)) & 1u) != 0);
                }
            }
        }
        bool overflowed = false;
        if (narrow) {
            const std::int64_t* v = narrow->run(base, len, nullptr, overflowed);
            if (!overflowed) {
                emit(base, len, v, static_cast<const I128*>(nullptr), null_leaves ? null.data() : nullptr);
                continue;
            }
        }
        if (!wide) wide.emplace(p, n);
        if (!null_leaves) std::fill(null.begin(), null.end(), 0);
        std::fill(err.begin(), err.end(), 0);
        const I128* v = wide->run(base, len, err.data(), overflowed);
        for (std::size_t i = 0; i < len; ++i) null[i] |= err[i];
        emit(base, len, static_cast<const std::int64_t*>(nullptr), v, null.data());
    }
}

}  // namespace

std::uint32_t fraction_digits(double x) { return planner::fraction_digits(x); }

std::optional<DecimalValues> eval_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    const std::optional<DeProgram> p = de_program(e, batch);
    if (!p) return std::nullopt;
    const std::size_t n = batch.num_rows();
    DecimalValues out;
    out.scale = p->scale;
    out.values.resize(n);
    out.null.resize(n);
    de_run(*p, n, [&](std::size_t base, std::size_t len, const std::int64_t* v64, const I128* v128,
                      const std::uint8_t* null) {
        for (std::size_t i = 0; i < len; ++i) out.values[base + i] = v64 != nullptr ? v64[i] : v128[i];
        if (null != nullptr) std::memcpy(out.null.data() + base, null, len);
    });
    return out;
}

std::optional<types::ColumnArray> eval_decimal_column(const PlanExpr& e, const types::RecordBatch& batch) {
    const std::optional<DeProgram> p = de_program(e, batch);
    if (!p) return std::nullopt;
    const std::size_t n = batch.num_rows();
    types::DecimalArray out;
    // Filled chunk by chunk as the values come, not cleared first.
    out.values.reserve(n);
    out.nulls = types::Bitmap::new_cleared(n);
    de_run(*p, n, [&](std::size_t base, std::size_t len, const std::int64_t* v64, const I128* v128,
                      const std::uint8_t* null) {
        if (v64 != nullptr) {
            out.values.insert(out.values.end(), v64, v64 + len);
            if (null == nullptr) return;
            std::int64_t* dst = out.values.data() + base;
            for (std::size_t i = 0; i < len; ++i) {
                if (null[i] != 0) {
                    dst[i] = 0;
                    out.nulls.set(base + i);
                }
            }
            return;
        }
        for (std::size_t i = 0; i < len; ++i) {
            const bool is_null = null[i] != 0 || !de_fits64(v128[i]);
            out.values.push_back(is_null ? 0 : static_cast<std::int64_t>(v128[i]));
            if (is_null) out.nulls.set(base + i);
        }
    });
    return types::ColumnArray(std::move(out));
}

}  // namespace korvel::sql::execution::expr
