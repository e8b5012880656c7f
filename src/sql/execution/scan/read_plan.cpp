/*
 * Derives from a scan's conditions how its row groups are to be read. ReadPlan::build collects the
 * columns to return and to test, then asks cluster_key_bounds for the key interval the conditions
 * allow and cluster_key_order whether key order already satisfies the ORDER BY. Both answers feed
 * back into the plan: bounds select the decoding strategy, and the order decides whether a sorted
 * query may still stop at its limit. Column positions refer to the table schema throughout, while
 * clustering-key columns arrive as names and are resolved here.
 */
#include "sql/execution/scan/read_plan.h"

#include <algorithm>

#include "base/ascii.h"
#include "types/compare_scalars.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::scan {

namespace {

using types::ScalarValue;

bool rp_has_equality(const ScanSpec& spec, std::uint64_t column) {
    return std::any_of(spec.equalities.begin(), spec.equalities.end(),
                       [&](const ColumnEquality& e) { return e.column == column; });
}

// The position of `name` among the clustering-key names, ASCII case ignored.
std::optional<std::size_t> rp_key_index(const std::vector<std::string>& key, std::string_view name) {
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (common::ascii_iequals(key[i], name)) return i;
    }
    return std::nullopt;
}

// Whether `candidate` narrows `current` in the direction `tighter` (less for upper, greater for lower);
// an equal exclusive candidate narrows an inclusive bound.
bool rp_narrows(const std::optional<KeyBound>& current, const KeyBound& candidate,
                std::weak_ordering tighter) {
    // With an upper bound of x <= 10 in place, x < 10 narrows it and a second x <= 10 does not; x
    // <= 8 narrows it by value alone.
    if (!current) return true;
    const std::weak_ordering c = types::compare_scalars(candidate.value, current->value, types::nulls_last);
    if (c == tighter) return true;
    return c == std::weak_ordering::equivalent && !candidate.inclusive && current->inclusive;
}

}  // namespace

std::vector<std::uint64_t> ClusterKeyBounds::key_columns() const {
    std::vector<std::uint64_t> out;
    out.reserve(eq_prefix.size() + 1);
    for (const auto& [column, value] : eq_prefix) out.push_back(column);
    // The range column can repeat a prefix column when the key lists a name twice, and is then
    // given once.
    if (std::find(out.begin(), out.end(), range_column) == out.end()) out.push_back(range_column);
    return out;
}

std::vector<ScalarValue> ClusterKeyBounds::prefix_values() const {
    std::vector<ScalarValue> out;
    out.reserve(eq_prefix.size());
    for (const auto& [column, value] : eq_prefix) out.push_back(value);
    return out;
}

namespace read_plan {

// Walks the key from its first column, collecting equalities until a column has a range or
// nothing. For the key (a, b, c) with a = 1 and b > 5 the result is the prefix a = 1, an exclusive
// lower bound 5 and range column b; c is not looked at.
std::optional<ClusterKeyBounds> cluster_key_bounds(const ScanSpec& spec,
                                                   std::span<const types::ColumnDef> schema) {
    if (!spec.cluster_key) return std::nullopt;
    // All names are resolved before any condition is examined, so one unknown name, even the last,
    // gives up the bounds as a whole.
    std::vector<std::uint64_t> positions;
    for (const std::string& name : *spec.cluster_key) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, name);
        if (!at) return std::nullopt;
        positions.push_back(*at);
    }
    ClusterKeyBounds out;
    for (const std::uint64_t position : positions) {
        const ScalarValue* eq = nullptr;
        for (const ColumnEquality& e : spec.equalities) {
            if (e.column == position) {
                eq = &e.value;
                break;
            }
        }
        // An equality may also arrive as a comparison with the Eq operator. The first one found
        // fixes the column; a further one does not enter the bounds.
        if (eq == nullptr) {
            for (const ColumnComparison& r : spec.ranges) {
                if (r.column == position && r.op == ComparisonOp::Eq) {
                    eq = &r.value;
                    break;
                }
            }
        }
        if (eq != nullptr) {
            out.eq_prefix.emplace_back(position, *eq);
            continue;
        }
        for (const ColumnComparison& r : spec.ranges) {
            if (r.column != position) continue;
            // Several comparisons on one column fold into the tightest pair: x > 3, x >= 5 and x
            // <= 9 leave 5 and 9, both inclusive.
            const KeyBound candidate{r.value, r.op == ComparisonOp::Lte || r.op == ComparisonOp::Gte};
            if (r.op == ComparisonOp::Lt || r.op == ComparisonOp::Lte) {
                if (rp_narrows(out.upper, candidate, std::weak_ordering::less)) out.upper = candidate;
            } else if (r.op == ComparisonOp::Gt || r.op == ComparisonOp::Gte) {
                if (rp_narrows(out.lower, candidate, std::weak_ordering::greater)) out.lower = candidate;
            }
        }
        if (out.lower || out.upper) {
            out.range_column = position;
            return out;
        }
        // A key column without a condition ends the walk, because rows are sorted by later key
        // columns only within equal values of the earlier ones. With a = 1 and c = 3 but nothing
        // on b, a alone is used.
        break;
    }
    if (out.eq_prefix.empty()) return std::nullopt;
    // The last fixed key column becomes a one-value range.
    auto [column, value] = std::move(out.eq_prefix.back());
    out.eq_prefix.pop_back();
    out.range_column = column;
    // With a = 1 and b = 2 the prefix keeps a, and b runs from 2 to 2. The lower bound copies the
    // value before the upper one moves it away.
    out.lower = KeyBound{value, true};
    out.upper = KeyBound{std::move(value), true};
    return out;
}

