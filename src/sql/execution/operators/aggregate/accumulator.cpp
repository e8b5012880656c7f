/*
 * Keeps the running state of an aggregate call and turns it into one value. arg_type and bind_call
 * resolve the call's argument, Accumulator::make picks the state that fits function and type,
 * update_row and update_batch feed it, and finish reads the result without using the state up. An
 * argument column absent from a batch adds nothing. A DISTINCT call only collects values, as bits
 * in `fixed` or as encoded keys in `seen`, and applies its function at the end. The key buffers
 * are scratch space per thread, cleared before use.
 */
#include "sql/execution/operators/aggregate/accumulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/error.h"
#include "common/hash_seed.h"
#include "common/siphash.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/operators/aggregate/distinct_values.h"
#include "sql/planner/plan.h"
#include "types/array/analytics/aggregate.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/compare_scalars.h"
#include "types/plain_traits.h"
#include "types/record_batch.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

// Flat charges in bytes for memory_size: the first for each accumulator whatever its state, the
// second for each key in `seen` on top of the key's own bytes.
constexpr std::uint64_t kAccumulatorBytes = 56;
constexpr std::uint64_t kSeenKeyOverhead = 24;

// Only a plain column reference has an index; a call without an argument and one over another
// expression both give nullopt.
std::optional<std::size_t> acc_arg_column(const planner::AggregateExpr& call) {
    const planner::PlanExpr* arg = call.arg.get();
    if (arg == nullptr) return std::nullopt;
    if (const auto* c = arg->as_if<planner::PlanExpr::Column>()) return static_cast<std::size_t>(c->index);
    return std::nullopt;
}

// An absent sum counts as 0, so the first value makes it present. The result is stored only after
// the check, so an overflow leaves the old sum in place.
void acc_add_checked(std::optional<std::int64_t>& sum, std::int64_t v) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(sum.value_or(0), v, &out)) throw sum_overflow_error();
    sum = out;
}

// The exact sum of a batch's integer-like values, a UINT64 by its value; 128 bits hold 2^64 rows of them.
__int128 acc_exact_sum(const ColumnArray& column) {
    const ColumnArray& plain = column.materialized();
    return types::visit_column(
        [&]<class A>(const A& a) -> __int128 {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (std::is_floating_point_v<typename A::Elem> || A::kType == DataType::Bool) {
                    return 0;
                } else {
                    __int128 total = 0;
                    // Asked once for the whole column, so that one without NULLs skips the bit
                    // test on each row.
                    const bool nulls = a.nulls.any_set();
                    for (std::size_t i = 0; i < a.values.size(); ++i) {
                        if (nulls && a.nulls.is_set(i)) continue;
                        total += static_cast<__int128>(a.values[i]);
                    }
                    return total;
                }
            } else {
                return 0;
            }
        },
        plain);
}

// A row's value for AVG: as `f64_at`, and a UINT64 beyond the INT64 range by its value.
std::optional<double> acc_avg_value(const ColumnArray& column, std::size_t row) {
    if (auto v = column.f64_at(row)) return v;
    if (column.data_type() == DataType::UInt64 && !column.is_null(row)) {
        return static_cast<double>(column.scalar(row).as_u64());
    }
    return std::nullopt;
}

// Looks at the presence byte, the second byte of the encoded value that begins at `start`; 0 there
// means NULL. A key too short to have one is not taken for NULL.
bool acc_is_null_key(std::span<const std::uint8_t> key, std::size_t start) {
    return key.size() >= start + 2 && key[start + 1] == 0;
}

// NULL never replaces anything, and the first other value is taken without a comparison. Input of
// nothing but NULLs therefore leaves `held` empty, which finish turns into a NULL of the
// argument's type.
template <bool Greater>
void acc_keep_extreme(std::optional<ScalarValue>& held, ScalarValue v) {
    if (v.is_null()) return;
    if (!held) {
        held = std::move(v);
        return;
    }
    if (extreme_takes(Greater, v, *held)) held = std::move(v);
}

// Kept between rows so that encoding a key need not allocate each time; its content means
// something only within one call of acc_distinct_row.
thread_local std::vector<std::uint8_t> t_distinct_key;

