/*
 * Gathers statistics for chunks of a column and uses stored ones to decide which chunks a filter
 * can skip. `compute_column_chunk_stats` picks one of three passes by array type; each goes once
 * over the rows for bounds, null count, distinct values and bloom keys, and the fixed-width pass
 * can also add up a sum. `RowGroupStatsMerger` folds the bounds and counts of row groups into one
 * entry per column. The matching functions must lean to one side: a needless "may match" costs a
 * read, while a wrong "no match" would lose rows.
 */
#include "storage/segment/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/format.h"
#include "types/compare_scalars.h"
#include "types/scalar_compare.h"
#include "types/value_order.h"

namespace korvel::storage::segment {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

namespace {

// Open-addressing set of 64-bit keys sized for the value-set limit; `insert` reports whether the key is
// new, `full` whether the set holds more keys than the limit, after which the caller stops feeding it.
// One pass's local, not copyable.
class KeySet64 {
  public:
    KeySet64() : keys_(kSlots), used_(kSlots, 0) { order_.reserve(64); }
    KeySet64(const KeySet64&) = delete;
    KeySet64& operator=(const KeySet64&) = delete;
    bool insert(std::uint64_t key) {
        // The multiplication carries the key's low bits upwards, so the slot comes from the top 12
        // bits of the product. Neighbouring keys land far apart: 1 goes to slot 2531 and 2 to slot
        // 966.
        std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits);
        // Linear probing that wraps from slot 4095 to 0. It ends because a free slot remains: the
        // caller stops after one key past the limit, which fills at most half of the table.
        while (used_[i]) {
            if (keys_[i] == key) return false;
            i = (i + 1) & (kSlots - 1);
        }
        used_[i] = 1;
        keys_[i] = key;
        order_.push_back(key);
        return true;
    }
    // A set of exactly the limit still counts as complete; the key after that ends it.
    bool full() const { return order_.size() > kMaxValueSetSize; }
    const std::vector<std::uint64_t>& keys() const { return order_; }

  private:
    static constexpr int kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static_assert(kSlots > 2 * kMaxValueSetSize, "the probe needs free slots past the limit");
    std::vector<std::uint64_t> keys_;
    // Occupancy needs its own flags, since every 64-bit value, 0 included, is a possible key.
    std::vector<std::uint8_t> used_;
    // Keeps the keys in first-seen order, so the resulting value set does not depend on where they
    // were hashed to.
    std::vector<std::uint64_t> order_;
};

// A quick mix of a short byte string: the set compares the bytes on a hash match, so the hash only spreads.
std::uint64_t byte_key_hash(std::string_view s) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length seeds the hash because the tail is padded with zeros: "a" and "a\0" load the same
    // word and differ in this seed alone.
    std::uint64_t h = s.size() * kMul;
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        // Copied, not cast, as the string may start at any alignment. The word follows the
        // machine's byte order, so the hash is for use in memory and not for storing.
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        // A multiplication moves information towards the high bits; the shift brings some of it
        // back down so that the next round spreads it again.
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * kMul;
    }
    // The last fold and multiplication matter because `insert` takes its slot from the top 12
    // bits.
    h ^= h >> 32;
    return h * kMul;
}

// Distinct byte strings, referring to the column's bytes during the pass; open addressing sized for the
// value-set limit, kept in first-seen order. `insert` reports whether the key is new.
class ByteKeySet {
  public:
    ByteKeySet() : slots_(kSlots, kEmpty) { order_.reserve(64); }
    ByteKeySet(const ByteKeySet&) = delete;
    ByteKeySet& operator=(const ByteKeySet&) = delete;
    bool insert(std::string_view key) {
        const std::uint64_t h = byte_key_hash(key);
        std::size_t i = h >> (64 - kSlotBits);
        while (slots_[i] != kEmpty) {
            const std::uint32_t at = slots_[i];
            // Comparing the stored hashes first spares most byte comparisons between different
            // keys; the bytes still decide, so two strings with one hash remain two keys.
            if (hashes_[at] == h && order_[at] == key) return false;
            i = (i + 1) & (kSlots - 1);
        }
        // The slot receives the index that the key is about to get, so this has to come before the
        // push.
        slots_[i] = static_cast<std::uint32_t>(order_.size());
        order_.push_back(key);
        hashes_.push_back(h);
        return true;
    }
    bool full() const { return order_.size() > kMaxValueSetSize; }
    const std::vector<std::string_view>& keys() const { return order_; }

