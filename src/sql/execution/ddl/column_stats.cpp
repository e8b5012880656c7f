/*
 * Gathers table statistics from batches of rows: null counts, approximate distinct counts and, for
 * single columns, bounds and a histogram. Non-NULL rows are turned into key bytes and hashed; the
 * hash feeds a fixed set of registers from which the distinct count is later estimated, so memory
 * does not grow with the number of rows. For a single column the same hash also picks a slot of
 * recently seen keys and seeds the priority that decides which rows stay in the sample. State
 * builds up over calls to update, and finish turns it into a catalog record without changing it.
 */
#include "sql/execution/ddl/column_stats.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/siphash.h"
#include "sql/execution/sort/compare_scalars.h"

namespace korvel::sql::execution::ddl {

namespace schema = storage::catalog::schema;
using common::siphash::SipHasher13;
using types::DataType;

namespace column_stats {

// The low bits pick the register, so the mask needs kRegisters to be a power of two. The rank is
// one more than the leading zeros of the upper 52 bits: a hash with its top bit set gives 12 - 11
// = 1, one with none of those bits set gives 64 - 11 = 53. A register at 0 has therefore received
// no hash.
void add_hash(Registers& registers, std::uint64_t hash) {
    const std::size_t j = static_cast<std::size_t>(hash & (kRegisters - 1));
    const auto rank = static_cast<std::uint8_t>(std::countl_zero(hash >> 12) - 11);
    if (rank > registers[j]) registers[j] = rank;
}

// HyperLogLog estimate: the harmonic mean of 2^rank over the registers, scaled by alpha and m. A
// repeated value hashes alike and changes no register, so only distinct values move the result.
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
    // Few values leave registers empty, and counting those is more accurate in that range. With
    // all m empty the logarithm of m / m is 0, so no input gives exactly 0; the zeros test
    // prevents a division by zero.
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    const double rounded = std::round(e);
    if (!(rounded > 0.0)) return 0;
    // As a double this literal is 2^63, one more than the largest int64, so equality must saturate
    // too or the cast would be out of range.
    if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(rounded);
}

}  // namespace column_stats

namespace {

std::int64_t column_stats_clamp(std::uint64_t n) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(n, kMax));
}

void column_stats_bump(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

std::uint32_t column_stats_u32_at(const std::vector<std::uint8_t>& key, std::size_t at) {
    std::uint32_t v = 0;
    // The offset need not be aligned for a 32-bit read, hence memcpy. A key too short to hold a
    // length reads as 0.
    if (key.size() >= at + 4) std::memcpy(&v, key.data() + at, 4);
    return v;
}

// The hash input of a non-NULL row is its key bytes: type tag, presence byte, then for text, bytes and
// vectors a u32 length before the payload.
bool column_stats_sampleable(DataType type, const std::vector<std::uint8_t>& key) {
    switch (type) {
        case DataType::VarChar:
        case DataType::Blob:
            return column_stats_u32_at(key, 2) <= column_stats::kSampleMaxBytes;
        case DataType::Vector:
            return column_stats_u32_at(key, 2) <= column_stats::kSampleMaxElements;
        default:
            return true;
    }
}

}  // namespace

ColumnStatsAccumulator::ColumnStatsAccumulator() {
    sample_.reserve(column_stats::kSampleLimit);
}