// The ORDER BY must be an unbroken run of key columns, in one direction, after columns fixed by
// equalities. For the key (a, b, c) with a = 1, ORDER BY b, c qualifies; ORDER BY c does not,
// since b is free.
std::optional<KeyOrder> cluster_key_order(const ScanSpec& spec, std::span<const types::ColumnDef> schema) {
    if (!spec.has_order || spec.has_aggregate || spec.has_group_by || spec.has_join || spec.has_distinct)
        return std::nullopt;
    if (spec.residual_filter || spec.order_columns.empty() || !spec.cluster_key) return std::nullopt;
    const std::vector<std::string>& key = *spec.cluster_key;
    const OrderColumn& first = spec.order_columns.front();
    if (first.column >= schema.size()) return std::nullopt;
    const std::optional<std::size_t> k = rp_key_index(key, schema[first.column].name);
    if (!k) return std::nullopt;
    // A column held to one value does not affect the order of the rows, so it may precede the
    // first order column. Equalities in `ranges` are not considered here, unlike in
    // cluster_key_bounds.
    for (std::size_t i = 0; i < *k; ++i) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, key[i]);
        if (!at || !rp_has_equality(spec, *at)) return std::nullopt;
    }
    if (*k + spec.order_columns.size() > key.size()) return std::nullopt;
    for (std::size_t j = 0; j < spec.order_columns.size(); ++j) {
        const OrderColumn& o = spec.order_columns[j];
        if (o.column >= schema.size() || o.descending != first.descending) return std::nullopt;
        const std::optional<std::size_t> at = rp_key_index(key, schema[o.column].name);
        if (!at || *at != *k + j) return std::nullopt;
    }
    return KeyOrder{first.column, first.descending};
}

}  // namespace read_plan

ReadPlan ReadPlan::build(const ScanSpec& spec, std::span<const types::ColumnDef> schema,
                         const storage::catalog::schema::TableMeta& meta) {
    ReadPlan plan;
    plan.predicate_columns = spec.predicate_columns();
    if (spec.projection) {
        plan.read_set = *spec.projection;
    } else {
        plan.read_set.resize(schema.size());
        for (std::size_t i = 0; i < schema.size(); ++i) plan.read_set[i] = i;
    }
    // A negative column index means the TTL names no column to read.
    if (meta.ttl && meta.ttl->column_idx >= 0) {
        const auto ttl_column = static_cast<std::uint64_t>(meta.ttl->column_idx);
        if (std::find(plan.read_set.begin(), plan.read_set.end(), ttl_column) == plan.read_set.end()) {
            plan.read_set.push_back(ttl_column);
            // Without a projection the read set already lists each schema position, so the flag
            // records a column that the caller did not ask for.
            plan.ttl_column_added = spec.projection.has_value();
        }
    }
    plan.cluster_bounds = read_plan::cluster_key_bounds(spec, schema);
    plan.key_order = read_plan::cluster_key_order(spec, schema);
    if (plan.cluster_bounds) {
        plan.strategy = ScanStrategy::ClusterKey;
    } else if (!plan.read_set.empty() && !plan.predicate_columns.empty()) {
        // Also for every column: a selective condition (a point lookup) then decodes the other columns of
        // the matching rows only, and nothing more of a row group where none matches.
        plan.strategy = ScanStrategy::PredicateFirst;
    } else {
        plan.strategy = ScanStrategy::FullDecode;
    }
    const bool plain_shape =
        !spec.has_aggregate && !spec.has_group_by && !spec.has_join && !spec.has_distinct;
    // The limit may be applied while reading only if the rows read first are the rows wanted. An
    // ORDER BY outside key order can have its smallest row in the last row group, and a grouping,
    // a join or a leftover filter changes which rows count.
    if (plain_shape && !spec.residual_filter && (!spec.has_order || plan.key_order)) plan.limit = spec.limit;
    return plan;
}

}  // namespace korvel::sql::execution::scan
