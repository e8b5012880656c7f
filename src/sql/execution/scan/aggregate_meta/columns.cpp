// The accumulators' folds (one value, one decoded column, one row group's statistics or a constant
// default, a cached segment sum) and the data-fold columns of a row group.

#include "sql/execution/scan/aggregate_meta/columns.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/cpu_features.h"
#include "sql/execution/base/sum_overflow.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/reader.h"
#include "types/array/analytics/aggregate.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

using operators::aggregate::sum_overflow_error;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

// Both limits are 128 bits wide so that a total is compared at its full size before it is narrowed
// to 64 bits.
constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();

// DECIMAL belongs here because its sums are kept as unscaled integers; the scale comes back only
// in `finish`.
constexpr bool co_sums_as_integer(DataType t) {
    return types::is_integer(t) || t == DataType::Decimal;
}

// The integer a SUM adds for a non-NULL integer or DECIMAL value; "SUM overflow" for a UINT64 beyond
// the signed range; none for every other type.
std::optional<std::int64_t> co_int_of(const ScalarValue& v) {
    if (!co_sums_as_integer(v.data_type())) return std::nullopt;
    // Tested before the signed read below: 9223372036854775807 passes, 9223372036854775808 throws.
    if (v.data_type() == DataType::UInt64 && v.as_u64() > static_cast<std::uint64_t>(kI64Max))
        throw sum_overflow_error();
    return v.as_i64();
}

// The exact sum of a column's non-NULL integer or DECIMAL values (UINT64 included); none for other types.
std::optional<__int128> co_exact_sum(const ColumnArray& column) {
    // The visitor reads only fixed-width arrays, so the column is brought to its materialised form
    // first; any other form would end as "no sum".
    const ColumnArray& plain = column.materialized();
    return types::visit_column(
        [&]<class A>(const A& a) -> std::optional<__int128> {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (co_sums_as_integer(A::kType)) {
                    // An all-NULL column gives 0 here, not none, so `fold_column` returns for such
                    // columns before it asks.
                    __int128 total = 0;
                    for (std::size_t i = 0; i < a.values.size(); ++i) {
                        if (!a.nulls.is_set(i)) total += static_cast<__int128>(a.values[i]);
                    }
                    return total;
                }
            }
            return std::nullopt;
        },
        plain);
}

// The smallest or largest non-NULL value in the one value order: floats rank every NaN after every
// number (the kernels' minimum and maximum leave NaN out); of equal values the first stays.
std::optional<ScalarValue> co_extreme(const ColumnArray& column, bool largest) {
    if (!types::is_float(column.data_type()))
        return largest ? types::analytics::max_value(column) : types::analytics::min_value(column);
    const ColumnArray& plain = column.materialized();
    return types::visit_column(
        [&]<class A>(const A& a) -> std::optional<ScalarValue> {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (types::is_float(A::kType)) {
                    // The index is kept, not the value, so one scalar is built at the end. For 3,
                    // NaN, 1 the largest moves from row 0 to row 1 and stays there, while the
                    // smallest skips the NaN and ends at row 2.
                    std::optional<std::size_t> best;
                    for (std::size_t i = 0; i < a.values.size(); ++i) {
                        if (a.nulls.is_set(i)) continue;
                        if (!best) {
                            best = i;
                            continue;
                        }
                        const std::weak_ordering o =
                            types::value_order::float_total_order(a.values[i], a.values[*best]);
                        if (largest ? o > 0 : o < 0) best = i;
                    }
                    if (!best) return std::nullopt;
                    return plain.scalar(*best);
                }
            }
            return std::nullopt;
        },
        plain);
}

// The exact sum of the non-NULL values of a plain integer column at the rows `mask` keeps (all rows when
// it is empty), their count, and whether a UINT64 value beyond the signed range was among them.
struct KeptSum {
    __int128 total = 0;
    // Zero means that there was nothing to add, which the caller must tell apart from values that
    // sum to 0.
    std::uint64_t rows = 0;
    // Set only for UINT64 columns; the caller raises "SUM overflow" on it as it does for a total
    // out of range.
    bool unrepresentable = false;
};

// Rows go in blocks of a fixed count, the form the compiler vectorises at every optimisation level.
constexpr std::size_t kSumBlock = 64;

