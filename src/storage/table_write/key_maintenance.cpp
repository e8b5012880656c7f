// Key maintenance is all or nothing per index: a withdrawal that cannot be written leaves the index
// invalid, rebuilt on its next use, rather than an index that names a removed row or keeps a freed key.

#include "storage/table_write/row_appender.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "storage/index/index_manager.h"
#include "storage/index/rebuild_scan.h"
#include "storage/index/state_ops.h"
#include "storage/index/stream_build.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/executor_closures.h"

namespace korvel::storage::table_write {

namespace {

constexpr std::string_view kWithdrawTarget = "korvel::sql::execution::dml_delete";

}  // namespace

// Collects in one list the locations that the indexes hold for the new keys. An index that cannot
// answer is built and asked once more; if it still cannot, needs_scan is set for that key set,
// which tells the caller that the list lacks its rows. Results are joined without removing
// duplicates, so a row that matches under two indexes may appear twice.
KeyLocations locate_new_keys(index::IndexManager& indexes, const memtable::MemtableStore& memtables,
                             std::string_view database, std::string_view table,
                             const catalog::schema::TableMeta& meta,
                             std::span<const types::ColumnDef> columns, std::span<const NewKeys> key_sets) {
    KeyLocations out;
    out.needs_scan.assign(key_sets.size(), false);
    for (const auto& definition : segment_manager::dml_insert::collect_primary_location_keys(meta, columns)) {
        // A key set carries no index name here and is matched by its column positions, order
        // included: positions 0, 2 do not match a definition over 2, 0.
        const auto found = std::find_if(key_sets.begin(), key_sets.end(), [&](const NewKeys& s) {
            return std::equal(s.positions.begin(), s.positions.end(), definition.positions.begin(),
                              definition.positions.end());
        });
        const bool has_set = found != key_sets.end();
        const std::span<const index::KeyTuple> keys =
            has_set ? std::span<const index::KeyTuple>(found->keys) : std::span<const index::KeyTuple>();
        // Without keys the lookup only tells whether the index has a usable state.
        std::optional<std::vector<index::RowLocation>> located =
            indexes.lookup_locations(database, table, definition.name, keys);
        // The build runs even when the statement brings no keys for this index, so that the index
        // gets a state; only the second lookup depends on having keys.
        if (!located) {
            index::stream_build::build_for_replace_bootstrap(indexes, memtables, database, table,
                                                             definition.name, definition.columns);
            if (has_set) located = indexes.lookup_locations(database, table, definition.name, keys);
        }
        if (!has_set) continue;
        if (!located) {
            // The flag uses the key set's place in key_sets, not the definition's place in the
            // loop: a miss on the third set marks needs_scan[2].
            out.needs_scan[static_cast<std::size_t>(found - key_sets.begin())] = true;
            continue;
        }
        out.locations.insert(out.locations.end(), std::make_move_iterator(located->begin()),
                             std::make_move_iterator(located->end()));
    }
    return out;
}

// Only an exception counts as failure. The loaded value is ignored, so an empty result, which
// probe_unique_keys has to allow for, gives true as well.
bool withdrawal_state_loads(index::IndexManager& indexes, std::string_view database, std::string_view table,
                            std::string_view index) {
    try {
        (void)indexes.load_state(database, table, index);
        return true;
    } catch (const DbError&) {
        return false;
    }
}

// Returns false when the keys could not be withdrawn and leaves invalidation to the caller; it
// marks nothing invalid itself. The statement name serves only the text of the warning.
bool withdraw_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                   std::string_view index, std::span<const index::KeyTuple> keys,
                   std::string_view statement) {
    // Pending keys exist for the primary key alone, and the call takes no index name, so it must
    // not run for a unique index. How many it removed does not matter here.
    if (index == index::index_manager::kPrimaryLocationIndex) {
        (void)indexes.remove_pending_primary_keys(database, table, keys);
    }
    bool applied = false;
    try {
        applied = indexes.append_delete_entries(database, table, index, keys);
    } catch (const DbError& e) {
        common::log::warn(
            kWithdrawTarget,
            std::string(statement) + " failed to remove index keys; falling back to invalidation",
            {{"db", database}, {"table", table}, {"index", index}, {"error", e.display()}});
        return false;
    }
    return applied || withdrawal_state_loads(indexes, database, table, index);
}

