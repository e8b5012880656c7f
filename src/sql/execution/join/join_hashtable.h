#pragma once
// The build side of an in-memory hash join: every build batch kept whole, a flat map from key to the
// build rows carrying it (chained in append order), and one matched byte per build row for the outer,
// semi and anti joins. Keys are hashed under the process seed. Owned by one join operator and used from
// the thread that drives it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/hash_seed.h"
#include "common/siphash.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/join/key_tuple.h"
#include "common/flat_key_map.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::join_hashtable {

// A build row: its batch and its row within the batch.
struct BuildPosition {
    std::uint64_t batch = 0;
    std::uint64_t row = 0;
    friend bool operator==(const BuildPosition&, const BuildPosition&) = default;
};

// The key tuple of a row at `key_columns`; none when a position is not a column of the batch, when the
// row is NULL in a key column, or (with rules, one per key column) when a key equals nothing on the
// other side. The tuple is made in `out`, whose buffers are reused.
bool row_key_into(const types::RecordBatch& batch, std::size_t row, std::span<const std::size_t> key_columns,
                  std::span<const KeySideRule> rules, std::vector<eval::ScalarKey>& out);
std::optional<std::vector<eval::ScalarKey>> row_key(const types::RecordBatch& batch, std::size_t row,
                                                    std::span<const std::size_t> key_columns);

// The estimated heap bytes of a batch's columns, and a build batch's charge: twice that, for the map and
// the row lists beside the batch (both saturating).
std::uint64_t batch_bytes(const types::RecordBatch& batch);
std::uint64_t build_charge(const types::RecordBatch& batch);

class JoinHashTable {
  public:
    // The global number of a build row; `kNoRow` ends a chain.
    using RowId = std::uint32_t;
    static constexpr RowId kNoRow = 0xFFFFFFFFu;

    // `rules` (one per key column, or empty for plain keys) adjust the build keys to the probe side's.
    explicit JoinHashTable(std::vector<std::size_t> key_columns, std::vector<KeySideRule> rules = {});
    JoinHashTable(JoinHashTable&&) noexcept = default;
    JoinHashTable& operator=(JoinHashTable&&) noexcept = default;
    JoinHashTable(const JoinHashTable&) = delete;
    JoinHashTable& operator=(const JoinHashTable&) = delete;

    // ---- build
    // Every row is counted; a row with a key enters the chain of its key. The batch is kept whole.
    void append_batch(types::RecordBatch batch);
    // The heap bytes the table holds (batches, map, row lists), and the most it would hold while
    // `append_batch(batch)` ran, every row counted as a new key: what a build reserves before it appends.
    std::uint64_t held_bytes() const;
    std::uint64_t held_bytes_after(const types::RecordBatch& batch) const;
    // One zero byte per build row; called once the build ends.
    void reset_matched();
    // Once the build ends, what `first_rows_of_column` reads before the map or instead of it: integer keys
    // that fill a range at least a quarter full get a table of first rows by key (no hashing at all);
    // otherwise a map too large to stay in cache gets a filter, so that probe rows without a partner (most
    // of them, in a selective join) seldom touch it. The filter is one bit per value of the keys' range
    // when integer keys fill it at least one in 128 (exact, and read in order by probe keys in order),
    // else bits set by a hash of the key.
    void build_probe_filter();
    enum class ProbeFilter : std::uint8_t { None, FirstRows, RangeBits, HashBits };
    ProbeFilter probe_filter() const;
    bool has_probe_filter() const { return !filter_.empty() || !range_bits_.empty(); }
    // The bytes the filter or the table of first rows holds; dropping them leaves the map alone to answer.
    std::uint64_t probe_filter_bytes() const;
    void drop_probe_filter();
    // The held batches as one, so every row is gathered from one batch; positions keep their global order.
    void coalesce_batches();
    // The batches, in append order, for a caller that drops the rest of the table.
    std::vector<types::RecordBatch> take_batches() &&;

