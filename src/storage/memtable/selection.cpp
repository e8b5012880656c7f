// Choosing memtables for reads, flushes and spills, and taking them out of the store.

#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "base/error.h"
#include "storage/durable_tail/names.h"
#include "storage/memtable/store.h"

namespace korvel::storage::memtable {

// Whole seconds since creation, rounded down: 2.9 s counts as 2. A `now` at or before the creation
// time gives 0, since the unsigned cast would otherwise turn a negative age into a huge one.
std::uint64_t age_secs(const Memtable& m, Clock::time_point now) {
    if (now <= m.created_at()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - m.created_at()).count());
}

bool needs_periodic_flush(const MemtableStore& store, const Memtable& m) {
    return needs_periodic_flush(store, m, Clock::now());
}

// Decides whether the periodic flush should take a memtable. Memtables that are not live, belong
// to a transaction or are held by deferred deletions are refused whatever their size or age. For
// the rest, reaching `max_rows_` is enough alone, and below that the age decides.
bool needs_periodic_flush(const MemtableStore& store, const Memtable& m, Clock::time_point now) {
    if (!m.is_live()) return false;
    if (m.owner_txn() != 0) return false;
    {
        // `select` may already hold `memtables_mu_` when this runs, so the order is
        // `memtables_mu_` first and `txn_mutations_mu_` second, as in `visible_memtables` and
        // `flush_candidates`. Taking them the other way round elsewhere could deadlock.
        std::shared_lock lock(store.txn_mutations_mu_);
        if (store.held_by_deferred_deletions(store.txn_mutations_.get(), m)) return false;
    }
    const std::uint64_t rows = m.row_count();
    if (rows >= store.max_rows_) return true;
    std::uint64_t limit = store.max_age_secs_;
    // Small memtables still in memory get their own age limit. With `low_rate_max_rows_` at 100, a
    // memtable of 100 rows uses the low-rate limit and one of 101 the ordinary limit; a spilled
    // one uses the ordinary limit at any size.
    if (!m.is_spilled() && rows <= store.low_rate_max_rows_) limit = store.low_rate_max_age_secs_;
    return age_secs(m, now) >= limit;
}

// ---- selections

std::vector<MemtablePtr> MemtableStore::select(const std::function<bool(const Memtable&)>& keep) const {
    // `keep` runs with this lock held, so it must not call anything that locks `memtables_mu_`
    // itself. The result is a snapshot: once the lock is released a memtable in it may change
    // state or leave the list, and callers must allow for that.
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
    // Memtables owned by a transaction are included here, unlike in `visible_memtables`.
    return select([&](const Memtable& m) { return m.database() == database && m.table() == table && m.is_live(); });
}

std::vector<MemtablePtr> MemtableStore::visible_memtables(const std::string& database,
                                                          const std::string& table) const {
    std::shared_lock lock(memtables_mu_);
    // Both locks are held for the whole walk, so the list and the deferred deletions are judged at
    // one moment. With a lock per memtable, a deletion registered midway could apply to some of
    // the table's memtables and not to others.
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
        // Ownership is not tested directly: `visible_to` decides for the given transaction.
        // `visible_memtables` has no transaction to ask about and leaves out each owned memtable.
        return m.database() == database && m.table() == table && m.is_live() && m.visibility().visible_to(txn);
    });
}

std::vector<std::string> MemtableStore::memtable_partitions(const std::string& database,
                                                            const std::string& table) const {
    std::shared_lock lock(memtables_mu_);
    std::vector<std::string> out;
    for (const MemtablePtr& m : memtables_) {
        // One entry per memtable in list order, whatever its state, so a partition with two
        // memtables appears twice.
        if (m->database() == database && m->table() == table) out.push_back(m->partition());
    }
    return out;
}

// Candidates of all tables, with no look at size or age: an empty or brand new memtable qualifies
// too. `periodic_flush_candidates` is the variant that applies the limits.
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
    // One `now` serves the whole walk, so memtables of equal age and size class get the same
    // answer however long the walk takes.
    return select([&](const Memtable& m) { return needs_periodic_flush(*this, m, now); });
}

std::vector<MemtablePtr> MemtableStore::committed_memtables(std::uint64_t min_age_secs) const {
    return committed_memtables(min_age_secs, Clock::now());
}

// Committed memtables that still hold rows in memory and have reached the minimum age. The bound
// is inclusive: with a minimum of 10, an age of 10 s qualifies. A minimum of 0 turns the age test
// off.
std::vector<MemtablePtr> MemtableStore::committed_memtables(std::uint64_t min_age_secs, Clock::time_point now) const {
    return select([&](const Memtable& m) {
        return m.is_live() && m.owner_txn() == 0 &&
               m.visibility().kind == MemtableVisibility::Kind::Committed && !m.is_spilled() && m.row_count() != 0 &&
               age_secs(m, now) >= min_age_secs;
    });
}

