#pragma once
// How many rows a join produces, how many distinct values its columns keep and which column groups stay
// keys, from what is known of its two inputs. Columns are ids unique across both inputs: positions for the
// cardinality model, global ids for join ordering. Counts saturate instead of wrapping.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/planner/plan.h"

namespace korvel::sql::optimizer {

// A column combination of a relation and how many distinct value combinations it holds.
struct KeySet {
    std::vector<std::uint64_t> columns;
    std::uint64_t distinct_count = 0;
    bool unique = false;  // the combination identifies a row
    friend bool operator==(const KeySet&, const KeySet&) = default;
};

// Column id -> estimated distinct values; a column without an entry has no estimate. Kept sorted by id in
// one vector: join ordering copies and merges these for every step it tries.
class DistinctCountMap {
public:
    using Entry = std::pair<std::uint64_t, std::uint64_t>;

    std::optional<std::uint64_t> get(std::uint64_t id) const;
    void set(std::uint64_t id, std::uint64_t count);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    // Every entry of both; `b` wins where both name an id.
    static DistinctCountMap merged(const DistinctCountMap& a, const DistinctCountMap& b);
    friend bool operator==(const DistinctCountMap&, const DistinctCountMap&) = default;

private:
    std::vector<Entry> entries_;
};

// Borrowed predicates; each names at least one column of each side.
using JoinPredicates = std::span<const planner::PlanExpr* const>;

namespace join_order {

std::uint64_t estimate_join_rows(std::uint64_t a, std::uint64_t b, JoinPredicates predicates,
                                 const DistinctCountMap& left_counts, const DistinctCountMap& right_counts,
                                 std::span<const KeySet> left_keys, std::span<const KeySet> right_keys,
                                 std::span<const std::uint64_t> left_ids, std::span<const std::uint64_t> right_ids);

DistinctCountMap join_distinct_counts(std::uint64_t rows, JoinPredicates predicates,
                                      const DistinctCountMap& left_counts, const DistinctCountMap& right_counts,
                                      std::span<const std::uint64_t> left_ids, std::span<const std::uint64_t> right_ids);

std::vector<KeySet> join_key_sets(std::uint64_t rows, JoinPredicates predicates, std::span<const KeySet> left_keys,
                                  std::span<const KeySet> right_keys, std::span<const std::uint64_t> left_ids,
                                  std::span<const std::uint64_t> right_ids);

}  // namespace join_order

}  // namespace korvel::sql::optimizer
