// Reductions of one column: integer and float sums, minimum, maximum and the NULL masks.
// Integer sums are exact: rows are accumulated in 128 bits (64-bit values split into halves so the
// null-free loop stays vectorised), and a total outside the signed 64-bit range, or a UINT64 value that
// a signed 64-bit sum cannot stand for, gives an absent sum instead of a wrapped or capped one.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "types/array/analytics/aggregate.h"

#include "types/array/analytics/kernel_support.h"
#include "types/column_array.h"
#include "types/plain_traits.h"
#include "types/scalar_compare.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using analytics::detail::ChunkSpan;
using analytics::detail::for_each_chunk_span;
using analytics::detail::kNotNullBytes;
using analytics::detail::null_word;

// ---- row walks

// Calls f(i) for every non-NULL row below n, a null word at a time.
template <class F>
void for_each_valid_row(const Bitmap& nulls, std::size_t n, F&& f) {
    // Either path hands the rows to `f` in ascending order, which the earliest-wins rule of the
    // minimum and maximum relies on.
    if (!nulls.any_set()) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    for (std::size_t base = 0; base < n; base += 64) {
        std::uint64_t valid = ~null_word(nulls, base / 64);
        // Inverting the word turns the clear bits past the last row into seemingly valid ones, so
        // they are masked off. With n = 70 the second word has m = 6 and the mask 0x3f; without it
        // `f` would be called for rows 70 to 127. The `m < 64` test also avoids a shift by 64,
        // which is undefined.
        if (const std::size_t m = n - base; m < 64) valid &= (std::uint64_t{1} << m) - 1;
        while (valid != 0) {
            f(base + static_cast<std::size_t>(std::countr_zero(valid)));
            // Clears the lowest set bit, so the loop runs once per valid row rather than once per
            // bit.
            valid &= valid - 1;
        }
    }
}

// ---- exact integer sums

struct IntSum {
    // Wide enough for a partial sum to leave the 64-bit range and come back: 2^63 - 1, then 1,
    // then -1 still ends at 2^63 - 1.
    __int128 total = 0;
    std::uint64_t rows = 0;        // non-NULL rows added
    bool unrepresentable = false;  // a UINT64 value above 2^63 - 1 was met

