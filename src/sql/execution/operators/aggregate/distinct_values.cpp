/*
 * Computes the results of DISTINCT aggregates and moves their state between memory and sorted
 * spill runs. A state keeps its values as byte keys in `seen`, as bare 64-bit values of one type
 * in `fixed`, or in both, and the same value may sit in each until the two are joined. State that
 * stays in memory is merged and then reduced directly. Spilled state becomes runs of sorted keys,
 * which are merged so that equal keys meet and count once. Both routes feed `DistinctReducer`,
 * which gathers the count, sums and extremes together and picks one of them at the end.
 */
#include "sql/execution/operators/aggregate/distinct_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "common/query_cancel.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/operators/aggregate/spill_merge.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

using types::DataType;
using types::ScalarValue;

// The value's bytes after the tag and presence bytes, when the key holds `n` of them.
std::optional<std::span<const std::uint8_t>> dv_payload(std::span<const std::uint8_t> key, std::size_t n) {
    // The key must already be known to hold its two leading bytes: with fewer, the unsigned
    // subtraction would wrap and the test would pass.
    if (key.size() - 2 < n) return std::nullopt;
    return key.subspan(2, n);
}

// Shared by both run writers; the merge reads the key back from column 0.
const types::Schema& dv_run_schema() {
    static const types::Schema schema{{types::ColumnDef::make("distinct_value", DataType::Blob)}};
    return schema;
}

// SUM's result type over an argument type; the output column is made by the same rule.
DataType dv_sum_type(DataType arg) {
    if (types::is_integer(arg)) return DataType::Int64;
    if (types::is_float(arg)) return DataType::Float64;
    return arg;
}

}  // namespace

// A key is a type tag, a presence byte and a payload: little-endian bits for fixed-width types,
// otherwise a 4-byte length and the body. Null, truncated or unknown keys give nullopt, and bytes
// after the payload are ignored.
std::optional<ScalarValue> decode_key_value(std::span<const std::uint8_t> key) {
    if (key.size() < 2 || key[0] < 1 || key[0] > types::kDataTypeCount || key[1] == 0) return std::nullopt;
    const auto type = static_cast<DataType>(key[0]);
    const std::size_t width = types::data_type_fixed_width(type);
    if (width > 0) {
        const auto p = dv_payload(key, width);
        if (!p) return std::nullopt;
        return ScalarValue::from_fixed_bits(type, base::load_le(p->data(), width));
    }
    const auto len_bytes = dv_payload(key, 4);
    if (!len_bytes) return std::nullopt;
    const std::uint64_t n = base::load_u32(len_bytes->data());
    // A vector's length counts floats, so a length of 3 needs 12 bytes of body and a key of at
    // least 18. The 64-bit arithmetic keeps `4 * n` from wrapping for any 32-bit length.
    const std::uint64_t body = type == DataType::Vector ? 4 * n : n;
    // The subtraction cannot wrap: reading the length has already shown that the key has six
    // bytes.
    if (key.size() - 6 < body) return std::nullopt;
    const std::span<const std::uint8_t> bytes = key.subspan(6, body);
    switch (type) {
        case DataType::VarChar:
            if (base::validate_utf8(bytes)) return std::nullopt;
            return ScalarValue::varchar(std::string(bytes.begin(), bytes.end()));
        case DataType::Blob:
            return ScalarValue::blob(ScalarValue::Bytes(bytes.begin(), bytes.end()));
        case DataType::Vector: {
            ScalarValue::FloatList v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = std::bit_cast<float>(base::load_u32(bytes.data() + 4 * i));
            return ScalarValue::vector(std::move(v));
        }
        default:
            return std::nullopt;  // every fixed-width type was read above
    }
}