// Each value is read as an unsigned 64-bit number and added as two 32-bit halves, so no carry
// between them is lost; the caller joins them again. Inlining is required: only inside
// `co_split_sum_avx2` is the loop compiled for AVX2, and a separate call would run the baseline
// form.
template <class E>
[[gnu::always_inline]] inline void co_split_sum_body(const E* __restrict values, const std::uint8_t* __restrict keep,
                                                     std::size_t m, std::uint64_t& lo, std::uint64_t& hi,
                                                     std::uint64_t& top) {
    // The sums stay in locals and are written out once at the end, so the loop makes no stores
    // through the references.
    std::uint64_t l = 0, h = 0, t = 0;
    const auto add = [&](std::uint64_t u) {
        l += u & 0xffffffffu;
        h += u >> 32;
        t += u >> 63;
    };
    std::size_t i = 0;
    if (keep == nullptr) {
        // Only full blocks run here and the rest goes row by row: 150 rows make two blocks of 64
        // and 22 single rows.
        for (; i + kSumBlock <= m; i += kSumBlock) {
            for (std::size_t j = 0; j < kSumBlock; ++j) add(static_cast<std::uint64_t>(values[i + j]));
        }
        for (; i < m; ++i) add(static_cast<std::uint64_t>(values[i]));
    } else {
        for (; i + kSumBlock <= m; i += kSumBlock) {
            for (std::size_t j = 0; j < kSumBlock; ++j) {
                // Zero minus one is all ones and zero minus zero is zero, so the AND keeps the
                // value or clears it. Any non-zero mask byte keeps the row.
                const std::uint64_t pick = std::uint64_t{0} - static_cast<std::uint64_t>(keep[i + j] != 0);
                add(static_cast<std::uint64_t>(values[i + j]) & pick);
            }
        }
        for (; i < m; ++i) add(static_cast<std::uint64_t>(values[i]) & (std::uint64_t{0} - (keep[i] != 0)));
    }
    lo = l;
    hi = h;
    top = t;
}

// Four 64-bit lanes need AVX2, so the loop is built twice and chosen once per process.
template <class E>
[[gnu::target("avx2")]] void co_split_sum_avx2(const E* values, const std::uint8_t* keep, std::size_t m,
                                               std::uint64_t& lo, std::uint64_t& hi, std::uint64_t& top) {
    co_split_sum_body(values, keep, m, lo, hi, top);
}

// The halves and sign bits of the kept values (every value without `keep`), summed.
template <class E>
void co_split_sum(const E* values, const std::uint8_t* keep, std::size_t m, std::uint64_t& lo, std::uint64_t& hi,
                  std::uint64_t& top) {
    // The test has to come before the call, since AVX2 instructions fault on a processor without
    // them. Both branches run the same body and give the same sums.
    const bool avx2 = platform::cpu_has_avx2();
    if (avx2) {
        co_split_sum_avx2(values, keep, m, lo, hi, top);
    } else {
        co_split_sum_body(values, keep, m, lo, hi, top);
    }
}