    void add(const IntSum& o) {
        total += o.total;
        rows += o.rows;
        // The flag is sticky: once one part has set it, merging further parts cannot clear it.
        unrepresentable |= o.unrepresentable;
    }
    template <class E>
    void add_value(E v) {
        total += static_cast<__int128>(v);
        ++rows;
        if constexpr (std::is_same_v<E, std::uint64_t>) unrepresentable |= (v >> 63) != 0;
    }
    std::optional<std::int64_t> result() const {
        // The row count separates a sum of zero from a sum over no rows, since `total` is 0 in
        // both cases.
        if (rows == 0 || unrepresentable) return std::nullopt;
        // Both limits are themselves valid results: -2^63 is returned, while 2^63 is one too many
        // and gives an absent sum.
        if (total < std::numeric_limits<std::int64_t>::min() ||
            total > std::numeric_limits<std::int64_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(total);
    }
};

// Rows per group: keeps every 64-bit partial sum below 2^63, whatever the values.
constexpr std::size_t kSumGroup = std::size_t{1} << 31;

// The caller must have 64 readable elements at `v`. Only elements narrower than 64 bits come here,
// so a block stays below 2^38 in magnitude. The fixed trip count lets the compiler unroll and
// vectorise the loop.
template <class E>
inline std::int64_t narrow_block_sum(const E* __restrict v) {
    std::int64_t s = 0;
    for (int j = 0; j < 64; ++j) s += v[j];
    return s;
}

// Sum of n rows, none NULL.
template <class E>
[[gnu::noinline]] IntSum sum_dense(const E* v, std::size_t n) {
    IntSum s;
    s.rows = n;
    // A group has at most 2^31 rows and adds at most 2^32 - 1 per row to a partial sum, so each
    // one stays below 2^63. The 64-bit accumulators start afresh in every group, and only the
    // 128-bit total carries over.
    for (std::size_t g = 0; g < n; g += kSumGroup) {
        const std::size_t m = std::min(kSumGroup, n - g);
        const E* p = v + g;
        if constexpr (sizeof(E) == 8) {
            // x = hi * 2^32 + lo - top * 2^64 over the unsigned reading u of x (top = sign bit; for UINT64
            // a set top bit is a value the signed sum cannot hold). Two pairs of 16-byte lanes (the widest
            // the baseline instruction set has) of three sums each, all exact.
            using Lanes = std::uint64_t __attribute__((vector_size(16)));
            Lanes lo{}, hi{}, top{}, lo2{}, hi2{}, top2{};
            std::size_t i = 0;
            for (; i + 4 <= m; i += 4) {
                Lanes u, w;
                // Copied rather than read through a `Lanes` pointer, because `p + i` need not be
                // 16-byte aligned: the range can start at any row.
                std::memcpy(&u, p + i, sizeof u);
                std::memcpy(&w, p + i + 2, sizeof w);
                // For x = -1 the unsigned reading is 2^64 - 1, which adds 2^32 - 1 to `lo`, 2^32 -
                // 1 to `hi` and 1 to `top`. Recombined, that is 2^64 - 1 less 2^64, which is -1
                // again.
                lo += u & 0xffffffffu;
                hi += u >> 32;
                top += u >> 63;
                lo2 += w & 0xffffffffu;
                hi2 += w >> 32;
                top2 += w >> 63;
            }
            lo += lo2;
            hi += hi2;
            top += top2;
            // Adding the lanes together cannot overflow either, as the bound on a partial sum
            // holds for all rows of the group, not just for one lane.
            std::uint64_t l = lo[0] + lo[1];
            std::uint64_t h = hi[0] + hi[1];
            std::uint64_t t = top[0] + top[1];
            // The last one to three rows of the group, split in the same way as in the vector
            // loop.
            for (; i < m; ++i) {
                const auto u = static_cast<std::uint64_t>(p[i]);
                l += u & 0xffffffffu;
                h += u >> 32;
                t += u >> 63;
            }
            // `h` is widened before the shift; in 64 bits, shifting it left by 32 would drop its
            // upper half once the group's sum passes 2^64.
            const __int128 unsigned_total = (static_cast<__int128>(h) << 32) + static_cast<__int128>(l);
            if constexpr (std::is_signed_v<E>) {
                // Each negative row was read as its value plus 2^64, so 2^64 is taken off once per
                // negative row.
                s.total += unsigned_total - (static_cast<__int128>(t) << 64);
            } else {
                s.total += unsigned_total;
                s.unrepresentable |= t != 0;
            }
        } else {
            std::int64_t acc = 0;
            std::size_t i = 0;
            for (; i + 64 <= m; i += 64) acc += narrow_block_sum(p + i);
            for (; i < m; ++i) acc += p[i];
            s.total += acc;
        }
    }
    return s;
}

// Sum of the non-NULL rows of [start, end) of a plain column; null-free stretches take the dense loop.
// `has_nulls` is the caller's one test of the whole bitmap.
template <class E>
IntSum sum_rows(const E* v, const Bitmap& nulls, bool has_nulls, std::size_t start, std::size_t end) {
    if (!has_nulls) return sum_dense(v + start, end - start);
    IntSum s;
    std::size_t i = start;
    // With start = 10, end = 300 and NULLs only in rows 128 to 191, the first pass sums [10, 128)
    // densely, the second goes through rows 128 to 191 one by one, and the third sums [192, 300)
    // densely.
    while (i < end) {
        const std::size_t k = i / 64;
        const std::size_t word_end = std::min(end, (k + 1) * 64);
        // The whole word is tested, including bits before `start` or past `end`. A NULL outside
        // the range only sends these rows down the slower loop; the sum is the same.
        const std::uint64_t w = null_word(nulls, k);
        if (w == 0) {
            // `j` is a word boundary or `end` itself, so each step of the scan looks at a new word
            // and never runs beyond the range.
            std::size_t j = word_end;
            while (j < end && null_word(nulls, j / 64) == 0) j = std::min(end, j + 64);
            s.add(sum_dense(v + i, j - i));
            i = j;
            continue;
        }
        for (; i < word_end; ++i) {
            if (((w >> (i & 63)) & 1u) == 0) s.add_value(v[i]);
        }
    }
    return s;
}

// Rows `rows[0..count)` of a plain column (a span of a gathered view).
template <class E>
IntSum sum_picked(const E* v, const Bitmap& nulls, bool has_nulls, const std::uint32_t* rows,
                  std::size_t count) {
    IntSum s;
    if (!has_nulls) {
        for (std::size_t j = 0; j < count; ++j) s.total += static_cast<__int128>(v[rows[j]]);
        s.rows = count;
        if constexpr (std::is_same_v<E, std::uint64_t>) {
            // The OR of the values has its top bit set exactly when at least one value does, so a
            // single test after the loop replaces one per row.
            std::uint64_t top = 0;
            for (std::size_t j = 0; j < count; ++j) top |= v[rows[j]];
            s.unrepresentable = (top >> 63) != 0;
        }
        return s;
    }
    for (std::size_t j = 0; j < count; ++j) {
        if (!nulls.is_set(rows[j])) s.add_value(v[rows[j]]);
    }
    return s;
}


// Declared ahead because the two functions call each other: a gathered view can have another
// gathered view as its source.
IntSum int_sum(const ColumnArray& column, std::size_t start, std::size_t end);

IntSum gathered_int_sum(const Gathered& g, std::size_t start, std::size_t end) {
    IntSum s;
    // Remembers the source of the previous span, so that a run of spans over one column scans its
    // bitmap for NULLs once and not once per span.
    const ColumnArray* last = nullptr;
    bool last_has_nulls = false;
    for_each_chunk_span(g, start, end, [&](const ChunkSpan& span) {
        const ColumnArray* src = &span.column;
        if (const auto* rl = src->get_if<RunLength>()) {
            // Leaves only this span, which then adds no rows. If no span adds any, the row count
            // stays 0 and the sum is absent.
            if (!is_int64_summable(rl->data_type)) return;
            src = &src->materialized();
        }
        if (src->is<Gathered>()) {
            // The picked rows are positions in the inner view, so each is resolved by a one-row
            // range sum, which recurses through however many views are nested.
            for (std::size_t j = 0; j < span.count; ++j) s.add(int_sum(*src, span.rows[j], span.rows[j] + 1));
            return;
        }
        if (src != last) {
            last = src;
            last_has_nulls = src->null_bitmap().any_set();
        }
        visit_column(
            [&](const auto& arr) {
                using A = std::decay_t<decltype(arr)>;
                if constexpr (analytics::kSummable<A>) {
                    if (span.consecutive) {
                        // Consecutive rows form a plain range, so 5, 6, 7 becomes [5, 8) and can
                        // use the dense loop. Reading `rows[0]` requires a span with at least one
                        // row.
                        const std::size_t first = span.rows[0];
                        s.add(sum_rows(arr.values.data(), arr.nulls, last_has_nulls, first,
                                       first + span.count));
                    } else {
                        s.add(
                            sum_picked(arr.values.data(), arr.nulls, last_has_nulls, span.rows, span.count));
                    }
                }
            },
            *src);
    });
    return s;
}

// Rows [start, end) with end within the column.
IntSum int_sum(const ColumnArray& column, std::size_t start, std::size_t end) {
    if (start >= end) return {};
    return visit_column(
        [&](const auto& arr) -> IntSum {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (analytics::kSummable<A>) {
                return sum_rows(arr.values.data(), arr.nulls, arr.nulls.any_set(), start, end);
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                // Tested before `materialized()`, so a view whose type has no integer sum is not
                // expanded for nothing. The range is passed on unchanged, as the plain form has
                // the same row positions.
                if (!is_int64_summable(arr.get().data_type)) return {};
                return int_sum(column.materialized(), start, end);
            } else if constexpr (std::is_same_v<A, GatheredBox>) {
                return gathered_int_sum(arr.get(), start, end);
            } else {
                return {};
            }
        },
        column);
}

// ---- float sum: strictly in row order, plain IEEE additions

struct FloatSum {
    // Carried from span to span, not summed per span and merged, because floating-point addition
    // depends on order: 1e16, 1, -1e16 gives 0 in row order, but 1 if the large values cancel
    // first.
    double total = 0.0;
    bool any = false;
};

template <class E>
void float_sum_rows(const std::vector<E>& values, const Bitmap& nulls, FloatSum& s) {
    const std::size_t n = values.size();
    // Without this return an empty column would pass the null-free test below, set `any` and
    // report 0.0 instead of an absent sum.
    if (n == 0) return;
    if (!nulls.any_set()) {
        double t = s.total;
        for (std::size_t i = 0; i < n; ++i) t += static_cast<double>(values[i]);
        s.total = t;
        s.any = true;
        return;
    }
    for (std::size_t base = 0; base < n; base += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - base);
        const std::uint64_t w = null_word(nulls, base / 64);
        // A full word is handled apart because shifting by 64 is undefined. In a short last word
        // only the bits of real rows count, so 6 remaining NULL rows are compared with 0x3f and
        // skipped together.
        const std::uint64_t all = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
        if ((w & all) == all) continue;
        for (std::size_t j = 0; j < m; ++j) {
            if (((w >> j) & 1u) == 0) {
                s.total += static_cast<double>(values[base + j]);
                s.any = true;
            }
        }
    }
}