    // ---- lookups by value
    // The build rows whose key equals the probe values' (adjusted by `probe_rules`, one per key column, or
    // plain when empty), in append order; empty for a NULL value.
    std::vector<BuildPosition> lookup(std::span<const types::ScalarValue> keys,
                                      std::span<const KeySideRule> probe_rules = {}) const;
    // The first build row of a key tuple, or `kNoRow`.
    RowId first_row(const std::vector<eval::ScalarKey>& key) const;
    // The first build row of every row of one probe key column in `heads` (`kNoRow` for NULL rows and
    // misses); needs a table on one fixed-width key (`single_fixed_key`) and a column whose keys are
    // plain. Hashes the whole column first, then probes with the slots warmed ahead.
    void first_rows_of_column(const types::ColumnArray& column, std::vector<RowId>& heads) const;
    // The same lookups, kept only where they meet a build row: those probe rows in row order in `rows`,
    // each one's first build row in `heads` (the buffers are reused).
    void hits_of_column(const types::ColumnArray& column, std::vector<std::uint32_t>& rows,
                        std::vector<RowId>& heads) const;
    bool single_fixed_key() const { return mode_ == Mode::Fixed; }
    RowId next_row(RowId g) const { return next_[g]; }
    // Whether no key carries more than one build row.
    bool unique_keys() const;

    // ---- rows
    BuildPosition position_of(RowId g) const {
        if (batches_.size() == 1) return BuildPosition{0, g};
        const std::uint32_t b = row_batch_[g];
        return BuildPosition{b, g - batch_offsets_[b]};
    }
    std::uint64_t global_row(BuildPosition p) const { return batch_offsets_[p.batch] + p.row; }
    // The first n values of a build row; a column its batch lacks reads as the INT64 NULL.
    std::vector<types::ScalarValue> row_values(BuildPosition p, std::size_t n) const;
    // Rows whose matched byte is 0, in build order.
    std::vector<BuildPosition> unmatched_rows() const;
    // Each distinct non-NULL first key value once, in the widened type of its key (`ScalarKey::to_scalar`).
    std::vector<types::ScalarValue> distinct_keys() const;
    // How many distinct keys the map holds (of any length), without building them.
    std::size_t distinct_key_count() const { return mode_ == Mode::Fixed ? fixed_.size() : tuples_.size(); }

    const std::vector<types::RecordBatch>& batches() const { return batches_; }
    const std::vector<std::size_t>& key_columns() const { return key_columns_; }
    const std::vector<std::uint64_t>& batch_offsets() const { return batch_offsets_; }
    std::uint64_t row_count() const { return row_count_; }
    std::vector<std::uint8_t>& matched() { return matched_; }
    const std::vector<std::uint8_t>& matched() const { return matched_; }

  private:
    // One fixed-width key column (the common case) keys by its bits alone; anything else by tuples.
    enum class Mode : std::uint8_t { Undecided, Fixed, Tuple };
    struct FixedKey {
        std::uint64_t bits = 0;
        eval::ScalarKey::Kind kind = eval::ScalarKey::Kind::Int64;
        friend bool operator==(const FixedKey&, const FixedKey&) = default;
    };
    struct FixedHash {
        std::uint64_t k0 = 0;
        std::uint64_t k1 = 0;
        std::size_t operator()(const FixedKey& k) const {
            return static_cast<std::size_t>(
                common::siphash::siphash13_u64(k.bits, k0 ^ static_cast<std::uint64_t>(k.kind), k1));
        }
    };
    // The rows of one key: the first and the last appended.
    struct Chain {
        RowId head = kNoRow;
        RowId tail = kNoRow;
    };

    void link(Chain& chain, RowId g);
    void decide_mode(const types::RecordBatch& batch);
    RowId fixed_first(const FixedKey& key) const;

    std::vector<types::RecordBatch> batches_;
    std::vector<std::size_t> key_columns_;
    std::vector<KeySideRule> rules_;
    std::vector<std::uint8_t> matched_;
    std::vector<std::uint64_t> batch_offsets_{0};
    std::uint64_t row_count_ = 0;
    std::uint64_t batch_bytes_ = 0;  // `batch_bytes` of the held batches
    Mode mode_ = Mode::Undecided;
    common::FlatKeyMap<FixedKey, Chain, FixedHash> fixed_;
    common::FlatKeyMap<KeyTuple, Chain, KeyTupleHash> tuples_;
    std::vector<RowId> next_;                 // per build row: the next row of its key, or kNoRow
    std::vector<std::uint32_t> row_batch_;    // per build row: its batch
    std::vector<eval::ScalarKey> scratch_;    // the tuple being built
    std::vector<std::uint64_t> filter_;       // the probe filter's words (a power of two of them), or none
    unsigned filter_shift_ = 0;               // 64 less log2 of the word count
    std::vector<RowId> dense_;                // the first row of key dense_min_ + i, or kNoRow
    std::int64_t dense_min_ = 0;              // also the first value of `range_bits_`
    std::vector<std::uint64_t> range_bits_;   // bit i: a key dense_min_ + i is in the map
    std::uint64_t range_span_ = 0;            // the values `range_bits_` covers
};

}  // namespace korvel::sql::execution::join_hashtable