// Takes replaced rows out of each index, first by location and then by key. In contrast to
// IndexKeyTracker::maintain_indexes, a false result marks just that one index invalid and the
// remaining ones are still maintained.
void withdraw_replaced_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                            const catalog::schema::TableMeta& meta, bool has_primary_key,
                            std::span<const index::RowLocation> replaced, const RemovedKeysOf& removed_keys,
                            std::string_view statement) {
    // Clears the pending primary keys of the whole table, not just those of the replaced rows.
    indexes.drop_pending_primary_keys(database, table);
    const auto withdraw = [&](std::string_view index) {
        // A false result is enough to invalidate here, without first trying whether the state
        // loads.
        if (!indexes.apply_delete_tombstones(database, table, index, replaced)) {
            indexes.mark_invalid(database, table, index);
            return;
        }
        // The callback may be empty, and it may return null or an empty set for an index; in these
        // cases the tombstones are all that is written.
        const index::KeySet* removed = removed_keys ? removed_keys(index) : nullptr;
        if (removed == nullptr || removed->empty()) return;
        const std::vector<index::KeyTuple> keys(removed->begin(), removed->end());
        if (!withdraw_keys(indexes, database, table, index, keys, statement)) {
            indexes.mark_invalid(database, table, index);
        }
    };
    if (has_primary_key) withdraw(index::index_manager::kPrimaryLocationIndex);
    for (const catalog::schema::UniqueIndexMeta& u : meta.unique_indexes) withdraw(u.name);
}

// The pending keys are consulted only when the index has no current state. An empty result means
// that the question could not be answered, and callers must not read it as "not taken".
std::optional<bool> primary_keys_taken(index::IndexManager& indexes, std::string_view database,
                                       std::string_view table, std::span<const index::KeyTuple> keys) {
    if (const auto state =
            indexes.current_state(database, table, index::index_manager::kPrimaryLocationIndex)) {
        return index::state_ops::find_duplicate_keys(indexes.segment_manager(), **state, keys);
    }
    return indexes.find_pending_primary_keys(database, table, keys);
}

// A default KeyProbe means the index cannot answer. Otherwise the first field is true and the
// second holds the first of the given keys that the index contains, or nothing.
KeyProbe probe_unique_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                           std::string_view index, const std::vector<std::string>& key_columns,
                           std::span<const index::KeyTuple> keys) {
    const auto state = indexes.load_state(database, table, index);
    // The column names must agree in order too. Key tuples are compared value by value, so an
    // index over (a, b) would give wrong answers for keys built as (b, a).
    if (!state || (*state)->base().header().columns.empty() ||
        (*state)->base().header().columns != key_columns) {
        return {};
    }
    // One question for all keys settles the case without duplicates; the key-by-key loop is needed
    // only to name the key that is already there.
    const std::optional<bool> some = indexes.contains_any_key(database, table, index, keys);
    if (!some) return {};
    if (!*some) return {true, std::nullopt};
    for (const index::KeyTuple& key : keys) {
        if (indexes.contains_key(database, table, index, key).value_or(false)) return {true, key};
    }
    return {true, std::nullopt};
}

// Checks the new keys while the index is being built. Nothing is returned, so whatever the build
// throws reaches the caller unchanged.
void check_keys_by_build(index::IndexManager& indexes, const memtable::MemtableStore& memtables,
                         std::string_view database, std::string_view table, std::string_view index,
                         std::span<const types::ColumnDef> columns, std::span<const std::size_t> positions,
                         const std::vector<std::string>& key_columns, const index::KeySet& new_keys) {
    const std::vector<std::uint64_t> at(positions.begin(), positions.end());
    // Lives on this stack frame and is passed by pointer, so it is valid only until the build
    // returns.
    const index::constraints::ScanKeys scan_keys = index::constraints::ScanKeys::of_positions(columns, at);
    index::stream_build::build_for_key_validation(indexes, memtables, database, table, index, key_columns,
                                                  new_keys, &scan_keys);
}

}  // namespace korvel::storage::table_write