void gathered_float_sum(const Gathered& g, std::size_t n, FloatSum& s) {
    for_each_chunk_span(g, 0, n, [&](const ChunkSpan& span) {
        const ColumnArray& src = span.column;
        const auto add_rows = [&](const auto& values, const Bitmap& nulls) {
            for (std::size_t j = 0; j < span.count; ++j) {
                const std::uint32_t r = span.rows[j];
                if (nulls.is_set(r)) continue;
                s.total += static_cast<double>(values[r]);
                s.any = true;
            }
        };
        if (const auto* f32 = src.get_if<Float32Array>())
            return add_rows(f32->values, f32->nulls);
        if (const auto* f64 = src.get_if<Float64Array>())
            return add_rows(f64->values, f64->nulls);
        // Sources that are not plain float arrays are read through `f64_at`, and rows for which it
        // gives no value are left out.
        for (std::size_t j = 0; j < span.count; ++j) {
            if (const auto v = src.f64_at(span.rows[j])) {
                s.total += *v;
                s.any = true;
            }
        }
    });
}

// ---- minimum and maximum

template <DataType D>
ScalarValue scalar_of(element_t<D> v) {
    // The choice goes by the DataType and not by the C++ element type, which alone could not tell
    // a DECIMAL from an integer of the same width.
    if constexpr (D == DataType::Bool) return ScalarValue::boolean(v != 0);
    if constexpr (D == DataType::Int8) return ScalarValue::int8(v);
    if constexpr (D == DataType::Int16) return ScalarValue::int16(v);
    if constexpr (D == DataType::Int32) return ScalarValue::int32(v);
    if constexpr (D == DataType::Int64) return ScalarValue::int64(v);
    if constexpr (D == DataType::UInt8) return ScalarValue::uint8(v);
    if constexpr (D == DataType::UInt16) return ScalarValue::uint16(v);
    if constexpr (D == DataType::UInt32) return ScalarValue::uint32(v);
    if constexpr (D == DataType::UInt64) return ScalarValue::uint64(v);
    if constexpr (D == DataType::Float32) return ScalarValue::float32(v);
    if constexpr (D == DataType::Float64) return ScalarValue::float64(v);
    if constexpr (D == DataType::Decimal) return ScalarValue::decimal(v);
    if constexpr (D == DataType::Date) return ScalarValue::date(v);
    if constexpr (D == DataType::Time) return ScalarValue::time(v);
    if constexpr (D == DataType::Timestamp) return ScalarValue::timestamp(v);
    if constexpr (D == DataType::Interval) return ScalarValue::interval(v);
}