// Works row by row when there are NULLs or very many rows, otherwise without branches. `kept` must
// be the number of rows the mask keeps: the second way reports it as the row count without
// checking.
template <class E>
KeptSum co_kept_sum(const std::vector<E>& values, const types::Bitmap& nulls,
                    std::span<const std::uint8_t> mask, std::size_t kept) {
    KeptSum s;
    const std::size_t n = values.size();
    // The fast way never looks at the NULL bitmap and would add whatever value lies in a NULL
    // slot, so a single NULL sends the whole column through this loop.
    if (nulls.any_set() || n >= (std::size_t{1} << 32)) {
        for (std::size_t i = 0; i < n; ++i) {
            // Rows beyond the end of a short mask count as dropped; the fast way gets the same by
            // cutting `m` to the mask's length.
            if ((!mask.empty() && (i >= mask.size() || mask[i] == 0)) || nulls.is_set(i)) continue;
            s.total += static_cast<__int128>(values[i]);
            ++s.rows;
            if constexpr (std::is_same_v<E, std::uint64_t>) s.unrepresentable |= (values[i] >> 63) != 0;
        }
        return s;
    }
    s.rows = mask.empty() ? n : kept;
    const std::size_t m = mask.empty() ? n : std::min(n, mask.size());
    const std::uint8_t* keep = mask.data();
    // Without a branch: a dropped row adds zero. Eight-byte values are split in halves (and the sign bit
    // counted), so every partial sum stays exact below 2^32 rows.
    if constexpr (sizeof(E) == 8) {
        std::uint64_t lo = 0, hi = 0, top = 0;
        co_split_sum(values.data(), mask.empty() ? nullptr : keep, m, lo, hi, top);
        // The high halves weigh 2^32 each, so this is the exact sum of the values as unsigned
        // numbers.
        s.total = static_cast<__int128>(lo) + (static_cast<__int128>(hi) << 32);
        if constexpr (std::is_signed_v<E>) {
            // A negative value was read as itself plus 2^64, so 2^64 comes off once per sign bit.
            // For -1 and 3, `lo` is 4294967298, `hi` 4294967295 and `top` 1: joined they give 2^64
            // + 2, and the subtraction leaves 2.
            s.total -= static_cast<__int128>(top) << 64;
        } else {
            // For unsigned values the top bit is part of the number, so nothing is taken off; it
            // shows a value of 2^63 or more.
            s.unrepresentable = top != 0;
        }
    } else {
        std::int64_t total = 0;
        for (std::size_t i = 0; i < m; ++i)
            total += (mask.empty() || keep[i] != 0) ? static_cast<std::int64_t>(values[i]) : 0;
        s.total = total;
    }
    return s;
}

// The non-NULL rows of a plain column among those `mask` keeps (all when it is empty).
std::uint64_t co_kept_values(const types::Bitmap& nulls, std::size_t n, std::span<const std::uint8_t> mask,
                             std::size_t kept) {
    // Without NULLs the answer is known without visiting a row, which again relies on `kept`
    // matching the mask.
    if (!nulls.any_set()) return mask.empty() ? n : kept;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((mask.empty() || (i < mask.size() && mask[i] != 0)) && !nulls.is_set(i)) ++count;
    }
    return count;
}

}  // namespace

// Adds a partial sum to a running one. An absent partial sum leaves the accumulator untouched, so
// a SUM that never met a value stays unset and finishes as NULL, not 0.
void add_cached_sum(SumAccumulator& acc, const CachedSum& sum) {
    if (acc.is_float()) {
        if (sum.float_sum) acc.float_sum = acc.float_sum.value_or(0.0) + *sum.float_sum;
        return;
    }
    if (!sum.int_sum) return;
    std::int64_t total = 0;
    // The running total is checked at every step, so 9223372036854775807 plus 1 throws even if a
    // -1 would follow. The accumulator is written only after the check and keeps its old total on
    // a throw.
    if (__builtin_add_overflow(acc.int_sum.value_or(0), *sum.int_sum, &total)) throw sum_overflow_error();
    acc.int_sum = total;
}

// For integer accumulators only: on a float one the call adds nothing, because no float part is
// passed.
void MetaAccumulator::add_int_sum(std::int64_t v) {
    add_cached_sum(sum, CachedSum{v, std::nullopt});
}

// An unset minimum takes the first value whatever it is, so callers must drop NULL before
// offering. The comparison is strict and an equal later value does not replace the held one.
void MetaAccumulator::offer_min(const ScalarValue& v) {
    if (!min || types::value_order::total_order(v, *min) < 0) min = v;
}

void MetaAccumulator::offer_max(const ScalarValue& v) {
    if (!max || types::value_order::total_order(v, *max) > 0) max = v;
}

// Folds one row's value, where a null pointer stands for no value. COUNT is settled first because
// without a column it counts every call, while the other functions skip NULL.
void MetaAccumulator::fold_value(const ScalarValue* value) {
    if (func == AggFunc::Count) {
        if (!arg.has_column || (value != nullptr && !value->is_null())) ++count;
        return;
    }
    if (value == nullptr || value->is_null()) return;
    switch (func) {
        case AggFunc::Count:
            return;
        case AggFunc::Sum:
            if (sum.is_float()) {
                if (const std::optional<double> f = value->to_f64())
                    sum.float_sum = sum.float_sum.value_or(0.0) + *f;
            } else if (const std::optional<std::int64_t> i = co_int_of(*value)) {
                add_int_sum(*i);
            }
            return;
        case AggFunc::Avg:
            if (const std::optional<double> f = value->to_f64()) {
                // Sum and count move together; a value with no double form enters neither, or the
                // quotient in `finish` would be wrong.
                avg_sum = avg_sum.value_or(0.0) + *f;
                ++avg_count;
            }
            return;
        case AggFunc::Min:
            offer_min(*value);
            return;
        case AggFunc::Max:
            offer_max(*value);
            return;
    }
}

