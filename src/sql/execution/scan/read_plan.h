#pragma once
// The read plan of a table scan, fixed before anything is read: the columns every decoded row group
// returns (the read set), the columns the conditions need, how a row group is decoded, the bounds the
// conditions put on the clustering key, whether reading along that key gives the requested order, and
// whether the scan may stop after a number of rows. A pure function of the `ScanSpec`, the schema and the table
// metadata, rebuilt (never edited) when the `ScanSpec` gains a condition. A plain value.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::scan {

// One byte: how a row group is decoded.
enum class ScanStrategy : std::uint8_t {
    FullDecode = 0,      // the read set of the whole row group, then the filter
    PredicateFirst = 1,  // the predicate columns, then the other columns at the matching rows only
    ClusterKey = 2,      // the matching rows located by the clustering-key bounds
};

struct KeyBound {
    types::ScalarValue value;
    bool inclusive = false;
    friend bool operator==(const KeyBound&, const KeyBound&) = default;
};

// Equalities on the leading clustering-key columns, then bounds on the key column that follows them.
struct ClusterKeyBounds {
    std::vector<std::pair<std::uint64_t, types::ScalarValue>> eq_prefix;
    std::optional<KeyBound> lower;
    std::optional<KeyBound> upper;
    std::uint64_t range_column = 0;

    // The prefix columns in order, then `range_column` unless the prefix holds it.
    std::vector<std::uint64_t> key_columns() const;
    // The values of `eq_prefix`, in order.
    std::vector<types::ScalarValue> prefix_values() const;
    friend bool operator==(const ClusterKeyBounds&, const ClusterKeyBounds&) = default;
};

// The first order column and its direction, when reading the clustering key in order gives the ORDER BY.
struct KeyOrder {
    std::uint64_t column = 0;
    bool descending = false;
    friend bool operator==(const KeyOrder&, const KeyOrder&) = default;
};

// Column positions are positions in the table schema.
struct ReadPlan {
    std::optional<std::uint64_t> limit;
    std::vector<std::uint64_t> predicate_columns;
    std::vector<std::uint64_t> read_set;
    std::optional<ClusterKeyBounds> cluster_bounds;
    std::optional<KeyOrder> key_order;
    // The TTL column was appended to an explicit projection only for the expiry filter, which drops it again.
    bool ttl_column_added = false;
    ScanStrategy strategy = ScanStrategy::FullDecode;

    static ReadPlan build(const ScanSpec& spec, std::span<const types::ColumnDef> schema,
                          const storage::catalog::schema::TableMeta& meta);
};

namespace read_plan {

std::optional<KeyOrder> cluster_key_order(const ScanSpec& spec, std::span<const types::ColumnDef> schema);
// Absent without a clustering key, when a key name resolves to no column, or when the conditions bound
// no key column.
std::optional<ClusterKeyBounds> cluster_key_bounds(const ScanSpec& spec,
                                                   std::span<const types::ColumnDef> schema);

}  // namespace read_plan
}  // namespace korvel::sql::execution::scan
