#pragma once
// The sketches ANALYZE TABLE fills in one pass over a table's live rows: per column a 4096-register
// distinct-count sketch, NULL and non-NULL counts, minimum and maximum and a sample of at most 2048 values;
// per column group a sketch of the value tuples and a NULL count; they fill the plain statistics records of
// the catalog.
// One accumulator per column or group, filled by one thread; copyable values.

#include <array>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/catalog/schema/statistics.h"
#include "common/siphash.h"
#include "types/column_array.h"
#include "types/column_views.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager {

namespace statistics {
inline constexpr std::size_t kRegisters = 4096;
inline constexpr std::size_t kSampleLimit = 2048;
inline constexpr std::size_t kSampleMaxBytes = 1024;      // longer VARCHAR and BLOB values are not sampled
inline constexpr std::size_t kSampleMaxElements = 256;    // nor VECTOR values of more elements
inline constexpr std::size_t kHistogramBuckets = 32;

using Registers = std::array<std::uint8_t, kRegisters>;

// Register index: the low 12 bits; rank: the 1-based position of the first set bit among the other 52 (53
// when none is set). The register keeps the larger value.
void sketch_add(Registers& registers, std::uint64_t hash);
// The distinct-count estimate of the registers, with the small-range correction, rounded and clamped to
// 0 .. 2^63 - 1.
std::int64_t estimate_distinct(const Registers& registers);
}  // namespace statistics

class ColumnStatsAccumulator {
  public:
    // `non_null_before`: the column's non-NULL values of the table that come before this accumulator's
    // first one, when a pass fills one accumulator per piece of the table and merges them in order.
    explicit ColumnStatsAccumulator(std::uint64_t non_null_before = 0);

    // Every row of the column in order; NULLs (BOOL's null state too) only count.
    void update(const types::ColumnArray& column);
    // Takes in the accumulator of the rows that follow this one's: the result is what one accumulator fed
    // both in order would hold.
    void merge(ColumnStatsAccumulator&& later);
    storage::catalog::schema::ColumnStatisticsMeta finish() const;

    std::uint64_t null_count() const { return null_count_; }
    std::uint64_t non_null_count() const { return non_null_count_; }
    std::size_t sample_size() const { return std::min(sample_.size(), statistics::kSampleLimit); }
    // No value of this priority or above can join the sample any more. A piece read in parallel takes the
    // threshold of the pieces before it, whose sample is full, so it keeps nothing the merge would drop.
    std::uint64_t sample_threshold() const { return threshold_; }
    void set_sample_threshold(std::uint64_t threshold) { threshold_ = std::min(threshold_, threshold); }

  private:
    // A sample entry: its priority and the slot holding its value.
    struct Sampled {
        std::uint64_t priority = 0;
        std::uint32_t slot = 0;
    };
    // What a dictionary entry's rows share: the hasher fed its hash input, once per row group.
    struct DictionaryEntry {
        common::siphash::SipHasher13 hasher;
        bool ready = false;
        bool sampleable = false;
    };
    void update_dictionary(const types::ColumnArray& column, const types::DictionaryVarChar& dict);
    void update_bounds(const types::ColumnArray& column, std::size_t row);
    // The same for a plain INT64 column, without building values.
    void update_int_bounds(std::int64_t v);
    // The slot an entry of this priority goes into, or none when it can no longer be among the smallest.
    std::optional<std::uint32_t> admit(std::uint64_t priority);
    // Keeps the `kSampleLimit` candidates of smallest priority and raises the threshold to the largest kept.
    void shrink_sample();
    // Admits row `row` of the column being fed; its value is built once the column is done
    // (`take_pending`), so a row pushed out again by a later one of the same column costs no value.
    void offer_sample(std::size_t row, std::uint64_t priority);
    void take_pending(const types::ColumnArray& column);
    void count_non_null();

    statistics::Registers registers_{};
    // The candidates, at most twice the sample: the sample is the `kSampleLimit` of smallest priority among
    // them, and nothing at or above the threshold can join it any more.
    std::vector<Sampled> sample_;
    std::uint64_t threshold_ = std::numeric_limits<std::uint64_t>::max();
    std::vector<types::ScalarValue> values_;  // by slot
    std::vector<std::uint32_t> free_slots_;
    std::vector<std::int64_t> pending_;       // by slot: the row of the column being fed it waits for, or -1
    std::vector<std::uint32_t> pending_slots_;
    std::optional<types::ScalarValue> min_;
    std::optional<types::ScalarValue> max_;
    std::uint64_t null_count_ = 0;
    std::uint64_t non_null_count_ = 0;
    std::uint64_t non_null_before_ = 0;
    std::vector<std::uint8_t> key_;  // the hash input of the row at hand, reused
    std::vector<DictionaryEntry> dictionary_;  // by code, for the row group at hand
    // Hash inputs of values already weighed against the bounds, one per slot by hash.
    std::vector<std::vector<std::uint8_t>> seen_ = std::vector<std::vector<std::uint8_t>>(256);
};

class CompositeStatsAccumulator {
  public:
    // `positions` are the group's columns in the table schema, in `columns` order.
    CompositeStatsAccumulator(std::vector<std::string> columns, std::vector<std::uint64_t> positions, bool unique);

    // A row with a NULL or a column the batch lacks only counts as NULL; any other row's value tuple, in
    // group order, goes into the sketch.
    void update(const types::RecordBatch& batch);
    // Takes in the accumulator of the same set over other rows.
    void merge(const CompositeStatsAccumulator& other);
    storage::catalog::schema::CompositeStatisticsMeta finish() const;

  private:
    std::vector<std::string> columns_;
    std::vector<std::uint64_t> positions_;
    bool unique_ = false;
    statistics::Registers registers_{};
    std::uint64_t null_count_ = 0;
    std::vector<std::uint8_t> key_;
};

}  // namespace korvel::storage::segment_manager