void acc_distinct_row(Accumulator::Distinct& d, const types::RecordBatch& batch, std::size_t row,
                      const BoundCall& call) {
    std::vector<std::uint8_t>& key = t_distinct_key;
    key.clear();
    if (call.column) {
        if (*call.column >= batch.columns().size()) return;
        batch.columns()[*call.column].append_key_bytes(row, key);
        if (acc_is_null_key(key, 0)) return;
    } else if (d.is_count_star) {
        // The whole row is the key, the encodings of its columns one after another. NULLs are not
        // filtered on this path, so rows that differ only in a NULL stay apart.
        for (const ColumnArray& c : batch.columns()) c.append_key_bytes(row, key);
    }
    // Nothing was encoded, either because the call has no column to read or because the batch has
    // none.
    if (key.empty()) return;
    // The lookup goes by a view of the scratch buffer, so a value already held costs no copy; only
    // a new one is copied into the set.
    if (d.seen.find(std::span<const std::uint8_t>(key)) != d.seen.end()) return;
    // The byte total can be extended only if it covered every key before this one, so this must be
    // read before the insert changes the size. Otherwise the total stays behind and memory_size
    // counts afresh.
    const bool counted = d.seen_counted == d.seen.size();
    d.seen.insert(key);
    if (counted) {
        d.seen_bytes += key.size() + kSeenKeyOverhead;
        d.seen_counted = d.seen.size();
    }
}

// The key bits of a fixed-width value: what `append_key_bytes` writes after the presence byte, read as
// one little-endian integer.
template <class Elem>
std::uint64_t acc_key_bits(Elem v) {
    // Starting from 0 keeps the unused upper bytes clear: an INT32 of -1 becomes
    // 0x00000000FFFFFFFF, without sign extension. The bits are therefore comparable only between
    // values of one type.
    std::uint64_t bits = 0;
    if constexpr (std::is_floating_point_v<Elem>) {
        const auto k = types::value_order::float_key_bits(v);
        std::memcpy(&bits, &k, sizeof k);
    } else {
        static_assert(sizeof(Elem) <= sizeof bits);
        std::memcpy(&bits, &v, sizeof v);
    }
    return bits;
}

thread_local std::vector<std::uint64_t> t_distinct_bits;

// A batch of a fixed-width argument into `d.fixed`, spread over the query's threads; false (nothing
// added) for any other argument, which goes row by row into `seen`.
bool acc_distinct_fixed(Accumulator::Distinct& d, const ColumnArray& column, std::size_t threads) {
    if (d.is_count_star || !types::is_fixed_width(column.data_type())) return false;
    const ColumnArray& plain = column.form() == types::ColumnForm::Plain ? column : column.materialized();
    return types::visit_column(
        [&]<class A>(const A& a) -> bool {
            if constexpr (types::kIsFixedArray<A>) {
                constexpr std::uint8_t tag = types::data_type_tag(A::kType);
                // One tag covers everything in `fixed`. Without this test an INT32 1 and an INT64
                // 1 would fall together, as both have the bits 1.
                if (d.fixed.tag() != tag) {
                    // Another type than the batches before (a column whose type changed across
                    // segments): what is held moves to the byte keys, which keep every type apart.
                    settle_fixed_values(d);
                    d.fixed.set_tag(tag);
                }
                std::vector<std::uint64_t>& bits = t_distinct_bits;
                bits.clear();
                bits.reserve(a.values.size());
                if (a.nulls.any_set()) {
                    for (std::size_t i = 0; i < a.values.size(); ++i) {
                        // NULL is no distinct value, so it is left out here just as
                        // acc_distinct_row leaves it out.
                        if (!a.nulls.is_set(i)) bits.push_back(acc_key_bits(a.values[i]));
                    }
                } else {
                    for (const auto v : a.values) bits.push_back(acc_key_bits(v));
                }
                // The thread count is held between 1 and 8: a caller's 0 becomes 1 and 32 becomes
                // 8.
                d.fixed.insert_all(bits, std::clamp<std::size_t>(threads, 1, 8));
                return true;
            } else {
                return false;
            }
        },
        plain);
}

// A null pointer stands both for a call without a bound column and for an index beyond the batch,
// so callers test it before they read.
const ColumnArray* acc_column(const types::RecordBatch& batch, const BoundCall& call) {
    if (!call.column || *call.column >= batch.columns().size()) return nullptr;
    return &batch.columns()[*call.column];
}

}  // namespace

