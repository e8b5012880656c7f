/*
 * Turns column values into distinct-count registers, NULL counts, bounds and a sample that ends up
 * as a histogram; column groups get only registers and a NULL count. A value's key bytes are
 * hashed for the registers, and the same hash continued with the row's ordinal among the non-NULL
 * values gives its sample priority. The sample keeps the smallest priorities, so accumulators fed
 * consecutive pieces and merged in table order agree with a single pass. While a column is fed the
 * sample notes only row numbers, and the values are built before the update returns.
 */
#include "storage/segment_manager/column_stats.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/saturating.h"
#include "common/siphash.h"
#include "types/compare_scalars.h"

namespace korvel::storage::segment_manager {

namespace schema = storage::catalog::schema;
using common::siphash::SipHasher13;
using types::DataType;

namespace statistics {

void sketch_add(Registers& registers, std::uint64_t hash) {
    const std::size_t j = static_cast<std::size_t>(hash & (kRegisters - 1));
    // The shift leaves at least 12 leading zeros, so subtracting 11 makes the rank start at 1: a
    // hash with its top bit set gives 12 - 11 = 1, and one whose upper 52 bits are all zero gives
    // 64 - 11 = 53. Rank 0 is thus left to mean an untouched register.
    const auto rank = static_cast<std::uint8_t>(std::countl_zero(hash >> 12) - 11);
    if (rank > registers[j]) registers[j] = rank;
}

// HyperLogLog estimate: a bias constant times m squared over the sum of 2^-register, so a few
// large registers barely move the result.
std::int64_t estimate_distinct(const Registers& registers) {
    constexpr double m = static_cast<double>(kRegisters);
    const double alpha = 0.7213 / (1.0 + 1.079 / m);
    double sum = 0.0;
    std::size_t zeros = 0;
    for (std::uint8_t r : registers) {
        sum += std::ldexp(1.0, -static_cast<int>(r));
        if (r == 0) ++zeros;
    }
    sum = std::max(sum, DBL_MIN);
    double e = alpha * m * m / sum;
    // With many registers still zero the raw estimate is too high, so the share of empty ones is
    // used instead. An empty column gives 4096 * ln(4096/4096) = 0, where the raw formula would
    // give about 2954; a single filled register gives 4096 * ln(4096/4095), which rounds to 1.
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    const double rounded = std::round(e);
    if (!(rounded > 0.0)) return 0;
    // As a double this literal is 2^63, the first value that no longer fits, so the comparison
    // must include equality: casting it would be undefined.
    if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(rounded);
}

}  // namespace statistics

namespace {

std::int64_t column_stats_clamp(std::uint64_t n) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(n, kMax));
}

void column_stats_bump(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// Reads the length that follows the tag and presence bytes when `at` is 2. A key too short to hold
// one yields 0, which passes the size limits.
std::uint32_t column_stats_u32_at(const std::vector<std::uint8_t>& key, std::size_t at) {
    std::uint32_t v = 0;
    if (key.size() >= at + 4) std::memcpy(&v, key.data() + at, 4);
    return v;
}

// The hash input of a non-NULL row is its key bytes: type tag, presence byte, then for text, bytes and
// vectors a u32 length before the payload.
bool column_stats_sampleable(DataType type, const std::vector<std::uint8_t>& key) {
    switch (type) {
        case DataType::VarChar:
        case DataType::Blob:
            return column_stats_u32_at(key, 2) <= statistics::kSampleMaxBytes;
        case DataType::Vector:
            return column_stats_u32_at(key, 2) <= statistics::kSampleMaxElements;
        default:
            return true;
    }
}

}  // namespace

ColumnStatsAccumulator::ColumnStatsAccumulator(std::uint64_t non_null_before) : non_null_before_(non_null_before) {}

// Must run before the row's priority is computed: the priority hashes the count including this
// row, so the first value of an accumulator has ordinal `non_null_before_` + 1. A second piece
// started with 1000 numbers its first value 1001, as a single pass would.
void ColumnStatsAccumulator::count_non_null() {
    column_stats_bump(non_null_count_);
}

