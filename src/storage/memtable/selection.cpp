// Choosing memtables for reads, flushes and spills, and taking them out of the store.

#include <shared_mutex>
#include <unordered_set>

#include "storage/durable_tail/names.h"
#include "storage/memtable/store.h"

namespace korvel::storage::memtable {

std::uint64_t age_secs(const Memtable& m, Clock::time_point now) {
    if (now <= m.created_at()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - m.created_at()).count());
}

bool needs_periodic_flush(const MemtableStore& store, const Memtable& m) {
    return needs_periodic_flush(store, m, Clock::now());
}

bool needs_periodic_flush(const MemtableStore& store, const Memtable& m, Clock::time_point now) {
    if (!m.is_live()) return false;
    if (m.owner_txn() != 0) return false;
    {
        std::shared_lock lock(store.txn_mutations_mu_);
        if (store.held_by_deferred_deletions(store.txn_mutations_.get(), m)) return false;
    }
    const std::uint64_t rows = m.row_count();
    if (rows >= store.max_rows_) return true;
    std::uint64_t limit = store.max_age_secs_;
    if (!m.is_spilled() && rows <= store.low_rate_max_rows_) limit = store.low_rate_max_age_secs_;
    return age_secs(m, now) >= limit;
}

// ---- selections

std::vector<MemtablePtr> MemtableStore::select(const std::function<bool(const Memtable&)>& keep) const {
    std::shared_lock lock(memtables_mu_);
    std::vector<MemtablePtr> out;
    for (const MemtablePtr& m : memtables_) {
        if (!keep(*m)) continue;
        if (out.empty()) out.reserve(4);
        out.push_back(m);
    }
    return out;
}

std::vector<MemtablePtr> MemtableStore::table_memtables(const std::string& database, const std::string& table) const {
    return select([&](const Memtable& m) { return m.database() == database && m.table() == table && m.is_live(); });
}

std::vector<MemtablePtr> MemtableStore::visible_memtables(const std::string& database,
                                                          const std::string& table) const {
    std::shared_lock lock(memtables_mu_);
    std::shared_lock guard(txn_mutations_mu_);
    std::vector<MemtablePtr> out;
    for (const MemtablePtr& m : memtables_) {
        if (m->database() != database || m->table() != table || !m->is_live() || m->owner_txn() != 0) continue;
        if (held_by_deferred_deletions(txn_mutations_.get(), *m)) continue;
        if (out.empty()) out.reserve(4);
        out.push_back(m);
    }
    return out;
}

std::vector<MemtablePtr> MemtableStore::memtables_for_update(const std::string& database, const std::string& table,
                                                             std::uint64_t txn) const {
    return select([&](const Memtable& m) {
        return m.database() == database && m.table() == table && m.is_live() && m.visibility().visible_to(txn);
    });
}

std::vector<std::string> MemtableStore::memtable_partitions(const std::string& database,
                                                            const std::string& table) const {
    std::shared_lock lock(memtables_mu_);
    std::vector<std::string> out;
    for (const MemtablePtr& m : memtables_) {
        if (m->database() == database && m->table() == table) out.push_back(m->partition());
    }
    return out;
}

std::vector<MemtablePtr> MemtableStore::flush_candidates() const {
    std::shared_lock lock(memtables_mu_);
    std::shared_lock guard(txn_mutations_mu_);
    std::vector<MemtablePtr> out;
    for (const MemtablePtr& m : memtables_) {
        if (!m->is_live() || m->owner_txn() != 0) continue;
        if (held_by_deferred_deletions(txn_mutations_.get(), *m)) continue;
        if (out.empty()) out.reserve(4);
        out.push_back(m);
    }
    return out;
}

std::vector<MemtablePtr> MemtableStore::periodic_flush_candidates() const {
    return periodic_flush_candidates(Clock::now());
}

std::vector<MemtablePtr> MemtableStore::periodic_flush_candidates(Clock::time_point now) const {
    return select([&](const Memtable& m) { return needs_periodic_flush(*this, m, now); });
}