// Folds a whole decoded column. Without a slot only a COUNT that has no column can advance, by the
// batch's row count.
void MetaAccumulator::fold_column(const types::RecordBatch& batch, std::optional<std::size_t> slot) {
    if (!slot) {
        if (func == AggFunc::Count && !arg.has_column) count += batch.num_rows();
        return;
    }
    if (*slot >= batch.columns().size()) return;
    const ColumnArray& c = batch.columns()[*slot];
    switch (func) {
        case AggFunc::Count:
            count += c.non_null_count();
            return;
        case AggFunc::Sum: {
            if (sum.is_float()) {
                if (const std::optional<double> f = types::analytics::sum_float(c))
                    sum.float_sum = sum.float_sum.value_or(0.0) + *f;
                return;
            }
            // All-NULL columns must leave here, because below an absent kernel sum is taken for an
            // overflow.
            if (!co_sums_as_integer(c.data_type()) || c.non_null_count() == 0) return;
            // The kernel gives no sum past 64 bits: rows with values are never dropped from the total.
            const std::optional<std::int64_t> s = types::analytics::sum_int(c);
            if (!s) throw sum_overflow_error();
            add_int_sum(*s);
            return;
        }
        case AggFunc::Avg: {
            const std::size_t n = c.non_null_count();
            if (n == 0) return;
            double add = 0.0;
            // AVG must not fail where only the 64-bit sum overflows. For two values of
            // 9223372036854775807 the integer kernel gives none, and the 128-bit sum
            // 18446744073709551614 is rounded to a double instead.
            if (const std::optional<double> f = types::analytics::sum_float(c)) {
                add = *f;
            } else if (const std::optional<std::int64_t> s = types::analytics::sum_int(c)) {
                add = static_cast<double>(*s);
            } else if (const std::optional<__int128> exact = co_exact_sum(c)) {
                add = static_cast<double>(*exact);
            } else {
                return;
            }
            avg_sum = avg_sum.value_or(0.0) + add;
            avg_count += n;
            return;
        }
        case AggFunc::Min:
            if (std::optional<ScalarValue> v = co_extreme(c, false)) offer_min(*v);
            return;
        case AggFunc::Max:
            if (std::optional<ScalarValue> v = co_extreme(c, true)) offer_max(*v);
            return;
    }
}

bool fold_kept_rows(std::span<MetaAccumulator> accs, std::span<const std::optional<std::size_t>> slots,
                    const types::RecordBatch& batch, std::span<const std::uint8_t> mask, std::size_t kept) {
    // These pointers borrow the batch's columns and are used only during the call below.
    std::vector<const ColumnArray*> columns;
    columns.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) columns.push_back(&c);
    return fold_kept_rows(accs, slots, columns, batch.num_rows(), mask, kept);
}