std::vector<MemtablePtr> MemtableStore::pending_tail_memtables() const {
    // Looser than `committed_memtables`: spilled, empty and new memtables count as well.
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
        // The exclusive lock covers matching, `step` and compaction, so readers of the list see it
        // either before or after the removal. Neither callback may lock `memtables_mu_`.
        std::unique_lock lock(memtables_mu_);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < memtables_.size(); ++k) {
            MemtablePtr& m = memtables_[k];
            if (!matches(*m)) {
                // Survivors slide down over the gaps and keep their order. With A, B, C, D and B
                // matching, A stays, C moves to slot 1, D to slot 2, and the list is cut to 3. The
                // test avoids moving an element onto itself.
                if (kept != k) memtables_[kept] = std::move(m);
                ++kept;
                continue;
            }
            // `step` sees the memtable while the list still owns it; the key is copied next,
            // before the pointer is moved away.
            step(*m);
            removed.push_back({m->database(), m->table(), m->partition(), m->owner_txn()});
            released.push_back(std::move(m));
        }
        memtables_.resize(kept);
    }
    // Releasing here, not at the return, also matters to callers: `unregister` keeps a key whose
    // memtable is still alive, so these pointers must be gone before it runs.
    released.clear();
    return removed;
}

// Drops memtables already marked Flushed. Their state was set elsewhere, so the step has nothing
// to do, and only the key map and the index cache need to follow.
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
            // Rows are counted before `drop_data`, so the returned total does not depend on what
            // that call leaves in the counter. The state is set first, so the memtable is marked
            // Flushed before its data goes.
            rows += m.row_count();
            m.set_state(MemtableState::Flushed);
            m.drop_data();
        });
    unregister(keys);
    refresh();
    // A table re-created under this name starts from its own columns.
    std::lock_guard lock(table_schemas_mu_);
    // Only after the memtables are gone, and under its own lock: `table_schemas_mu_` is never
    // taken here while `memtables_mu_` is held.
    table_schemas_.erase({database, table});
    return rows;
}