std::vector<MemtablePtr> MemtableStore::committed_memtables(std::uint64_t min_age_secs) const {
    return committed_memtables(min_age_secs, Clock::now());
}

std::vector<MemtablePtr> MemtableStore::committed_memtables(std::uint64_t min_age_secs, Clock::time_point now) const {
    return select([&](const Memtable& m) {
        return m.is_live() && m.owner_txn() == 0 &&
               m.visibility().kind == MemtableVisibility::Kind::Committed && !m.is_spilled() && m.row_count() != 0 &&
               age_secs(m, now) >= min_age_secs;
    });
}

std::vector<MemtablePtr> MemtableStore::pending_tail_memtables() const {
    return select([&](const Memtable& m) {
        return m.is_live() && m.owner_txn() == 0 && m.visibility().kind == MemtableVisibility::Kind::Committed;
    });
}

// ---- removals

std::vector<RemovedMemtableKey> MemtableStore::remove_where(const std::function<bool(const Memtable&)>& matches,
                                                            const std::function<void(Memtable&)>& step) {
    std::vector<RemovedMemtableKey> removed;
    std::vector<MemtablePtr> released;  // freed after the lock
    {
        std::unique_lock lock(memtables_mu_);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < memtables_.size(); ++k) {
            MemtablePtr& m = memtables_[k];
            if (!matches(*m)) {
                if (kept != k) memtables_[kept] = std::move(m);
                ++kept;
                continue;
            }
            step(*m);
            removed.push_back({m->database(), m->table(), m->partition(), m->owner_txn()});
            released.push_back(std::move(m));
        }
        memtables_.resize(kept);
    }
    released.clear();
    return removed;
}

void MemtableStore::prune() {
    std::vector<RemovedMemtableKey> keys =
        remove_where([](const Memtable& m) { return m.state() == MemtableState::Flushed; }, [](Memtable&) {});
    unregister(keys);
    refresh();
}

std::uint64_t MemtableStore::remove_table(const std::string& database, const std::string& table) {
    std::uint64_t rows = 0;
    std::vector<RemovedMemtableKey> keys = remove_where(
        [&](const Memtable& m) { return m.database() == database && m.table() == table; },
        [&](Memtable& m) {
            rows += m.row_count();
            m.set_state(MemtableState::Flushed);
            m.drop_data();
        });
    unregister(keys);
    refresh();
    // A table re-created under this name starts from its own columns.
    std::lock_guard lock(table_schemas_mu_);
    table_schemas_.erase({database, table});
    return rows;
}

std::uint64_t MemtableStore::remove_partition(const std::string& database, const std::string& table,
                                              const std::string& partition) {
    std::uint64_t rows = 0;
    std::vector<RemovedMemtableKey> keys = remove_where(
        [&](const Memtable& m) { return m.database() == database && m.table() == table && m.partition() == partition; },
        [&](Memtable& m) {
            rows += m.row_count();
            m.set_state(MemtableState::Flushed);
            m.drop_data();
        });
    unregister(keys);
    refresh();
    return rows;
}

std::uint64_t MemtableStore::remove_transaction(std::uint64_t txn) {
    std::uint64_t rows = 0;
    std::vector<RemovedMemtableKey> keys = remove_where([&](const Memtable& m) { return m.owner_txn() == txn; },
                                                        [&](Memtable& m) {
                                                            m.mark_aborted();
                                                            rows += m.row_count();
                                                        });
    if (!keys.empty()) {
        unregister(keys);
        refresh();
    }
    return rows;
}