// Folds the rows kept by `mask`, or all rows when it is empty. False means that nothing changed
// and the caller must fold another way. An overflow is thrown from the second pass, when earlier
// accumulators may already have been advanced.
bool fold_kept_rows(std::span<MetaAccumulator> accs, std::span<const std::optional<std::size_t>> slots,
                    std::span<const ColumnArray* const> columns, std::size_t rows,
                    std::span<const std::uint8_t> mask, std::size_t kept) {
    // The shorter span decides; accumulators without a slot entry are not folded.
    const std::size_t m = std::min(accs.size(), slots.size());
    const std::size_t width = columns.size();
    // Every accumulator is checked before any changes, so a decline leaves them all as they were.
    for (std::size_t k = 0; k < m; ++k) {
        const MetaAccumulator& acc = accs[k];
        if (!slots[k] || *slots[k] >= width) continue;
        const ColumnArray& c = *columns[*slots[k]];
        // The column is examined in the form it has, without materialising it; one that is not a
        // plain fixed-width array makes the whole fold decline.
        bool plain = false;
        bool summable = false;
        types::visit_column(
            [&]<class A>(const A&) {
                plain = types::kIsFixedArray<A>;
                summable = types::analytics::kSummable<A>;
            },
            c);
        // The lengths must agree because the second pass counts and masks by the array's own size.
        if (!plain || c.len() != rows) return false;
        switch (acc.func) {
            case AggFunc::Count:
                break;
            case AggFunc::Sum:
                // A float sum adds in the kernel's own order; an integer one is exact in any order.
                if (acc.sum.is_float()) return false;
                // An integer or DECIMAL column that the kernels cannot sum has to decline, since
                // the second pass would pass over it and lose its values.
                if (co_sums_as_integer(c.data_type()) && !summable) return false;
                break;
            case AggFunc::Avg:
            case AggFunc::Min:
            case AggFunc::Max:
                return false;
        }
    }
    // With no row kept the fold is complete. The mask is tested too, because an empty one means
    // all rows whatever `kept` says.
    if (!mask.empty() && kept == 0) return true;
    for (std::size_t k = 0; k < m; ++k) {
        MetaAccumulator& acc = accs[k];
        if (!slots[k]) {
            if (acc.func == AggFunc::Count && !acc.arg.has_column) acc.count += mask.empty() ? rows : kept;
            continue;
        }
        if (*slots[k] >= width) continue;
        const ColumnArray& c = *columns[*slots[k]];
        types::visit_column(
            [&]<class A>(const A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    if (acc.func == AggFunc::Count) {
                        acc.count += co_kept_values(a.nulls, a.values.size(), mask, kept);
                        return;
                    }
                    if constexpr (types::analytics::kSummable<A>) {
                        const KeptSum s = co_kept_sum(a.values, a.nulls, mask, kept);
                        // Returning here keeps the sum unset when all kept values are NULL, so
                        // that SUM can still finish as NULL.
                        if (s.rows == 0) return;
                        // This checks the batch's own total before the narrowing cast;
                        // `add_int_sum` then checks it against the running total.
                        if (s.unrepresentable || s.total < kI64Min || s.total > kI64Max)
                            throw sum_overflow_error();
                        acc.add_int_sum(static_cast<std::int64_t>(s.total));
                    }
                }
            },
            c);
    }
    return true;
}

// Finds where a column's values come from: a constant wins over a mapping, and a column in neither
// stands at its own index. With a mapping of 3 to 1, column 3 gives position 1; without it, 3. The
// returned pointer leads into `constant_map`, which must outlive it.
ColumnPlace column_place(std::uint64_t column, const ColumnMap& column_map, const ConstantMap& constant_map) {
    if (const auto c = constant_map.find(column); c != constant_map.end()) return {&c->second, 0};
    const auto mapped = column_map.find(column);
    return {nullptr, mapped == column_map.end() ? column : mapped->second};
}

void MetaAccumulator::fold_row_group(const ScalarValue* constant,
                                     std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                                     const storage::segment::RowGroupMeta* sums_of,
                                     const ColumnMap& column_map) {
    // The position is worked out even when a constant is given; the other overload tests the
    // constant first and then never reads it.
    ColumnPlace place{constant, arg.column};
    if (const auto mapped = column_map.find(arg.column); mapped != column_map.end())
        place.position = mapped->second;
    fold_row_group(place, stats, rows, sums_of);
}