// Hashing a view lets a stored key and the scratch buffer give the same hash for the same bytes,
// which the lookup without a copy relies on.
std::size_t ByteStringHash::operator()(std::span<const std::uint8_t> bytes) const noexcept {
    return static_cast<std::size_t>(common::seeded_bytes_hash(bytes.data(), bytes.size()));
}

// A value must be strictly better to replace the held one, so ties keep what came first. Zeros are
// the exception: they compare equal, yet MAX prefers +0.0 and MIN prefers -0.0, which keeps the
// result independent of row order.
bool extreme_takes(bool max, const ScalarValue& v, const ScalarValue& held) {
    const auto order = types::compare_scalars(v, held, std::weak_ordering::greater);
    if (order != 0) return max ? order > 0 : order < 0;
    // The sign test below reads both sides as doubles, so it is reached only with two floats that
    // are not NULL.
    if (v.is_null() || held.is_null() || !types::is_float(v.data_type()) || !types::is_float(held.data_type())) {
        return false;
    }
    const bool v_neg = std::signbit(v.as_f64());
    const bool held_neg = std::signbit(held.as_f64());
    // With -0.0 held and +0.0 arriving, MAX takes the new value and MIN keeps the old. Equal signs
    // or a value other than zero change nothing.
    if (v.as_f64() != 0.0 || v_neg == held_neg) return false;
    return max ? held_neg : v_neg;
}

ArgType arg_type(const planner::AggregateExpr& call, std::span<const types::ColumnDef> input) {
    const auto col = acc_arg_column(call);
    if (!col || *col >= input.size()) return {};
    const types::ColumnDef& def = input[*col];
    // A negative scale becomes 0 because the field is unsigned: -1 would turn into 4294967295.
    return {def.data_type, static_cast<std::uint32_t>(def.scale < 0 ? 0 : def.scale)};
}

BoundCall bind_call(const planner::AggregateExpr& call, std::size_t batch_columns) {
    BoundCall out{call.func, call.distinct, std::nullopt};
    // An index past the batch is dropped here, so later reads see a call without a column and not
    // a position out of range.
    if (const auto col = acc_arg_column(call); col && *col < batch_columns) out.column = col;
    return out;
}

Accumulator Accumulator::make(const planner::AggregateExpr& call, ArgType arg) {
    const auto col = acc_arg_column(call);
    if (call.distinct) {
        // DISTINCT is decided before the function, because every function collects the same kind
        // of set; the stored function matters again when the set is reduced.
        return {Distinct{call.func, ByteStringSet{}, call.func == AggFunc::Count && !col}};
    }
    switch (call.func) {
        case AggFunc::Count: return {Count{0, col ? CountArg::column(*col) : CountArg::star()}};
        case AggFunc::Sum:
            // Floats are added as doubles. All other types share the checked 64-bit sum, and
            // finish gives the total its type back.
            if (types::is_float(arg.type)) return {SumF{}};
            return {SumI{}};
        case AggFunc::Avg: {
            Avg a;
            // A DECIMAL is averaged over its unscaled digits; the scale is kept so that finish can
            // divide once at the end.
            if (arg.type == DataType::Decimal) a.decimal_scale = static_cast<std::int32_t>(arg.scale);
            return {a};
        }
        case AggFunc::Min: return {Min{}};
        case AggFunc::Max: return {Max{}};
    }
    return {Count{}};
}

std::vector<Accumulator> new_accumulators(std::span<const planner::AggregateExpr> calls,
                                          std::span<const types::ColumnDef> input) {
    std::vector<Accumulator> out;
    out.reserve(calls.size());
    for (const planner::AggregateExpr& c : calls) out.push_back(Accumulator::make(c, arg_type(c, input)));
    return out;
}