// The dictionary, INT64 and general paths must give a value the same hash and priority, since
// accumulators fed in different ways can be merged.
void ColumnStatsAccumulator::update(const types::ColumnArray& column) {
    if (const auto* dict = column.get_if<types::DictionaryVarChar>()) {
        update_dictionary(column, *dict);
        return;
    }
    const std::size_t n = column.len();
    const DataType type = column.data_type();
    const types::Int64Array* ints = column.get_if<types::Int64Array>();
    if (ints != nullptr) {
        // The key bytes `append_key_bytes` writes (tag, presence, 8 little-endian value bytes), hashed by whole
        // words: the first holds tag, presence and six value bytes; the last two value bytes are the tail of
        // the value's hash and start the second word of the priority's.
        const std::uint64_t head = std::uint64_t{types::data_type_tag(DataType::Int64)} | (std::uint64_t{1} << 8);
        for (std::size_t row = 0; row < n; ++row) {
            if (ints->nulls.is_set(row)) {
                column_stats_bump(null_count_);
                continue;
            }
            count_non_null();
            const std::int64_t v = ints->values[row];
            const auto bits = static_cast<std::uint64_t>(v);
            common::siphash::Sip13Words state(0, 0);
            state.absorb(head | (bits << 16));
            const std::uint64_t tail = bits >> 48;
            // The state is copied because finishing is for the value alone, while the original
            // goes on to absorb the ordinal. The top byte of a SipHash final word is the input
            // length: 10 for the key bytes here, 18 once the 8 ordinal bytes are added below.
            common::siphash::Sip13Words value_hash = state;
            statistics::sketch_add(registers_, value_hash.finish((std::uint64_t{10} << 56) | tail));
            update_int_bounds(v);
            const std::uint64_t count = non_null_before_ + non_null_count_;
            // The second word joins the value's last two bytes with the low six bytes of the
            // ordinal; the ordinal's top two bytes are left for the final word.
            state.absorb(tail | (count << 16));
            const std::uint64_t priority = state.finish((std::uint64_t{18} << 56) | (count >> 48));
            if (priority < threshold_) offer_sample(row, priority);
        }
        take_pending(column);
        return;
    }
    for (std::size_t row = 0; row < n; ++row) {
        if (column.is_null(row)) {
            column_stats_bump(null_count_);
            continue;
        }
        count_non_null();
        key_.clear();
        column.append_key_bytes(row, key_);
        SipHasher13 hasher;
        hasher.write(key_.data(), key_.size());
        const std::uint64_t hash = hasher.finish();
        statistics::sketch_add(registers_, hash);
        // A small cache indexed by hash: the whole key is compared, so two values sharing a slot
        // only evict each other and cost another bounds check, never a wrong skip.
        if (std::vector<std::uint8_t>& seen = seen_[hash % seen_.size()]; seen != key_) {
            // Bounds only widen, so a value seen once lies within them for good: a repeat needs no comparison.
            update_bounds(column, row);
            seen.assign(key_.begin(), key_.end());
        }
        // An oversized value is left out of the sample only. It has already counted in the
        // registers and bounds, and it has used up an ordinal, so later priorities do not depend
        // on the size limit.
        if (!column_stats_sampleable(type, key_)) continue;
        // Mixing in the ordinal gives repeats of one value separate priorities, so the sample is
        // drawn over rows and frequent values appear in it in proportion.
        hasher.write_u64(non_null_before_ + non_null_count_);
        if (const std::uint64_t priority = hasher.finish(); priority < threshold_) offer_sample(row, priority);
    }
    take_pending(column);
}

// Entries are prepared when a non-NULL row first uses them, so a dictionary value that no row
// refers to affects neither the registers nor the bounds.
void ColumnStatsAccumulator::update_dictionary(const types::ColumnArray& column, const types::DictionaryVarChar& dict) {
    // An entry is hashed, counted in the registers and weighed against the bounds once; its rows only
    // finish the sample priority from the hasher it left.
    dictionary_.assign(dict.dictionary.len(), DictionaryEntry());
    DictionaryEntry outside;  // a code past the dictionary, hashed as its own row says
    const std::size_t n = dict.codes.size();
    for (std::size_t row = 0; row < n; ++row) {
        if (dict.nulls.is_set(row)) {
            column_stats_bump(null_count_);
            continue;
        }
        count_non_null();
        const std::uint32_t code = dict.codes[row];
        DictionaryEntry& entry = code < dictionary_.size() ? dictionary_[code] : outside;
        if (!entry.ready) {
            key_.clear();
            column.append_key_bytes(row, key_);
            entry.hasher = SipHasher13();
            entry.hasher.write(key_.data(), key_.size());
            entry.sampleable = column_stats_sampleable(DataType::VarChar, key_);
            // The shared `outside` entry never becomes ready, so each row with a code past the
            // dictionary is hashed afresh rather than taking the previous such row's hash.
            entry.ready = code < dictionary_.size();
            statistics::sketch_add(registers_, entry.hasher.finish());
            update_bounds(column, row);
        }
        if (!entry.sampleable) continue;
        // Works on a copy, so the entry's hasher stays just past the key bytes for the next row.
        SipHasher13 priority = entry.hasher;
        priority.write_u64(non_null_before_ + non_null_count_);
        if (const std::uint64_t p = priority.finish(); p < threshold_) offer_sample(row, p);
    }
    take_pending(column);
}

