/*
 * Groups the rows of the right input by equality key and finds the row of a group whose time is
 * nearest to a given left time. build files each usable row under its key and then sorts each
 * group by time; lookup forms the left row's key by the same pair rules and returns the group,
 * find_nearest searches it by bisection, and row_values reads the row it names. Entries refer to
 * rows by batch number and row number, so the batches stay in arrival order inside the index.
 */
#include "sql/execution/join/asof_index.h"

#include <algorithm>

namespace korvel::sql::execution::asof_join {

using types::DataType;
using types::ScalarValue;

namespace {

// The order of two time values, none when they do not order (mixed or other types, NULL, NaN).
std::optional<std::weak_ordering> asof_time_order(const ScalarValue& a, const ScalarValue& b) {
    if (a.is_null() || b.is_null() || a.data_type() != b.data_type()) return std::nullopt;
    switch (a.data_type()) {
        case DataType::Int64:
        case DataType::Timestamp:
            return a.as_i64() <=> b.as_i64();
        case DataType::Float64: {
            // With a NaN both tests fail and the result is equivalent; the predicates built on
            // this order treat that just as they treat no order.
            const double x = a.as_f64();
            const double y = b.as_f64();
            if (x < y) return std::weak_ordering::less;
            if (x > y) return std::weak_ordering::greater;
            return std::weak_ordering::equivalent;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

bool asof_time_less(const ScalarValue& a, const ScalarValue& b) {
    const auto o = asof_time_order(a, b);
    return o && *o < 0;
}

AsofIndex AsofIndex::build(std::vector<types::RecordBatch> batches, const AsofCondition& condition,
                           const types::Schema& left_schema, const types::Schema& right_schema) {
    AsofIndex index;
    const std::size_t n_keys = std::min(condition.left_keys.size(), condition.right_keys.size());
    index.left_keys_.assign(condition.left_keys.begin(), condition.left_keys.begin() + n_keys);
    const std::vector<std::size_t> right_keys(condition.right_keys.begin(),
                                              condition.right_keys.begin() + n_keys);
    // One rule per pair serves both sides: build applies its `right` half and lookup its `left`
    // half. Both halves must lead to the same key form, or equal values of different column types
    // would not meet in the map.
    index.rules_ = join_hashtable::key_pair_rules(left_schema.columns, index.left_keys_, right_schema.columns,
                                                  right_keys);
    index.batches_.reserve(batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
        types::RecordBatch& batch = batches[b];
        const auto& cols = batch.columns();
        const std::size_t rows = batch.num_rows();
        const bool has_time = condition.right_time < cols.size();
        for (std::size_t r = 0; r < rows; ++r) {
            // Counted before the key and time tests, so row_count includes rows that no lookup can
            // return.
            ++index.row_count_;
            join_hashtable::KeyTuple tuple;
            tuple.reserve(n_keys);
            bool keyed = true;
            for (std::size_t k = 0; k < n_keys && keyed; ++k) {
                const std::uint64_t c = condition.right_keys[k];
                if (c >= cols.size()) {
                    keyed = false;
                    break;
                }
                auto key = join_hashtable::key_at(cols[c], r, index.rules_[k].right);
                if (!key) {
                    keyed = false;
                    break;
                }
                tuple.push_back(std::move(*key));
            }
            if (!keyed || !has_time) continue;
            ScalarValue t = cols[condition.right_time].scalar(r);
            if (t.is_null()) continue;
            // b stays valid as a position in batches_ because each batch is appended below, even
            // one that gave no entry.
            index.map_[std::move(tuple)].push_back(AsofEntry{std::move(t), b, r});
        }
        // Moved only after its rows were read, since `cols` refers into the batch.
        index.batches_.push_back(std::move(batch));
    }
    for (auto& [key, entries] : index.map_) {
        if (entries.size() < 2) continue;
        // Stability is part of the result: rows of equal time keep their arrival order, and the
        // tie rules of the four directions count on it.
        std::stable_sort(entries.begin(), entries.end(), [](const AsofEntry& a, const AsofEntry& b) {
            return asof_time_less(a.time, b.time);
        });
    }
    return index;
}

// The pointer leads into the map, so it must not outlive the index. A key that cannot be formed
// gives nullptr, just like a key without right rows.
const std::vector<AsofEntry>* AsofIndex::lookup(std::span<const ScalarValue> probe_values) const {
    if (map_.empty()) return nullptr;
    join_hashtable::KeyTuple tuple;
    tuple.reserve(left_keys_.size());
    for (std::size_t k = 0; k < left_keys_.size(); ++k) {
        const std::uint64_t p = left_keys_[k];
        if (p >= probe_values.size()) return nullptr;
        auto key = join_hashtable::key_from_scalar(probe_values[p], rules_[k].left);
        if (!key) return nullptr;
        tuple.push_back(std::move(*key));
    }
    const auto it = map_.find(tuple);
    return it == map_.end() ? nullptr : &it->second;
}

// The entries must be sorted as build leaves them. With times 10, 20, 20, 30 and t = 20, "not
// greater" ends at 3 and "less" ends at 1: AtOrBefore takes entry 2, the later 20; Before takes
// entry 0; AtOrAfter takes entry 1, the earlier 20; After takes entry 3.
std::optional<AsofPosition> AsofIndex::find_nearest(std::span<const AsofEntry> entries, const ScalarValue& t,
                                                    AsofDirection direction) {
    // Incomparable entries count as equal to t, so each search is a partition point over "not greater"
    // or "less".
    const auto less_than_t = [&](const AsofEntry& e) {
        const auto o = asof_time_order(e.time, t);
        return o && *o < 0;
    };
    const auto not_greater_than_t = [&](const AsofEntry& e) {
        const auto o = asof_time_order(e.time, t);
        return !o || *o <= 0;
    };
    const auto at = [&](std::size_t i) { return AsofPosition{entries[i].batch, entries[i].row}; };
    switch (direction) {
        case AsofDirection::AtOrBefore: {
            const auto n = static_cast<std::size_t>(
                std::partition_point(entries.begin(), entries.end(), not_greater_than_t) - entries.begin());
            // No entry lies on the wanted side; without this test n - 1 would wrap round.
            if (n == 0) return std::nullopt;
            return at(n - 1);
        }
        case AsofDirection::Before: {
            const auto n = static_cast<std::size_t>(
                std::partition_point(entries.begin(), entries.end(), less_than_t) - entries.begin());
            if (n == 0) return std::nullopt;
            return at(n - 1);
        }
        case AsofDirection::AtOrAfter: {
            const auto n = static_cast<std::size_t>(
                std::partition_point(entries.begin(), entries.end(), less_than_t) - entries.begin());
            if (n == entries.size()) return std::nullopt;
            return at(n);
        }
        case AsofDirection::After: {
            const auto n = static_cast<std::size_t>(
                std::partition_point(entries.begin(), entries.end(), not_greater_than_t) - entries.begin());
            if (n == entries.size()) return std::nullopt;
            return at(n);
        }
    }
    return std::nullopt;
}

// A batch number out of range throws from `at`, while the row number is passed on unchecked;
// positions are meant to come from find_nearest on this same index.
std::vector<ScalarValue> AsofIndex::row_values(AsofPosition p, std::size_t n) const {
    const types::RecordBatch& batch = batches_.at(p.batch);
    std::vector<ScalarValue> out;
    out.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
        out.push_back(c < batch.columns().size() ? batch.columns()[c].scalar(p.row)
                                                 : ScalarValue::null(DataType::Int64));
    }
    return out;
}

}  // namespace korvel::sql::execution::asof_join