// Folds a whole row group without decoding it, from the first source that applies: the row count
// for a COUNT without a column, then the constant repeated over all rows, then the stored
// statistics.
void MetaAccumulator::fold_row_group(const ColumnPlace& place,
                                     std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                                     const storage::segment::RowGroupMeta* sums_of) {
    const ScalarValue* constant = place.constant;
    if (!arg.has_column) {
        if (func == AggFunc::Count) count += rows;
        return;
    }
    if (constant != nullptr) {
        // A group without rows must not offer its constant, or MIN and MAX would report a value
        // that no row holds.
        if (rows == 0 || constant->is_null()) return;
        switch (func) {
            case AggFunc::Count:
                count += rows;
                return;
            case AggFunc::Sum: {
                if (sum.is_float()) {
                    if (const std::optional<double> f = constant->to_f64())
                        sum.float_sum = sum.float_sum.value_or(0.0) + static_cast<double>(rows) * *f;
                    return;
                }
                if (!co_sums_as_integer(constant->data_type())) {
                    throw DbError::internal(fmt::format("constant default {} not foldable as {} SUM",
                                                        types::value_order::display_text(*constant),
                                                        types::data_type_sql_name(input_type())));
                }
                // UINT64 is read unsigned so that a value beyond the signed range keeps its true
                // size and fails the range test below, where a signed reading could turn it
                // negative.
                const __int128 value = constant->data_type() == DataType::UInt64
                                           ? static_cast<__int128>(constant->as_u64())
                                           : static_cast<__int128>(constant->as_i64());
                // Multiplied in 128 bits so that the overflow can be seen: 4 rows of
                // 3000000000000000000 make 12000000000000000000, above the signed limit, and
                // throw.
                const __int128 product = static_cast<__int128>(rows) * value;
                if (product < kI64Min || product > kI64Max) throw sum_overflow_error();
                add_int_sum(static_cast<std::int64_t>(product));
                return;
            }
            case AggFunc::Avg:
                if (const std::optional<double> f = constant->to_f64()) {
                    // The constant is weighted by its rows: 1000 rows of 2.5 add 2500 to the sum
                    // and 1000 to the count.
                    avg_sum = avg_sum.value_or(0.0) + static_cast<double>(rows) * *f;
                    avg_count += rows;
                }
                return;
            case AggFunc::Min:
                offer_min(*constant);
                return;
            case AggFunc::Max:
                offer_max(*constant);
                return;
        }
        return;
    }
    const std::uint64_t at = place.position;
    if (at >= stats.size()) return;
    const storage::segment::ColumnStats& s = stats[at];
    // The comparison keeps the unsigned subtraction from wrapping: 100 rows with 30 NULLs leave
    // 70, and a NULL count above the row count leaves 0 instead of a huge number.
    const std::uint64_t live = rows > s.null_count ? rows - s.null_count : 0;
    // The stored sum of the rows with values, taken only where the bounds prove that it did not wrap.
    const auto stored_sum = [&]() -> std::optional<std::int64_t> {
        // Without `sums_of` SUM and AVG fold nothing from the statistics, so a caller that wants
        // them has to pass it.
        if (sums_of == nullptr || live == 0) return std::nullopt;
        const std::optional<std::int64_t> v = storage::segment::segment_stats::trusted_chunk_sum(
            *sums_of, static_cast<std::size_t>(at), input_type());
        // Returning none here would silently leave live rows out of the total, so an unproven sum
        // is a fault; callers must establish the proof before they choose this path.
        if (!v) throw InternalFault("row-group sum folded without proof that it did not wrap");
        return v;
    };
    switch (func) {
        case AggFunc::Count:
            count += live;
            return;
        case AggFunc::Sum:
            if (const std::optional<std::int64_t> v = stored_sum()) add_int_sum(*v);
            return;
        case AggFunc::Avg:
            if (const std::optional<std::int64_t> v = stored_sum()) {
                avg_sum = avg_sum.value_or(0.0) + static_cast<double>(*v);
                // Only rows with values are counted, the same ones the stored sum covers.
                avg_count += live;
            }
            return;
        case AggFunc::Min:
            // A NULL bound must not be offered: as the first offer it would be stored as the
            // minimum.
            if (!s.min.is_null()) offer_min(s.min);
            return;
        case AggFunc::Max:
            if (!s.max.is_null()) offer_max(s.max);
            return;
    }
}

// Turns the folded state into the result without changing it. State that no value ever reached
// becomes NULL of the result's type, except for COUNT, which gives 0.
ScalarValue MetaAccumulator::finish() const {
    switch (func) {
        case AggFunc::Count:
            return ScalarValue::int64(static_cast<std::int64_t>(count));
        case AggFunc::Sum:
            if (sum.is_float()) return ScalarValue::float64(sum.float_sum);
            if (input_type() == DataType::Decimal) return ScalarValue::decimal(sum.int_sum);
            return ScalarValue::int64(sum.int_sum);
        case AggFunc::Avg: {
            // Avoids dividing zero by zero, which would give NaN where SQL expects NULL.
            if (avg_count == 0) return ScalarValue::float64(std::nullopt);
            double v = avg_sum.value_or(0.0) / static_cast<double>(avg_count);
            // The folds added unscaled integers, so the scale is applied once here: at scale 2,
            // stored 150 and 250 average to 200 and come out as 2.0.
            if (input_type() == DataType::Decimal) v /= std::pow(10.0, decimal_scale);
            return ScalarValue::float64(v);
        }
        case AggFunc::Min:
            return min ? *min : ScalarValue::null(input_type());
        case AggFunc::Max:
            return max ? *max : ScalarValue::null(input_type());
    }
    return ScalarValue::null(input_type());
}