// Requires `later` to have been built with the right `non_null_before`, as its priorities are
// taken over unchanged. The larger of two registers is what adding both sets of hashes to one
// would leave.
void ColumnStatsAccumulator::merge(ColumnStatsAccumulator&& later) {
    for (std::size_t i = 0; i < registers_.size(); ++i) registers_[i] = std::max(registers_[i], later.registers_[i]);
    null_count_ = base::saturating_add(null_count_, later.null_count_);
    non_null_count_ = base::saturating_add(non_null_count_, later.non_null_count_);
    // A later bound replaces an earlier one only when strictly beyond it, as in one pass.
    if (later.min_ && (!min_ || types::compare_scalars(*later.min_, *min_, types::nulls_last) < 0)) {
        min_ = std::move(later.min_);
    }
    if (later.max_ && (!max_ || types::compare_scalars(*later.max_, *max_, types::nulls_last) > 0)) {
        max_ = std::move(later.max_);
    }
    // The sample is the values of smallest priority, whichever piece they came from.
    for (const Sampled& s : later.sample_) {
        // Slots are local to each accumulator, so an admitted value moves from its old slot to the
        // one given out here.
        if (const std::optional<std::uint32_t> slot = admit(s.priority)) values_[*slot] = std::move(later.values_[s.slot]);
    }
    shrink_sample();
}

void ColumnStatsAccumulator::update_bounds(const types::ColumnArray& column, std::size_t row) {
    if (!min_ || !max_) {
        types::ScalarValue v = column.scalar(row);
        if (!min_) min_ = v;
        if (!max_) max_ = std::move(v);
        return;
    }
    std::optional<std::weak_ordering> below = column.compare_with_scalar(row, *min_);
    // No comparison (a NaN): the total order.
    if (!below) below = types::compare_scalars(column.scalar(row), *min_, types::nulls_last);
    // A value below the minimum cannot also exceed the maximum, so the second comparison is
    // skipped.
    if (*below < 0) {
        min_ = column.scalar(row);
        return;
    }
    std::optional<std::weak_ordering> above = column.compare_with_scalar(row, *max_);
    if (!above) above = types::compare_scalars(column.scalar(row), *max_, types::nulls_last);
    if (*above > 0) max_ = column.scalar(row);
}

void ColumnStatsAccumulator::update_int_bounds(std::int64_t v) {
    if (!min_ || !max_) {
        min_ = types::ScalarValue::int64(v);
        max_ = min_;
    } else if (v < min_->as_i64()) {
        min_ = types::ScalarValue::int64(v);
    } else if (v > max_->as_i64()) {
        max_ = types::ScalarValue::int64(v);
    }
}

// The caller must fill the returned slot, either with a value at once or with a pending row.
std::optional<std::uint32_t> ColumnStatsAccumulator::admit(std::uint64_t priority) {
    if (priority >= threshold_) return std::nullopt;
    // At 4096 candidates the list is cut to 2048, which lowers the threshold, so the candidate
    // that prompted the cut has to be tested again.
    if (sample_.size() == 2 * statistics::kSampleLimit) {
        shrink_sample();
        if (priority >= threshold_) return std::nullopt;
    }
    std::uint32_t slot = 0;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(values_.size());
        values_.emplace_back();
        // `pending_` grows together with `values_`, so a slot number is valid in both.
        pending_.push_back(-1);
    }
    sample_.push_back(Sampled{priority, slot});
    return slot;
}

void ColumnStatsAccumulator::shrink_sample() {
    constexpr std::size_t kKeep = statistics::kSampleLimit;
    if (sample_.size() <= kKeep) return;
    // Selection instead of a heap: a candidate costs a comparison, and the cut a linear pass per sample's worth.
    std::nth_element(sample_.begin(), sample_.begin() + (kKeep - 1), sample_.end(),
                     [](const Sampled& a, const Sampled& b) { return a.priority < b.priority; });
    // After the selection this position holds the 2048th smallest priority. Later candidates must
    // be strictly below it; with 2048 or fewer candidates the threshold stays as it was.
    threshold_ = sample_[kKeep - 1].priority;
    for (std::size_t i = kKeep; i < sample_.size(); ++i) {
        const std::uint32_t slot = sample_[i].slot;
        // Cancels a row still waiting for its value, since `pending_slots_` may go on listing the
        // slot after it is freed.
        pending_[slot] = -1;
        values_[slot] = types::ScalarValue();
        free_slots_.push_back(slot);
    }
    sample_.resize(kKeep);
}

void ColumnStatsAccumulator::offer_sample(std::size_t row, std::uint64_t priority) {
    const std::optional<std::uint32_t> slot = admit(priority);
    if (!slot) return;
    pending_[*slot] = static_cast<std::int64_t>(row);
    pending_slots_.push_back(*slot);
}

