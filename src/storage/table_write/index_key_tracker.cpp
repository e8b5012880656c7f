/*
 * Gathers, row by row, the index keys and segment locations that a removing statement takes away,
 * then writes them to the indexes in one pass. A row goes through admit_row and then track_keys,
 * which fills one duplicate-free key set per index and charges each new key to a shared byte
 * budget. Passing the row cap or the budget drops what was gathered and stops collection for the
 * rest of the tracker's life. indexes_, sets_ and schema_positions_ run in parallel, so one
 * subscript means the same index in all three.
 */
#include "storage/table_write/table_writer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "storage/index/index_manager.h"
#include "storage/index/types.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/table_write/row_appender.h"

namespace korvel::storage::table_write {

namespace {

constexpr std::string_view kTrackerLogTarget = "korvel::sql::execution::dml_delete";

// The row's value at a batch position; NULL beyond the batch or when it cannot be read.
types::ScalarValue tracker_value_at(const types::RecordBatch& batch, std::size_t column, std::size_t row) {
    if (column >= batch.columns().size() || row >= batch.num_rows()) return types::ScalarValue{};
    try {
        return batch.columns()[column].scalar(row);
    } catch (const DbError&) {
        return types::ScalarValue{};
    }
}

}  // namespace

// A mutation budget of 16 MiB leaves 2 MiB for keys; from 64 MiB upwards the cap decides.
std::uint64_t key_byte_budget(std::uint64_t mutation_budget) {
    return std::min<std::uint64_t>(mutation_budget / 8, kKeyByteBudgetCap);
}

// A key of one VarChar of size 10 and one integer costs 64 + 2 * 32 + 10 = 138. The additions
// saturate, so a huge key ends up at the maximum and over the budget instead of wrapping round to
// a small cost.
std::uint64_t key_cost(std::span<const types::ScalarValue> key) {
    std::uint64_t cost = base::saturating_add(64, 32 * static_cast<std::uint64_t>(key.size()));
    for (const types::ScalarValue& v : key) {
        switch (v.data_type()) {
            case types::DataType::VarChar:
                cost = base::saturating_add(cost, v.as_string().size());
                break;
            case types::DataType::Blob:
                cost = base::saturating_add(cost, v.as_bytes().size());
                break;
            case types::DataType::Vector:
                cost = base::saturating_add(cost, 4 * static_cast<std::uint64_t>(v.as_vector().size()));
                break;
            // Other types add nothing to the 32 already charged for the value.
            default:
                break;
        }
    }
    return cost;
}

IndexKeyTracker::IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema)
    : IndexKeyTracker(std::move(unique_indexes), schema, memtable::txn_mutations::mutation_budget_bytes()) {}

IndexKeyTracker::IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema,
                                 std::uint64_t mutation_budget)
    : indexes_(std::move(unique_indexes)), byte_budget_(key_byte_budget(mutation_budget)) {
    // The primary-location index goes in last, with its key columns in schema order. A table with
    // no primary key gets no such entry, and if it has no unique index either, indexes_ stays
    // empty and admit_row turns down every row.
    TrackedIndex primary{std::string(index::index_manager::kPrimaryLocationIndex), {}};
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (schema[i].primary_key) primary.positions.push_back(i);
    }
    if (!primary.positions.empty()) indexes_.push_back(std::move(primary));
    // Sized only after the last index is in place: track_keys and maintain_indexes use sets_[i]
    // without a bounds check.
    sets_.resize(indexes_.size());
    schema_positions_.reserve(indexes_.size());
    for (const TrackedIndex& t : indexes_) {
        schema_positions_.emplace_back(t.positions.begin(), t.positions.end());
    }
}

// Gives each distinct name a small number, so that a location stores an integer instead of a
// string. The number is the name's position in sources_, which only grows, so it stays valid:
// names a, b, a yield 0, 1, 0.
std::uint32_t IndexKeyTracker::source_id(std::string_view name) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i] == name) return static_cast<std::uint32_t>(i);
    }
    sources_.emplace_back(name);
    return static_cast<std::uint32_t>(sources_.size() - 1);
}

// A row counts towards the cap as soon as it is admitted, even if NULLs then keep it out of every
// key set.
bool IndexKeyTracker::admit_row() {
    if (indexes_.empty() || !collecting_) return false;
    if (tracked_rows_ >= kTrackedRowCap) {
        give_up();
        return false;
    }
    ++tracked_rows_;
    return true;
}