  private:
    static constexpr int kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static_assert(kSlots > 2 * kMaxValueSetSize, "the probe needs free slots past the limit");
    std::vector<std::uint32_t> slots_;
    // Views into the column's bytes, so the set must not outlive the column. Entry i of `hashes_`
    // belongs to entry i here.
    std::vector<std::string_view> order_;
    std::vector<std::uint64_t> hashes_;
};

// Types whose values are added up in `fixed_pass`; for the other fixed-width types the sum stays
// 0. UInt64 is left out: one of its values can already exceed the signed 64-bit total.
template <DataType D>
constexpr bool kHasSum =
    D == DataType::Int8 || D == DataType::Int16 || D == DataType::Int32 || D == DataType::Int64 ||
    D == DataType::UInt8 || D == DataType::UInt16 || D == DataType::UInt32 || D == DataType::Decimal;

// The last branch takes every type not named before it, so a new fixed-width type without a branch
// of its own would be labelled an interval.
template <DataType D>
ScalarValue to_scalar(types::element_t<D> v) {
    if constexpr (D == DataType::Bool)
        return ScalarValue::boolean(v != 0);
    else if constexpr (D == DataType::Int8)
        return ScalarValue::int8(v);
    else if constexpr (D == DataType::Int16)
        return ScalarValue::int16(v);
    else if constexpr (D == DataType::Int32)
        return ScalarValue::int32(v);
    else if constexpr (D == DataType::Int64)
        return ScalarValue::int64(v);
    else if constexpr (D == DataType::UInt8)
        return ScalarValue::uint8(v);
    else if constexpr (D == DataType::UInt16)
        return ScalarValue::uint16(v);
    else if constexpr (D == DataType::UInt32)
        return ScalarValue::uint32(v);
    else if constexpr (D == DataType::UInt64)
        return ScalarValue::uint64(v);
    else if constexpr (D == DataType::Float32)
        return ScalarValue::float32(v);
    else if constexpr (D == DataType::Float64)
        return ScalarValue::float64(v);
    else if constexpr (D == DataType::Decimal)
        return ScalarValue::decimal(v);
    else if constexpr (D == DataType::Date)
        return ScalarValue::date(v);
    else if constexpr (D == DataType::Time)
        return ScalarValue::time(v);
    else if constexpr (D == DataType::Timestamp)
        return ScalarValue::timestamp(v);
    else
        return ScalarValue::interval(v);
}