// Removes no duplicates itself, so callers must pass each distinct key once. Every call raises the
// count, while only a present, non-null value reaches the sums and extremes.
void DistinctReducer::add(const std::optional<ScalarValue>& value, bool is_count_star) {
    count_ = base::saturating_add(count_, std::uint64_t{1});
    if (is_count_star || !value || value->is_null()) return;
    const DataType t = value->data_type();
    if (types::is_integer_like(t)) {
        // Unsigned values zero-extended, so a UINT64 above 2^63 - 1 counts by its value.
        const __int128 v = t == DataType::UInt64 ? static_cast<__int128>(value->as_u64())
                                                 : static_cast<__int128>(value->as_i64());
        // The sum is kept exactly in 128 bits, so a total may leave the INT64 range midway and
        // come back. The flag stays set once the 128-bit sum itself has wrapped.
        if (__builtin_add_overflow(sum_, v, &sum_)) sum_wrapped_ = true;
        // The floating-point total is kept beside the exact one because AVG divides it.
        total_ += static_cast<double>(v);
    } else if (types::is_float(t)) {
        total_ += value->as_f64();
    }
    if (!min_ || types::compare_scalars(*value, *min_, types::nulls_first) < 0) min_ = *value;
    if (!max_ || types::compare_scalars(*value, *max_, types::nulls_first) > 0) max_ = *value;
}

ScalarValue DistinctReducer::finish(AggFunc func, DataType arg_type, std::uint32_t arg_scale) const {
    switch (func) {
        case AggFunc::Count:
            // The count is unsigned and saturating, so it is capped at the largest INT64 before
            // the cast.
            return ScalarValue::int64(static_cast<std::int64_t>(
                std::min<std::uint64_t>(count_, std::numeric_limits<std::int64_t>::max())));
        case AggFunc::Sum: {
            const DataType out = dv_sum_type(arg_type);
            // Over no values SUM is null in its result type, as AVG, MIN and MAX are null below,
            // while COUNT gives 0.
            if (count_ == 0) return ScalarValue::null(out);
            if (types::is_float(arg_type)) return ScalarValue::float64(total_);
            // An exact total that leaves the INT64 range is an error, as for SUM without DISTINCT.
            if (sum_wrapped_ || sum_ > std::numeric_limits<std::int64_t>::max() ||
                sum_ < std::numeric_limits<std::int64_t>::min()) {
                throw sum_overflow_error();
            }
            // The range check above makes this narrowing lossless.
            const auto s = static_cast<std::int64_t>(sum_);
            switch (out) {
                case DataType::Decimal: return ScalarValue::decimal(s);
                case DataType::Interval: return ScalarValue::interval(s);
                default: return ScalarValue::int64(s);
            }
        }
        case AggFunc::Avg: {
            if (count_ == 0) return ScalarValue::float64(std::nullopt);
            double avg = total_ / static_cast<double>(count_);
            // Decimals are summed as unscaled integers: 150 and 250 at scale 2 average 200, which
            // becomes 2.0 here.
            if (arg_type == DataType::Decimal) avg /= std::pow(10.0, arg_scale);
            return ScalarValue::float64(avg);
        }
        case AggFunc::Min: return min_ ? *min_ : ScalarValue::null(arg_type);
        case AggFunc::Max: return max_ ? *max_ : ScalarValue::null(arg_type);
    }
    throw InternalFault("unknown aggregate function");
}