void IndexKeyTracker::track_keys(const types::RecordBatch& batch, std::size_t position,
                                 std::span<const std::vector<std::size_t>> key_positions) {
    for (std::size_t i = 0; i < indexes_.size() && collecting_; ++i) {
        const std::span<const std::size_t> columns =
            i < key_positions.size() ? std::span<const std::size_t>(key_positions[i]) : std::span<const std::size_t>{};
        index::KeyTuple key;
        key.reserve(columns.size());
        // An index without key columns for this row is handled like a NULL key and skipped;
        // otherwise an empty tuple would go into its set as if it were a key.
        bool has_null = columns.empty();
        for (const std::size_t c : columns) {
            key.push_back(tracker_value_at(batch, c, position));
            if (key.back().is_null()) {
                has_null = true;
                break;
            }
        }
        // A row with a NULL key column holds no entry of this index.
        if (has_null) continue;
        // The set holds a repeated key once, so it is charged once: ten rows sharing a key that
        // costs 96 add 96 to the total, not 960.
        if (sets_[i].contains(key)) continue;
        const std::uint64_t cost = key_cost(key);
        const std::uint64_t total = base::saturating_add(charged_bytes_, cost);
        // A total exactly equal to the budget still fits. The test comes before the insert, so the
        // sets never hold more than was charged.
        if (total > byte_budget_) {
            give_up();
            return;
        }
        charged_bytes_ = total;
        sets_[i].insert(std::move(key));
    }
}

void IndexKeyTracker::track_segment_row(std::uint32_t source, std::uint64_t row, const types::RecordBatch& batch,
                                        std::size_t position,
                                        std::span<const std::vector<std::size_t>> key_positions) {
    if (!admit_row()) return;
    // Recorded before the keys are known to fit; if track_keys then gives up, this location is
    // cleared with the others.
    locations_.emplace_back(source, row);
    track_keys(batch, position, key_positions);
}

void IndexKeyTracker::track_memtable_row(const types::RecordBatch& batch, std::size_t position) {
    if (!admit_row()) return;
    track_keys(batch, position, schema_positions_);
}

void IndexKeyTracker::track_memtable_row(const types::RecordBatch& batch, std::size_t position,
                                         std::span<const std::vector<std::size_t>> key_positions) {
    if (!admit_row()) return;
    track_keys(batch, position, key_positions);
}

// Swapping with empty temporaries hands the memory back at once, which clear() need not do.
// tracked_rows_ keeps its value, and nothing sets collecting_ to true again.
void IndexKeyTracker::give_up() {
    collecting_ = false;
    for (index::KeySet& s : sets_) index::KeySet{}.swap(s);
    std::vector<std::pair<std::uint32_t, std::uint64_t>>{}.swap(locations_);
    charged_bytes_ = 0;
}

bool IndexKeyTracker::maintain_indexes(index::IndexManager& indexes, std::string_view database,
                                       std::string_view table) {
    if (indexes_.empty()) return true;
    if (!collecting_) return false;
    std::vector<index::RowLocation> locations;
    locations.reserve(locations_.size());
    for (const auto& [source, row] : locations_) {
        if (source < sources_.size()) locations.push_back({sources_[source], row});
    }
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        const std::string& index = indexes_[i].name;
        bool applied = false;
        try {
            // Every index gets the same locations, tombstones first and keys after. A failure on a
            // later index leaves the earlier ones already updated, which is why a false result
            // concerns all the tracked indexes.
            applied = indexes.apply_delete_tombstones(database, table, index, locations);
        } catch (const DbError& e) {
            common::log::warn(kTrackerLogTarget, "DELETE failed to append index tombstones; falling back to invalidation",
                              {{"db", database}, {"table", table}, {"index", index}, {"error", e.display()}});
            return false;
        }
        // A false result without an exception does not yet mean failure: the pass goes on as long
        // as the index state loads without throwing.
        if (!applied && !withdrawal_state_loads(indexes, database, table, index)) return false;
        const std::vector<index::KeyTuple> keys(sets_[i].begin(), sets_[i].end());
        if (!withdraw_keys(indexes, database, table, index, keys, "DELETE")) return false;
    }
    return true;
}

}  // namespace korvel::storage::table_write