void Accumulator::update_row(const types::RecordBatch& batch, std::size_t row, const BoundCall& call) {
    const ColumnArray* column = acc_column(batch, call);
    std::visit(
        [&]<class S>(S& s) {
            if constexpr (std::is_same_v<S, Count>) {
                if (std::holds_alternative<CountArg::Star>(s.col.value)) {
                    ++s.count;
                } else if (column != nullptr && !column->is_null(row)) {
                    ++s.count;
                }
            } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
                if (column == nullptr || column->is_null(row)) return;
                acc_keep_extreme<std::is_same_v<S, Max>>(s.value, column->scalar(row));
            } else if constexpr (std::is_same_v<S, SumI>) {
                if (column == nullptr) return;
                // The type is checked before any value is read, so a column that cannot be summed
                // is refused even where its row is NULL.
                check_summable(column->data_type());
                if (const auto v = column->int_at(row)) {
                    acc_add_checked(s.sum, *v);
                } else if (!column->is_null(row)) {
                    // Only a UINT64 beyond the INT64 range has no integer view here.
                    throw sum_overflow_error();
                }
            } else if constexpr (std::is_same_v<S, SumF>) {
                if (column == nullptr) return;
                // The sum becomes present with the first value that is not NULL, so a SUM over no
                // values stays NULL and does not become 0.
                if (const auto v = column->f64_at(row)) s.sum = s.sum.value_or(0.0) + *v;
            } else if constexpr (std::is_same_v<S, Avg>) {
                if (column == nullptr) return;
                if (const auto v = acc_avg_value(*column, row)) {
                    s.sum += *v;
                    ++s.count;
                    s.any = true;
                }
            } else {
                static_assert(std::is_same_v<S, Distinct>);
                if (s.func == AggFunc::Sum && column != nullptr) check_summable(column->data_type());
                acc_distinct_row(s, batch, row, call);
            }
        },
        state);
}

// Does for a whole batch what update_row does for one row, on the same state, so the two can be
// mixed. The column kernels reduce the batch to one value first, and that value is then merged
// into the state.
void Accumulator::update_batch(const types::RecordBatch& batch, const BoundCall& call, std::size_t threads) {
    const ColumnArray* column = acc_column(batch, call);
    std::visit(
        [&]<class S>(S& s) {
            if constexpr (std::is_same_v<S, Count>) {
                if (std::holds_alternative<CountArg::Star>(s.col.value)) {
                    s.count += batch.num_rows();
                } else if (column != nullptr) {
                    s.count += column->non_null_count();
                }
            } else if constexpr (std::is_same_v<S, Min>) {
                if (column == nullptr) return;
                // The batch's minimum is merged like the value of a single row, so the rules for
                // ties and zeros hold between batches too.
                if (auto m = types::analytics::min_value(*column)) acc_keep_extreme<false>(s.value, std::move(*m));
            } else if constexpr (std::is_same_v<S, Max>) {
                if (column == nullptr) return;
                if (auto m = types::analytics::max_value(*column)) acc_keep_extreme<true>(s.value, std::move(*m));
            } else if constexpr (std::is_same_v<S, SumI>) {
                if (column == nullptr) return;
                check_summable(column->data_type());
                if (const auto v = types::analytics::sum_int(*column)) {
                    acc_add_checked(s.sum, *v);
                } else if (column->non_null_count() > 0) {
                    // The kernel answers absent past 64 bits, for a UINT64 beyond INT64 and for types it
                    // does not add (INTERVAL): the exact sum decides.
                    const __int128 exact = acc_exact_sum(*column);
                    // Only the batch's final total is judged, so partial sums may leave the INT64
                    // range and return: 2^63-1, 5 and -10 add up to 2^63-6, which fits.
                    if (exact > std::numeric_limits<std::int64_t>::max() ||
                        exact < std::numeric_limits<std::int64_t>::min()) {
                        throw sum_overflow_error();
                    }
                    // The batch total fits, but adding it to the sum of earlier batches can still
                    // overflow, hence the checked addition.
                    acc_add_checked(s.sum, static_cast<std::int64_t>(exact));
                }
            } else if constexpr (std::is_same_v<S, SumF>) {
                if (column == nullptr) return;
                std::optional<double> v = types::analytics::sum_float(*column);
                if (!v) {
                    // A float sum can meet a batch whose column holds integers; their total is
                    // then converted and added.
                    if (const auto i = types::analytics::sum_int(*column)) v = static_cast<double>(*i);
                }
                if (v) s.sum = s.sum.value_or(0.0) + *v;
            } else if constexpr (std::is_same_v<S, Avg>) {
                if (column == nullptr) return;
                const std::size_t n = column->non_null_count();
                // A batch of only NULLs must not set `any`, which tells finish that there is an
                // average.
                if (n == 0) return;
                double total = 0.0;
                if (const auto f = types::analytics::sum_float(*column)) {
                    total = *f;
                } else if (const auto i = types::analytics::sum_int(*column)) {
                    // The kernels are tried in turn, floats and then 64-bit integers. Where both
                    // give nothing, as for a UINT64 past the INT64 range, the 128-bit sum below
                    // steps in, so a large total costs AVG some precision but raises no error.
                    total = static_cast<double>(*i);
                } else if (types::is_integer_like(column->data_type())) {
                    total = static_cast<double>(acc_exact_sum(*column));
                }
                s.sum += total;
                s.count += n;
                s.any = true;
            } else {
                static_assert(std::is_same_v<S, Distinct>);
                if (s.func == AggFunc::Sum && column != nullptr) check_summable(column->data_type());
                // A false answer means that nothing was added, so the loop below can take the
                // whole batch without counting a value twice.
                if (column != nullptr && acc_distinct_fixed(s, *column, threads)) return;
                for (std::size_t r = 0; r < batch.num_rows(); ++r) acc_distinct_row(s, batch, r, call);
            }
        },
        state);
}