// Builds the key that the fixed-width branch of `decode_key_value` reads back. For a 4-byte type,
// 258 becomes the tag, 1, then 02 01 00 00 in hex. The bits come from a 64-bit value, so widths
// above 8 are refused.
std::vector<std::uint8_t> fixed_value_key(std::uint8_t tag, std::uint64_t bits) {
    const std::size_t width = tag >= 1 && tag <= types::kDataTypeCount
                                  ? types::data_type_fixed_width(static_cast<DataType>(tag))
                                  : 0;
    if (width == 0 || width > 8) throw InternalFault("a fixed distinct value of a type without a fixed width");
    std::vector<std::uint8_t> key(2 + width);
    key[0] = tag;
    key[1] = 1;
    for (std::size_t i = 0; i < width; ++i) key[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return key;
}

void settle_fixed_values(Accumulator::Distinct& d) {
    // `seen` grows here behind its counted size, so it is weighed again when next asked.
    for (const std::uint64_t bits : d.fixed.values()) d.seen.insert(fixed_value_key(d.fixed.tag(), bits));
    // Clearing comes last because it also resets the tag, which each key above needs.
    d.fixed.clear();
}

void merge_distinct_sets(Accumulator::Distinct& into, Accumulator::Distinct& from) {
    into.seen.merge(from.seen);
    if (from.fixed.empty()) return;
    // `fixed` can hold only one type at a time, so an empty one adopts the tag of what it is about
    // to receive.
    if (into.fixed.empty()) into.fixed.set_tag(from.fixed.tag());
    if (into.fixed.tag() == from.fixed.tag()) {
        // One worker makes the insert immediate instead of leaving small batches in the buffer.
        into.fixed.insert_all(from.fixed.values(), 1);
    } else {
        // Values of another type: the byte keys keep the two apart.
        settle_fixed_values(from);
        into.seen.merge(from.seen);
    }
    from.fixed.clear();
}

// Does the pairwise merge for many states at once: sets of the same tag are gathered first, so
// that `absorb` can fill the partitions in parallel.
void merge_distinct_sets(Accumulator::Distinct& into, std::span<Accumulator::Distinct* const> from, std::size_t workers) {
    std::vector<FixedDistinctSet*> same;
    for (Accumulator::Distinct* f : from) {
        into.seen.merge(f->seen);
        if (f->fixed.empty()) continue;
        // `into.fixed` stays empty until the final `absorb`, so its emptiness alone does not show
        // that a tag was chosen. With incoming tags 3 and 5, the test on `same` keeps 3, and the
        // set tagged 5 goes to byte keys.
        if (into.fixed.empty() && same.empty()) into.fixed.set_tag(f->fixed.tag());
        if (into.fixed.tag() == f->fixed.tag()) {
            same.push_back(&f->fixed);
        } else {
            settle_fixed_values(*f);
            into.seen.merge(f->seen);
        }
    }
    into.fixed.absorb(same, workers);
}

ScalarValue reduce_distinct_set(const Accumulator::Distinct& d, DataType arg_type, std::uint32_t arg_scale) {
    // A value may be held in both forms, and the fixed branch below returns without looking at
    // `seen`. The two are joined in a copy, since `d` is const, and the inner call cannot come
    // back here because `fixed` is then empty.
    if (!d.fixed.empty() && !d.seen.empty()) {
        Accumulator::Distinct both = d;
        settle_fixed_values(both);
        return reduce_distinct_set(both, arg_type, arg_scale);
    }
    DistinctReducer r;
    if (!d.fixed.empty()) {
        // COUNT needs only the number of values, so none is decoded.
        if (d.func == AggFunc::Count) {
            r.add_counted(d.fixed.size());
        } else {
            const auto type = static_cast<DataType>(d.fixed.tag());
            for (const std::uint64_t bits : d.fixed.values()) r.add(ScalarValue::from_fixed_bits(type, bits), false);
        }
        return r.finish(d.func, arg_type, arg_scale);
    }
    for (const std::vector<std::uint8_t>& key : d.seen) {
        // A whole-row key is only counted.
        r.add(d.is_count_star ? std::nullopt : decode_key_value(key), d.is_count_star);
    }
    return r.finish(d.func, arg_type, arg_scale);
}

namespace {

// The set's values as the sorted run `write_distinct_run` would make of their `fixed_value_key`s; the
// set is emptied once its values are copied out.
storage::spill::SpillFile dv_write_fixed_run(const storage::spill::SpillPlace& place, FixedDistinctSet& set,
                                             std::uint64_t chunk_rows) {
    // Taken before `clear`, which resets the tag to 0.
    const std::uint8_t tag = set.tag();
    const std::size_t width = tag >= 1 && tag <= types::kDataTypeCount
                                  ? types::data_type_fixed_width(static_cast<DataType>(tag))
                                  : 0;
    if (width == 0 || width > 8) throw InternalFault("a fixed distinct value of a type without a fixed width");
    std::vector<std::uint64_t> bits = set.values();
    set.clear();
    // Keys compare as bytes, the value's little-endian bytes after a common prefix: the byte-reversed
    // value orders them.
    const unsigned drop = static_cast<unsigned>(64 - 8 * width);
    auto order = [drop](std::uint64_t v) { return __builtin_bswap64(v) >> drop; };
    std::sort(bits.begin(), bits.end(), [&](std::uint64_t a, std::uint64_t b) { return order(a) < order(b); });
    // A chunk of 0 would never advance the loop below.
    const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
    const auto schema = std::make_shared<const types::Schema>(dv_run_schema());
    storage::spill::SpillWriter writer = storage::spill::SpillWriter::create(place, *schema, chunk);
    // Room for the two leading bytes and the widest payload of 8; the prefix is written once and
    // only the payload changes per value.
    std::uint8_t key[10] = {tag, 1};
    for (std::size_t at = 0; at < bits.size(); at += chunk) {
        common::query_cancel::check_current();
        const std::size_t end = std::min(bits.size(), at + chunk);
        types::BlobArray blob;
        blob.data.reserve(end - at, (end - at) * (2 + width));
        for (std::size_t k = at; k < end; ++k) {
            for (std::size_t b = 0; b < width; ++b) key[2 + b] = static_cast<std::uint8_t>(bits[k] >> (8 * b));
            blob.data.push_slice(std::span<const std::uint8_t>(key, 2 + width));
        }
        std::vector<types::ColumnArray> columns;
        columns.emplace_back(std::move(blob));
        writer.append_batch(types::RecordBatch::try_new(schema, std::move(columns)));
    }
    return writer.finish();
}

}  // namespace

// Writes one sorted run for each DISTINCT state that holds values and empties that state, which
// can then go on collecting. A value met again after a spill ends up in several runs, and
// `merge_distinct_runs` drops the repeats. `records` runs parallel to `accumulators`.
void spill_distinct_sets(const storage::spill::SpillPlace& place, std::span<Accumulator> accumulators,
                         std::span<std::optional<DistinctSpillRuns>> records, std::uint64_t chunk_rows) {
    if (records.size() != accumulators.size()) throw InternalFault("distinct spill records do not match the state");
    for (std::size_t i = 0; i < accumulators.size(); ++i) {
        auto* d = std::get_if<Accumulator::Distinct>(&accumulators[i].state);
        if (d == nullptr || (d->seen.empty() && d->fixed.empty())) continue;
        // Made at the first spill only; later spills add runs to it and use the chunk size it
        // keeps.
        if (!records[i]) {
            records[i] = DistinctSpillRuns{{}, std::max<std::uint64_t>(chunk_rows, 1), d->is_count_star, d->func};
        }
        if (d->seen.empty()) {
            // Fixed values alone are sorted as they are and written as keys a chunk at a time: a byte key
            // of its own per value would hold several times the set being spilled.
            records[i]->runs.push_back(dv_write_fixed_run(place, d->fixed, records[i]->chunk_rows));
            continue;
        }
        ByteStringSet taken = std::exchange(d->seen, ByteStringSet{});
        // The byte accounting describes the keys just taken out, so it restarts together with the
        // empty set.
        d->seen_bytes = 0;
        d->seen_counted = 0;
        std::vector<std::vector<std::uint8_t>> keys;
        // Keys are then moved out of the set one at a time, so their bytes are not held twice.
        keys.reserve(taken.size() + d->fixed.size());
        while (!taken.empty()) keys.push_back(std::move(taken.extract(taken.begin()).value()));
        // The fixed values go straight to key bytes: a key met by both roads is written once.
        const bool both = !keys.empty() && !d->fixed.empty();
        for (const std::uint64_t bits : d->fixed.values()) keys.push_back(fixed_value_key(d->fixed.tag(), bits));
        d->fixed.clear();
        // Byte order, the same order `dv_write_fixed_run` produces, so runs from both writers can
        // be merged together.
        std::sort(keys.begin(), keys.end());
        // Either source alone has no repeats, so this pass is needed only when both gave keys;
        // `unique` relies on the sort before it.
        if (both) keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        records[i]->runs.push_back(write_distinct_run(place, keys, records[i]->chunk_rows));
    }
}

// Keys must arrive in ascending byte order. They are written as they come, and the merge finds
// duplicates only if every run is sorted.
storage::spill::SpillFile write_distinct_run(const storage::spill::SpillPlace& place,
                                             std::span<const std::vector<std::uint8_t>> sorted_keys,
                                             std::uint64_t chunk_rows) {
    const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
    const auto schema = std::make_shared<const types::Schema>(dv_run_schema());
    storage::spill::SpillWriter writer = storage::spill::SpillWriter::create(place, *schema, chunk);
    for (std::size_t at = 0; at < sorted_keys.size(); at += chunk) {
        const std::size_t end = std::min(sorted_keys.size(), at + chunk);
        types::BlobArray blob;
        // Only the row count is reserved, as the keys may differ in length.
        blob.data.reserve(end - at, 0);
        for (std::size_t k = at; k < end; ++k) blob.data.push_slice(sorted_keys[k]);
        std::vector<types::ColumnArray> columns;
        columns.emplace_back(std::move(blob));
        writer.append_batch(types::RecordBatch::try_new(schema, std::move(columns)));
    }
    return writer.finish();
}

namespace {

// The BLOB at the cursor's current row, when there is one.
std::optional<std::vector<std::uint8_t>> dv_current_key(const AggregateRunCursor& c) {
    if (!c.has_row() || c.current()->columns().empty()) return std::nullopt;
    const types::ColumnArray& col = c.current()->columns()[0];
    if (const auto* b = col.get_if<types::BlobArray>()) {
        if (b->nulls.is_set(c.row())) return std::nullopt;
        // Copied out so that the heap entry keeps its bytes after the cursor advances.
        const auto bytes = b->data.bytes_at(c.row());
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    // A column held in some other array form is read through its scalar value instead.
    ScalarValue v = col.scalar(c.row());
    if (v.data_type() != DataType::Blob || v.is_null()) return std::nullopt;
    return v.as_bytes();
}

}  // namespace

// A k-way merge: the heap holds at most one key per run, its smallest not yet taken. Equal keys
// therefore leave the heap one after another, whichever runs they came from. Values still in
// memory are not seen here, so they must be spilled into the record first.
ScalarValue merge_distinct_runs(DistinctSpillRuns record, DataType arg_type, std::uint32_t arg_scale) {
    std::vector<AggregateRunCursor> cursors;
    cursors.reserve(record.runs.size());
    AggregateSpillHeap heap;
    for (storage::spill::SpillFile& run : record.runs) {
        cursors.push_back(AggregateRunCursor::open(std::move(run)));
        // The entry carries the cursor's index, so the run that gave a key can be advanced later.
        // A run without a first key never enters the heap.
        if (auto key = dv_current_key(cursors.back())) heap.push(std::move(*key), cursors.size() - 1);
    }
    DistinctReducer reducer;
    std::optional<std::vector<std::uint8_t>> previous;
    while (std::optional<AggregateSpillHeap::Entry> e = heap.pop()) {
        common::query_cancel::check_current();
        // Runs A, C and A, B pop as A, A, B, C, and the second A is skipped, giving three values.
        // `previous` starts empty, so the first key always counts.
        if (previous != e->key) {
            reducer.add(record.is_count_star ? std::nullopt : decode_key_value(e->key), record.is_count_star);
            previous = std::move(e->key);
        }
        AggregateRunCursor& c = cursors[e->run];
        c.advance();
        // Refilled from the run just popped, whether or not its key was a repeat; a run with no
        // further key drops out, and the loop ends when all have.
        if (auto key = dv_current_key(c)) heap.push(std::move(*key), e->run);
    }
    return reducer.finish(record.func, arg_type, arg_scale);
}

}  // namespace korvel::sql::execution::operators::aggregate