// The key of a fixed-width value: its bit pattern (integers sign- or zero-extended), which is also the
// little-endian payload of its bloom key.
template <class E>
std::uint64_t key_bits(E v) {
    // Floats go by bits, not by value: 0.0 and -0.0 are two keys, and so are NaNs with different
    // payloads. For integers the sign decides the extension: int8 -1 becomes 64 one bits, uint8
    // 255 becomes 0xFF.
    if constexpr (std::is_same_v<E, float>)
        return std::bit_cast<std::uint32_t>(v);
    else if constexpr (std::is_same_v<E, double>)
        return std::bit_cast<std::uint64_t>(v);
    else if constexpr (std::is_signed_v<E>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else
        return static_cast<std::uint64_t>(v);
}

// The inverse of `key_bits`: narrowing drops the extension bits again, so 64 one bits read as int8
// give -1.
template <class E>
E from_key_bits(std::uint64_t k) {
    if constexpr (std::is_same_v<E, float>)
        return std::bit_cast<float>(static_cast<std::uint32_t>(k));
    else if constexpr (std::is_same_v<E, double>)
        return std::bit_cast<double>(k);
    else
        return static_cast<E>(k);
}

// value_set::into_scalars for the fixed-width key types.
template <DataType D>
std::vector<ScalarValue> into_scalars(const KeySet64& set) {
    std::vector<ScalarValue> out;
    out.reserve(set.keys().size());
    for (std::uint64_t k : set.keys()) out.push_back(to_scalar<D>(from_key_bits<types::element_t<D>>(k)));
    return out;
}

// One pass over rows [start, end) of a fixed-width column. Each non-null value goes through
// bounds, sum, distinct set and filter in that order, and a value already in the set leaves the
// loop before the filter.
template <DataType D>
void fixed_pass(const types::FixedArray<D>& a, std::uint64_t start, std::uint64_t end,
                ColumnChunkStats& out) {
    using E = types::element_t<D>;
    constexpr bool kFloat = std::is_floating_point_v<E>;
    const E* vals = a.values.data();
    // A range that reaches past the column is cut at its last row.
    end = std::min<std::uint64_t>(end, a.values.size());
    const bool may_null = a.nulls.any_set();
    const std::uint8_t tag = bloom::scalar_tag(D);
    constexpr unsigned kWidth = sizeof(E);

    bool have = false, nan_seen = false;
    E lo{}, hi{}, first_nan{};
    // Unsigned, so that an overflowing total wraps instead of being undefined. The wrapped figure
    // is still stored; `trusted_chunk_sum` later refuses sums that could have wrapped.
    std::uint64_t sum = 0, nulls = 0;
    KeySet64 set;
    bool set_alive = true;
    BloomFilter* bf = out.bloom ? &*out.bloom : nullptr;

    for (std::uint64_t r = start; r < end; ++r) {
        if (may_null && a.nulls.is_set(r)) {
            ++nulls;
            continue;
        }
        E v = vals[r];
        // Any non-zero byte means true; without this, 1 and 2 would be two distinct keys.
        if constexpr (D == DataType::Bool) v = v != 0 ? 1 : 0;
        if constexpr (kFloat) {
            // A NaN compares false with everything, so as a first bound it would never be
            // replaced. It stays out of the bounds but still reaches the set and the filter below.
            if (std::isnan(v)) {
                if (!nan_seen) first_nan = v;
                nan_seen = true;
            } else if (!have) {
                have = true;
                lo = hi = v;
            } else {
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
        } else {
            if (!have) {
                have = true;
                lo = hi = v;
            } else {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        // This has to precede the shortcut for repeated values, since a repeat still counts: 5, 5,
        // 7 adds up to 17 from two distinct keys.
        if constexpr (kHasSum<D>) sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        // A repeated value sets no new bits, so while the set lives only its new keys reach the filter.
        const std::uint64_t key = key_bits(v);
        if (set_alive) {
            if (!set.insert(key)) continue;
            // The key that overfills the set still reaches the filter below, and from the next row
            // on every value does, repeats included. Nothing seen is missing from the filter.
            set_alive = !set.full();
        }
        if (bf) bf->insert_fixed(tag, key, kWidth);
    }

    out.null_count = nulls;
    if constexpr (kFloat) {
        // With nothing but NaN among the non-null values, the first one becomes both bounds. NaN
        // bounds thus tell readers that the chunk has values but none that can be ordered.
        if (!have && nan_seen) {
            have = true;
            lo = hi = first_nan;
        }
    }
    if (have) {
        out.min = to_scalar<D>(lo);
        out.max = to_scalar<D>(hi);
    }
    out.sum = static_cast<std::int64_t>(sum);
    // A set that passed the limit is incomplete and is not stored, since a reader would take a
    // value absent from it as absent from the chunk. A chunk of nulls stores an empty set.
    if (set_alive) out.value_set = into_scalars<D>(set);
}

// The pass for text and blobs. Until the end it handles views into the column's buffer; bounds and
// set entries are copied into scalars of their own once the loop is done.
template <class Arr>
void bytes_pass(const Arr& a, std::uint64_t start, std::uint64_t end, ColumnChunkStats& out) {
    constexpr bool kText = std::is_same_v<Arr, types::VarCharArray>;
    const auto& offs = a.data.offsets;
    const auto* base = reinterpret_cast<const char*>(a.data.bytes.data());
    end = std::min<std::uint64_t>(end, a.data.len());
    const bool may_null = a.nulls.any_set();
    const std::uint8_t tag = bloom::scalar_tag(Arr::kType);

    bool have = false;
    std::string_view lo, hi;
    std::uint64_t nulls = 0;
    ByteKeySet set;
    bool set_alive = true;
    BloomFilter* bf = out.bloom ? &*out.bloom : nullptr;

    for (std::uint64_t r = start; r < end; ++r) {
        if (may_null && a.nulls.is_set(r)) {
            ++nulls;
            continue;
        }
        // Row r spans the bytes from offset r up to offset r + 1, so offsets 0, 3, 3 describe a
        // three-byte value and an empty one. An empty value is a value, not a null.
        std::string_view v(base + offs[r], offs[r + 1] - offs[r]);
        // While the set lives, a repeated value can move no bound and set no new filter bits.
        if (set_alive) {
            if (!set.insert(v)) continue;
            set_alive = !set.full();
        }
        if (!have) {
            have = true;
            lo = hi = v;
        } else {
            // Compares as unsigned bytes, with no collation: "Z" sorts before "a", and a byte of
            // 0x80 or above sorts after all ASCII.
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        if (bf) {
            std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
            std::uint64_t h1 = kText ? bloom::key_hash_str(tag, b, 0) : bloom::key_hash_bytes(tag, b, 0);
            // The second hash is seeded with the first, and readers have to derive the pair in the
            // same way or they will probe other bits.
            std::uint64_t h2 = kText ? bloom::key_hash_str(tag, b, h1) : bloom::key_hash_bytes(tag, b, h1);
            bf->insert_hashes(h1, h2);
        }
    }

    auto scalar = [](std::string_view s) {
        if constexpr (kText)
            return ScalarValue::varchar(std::string(s));
        else
            return ScalarValue::blob(ScalarValue::Bytes(s.begin(), s.end()));
    };
    out.null_count = nulls;
    if (have) {
        out.min = scalar(lo);
        out.max = scalar(hi);
    }
    if (set_alive) {
        std::vector<ScalarValue> vs;
        vs.reserve(set.keys().size());
        for (std::string_view k : set.keys()) vs.push_back(scalar(k));
        out.value_set = std::move(vs);
    }
}

// The pass for vectors. Bounds follow the total order of `vector_total_order`, so there is no
// separate NaN case as in `fixed_pass`, and each non-null row goes to the filter, repeated or not.
void vector_pass(const types::VectorArray& a, std::uint64_t start, std::uint64_t end, ColumnChunkStats& out) {
    end = std::min<std::uint64_t>(end, a.len());
    std::optional<std::span<const float>> lo;
    std::optional<std::span<const float>> hi;
    std::uint64_t nulls = 0;
    std::unordered_set<std::string> keys;
    std::vector<std::span<const float>> order;
    bool set_alive = true;
    BloomFilter* bf = out.bloom ? &*out.bloom : nullptr;

    for (std::uint64_t r = start; r < end; ++r) {
        if (a.nulls.is_set(r)) {
            ++nulls;
            continue;
        }
        const std::span<const float> v = a.row(r);
        // `lo` and `hi` are set together, so testing one is enough here and after the loop.
        if (!lo) {
            lo = hi = v;
        } else {
            if (types::value_order::vector_total_order(v, *lo) < 0) lo = v;
            if (types::value_order::vector_total_order(v, *hi) > 0) hi = v;
        }
        if (bf) {
            std::uint64_t h1 = bloom::key_hash_vector(v, 0);
            bf->insert_hashes(h1, bloom::key_hash_vector(v, h1));
        }
        if (set_alive) {
            // Distinct means distinct bytes: vectors that differ just in 0.0 against -0.0 are two
            // entries.
            std::string key(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
            if (keys.insert(std::move(key)).second) order.push_back(v);
            set_alive = order.size() <= kMaxValueSetSize;
        }
    }
    out.null_count = nulls;
    if (lo) {
        out.min = ScalarValue::vector(ScalarValue::FloatList(lo->begin(), lo->end()));
        out.max = ScalarValue::vector(ScalarValue::FloatList(hi->begin(), hi->end()));
    }
    if (set_alive) {
        std::vector<ScalarValue> vs;
        vs.reserve(order.size());
        for (const auto v : order) vs.push_back(ScalarValue::vector(ScalarValue::FloatList(v.begin(), v.end())));
        out.value_set = std::move(vs);
    }
}

}  // namespace

namespace writer {

ColumnChunkStats compute_column_chunk_stats(const ColumnArray& column, std::uint64_t start,
                                            std::uint64_t count, bool build_bloom) {
    ColumnChunkStats out;
    // The filter must exist before a pass starts, because each pass takes a pointer to it once;
    // with no filter that pointer is null and the inserts are skipped.
    if (build_bloom) out.bloom = BloomFilter::with_default_size();
    // The passes read plain arrays, so the column is materialized first. A view reaching the
    // visitor below would be a broken invariant, not an input to handle.
    const ColumnArray& plain = column.materialized();
    const std::uint64_t end = start + count;
    types::visit_column(
        [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                bytes_pass(arr, start, end, out);
            } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                vector_pass(arr, start, end, out);
            } else if constexpr (requires { arr.get(); }) {
                common::unreachable("materialized column is a view");
            } else {
                fixed_pass<A::kType>(arr, start, end, out);
            }
        },
        plain);
    return out;
}

}  // namespace writer

namespace segment_stats {

namespace {

bool is_nan(const ScalarValue& v) {
    if (v.is_null()) return false;
    if (v.data_type() == DataType::Float32) return std::isnan(v.as_f32());
    if (v.data_type() == DataType::Float64) return std::isnan(v.as_f64());
    return false;
}

// A vector with a NaN element: like a NaN scalar, such a constant never rules a chunk out.
bool stats_holds_nan(const ScalarValue& v) {
    if (v.is_null() || v.data_type() != DataType::Vector) return false;
    const auto& x = v.as_vector();
    return std::any_of(x.begin(), x.end(), [](float f) { return f != f; });
}

std::weak_ordering stats_order(const ScalarValue& a, const ScalarValue& b) {
    return types::compare_scalars(a, b, types::nulls_last);
}

}  // namespace

// Folds one row group into the running columns. NaN bounds are kept apart in `nan_bound`, because
// one of them would otherwise block or displace the real bounds of other groups.
void RowGroupStatsMerger::add(const RowGroupMeta& g) {
    ++groups_;
    for (std::size_t c = 0; c < columns_.size() && c < g.stats.size(); ++c) {
        const ColumnStats& s = g.stats[c];
        Column& e = columns_[c];
        // NULL bounds over rows that are not all NULL: that group's values are unknown, so no bound holds.
        if ((s.min.is_null() || s.max.is_null()) && s.null_count < s.row_count) e.unknown = true;
        if (!s.min.is_null()) {
            if (is_nan(s.min)) {
                if (!e.nan_bound) e.nan_bound = s.min;
            } else if (!e.min || stats_order(s.min, *e.min) < 0) {
                e.min = s.min;
            }
        }
        e.null_count += s.null_count;
        e.row_count += s.row_count;
        if (!s.max.is_null()) {
            if (is_nan(s.max)) {
                if (!e.nan_bound) e.nan_bound = s.max;
            } else if (!e.max || stats_order(*e.max, s.max) < 0) {
                e.max = s.max;
            }
        }
    }
}

std::vector<ColumnStats> RowGroupStatsMerger::stats() const {
    std::vector<ColumnStats> out;
    // No groups gives an empty list, not a list of empty entries.
    if (groups_ == 0) return out;
    out.reserve(columns_.size());
    for (const Column& e : columns_) {
        ColumnStats s;
        // Only all-NaN chunks: keep NaN rather than claim the column has no values.
        const std::optional<ScalarValue>& min = e.min ? e.min : e.nan_bound;
        const std::optional<ScalarValue>& max = e.max ? e.max : e.nan_bound;
        // A missing bound is a null of type Int64 whatever the column's type is, so test for null
        // before looking at the type.
        s.min = min && !e.unknown ? *min : ScalarValue::null(DataType::Int64);
        s.max = max && !e.unknown ? *max : ScalarValue::null(DataType::Int64);
        s.null_count = e.null_count;
        s.row_count = e.row_count;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<ColumnStats> merge_row_group_stats(const std::vector<RowGroupMeta>& row_groups, std::uint64_t n) {
    RowGroupStatsMerger m(n);
    for (const RowGroupMeta& g : row_groups) m.add(g);
    return m.stats();
}

bool has_column_sum(DataType t) { return types::is_int64_summable(t); }

// Returns the stored sum when the bounds prove that it cannot have wrapped while it was added up,
// otherwise none. It checks for overflow, and does not recompute the sum.
std::optional<std::int64_t> trusted_chunk_sum(const RowGroupMeta& g, std::size_t column, DataType t) {
    if (!has_column_sum(t) || column >= g.sums.size() || column >= g.stats.size()) return std::nullopt;
    const ColumnStats& s = g.stats[column];
    const auto stored = static_cast<std::int64_t>(g.sums[column]);
    if (s.min.is_null() || s.max.is_null()) {
        // No value to add: the only sound stored sum is 0.
        if (s.min.is_null() && s.max.is_null() && stored == 0) return 0;
        return std::nullopt;
    }
    // The comparison of the counts also keeps the unsigned subtraction below from wrapping.
    if (s.min.data_type() != t || s.max.data_type() != t || s.null_count > s.row_count) return std::nullopt;
    // Every partial sum of k values lies in [k * min(lo, 0), k * max(hi, 0)].
    const __int128 k = static_cast<__int128>(s.row_count - s.null_count);
    const __int128 lo = std::min<std::int64_t>(s.min.as_i64(), 0);
    const __int128 hi = std::max<std::int64_t>(s.max.as_i64(), 0);
    if (k * hi > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    if (k * lo < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return stored;
}

std::optional<std::int64_t> trusted_column_sum(const std::vector<RowGroupMeta>& row_groups,
                                               std::size_t column, DataType t) {
    std::int64_t total = 0;
    for (const RowGroupMeta& g : row_groups) {
        auto s = trusted_chunk_sum(g, column, t);
        // One chunk without a usable sum voids the whole column, since a total that lacks a part
        // would be wrong.
        if (!s || __builtin_add_overflow(total, *s, &total)) return std::nullopt;
    }
    return total;
}

// False is a promise that no row equals the constant, so `set` must be the complete set of the
// chunk's values. Constants that equality cannot settle here, null and NaN, answer true.
bool value_set_might_contain(const std::vector<ScalarValue>& set, const ScalarValue& constant) {
    if (constant.is_null() || is_nan(constant) || stats_holds_nan(constant)) return true;
    for (const ScalarValue& v : set) {
        if (v.is_null()) continue;
        // Values of another type are not compared; the chunk is kept for the filter to decide.
        if (v.data_type() != constant.data_type()) return true;
        // SQL equality, as the filter kernels select: -0.0 matches 0.0.
        if (types::value_order::ieee_equal(v, constant)) return true;
    }
    return false;
}

bool bounds_might_match(const std::optional<ScalarValue>& min, const std::optional<ScalarValue>& max,
                        types::analytics::CompareOp op, const ScalarValue& constant) {
    using types::analytics::CompareOp;
    // A missing or null bound is read here as "no values". A caller whose null bounds may also
    // mean "unknown" has to test for that first, as `zone_match` does.
    if (!min || !max || min->is_null() || max->is_null() || constant.is_null()) return false;
    const DataType t = min->data_type();
    const bool float_column = t == DataType::Float32 || t == DataType::Float64;
    // IEEE `<>` of a float column against a constant of its own type is true on NaN rows, which the bounds
    // do not describe.
    if (op == CompareOp::Neq && float_column && constant.data_type() == t) return true;
    if (is_nan(*min) || is_nan(*max)) return false;  // only NaN values: nothing else selects them
    const auto k = types::CompareValue::of(constant);
    const auto lo = types::compare_with_constant(types::CompareValue::of(*min), k);
    const auto hi = types::compare_with_constant(types::CompareValue::of(*max), k);
    if (!lo || !hi) return false;  // no order against the constant: every row compares false
    // `lo` and `hi` tell how min and max stand to the constant. For bounds 10 and 20, the constant
    // 15 gives below and above, so `=` may match; 25 gives below twice, so `=` and `>` are ruled
    // out while `<` may match. `<>` is ruled out when both bounds equal the constant, for then
    // every value does.
    switch (op) {
        case CompareOp::Eq: return *lo <= 0 && *hi >= 0;
        case CompareOp::Neq: return !(*lo == 0 && *hi == 0);
        case CompareOp::Lt: return *lo < 0;
        case CompareOp::Lte: return *lo <= 0;
        case CompareOp::Gt: return *hi > 0;
        case CompareOp::Gte: return *hi >= 0;
    }
    return true;
}

// Sorts a zone into no row, every row or undecided. Bounds 10 and 20 under `<`: the constant 5
// gives NoMatch, 15 MayMatch and 25 AllMatch. The code `op` indexes `kOps`: 0 is `=`, 1 `<`, 2
// `<=`, 3 `>` and 4 `>=`.
RangeMatch zone_match(const ColumnStats& s, std::uint8_t op, const ScalarValue& constant) {
    using types::analytics::CompareOp;
    if (op > 4) return RangeMatch::MayMatch;
    // The test for rows keeps an entry with both counts 0 from passing as all null.
    if (s.row_count != 0 && s.null_count == s.row_count) return RangeMatch::NoMatch;
    // Nulls here stand for unknown bounds. This has to come before `bounds_might_match`, which
    // would read them as a chunk without values.
    if (s.min.is_null() || s.max.is_null()) return RangeMatch::MayMatch;
    if (constant.is_null()) return op == 1 || op == 3 ? RangeMatch::NoMatch : RangeMatch::MayMatch;
    static constexpr CompareOp kOps[] = {CompareOp::Eq, CompareOp::Lt, CompareOp::Lte, CompareOp::Gt,
                                         CompareOp::Gte};
    if (!bounds_might_match(s.min, s.max, kOps[op], constant)) return RangeMatch::NoMatch;
    // AllMatch lets no row fail. A null row satisfies no comparison, and float bounds say nothing
    // of NaN rows, so neither case can go beyond MayMatch.
    if (s.null_count != 0 || types::is_float(s.min.data_type())) return RangeMatch::MayMatch;
    // The bounds met the constant, so both compare with it.
    const auto lo = types::compare_with_constant(s.min, constant);
    const auto hi = types::compare_with_constant(s.max, constant);
    if (!lo || !hi) return RangeMatch::MayMatch;
    bool all = false;
    // The far bound decides: if even the maximum is below the constant, every value is, and for
    // `>` the minimum does the same. Equality needs both bounds on the constant.
    switch (op) {
        case 0: all = *lo == 0 && *hi == 0; break;
        case 1: all = *hi < 0; break;
        case 2: all = *hi <= 0; break;
        case 3: all = *lo > 0; break;
        case 4: all = *lo >= 0; break;
    }
    return all ? RangeMatch::AllMatch : RangeMatch::MayMatch;
}

}  // namespace segment_stats
}  // namespace korvel::storage::segment