ScalarValue Accumulator::finish(ArgType arg) const {
    return std::visit(
        [&]<class S>(const S& s) -> ScalarValue {
            if constexpr (std::is_same_v<S, Count>) {
                return ScalarValue::int64(static_cast<std::int64_t>(s.count));
            } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
                // The value is copied because finish is const and leaves the state ready for
                // further input.
                if (s.value) return *s.value;
                return ScalarValue::null(arg.type);
            } else if constexpr (std::is_same_v<S, SumI>) {
                // The result follows the type passed here, even if the state was made for another:
                // an integer sum of 7 comes out as 7.0 for a float argument.
                if (types::is_float(arg.type)) {
                    if (!s.sum) return ScalarValue::float64(std::nullopt);
                    return ScalarValue::float64(static_cast<double>(*s.sum));
                }
                if (arg.type == DataType::Decimal) return ScalarValue::decimal(s.sum);
                if (arg.type == DataType::Interval) return ScalarValue::interval(s.sum);
                if (types::is_integer(arg.type)) return ScalarValue::int64(s.sum);
                // A type without a sum only finishes here without rows; its NULL fits the output column.
                return ScalarValue::null(arg.type);
            } else if constexpr (std::is_same_v<S, SumF>) {
                return ScalarValue::float64(s.sum);
            } else if constexpr (std::is_same_v<S, Avg>) {
                // Without a value the average is NULL; this also keeps the division below from
                // seeing a count of 0.
                if (!s.any || s.count == 0) return ScalarValue::float64(std::nullopt);
                double v = s.sum / static_cast<double>(s.count);
                // For 1.50 and 2.50 at scale 2 the state holds 150 + 250 = 400 and a count of 2,
                // so 200 divided by 10^2 gives 2.0.
                if (s.decimal_scale) v /= std::pow(10.0, *s.decimal_scale);
                return ScalarValue::float64(v);
            } else {
                static_assert(std::is_same_v<S, Distinct>);
                // The function of a DISTINCT call is applied only now, over the collected values,
                // each of them counted once.
                return reduce_distinct_set(s, arg.type, static_cast<std::int32_t>(arg.scale));
            }
        },
        state);
}

std::uint64_t Accumulator::memory_size() const {
    std::uint64_t bytes = kAccumulatorBytes;
    if (const auto* d = std::get_if<Distinct>(&state)) {
        // The counts differ when keys entered `seen` without being added to the byte total. All
        // keys are then walked once and the total is stored, so the next call is cheap if nothing
        // changed.
        if (d->seen_counted != d->seen.size()) {
            d->seen_bytes = 0;
            for (const auto& k : d->seen) d->seen_bytes += k.capacity() + kSeenKeyOverhead;
            d->seen_counted = d->seen.size();
        }
        bytes += d->seen_bytes + d->fixed.memory_bytes();
    } else if (const auto* mn = std::get_if<Min>(&state); mn != nullptr && mn->value) {
        // The fixed charge leaves out what a held extreme keeps on the heap, so that is added here
        // for MIN and below for MAX.
        bytes += mn->value->heap_size();
    } else if (const auto* mx = std::get_if<Max>(&state); mx != nullptr && mx->value) {
        bytes += mx->value->heap_size();
    }
    return bytes;
}

}  // namespace korvel::sql::execution::operators::aggregate