// Must be given the same column the rows were offered from, before another is fed, because
// `pending_` holds bare row numbers.
void ColumnStatsAccumulator::take_pending(const types::ColumnArray& column) {
    for (std::uint32_t slot : pending_slots_) {
        // A slot can be listed although its row was dropped, or twice when it was freed and reused
        // within the column; the mark lets the surviving row's value be built once.
        if (pending_[slot] < 0) continue;
        values_[slot] = column.scalar(static_cast<std::size_t>(pending_[slot]));
        pending_[slot] = -1;
    }
    pending_slots_.clear();
    // A tight threshold after each column, for the pieces read beside this one.
    shrink_sample();
}

schema::ColumnStatisticsMeta ColumnStatsAccumulator::finish() const {
    schema::ColumnStatisticsMeta out;
    out.distinct_count = statistics::estimate_distinct(registers_);
    out.null_count = column_stats_clamp(null_count_);
    out.min_value = min_;
    out.max_value = max_;
    // Ordered by priority first, so that values comparing equal keep an order that does not depend on how
    // the heap was built.
    std::vector<Sampled> by_priority = sample_;
    std::sort(by_priority.begin(), by_priority.end(),
              [](const Sampled& a, const Sampled& b) { return a.priority < b.priority; });
    if (by_priority.size() > statistics::kSampleLimit) by_priority.resize(statistics::kSampleLimit);
    std::vector<const types::ScalarValue*> values;
    values.reserve(by_priority.size());
    for (const Sampled& s : by_priority) values.push_back(&values_[s.slot]);
    std::stable_sort(values.begin(), values.end(),
              [](const types::ScalarValue* a, const types::ScalarValue* b) {
                  return types::compare_scalars(*a, *b, types::nulls_last) < 0;
              });
    const std::size_t n = values.size();
    // Rounded up, so at most 32 buckets result: 2048 values give a width of 64, and 100 give (100
    // + 31) / 32 = 4. With no values the loop does not run and the histogram stays empty.
    const std::size_t width = (n + statistics::kHistogramBuckets - 1) / statistics::kHistogramBuckets;
    for (std::size_t first = 0; first < n;) {
        // A bucket stretches over values equal to its last one, so no value is split between two.
        // With width 4 and the values at 3, 4 and 5 equal, the first bucket ends at 6 and counts
        // 6. Counts are of sampled values, not table rows.
        std::size_t end = std::min(first + width, n);
        while (end < n && types::compare_scalars(*values[end], *values[end - 1], types::nulls_last) == 0) ++end;
        const std::size_t count = end - first;
        out.histogram.push_back(schema::HistogramBucketMeta{
            *values[first], *values[end - 1],
            static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()))});
        first = end;
    }
    return out;
}

CompositeStatsAccumulator::CompositeStatsAccumulator(std::vector<std::string> columns,
                                                     std::vector<std::uint64_t> positions, bool unique)
    : columns_(std::move(columns)), positions_(std::move(positions)), unique_(unique) {}

void CompositeStatsAccumulator::update(const types::RecordBatch& batch) {
    const std::vector<types::ColumnArray>& cols = batch.columns();
    bool all_present = true;
    // If the batch lacks one of the columns every row counts as NULL, and no missing position is
    // ever indexed.
    for (std::uint64_t p : positions_) all_present = all_present && p < cols.size();
    const std::size_t rows = batch.num_rows();
    for (std::size_t row = 0; row < rows; ++row) {
        bool null = !all_present;
        for (std::size_t k = 0; !null && k < positions_.size(); ++k) null = cols[positions_[k]].is_null(row);
        if (null) {
            column_stats_bump(null_count_);
            continue;
        }
        key_.clear();
        // The keys are joined without a separator; the length stored in each text key keeps ("a",
        // "bc") and ("ab", "c") apart.
        for (std::uint64_t p : positions_) cols[p].append_key_bytes(row, key_);
        SipHasher13 hasher;
        hasher.write(key_.data(), key_.size());
        statistics::sketch_add(registers_, hasher.finish());
    }
}

// Maximum and sum do not depend on order, so unlike the column accumulators these may be merged in
// any sequence.
void CompositeStatsAccumulator::merge(const CompositeStatsAccumulator& other) {
    for (std::size_t i = 0; i < registers_.size(); ++i) registers_[i] = std::max(registers_[i], other.registers_[i]);
    null_count_ = base::saturating_add(null_count_, other.null_count_);
}

schema::CompositeStatisticsMeta CompositeStatsAccumulator::finish() const {
    schema::CompositeStatisticsMeta out;
    out.columns = columns_;
    out.distinct_count = statistics::estimate_distinct(registers_);
    out.null_count = column_stats_clamp(null_count_);
    out.unique = unique_;
    return out;
}

}  // namespace korvel::storage::segment_manager
