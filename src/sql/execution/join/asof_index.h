#pragma once
// The right side of an ASOF join held whole: its batches and, per equality key, the right rows sorted by
// their time value, with the nearest-time search in one of four directions. Built once by the join
// operator after it read the right input, read-only afterwards; owned by that operator, one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/join/key_tuple.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::asof_join {

// Which right time partners a left time t, named from the ON comparison with the left column first.
enum class AsofDirection : std::uint8_t {
    AtOrBefore,  // l.ts >= r.ts: the greatest right time <= t, the last built among equals
    Before,      // l.ts >  r.ts: the greatest right time <  t, the last built among equals
    AtOrAfter,   // l.ts <= r.ts: the smallest right time >= t, the first built among equals
    After,       // l.ts <  r.ts: the smallest right time >  t, the first built among equals
};

// The analysed ON condition: equality pairs (entry i of `left_keys` with entry i of `right_keys`) and
// the one time-key pair; right positions count within the right input's own columns.
struct AsofCondition {
    std::vector<std::uint64_t> left_keys;
    std::vector<std::uint64_t> right_keys;
    std::uint64_t left_time = 0;
    std::uint64_t right_time = 0;
    AsofDirection direction = AsofDirection::AtOrBefore;
};

// A right row: its batch and its row within the batch.
struct AsofPosition {
    std::uint64_t batch = 0;
    std::uint64_t row = 0;
    friend bool operator==(const AsofPosition&, const AsofPosition&) = default;
};

struct AsofEntry {
    types::ScalarValue time;
    std::uint64_t batch = 0;
    std::uint64_t row = 0;
};

// Whether time a sorts before b: both non-NULL of one type among INT64, FLOAT64 and TIMESTAMP and a the
// smaller (doubles by IEEE order, so a NaN is never smaller); every other pair counts as equal.
bool asof_time_less(const types::ScalarValue& a, const types::ScalarValue& b);

class AsofIndex {
  public:
    AsofIndex() = default;
    AsofIndex(const AsofIndex&) = delete;
    AsofIndex& operator=(const AsofIndex&) = delete;
    AsofIndex(AsofIndex&&) noexcept = default;
    AsofIndex& operator=(AsofIndex&&) noexcept = default;

    // Every right batch, in arrival order, taken over. A row whose key has a NULL, or whose time is NULL
    // or missing, is counted and kept but never found. The two schemas decide how each equality pair's
    // values meet as keys (integers of any width by value, DECIMAL at the pair's larger scale).
    static AsofIndex build(std::vector<types::RecordBatch> batches, const AsofCondition& condition,
                           const types::Schema& left_schema, const types::Schema& right_schema);

    // The entries, ascending by time, of the right rows whose keys equal the left row's values at the
    // condition's left keys; none for a NULL key value, a position past the row or an absent key.
    const std::vector<AsofEntry>* lookup(std::span<const types::ScalarValue> probe_values) const;

    // The partner of time t (never NULL) in sorted entries, or none.
    static std::optional<AsofPosition> find_nearest(std::span<const AsofEntry> entries,
                                                    const types::ScalarValue& t, AsofDirection direction);

    // The first n values of a right row; a column its batch lacks reads as the INT64 NULL.
    std::vector<types::ScalarValue> row_values(AsofPosition p, std::size_t n) const;

    std::uint64_t row_count() const { return row_count_; }
    const std::vector<types::RecordBatch>& batches() const { return batches_; }

  private:
    using Map =
        std::unordered_map<join_hashtable::KeyTuple, std::vector<AsofEntry>, join_hashtable::KeyTupleHash>;

    std::vector<types::RecordBatch> batches_;
    Map map_;
    std::uint64_t row_count_ = 0;
    // How a left row's key values meet this index's keys: one rule per equality pair.
    std::vector<std::uint64_t> left_keys_;
    std::vector<join_hashtable::KeyPairRule> rules_;
};

}  // namespace korvel::sql::execution::asof_join