// True when `next` replaces the running value `cur`: strictly beyond it, and for floats a NaN running
// value gives way to anything while a NaN never replaces a number. Of equal values the earliest stays.
template <bool Max, class E>
inline bool replaces(E next, E cur) {
    if constexpr (std::is_floating_point_v<E>) {
        // Every comparison with NaN is false, so a NaN in the first row would otherwise never be
        // replaced. For NaN, 3, NaN, 1 the running minimum is NaN, 3, 3, 1; a column of only NaN
        // gives NaN.
        if (std::isnan(cur)) return true;
    }
    return Max ? next > cur : next < cur;
}

template <bool Max>
std::optional<ScalarValue> extreme(const ColumnArray& column) {
    const ColumnArray& plain = column.materialized();
    return visit_column(
        [&](const auto& arr) -> std::optional<ScalarValue> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsFixedArray<A>) {
                using E = typename A::Elem;
                // A flag rather than a starting sentinel, so that a column holding only the
                // largest value of its type still has a minimum.
                bool found = false;
                E best{};
                if constexpr (A::kType == DataType::Bool) {
                    // Minimum: false as soon as one row is false; maximum: true as soon as one is true.
                    for_each_valid_row(arr.nulls, arr.values.size(), [&](std::size_t i) {
                        // Any nonzero byte counts as true and is reduced to 1; otherwise stored
                        // bytes 1 and 2 would compare as different values.
                        const E b = arr.values[i] != 0 ? 1 : 0;
                        if (!found || (Max ? b > best : b < best)) best = b;
                        found = true;
                    });
                } else {
                    for_each_valid_row(arr.nulls, arr.values.size(), [&](std::size_t i) {
                        const E v = arr.values[i];
                        if (!found || replaces<Max>(v, best)) best = v;
                        found = true;
                    });
                }
                if (!found) return std::nullopt;
                return scalar_of<A::kType>(best);
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                bool found = false;
                // Only refers to bytes inside the column, so replacing the candidate copies
                // nothing; the winner alone is copied into a string at the end. An empty string is
                // a valid candidate, which is why `found` and not the span's size tells whether
                // there is one.
                std::span<const std::uint8_t> best;
                for_each_valid_row(arr.nulls, arr.data.len(), [&](std::size_t i) {
                    const auto v = arr.data.bytes_at(i);
                    if (!found) {
                        best = v;
                    } else if (const auto o = bytes_order(v, best); Max ? o > 0 : o < 0) {
                        best = v;
                    }
                    found = true;
                });
                if (!found) return std::nullopt;
                return ScalarValue::varchar(
                    std::string(reinterpret_cast<const char*>(best.data()), best.size()));
            } else {
                return std::nullopt;  // BLOB and VECTOR have no minimum or maximum here
            }
        },
        plain);
}