// Works like `remove_table` for a single partition, but leaves `table_schemas_` alone because the
// table itself goes on existing.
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
    // Owner 0 stands for no transaction, so a call with 0 would match each unowned memtable;
    // callers must pass a real transaction id.
    std::vector<RemovedMemtableKey> keys = remove_where([&](const Memtable& m) { return m.owner_txn() == txn; },
                                                        [&](Memtable& m) {
                                                            // The memtables are marked aborted, and their data
                                                            // is not dropped here: it goes with the last pointer
                                                            // to each memtable. The other removals call
                                                            // `drop_data` instead.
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
    // Only the directory changes: `<old table>/memtable_tail/f` becomes `<new
    // table>/memtable_tail/f`.
    auto repoint = [&](const fs::path& p) { return new_tail_dir / p.filename(); };

    // One memtable of the table: where it stands in the list and what takes its place.
    struct Move {
        std::size_t at = 0;
        MemtablePtr replacement;
        std::uint64_t rows = 0;
    };
    std::uint64_t moved = 0;
    std::vector<RemovedMemtableKey> removed;
    std::vector<MemtableId> moved_ids;
    std::vector<MemtablePtr> released;
    // Made before anything changes: past that point nothing may fail.
    const std::pair<std::string, std::string> old_key{database, old_name};
    // Not const, unlike `old_key`, because the map node takes it over by move at the end.
    std::pair<std::string, std::string> new_key{database, new_name};
    {
        // Held through both phases, so nobody can find the table half under its old name and half
        // under the new one, and positions noted in `moves` stay valid.
        std::unique_lock lock(memtables_mu_);
        // First everything that can fail, the store and its memtables untouched: an allocation failure
        // part-way must leave no memtable emptied and no hole in the list.
        std::vector<Move> moves;
        for (std::size_t k = 0; k < memtables_.size(); ++k) {
            const MemtablePtr& m = memtables_[k];
            if (m->database() != database || m->table() != old_name) continue;
            // The key is recorded even when no replacement follows, because the old memtable
            // leaves the list either way.
            removed.push_back({m->database(), m->table(), m->partition(), m->owner_txn()});
            moved_ids.push_back(m->id());
            Move move{k, nullptr, 0};
            const MemtableState was = m->state();
            // The replacement keeps the id: its tail files carry it and move with the directory, and a
            // flush of the replacement must retire them.
            // A flushed memtable's rows are in segments already, even when its tail record remains.
            if (was != MemtableState::Flushed && m->visibility().kind != MemtableVisibility::Kind::Aborted) {
                if (std::optional<SpilledTail> spilled = m->spilled()) {
                    // Its rows stay in the tail, which is now in the new directory; nothing is read.
                    if (spilled->rows != 0) {
                        // A spilled memtable with no rows gets no replacement and simply
                        // disappears.
                        move.replacement = Memtable::renamed(*m, new_name);
                        move.replacement->set_tail_path(repoint(spilled->path));
                        // `set_spilled_locked` expects `spilled_mu_` to be held by its caller. The
                        // row count is stored as well, so the replacement reports its rows without
                        // reading the tail.
                        std::unique_lock sp(move.replacement->spilled_mu_);
                        move.replacement->set_spilled_locked(SpilledTail{repoint(spilled->path), spilled->rows});
                        move.replacement->row_count_.store(spilled->rows, std::memory_order_release);
                        move.rows = spilled->rows;
                    }
                } else if (std::shared_ptr<types::RecordBatch> batch = m->folded_batch_handle();
                           batch && batch->num_rows() != 0) {
                    // Shared, not taken: whoever grows the batch copies it first, and the old memtable
                    // lets go of it only once nothing can fail.
                    move.replacement = Memtable::renamed(*m, new_name);
                    // Rows in memory can have a tail too, and the replacement has to point at it
                    // in the new directory.
                    if (std::optional<fs::path> tail = m->tail_path()) move.replacement->set_tail_path(repoint(*tail));
                    move.rows = batch->num_rows();
                    if (!move.replacement->replace_pending_batch(ctx, std::move(batch))) {
                        throw InternalFault("a renamed memtable refused its batch");
                    }
                }
            }
            if (move.replacement) {
                // A Retired memtable stays Retired under the new name; any other state that got
                // this far starts again as Active.
                move.replacement->set_state(was == MemtableState::Retired ? MemtableState::Retired
                                                                           : MemtableState::Active);
            }
            moves.push_back(std::move(move));
        }
        // Reserved while failure is still harmless, so that the `push_back` calls of the second
        // phase do not allocate.
        released.reserve(moves.size());

        // Then the change, which cannot fail: the list only shrinks before the replacements go in.
        std::size_t kept = 0;
        std::size_t next = 0;
        for (std::size_t k = 0; k < memtables_.size(); ++k) {
            MemtablePtr& m = memtables_[k];
            // `moves` was filled in list order, so one cursor is enough. With moves at 1 and 3 in
            // a list of 4, slot 0 stays, slot 2 slides to 1, and the list is cut to 2 before the
            // replacements are appended.
            if (next < moves.size() && moves[next].at == k) {
                m->set_state(MemtableState::Flushed);
                m->drop_data();
                released.push_back(std::move(m));
                ++next;
                continue;
            }
            if (kept != k) memtables_[kept] = std::move(m);
            ++kept;
        }
        memtables_.resize(kept);
        for (Move& move : moves) {
            if (!move.replacement) continue;
            moved += move.rows;
            // This cannot allocate: shrinking a vector keeps its capacity, and there is at most
            // one replacement per removed memtable. Replacements land at the end of the list,
            // after the memtables of other tables.
            memtables_.push_back(std::move(move.replacement));
        }
    }
    // As in `remove_where`, the old pointers go first, or `unregister` would find the memtables
    // alive and keep their keys.
    released.clear();
    unregister(removed);
    try {
        refresh();
    } catch (const std::bad_alloc&) {
        // Key indexes of the memtables gone stay cached until the next refresh; the rename stands.
    }
    {
        // The moved ids stay registered, but an index built over the old batch describes no replacement.
        std::unique_lock cache(key_index_mu_);
        for (const MemtableId& id : moved_ids) key_index_cache_.erase(id);
    }
    // The columns ALTER TABLE registered belong to the table under its new name.
    std::lock_guard lock(table_schemas_mu_);
    // Extracting the node lets its key be changed in place, without copying the columns. Any entry
    // under the new name is erased first, because `insert` would keep it and discard the moved
    // one.
    auto node = table_schemas_.extract(old_key);
    table_schemas_.erase(new_key);
    if (!node.empty()) {
        node.key() = std::move(new_key);
        table_schemas_.insert(std::move(node));
    }
    return moved;
}

void MemtableStore::remove_retired(const std::string& database, const std::string& table) {
    // No data is dropped and no state changed: a reader still holding a Retired memtable can
    // finish with it.
    remove_where(
        [&](const Memtable& m) {
            return m.database() == database && m.table() == table && m.state() == MemtableState::Retired;
        },
        [](Memtable&) {});
    refresh();
}

void MemtableStore::unregister(const std::vector<RemovedMemtableKey>& keys) {
    if (keys.empty()) return;
    // Callers must have released their own pointers by now. The weak pointer tells whether an
    // entry is stale: if it can still be locked, the key is in use and stays.
    std::unique_lock lock(by_key_mu_);
    for (const RemovedMemtableKey& k : keys) {
        auto it = by_key_.find(k);
        if (it == by_key_.end()) continue;
        if (it->second.lock()) continue;  // a successor, or the removed one still held elsewhere
        by_key_.erase(it);
    }
}

// Drops cached key indexes whose memtable has left the list. It locks `memtables_mu_` itself, so
// callers must have released it. That lock is held until the cache is trimmed, so no memtable can
// join the list between collecting the ids and erasing, and lose its index.
void MemtableStore::refresh() {
    std::shared_lock lock(memtables_mu_);
    std::unordered_set<MemtableId, MemtableIdHash> ids;
    ids.reserve(memtables_.size());
    for (const MemtablePtr& m : memtables_) ids.insert(m->id());
    std::unique_lock cache(key_index_mu_);
    std::erase_if(key_index_cache_, [&](const auto& e) { return !ids.contains(e.first); });
}

}  // namespace korvel::storage::memtable