void ColumnStatsAccumulator::update(const types::ColumnArray& column) {
    const std::size_t n = column.len();
    const DataType type = column.data_type();
    const types::Int64Array* ints = column.get_if<types::Int64Array>();
    for (std::size_t row = 0; row < n; ++row) {
        if (column.is_null(row)) {
            column_stats_bump(null_count_);
            continue;
        }
        column_stats_bump(non_null_count_);
        key_.clear();
        column.append_key_bytes(row, key_);
        SipHasher13 hasher;
        hasher.write(key_.data(), key_.size());
        const std::uint64_t hash = hasher.finish();
        column_stats::add_hash(registers_, hash);
        if (ints != nullptr) {
            // Integers compare cheaply enough to skip the table of seen keys.
            update_int_bounds(ints->values[row]);
        } else if (std::vector<std::uint8_t>& seen = seen_[hash % seen_.size()]; seen != key_) {
            // Bounds only widen, so a value seen once lies within them for good: a repeat needs no comparison.
            update_bounds(column, row);
            // One key per slot, replaced on a collision. The whole key is compared, so two values
            // sharing a slot cost extra comparisons but never hide a new bound.
            seen.assign(key_.begin(), key_.end());
        }
        // Long values stay out of the sample only; they have already counted towards the distinct
        // count and the bounds.
        if (!column_stats_sampleable(type, key_)) continue;
        // The hash continues from the key with the row's ordinal, so equal values get different
        // priorities. Rows are sampled, not distinct values, and a frequent value fills more of
        // the histogram.
        hasher.write_u64(non_null_count_);
        offer_sample(column, row, hasher.finish());
    }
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
    if (!below) below = sort::compare_scalars(column.scalar(row), *min_, sort::nulls_last);
    // A value below the minimum cannot be above the maximum, so the second comparison is skipped.
    if (*below < 0) {
        min_ = column.scalar(row);
        return;
    }
    std::optional<std::weak_ordering> above = column.compare_with_scalar(row, *max_);
    if (!above) above = sort::compare_scalars(column.scalar(row), *max_, sort::nulls_last);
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

void ColumnStatsAccumulator::offer_sample(const types::ColumnArray& column, std::size_t row,
                                          std::uint64_t priority) {
    // Makes the heap's front the largest priority. The sample is thus the kSampleLimit rows with
    // the smallest priorities, and a newcomer must beat the front to replace it.
    const auto by_priority = [](const Sampled& a, const Sampled& b) { return a.priority < b.priority; };
    if (sample_.size() < column_stats::kSampleLimit) {
        sample_.push_back(Sampled{column.scalar(row), priority});
        std::push_heap(sample_.begin(), sample_.end(), by_priority);
        return;
    }
    if (priority >= sample_.front().priority) return;
    std::pop_heap(sample_.begin(), sample_.end(), by_priority);
    sample_.back() = Sampled{column.scalar(row), priority};
    std::push_heap(sample_.begin(), sample_.end(), by_priority);
}

schema::ColumnStatisticsMeta ColumnStatsAccumulator::finish() const {
    schema::ColumnStatisticsMeta out;
    out.distinct_count = column_stats::estimate_distinct(registers_);
    out.null_count = column_stats_clamp(null_count_);
    out.min_value = min_;
    out.max_value = max_;
    std::vector<const types::ScalarValue*> values;
    values.reserve(sample_.size());
    // Pointers are sorted so that no value is copied; they stay valid because sample_ does not
    // change here.
    for (const Sampled& s : sample_) values.push_back(&s.value);
    std::sort(values.begin(), values.end(),
              [](const types::ScalarValue* a, const types::ScalarValue* b) {
                  return sort::compare_scalars(*a, *b, sort::nulls_last) < 0;
              });
    const std::size_t n = values.size();
    // Rounded up: 10 values in 4 buckets would give a width of 3 and buckets of 3, 3, 3 and 1. An
    // empty sample gives no buckets.
    const std::size_t width = (n + column_stats::kHistogramBuckets - 1) / column_stats::kHistogramBuckets;
    for (std::size_t first = 0; first < n;) {
        // The bucket then grows over values equal to its last one, so equal values never straddle
        // two buckets. Counts are of sampled rows, not of table rows.
        std::size_t end = std::min(first + width, n);
        while (end < n && sort::compare_scalars(*values[end], *values[end - 1], sort::nulls_last) == 0) ++end;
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
    for (std::uint64_t p : positions_) all_present = all_present && p < cols.size();
    const std::size_t rows = batch.num_rows();
    for (std::size_t row = 0; row < rows; ++row) {
        // When the batch lacks one of the positions, every row counts as null, and the loop below
        // must not run because it would index past the columns.
        bool null = !all_present;
        for (std::size_t k = 0; !null && k < positions_.size(); ++k) null = cols[positions_[k]].is_null(row);
        if (null) {
            column_stats_bump(null_count_);
            continue;
        }
        key_.clear();
        // The keys are joined without a separator. The length stored before text keeps ("a", "bc")
        // and ("ab", "c") apart.
        for (std::uint64_t p : positions_) cols[p].append_key_bytes(row, key_);
        SipHasher13 hasher;
        hasher.write(key_.data(), key_.size());
        column_stats::add_hash(registers_, hasher.finish());
    }
}

schema::CompositeStatisticsMeta CompositeStatsAccumulator::finish() const {
    schema::CompositeStatisticsMeta out;
    out.columns = columns_;
    out.distinct_count = column_stats::estimate_distinct(registers_);
    out.null_count = column_stats_clamp(null_count_);
    out.unique = unique_;
    return out;
}

}  // namespace korvel::sql::execution::ddl