std::vector<std::uint8_t> null_mask(const ColumnArray& column, bool want_null) {
    const std::size_t n = column.len();
    std::vector<std::uint8_t> out(n);
    if (n == 0) return out;
    const Bitmap& nulls = column.null_bitmap();
    for (std::size_t base = 0; base < n; base += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - base);
        // kNotNullBytes marks clear bits, so the complement of the word marks the NULL rows.
        const std::uint64_t w = want_null ? ~null_word(nulls, base / 64) : null_word(nulls, base / 64);
        std::size_t j = 0;
        // Eight rows at a time: one byte of the word selects eight output bytes. Complementing the
        // word also sets bits past the last row, but neither loop reads beyond `m`.
        for (; j + 8 <= m; j += 8) {
            const std::uint64_t bytes = kNotNullBytes[(w >> j) & 0xff];
            std::memcpy(out.data() + base + j, &bytes, 8);
        }
        // The remaining rows are written singly, since an eight-byte copy would run past the end
        // of `out`. With n = 70, rows 64 to 69 are all written here.
        for (; j < m; ++j) out[base + j] = ((w >> j) & 1u) == 0;
    }
    return out;
}

}  // namespace

}  // namespace korvel::types

namespace korvel::types::analytics {

std::optional<std::int64_t> sum_int_range(const ColumnArray& column, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t rows = column.len();
    // With start = 5 and length = 2^64 - 1 the plain addition would wrap to 4 and make the range
    // look empty; saturated, it reaches the end of the column.
    const std::uint64_t stop = length > std::numeric_limits<std::uint64_t>::max() - start
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : start + length;
    const std::uint64_t end = std::min(rows, stop);
    // Also catches a `start` beyond the last row. From here on both bounds are at most the column
    // length, as `int_sum` requires, so the casts lose nothing.
    if (start >= end) return std::nullopt;
    return int_sum(column, static_cast<std::size_t>(start), static_cast<std::size_t>(end)).result();
}

std::optional<std::int64_t> sum_int(const ColumnArray& column) {
    return sum_int_range(column, 0, column.len());
}

std::optional<double> sum_float(const ColumnArray& column) {
    // Stays untouched for a column of any other type, so `any` is false and the sum is absent,
    // just as for a column with only NULL rows.
    FloatSum s;
    if (const auto* f32 = column.get_if<Float32Array>()) {
        float_sum_rows(f32->values, f32->nulls, s);
    } else if (const auto* f64 = column.get_if<Float64Array>()) {
        float_sum_rows(f64->values, f64->nulls, s);
    } else if (const auto* g = column.get_if<Gathered>(); g != nullptr && is_float(g->data_type)) {
        gathered_float_sum(*g, column.len(), s);
    }
    // A run-length view only holds integer types, whose float sum is absent.
    if (!s.any) return std::nullopt;
    return s.total;
}

std::optional<ScalarValue> min_value(const ColumnArray& column) {
    return extreme<false>(column);
}
std::optional<ScalarValue> max_value(const ColumnArray& column) {
    return extreme<true>(column);
}

std::vector<std::uint8_t> is_null_mask(const ColumnArray& column) {
    return null_mask(column, true);
}
std::vector<std::uint8_t> is_not_null_mask(const ColumnArray& column) {
    return null_mask(column, false);
}

}  // namespace korvel::types::analytics