std::uint64_t MemtableStore::rename_table(const StorageContext& ctx, const std::string& database,
                                          const std::string& old_name, const std::string& new_name,
                                          const fs::path& new_table_dir) {
    const fs::path new_tail_dir = durable_tail::tail_dir_of(new_table_dir);
    auto repoint = [&](const fs::path& p) { return new_tail_dir / p.filename(); };

    std::uint64_t moved = 0;
    std::vector<RemovedMemtableKey> removed;
    std::vector<MemtableId> moved_ids;
    std::vector<MemtablePtr> released;
    {
        std::unique_lock lock(memtables_mu_);
        std::vector<MemtablePtr> replacements;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < memtables_.size(); ++k) {
            MemtablePtr& m = memtables_[k];
            if (m->database() != database || m->table() != old_name) {
                if (kept != k) memtables_[kept] = std::move(m);
                ++kept;
                continue;
            }
            removed.push_back({m->database(), m->table(), m->partition(), m->owner_txn()});
            moved_ids.push_back(m->id());
            const MemtableState was = m->state();
            m->set_state(MemtableState::Flushed);
            MemtablePtr replacement;
            // The replacement keeps the id: its tail files carry it and move with the directory, and a
            // flush of the replacement must retire them.
            // A flushed memtable's rows are in segments already, even when its tail record remains.
            if (was != MemtableState::Flushed && m->visibility().kind != MemtableVisibility::Kind::Aborted) {
                if (std::optional<SpilledTail> spilled = m->spilled()) {
                    // Its rows stay in the tail, which is now in the new directory; nothing is read.
                    if (spilled->rows != 0) {
                        replacement = Memtable::renamed(*m, new_name);
                        replacement->set_tail_path(repoint(spilled->path));
                        std::unique_lock sp(replacement->spilled_mu_);
                        replacement->set_spilled_locked(SpilledTail{repoint(spilled->path), spilled->rows});
                        replacement->row_count_.store(spilled->rows, std::memory_order_release);
                        moved += spilled->rows;
                    }
                    m->drop_data();
                } else if (std::optional<types::RecordBatch> batch = m->take_batch(ctx);
                           batch && batch->num_rows() != 0) {
                    replacement = Memtable::renamed(*m, new_name);
                    if (std::optional<fs::path> tail = m->tail_path()) replacement->set_tail_path(repoint(*tail));
                    moved += batch->num_rows();
                    replacement->install_batch(std::move(*batch));
                }
            } else {
                m->drop_data();
            }
            if (replacement) {
                replacement->set_state(was == MemtableState::Retired ? MemtableState::Retired : MemtableState::Active);
                replacements.push_back(std::move(replacement));
            }
            released.push_back(std::move(m));
        }
        memtables_.resize(kept);
        for (MemtablePtr& r : replacements) memtables_.push_back(std::move(r));
    }
    released.clear();
    unregister(removed);
    refresh();
    {
        // The moved ids stay registered, but an index built over the old batch describes no replacement.
        std::unique_lock cache(key_index_mu_);
        for (const MemtableId& id : moved_ids) key_index_cache_.erase(id);
    }
    // The columns ALTER TABLE registered belong to the table under its new name.
    std::lock_guard lock(table_schemas_mu_);
    auto node = table_schemas_.extract({database, old_name});
    if (!node.empty()) {
        node.key() = {database, new_name};
        table_schemas_.insert_or_assign(node.key(), std::move(node.mapped()));
    } else {
        table_schemas_.erase({database, new_name});
    }
    return moved;
}

void MemtableStore::remove_retired(const std::string& database, const std::string& table) {
    remove_where(
        [&](const Memtable& m) {
            return m.database() == database && m.table() == table && m.state() == MemtableState::Retired;
        },
        [](Memtable&) {});
    refresh();
}

void MemtableStore::unregister(const std::vector<RemovedMemtableKey>& keys) {
    if (keys.empty()) return;
    std::unique_lock lock(by_key_mu_);
    for (const RemovedMemtableKey& k : keys) {
        auto it = by_key_.find(k);
        if (it == by_key_.end()) continue;
        if (it->second.lock()) continue;  // a successor, or the removed one still held elsewhere
        by_key_.erase(it);
    }
}

void MemtableStore::refresh() {
    std::shared_lock lock(memtables_mu_);
    std::unordered_set<MemtableId, MemtableIdHash> ids;
    ids.reserve(memtables_.size());
    for (const MemtablePtr& m : memtables_) ids.insert(m->id());
    std::unique_lock cache(key_index_mu_);
    std::erase_if(key_index_cache_, [&](const auto& e) { return !ids.contains(e.first); });
}

}  // namespace korvel::storage::memtable
