// Transaction key staging: the keys an open transaction published, so that ROLLBACK can withdraw them.
// The map's mutex is held only to move entries in or out, never across an index operation.

#include <mutex>

#include "storage/index/index_manager.h"

namespace korvel::storage::index {

// Tuples for one transaction, table and index gather in a single list in the order they arrive, so
// a rollback handles an index once however many statements staged keys for it. Transaction 0 and
// an empty batch leave the map untouched.
void IndexManager::stage_transaction_keys(std::uint64_t txn, std::string_view database, std::string_view table,
                                          std::string_view index, std::vector<KeyTuple> tuples) {
    if (txn == 0 || tuples.empty()) return;
    std::lock_guard lock(txn_keys_mu_);
    std::vector<StagedKeyList>& lists = txn_keys_[txn][{std::string(database), std::string(table)}];
    for (StagedKeyList& list : lists) {
        if (list.index == index) {
            for (KeyTuple& t : tuples) list.tuples.push_back(std::move(t));
            return;
        }
    }
    lists.push_back({std::string(index), std::move(tuples)});
}

void IndexManager::commit_transaction_keys(std::uint64_t txn) {
    if (txn == 0) return;
    // Declared outside the locked scope, so the staged tuples are destroyed after the mutex is
    // released.
    StagedTableKeys removed;
    {
        std::lock_guard lock(txn_keys_mu_);
        auto it = txn_keys_.find(txn);
        if (it == txn_keys_.end()) return;
        removed = std::move(it->second);
        txn_keys_.erase(it);
    }
}

// Takes the staged keys out of the map before withdrawing them, so a second call for the same
// transaction finds nothing to do.
void IndexManager::rollback_transaction_keys(std::uint64_t txn) {
    if (txn == 0) return;
    StagedTableKeys removed;
    {
        std::lock_guard lock(txn_keys_mu_);
        auto it = txn_keys_.find(txn);
        if (it == txn_keys_.end()) return;
        removed = std::move(it->second);
        txn_keys_.erase(it);
    }
    for (auto& [names, lists] : removed) {
        const auto& [database, table] = names;
        for (StagedKeyList& list : lists) {
            const bool primary = list.index == index_manager::kPrimaryLocationIndex;
            if (primary && !remove_pending_primary_keys(database, table, list.tuples)) {
                drop_pending_primary_keys(database, table);
            }
            bool withdrawn = false;
            try {
                withdrawn = append_delete_entries(database, table, list.index, list.tuples);
            } catch (const common::DbError&) {
                // A DbError counts as a refusal, so this index gets the fallback below and the
                // loop still reaches the remaining ones.
                withdrawn = false;
            }
            // Left as it is, the index would still hold keys of rows that never happened.
            if (!withdrawn) {
                if (primary) {
                    drop_pending_primary_keys(database, table);
                    invalidate_snapshot(database, table, list.index);
                } else {
                    mark_invalid(database, table, list.index);
                }
            }
        }
    }
}

// Returns a copy made under the lock, which the caller can read while other threads stage or
// withdraw keys. An unknown transaction gives an empty result.
StagedTableKeys IndexManager::staged_transaction_keys(std::uint64_t txn) const {
    std::lock_guard lock(txn_keys_mu_);
    auto it = txn_keys_.find(txn);
    return it == txn_keys_.end() ? StagedTableKeys{} : it->second;
}

}  // namespace korvel::storage::index