namespace columns {

std::vector<std::size_t> resolve_segment_positions(std::span<const types::ColumnDef> schema,
                                                   std::span<const types::ColumnDef> segment_columns,
                                                   std::span<const std::uint64_t> positions) {
    // With no schema to translate from, the positions are taken as the segment's own.
    if (schema.empty()) return {positions.begin(), positions.end()};
    return storage::segment::catalog_view::segment_column_positions(positions, schema, segment_columns);
}

// Builds a batch with the requested columns in the order of `positions`, each read from the row
// group or filled from its constant. The stored ones are read first, because their length sets the
// length of the constant columns.
types::RecordBatch data_fold_columns(const storage::segment::SegmentReader& reader,
                                     std::span<const types::ColumnDef> schema, std::size_t row_group,
                                     std::span<const std::uint64_t> positions, const ConstantMap& constants) {
    // Keeps the order of `positions`, repeats included, which lets the loop below match the
    // columns by a running index alone.
    std::vector<std::uint64_t> stored;
    for (const std::uint64_t p : positions) {
        if (!constants.contains(p)) stored.push_back(p);
    }
    std::vector<ColumnArray> stored_columns;
    std::size_t rows = 0;
    if (!stored.empty()) {
        const std::vector<std::size_t> at = resolve_segment_positions(schema, reader.columns(), stored);
        stored_columns.reserve(at.size());
        for (const std::size_t a : at) {
            // Fixed-width columns are copied from the plain form the block cache keeps, which costs less
            // than unpacking them again (a float column's decoding above all).
            const bool held =
                a < reader.columns().size() && types::is_fixed_width(reader.columns()[a].data_type);
            // The shared column is copied, so the batch owns its data and the cached form stays
            // intact. An index past the reader's columns does not count as held and is left to
            // `decode_column`.
            stored_columns.push_back(held ? ColumnArray(*reader.shared_column(row_group, a))
                                          : reader.decode_column(row_group, a, false, false));
        }
        rows = stored_columns.front().len();
    } else {
        // When all requested columns are constants, or none is requested, there is no column to
        // measure and the reader supplies the row count.
        rows = static_cast<std::size_t>(reader.row_group_rows(row_group));
    }
    types::Schema out;
    std::vector<ColumnArray> parts;
    out.columns.reserve(positions.size());
    parts.reserve(positions.size());
    // Advances only on stored columns. For positions 4, 7, 2 with 7 constant, 4 takes the first
    // column read, 7 leaves the index alone and 2 takes the second.
    std::size_t next = 0;
    for (const std::uint64_t p : positions) {
        // Has to precede the schema lookup, which does no bounds check of its own.
        if (p >= schema.size())
            throw DbError::internal(fmt::format("aggregate column index {} out of range", p));
        out.columns.push_back(schema[p]);
        if (const auto c = constants.find(p); c != constants.end()) {
            // The constant is spread over `rows` entries so that it lines up with the stored
            // columns.
            parts.push_back(storage::segment::reader::default_column(schema[p].data_type, c->second, rows));
            continue;
        }
        if (next >= stored_columns.size())
            throw DbError::internal(fmt::format("data-fold column {} missing from projected read", p));
        parts.push_back(std::move(stored_columns[next++]));
    }
    try {
        // The row count is passed explicitly so that a batch without columns still carries it; a
        // COUNT without a column reads it in `fold_column`.
        return types::RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(out)),
                                                     std::move(parts), rows);
    } catch (const DbError& e) {
        // The parts were assembled here, so a mismatch is reported as an internal error, with the
        // original message kept.
        throw DbError::internal(e.display());
    }
}

}  // namespace columns
}  // namespace korvel::sql::execution::scan::aggregate_meta
