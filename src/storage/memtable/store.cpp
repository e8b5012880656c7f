/*
 * Finds or creates the memtable that takes a partition's next append and keeps the registered
 * memtables in one list. by_key_ holds weak references to the current append targets, while
 * memtables_ holds the strong references in registration order; get_or_create updates both, taking
 * the key lock before the list lock. The selections copy pointers out of the list under its lock,
 * so callers work on snapshots. Gap marks, registered schemas, key indexes and the
 * transaction-mutation handle sit beside them, each behind its own lock. A transaction commits
 * through transaction_memtables, which sets marks before it makes rows visible.
 */
#include "storage/memtable/store.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "base/ascii.h"
#include "storage/durable_tail/names.h"

namespace korvel::storage::memtable {

namespace {

// Depends on the order of its inputs, because the seed is shifted and the new hash is not:
// database "a" with table "b" follows another path than "b" with "a". Unsigned arithmetic wraps,
// so overflow is harmless.
std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

// Covers the same four fields that MemtableKey's operator== compares. A field added to the key
// belongs here too, or keys that differ in it alone would all share a bucket.
std::size_t MemtableKeyHash::operator()(const MemtableKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.database);
    h = mix(h, std::hash<std::string>{}(k.table));
    h = mix(h, std::hash<std::string>{}(k.partition));
    return mix(h, std::hash<std::uint64_t>{}(k.owner_txn));
}

// Reads the first 16 bytes of the id as two words. memcpy avoids an unaligned read, and the result
// depends on the host's byte order, so it suits in-memory tables and not stored data.
std::size_t MemtableIdHash::operator()(const MemtableId& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return mix(std::hash<std::uint64_t>{}(a), std::hash<std::uint64_t>{}(b));
}

std::shared_ptr<MemtableStore> MemtableStore::create(std::uint64_t max_rows, std::uint64_t max_age_secs,
                                                     std::uint64_t low_rate_max_rows,
                                                     std::uint64_t low_rate_max_age_secs) {
    // make_shared needs a public constructor; the Token argument, a private nested type, keeps
    // outside code from naming what it would have to pass.
    return std::make_shared<MemtableStore>(Token{}, max_rows, max_age_secs, low_rate_max_rows, low_rate_max_age_secs);
}

// The low-rate age is clamped against the parameter: with max_age_secs 30, a low_rate_max_age_secs
// of 10 is stored as 30, and 3600 stays 3600.
MemtableStore::MemtableStore(Token, std::uint64_t max_rows, std::uint64_t max_age_secs,
                             std::uint64_t low_rate_max_rows, std::uint64_t low_rate_max_age_secs)
    : max_rows_(max_rows),
      max_age_secs_(max_age_secs),
      low_rate_max_rows_(low_rate_max_rows),
      low_rate_max_age_secs_(std::max(low_rate_max_age_secs, max_age_secs)) {}

// ---- finding and registering

bool MemtableStore::usable_for(const MemtablePtr& m, std::uint64_t txn) const {
    // The null test comes first because callers pass the result of weak_ptr::lock(). The row test
    // looks at the rows already held, not at the coming append: with max_rows 8192, a memtable of
    // 8191 rows is still chosen and one of 8192 is not.
    return m && m->is_live() && m->owner_txn() == txn && m->row_count() < max_rows_ && !m->holds_update_images();
}

namespace {

// False for a memtable of other columns than the ones an ALTER TABLE registered: it takes no more rows, which
// would be cut to its layout and kept in a tail of it.
bool layout_current(const Memtable& m, const std::vector<types::ColumnDef>* registered) {
    if (registered == nullptr) return true;
    const std::vector<types::ColumnDef>& have = m.schema();
    if (have.size() != registered->size()) return false;
    for (std::size_t k = 0; k < have.size(); ++k) {
        const types::ColumnDef& want = (*registered)[k];
        // Ids decide when both sides have one, so a renamed column with id 3 on both sides still
        // matches. If either id is 0 the names decide, ignoring ASCII case: "Qty" matches "qty".
        // Position counts as well, so reordered columns do not match.
        if (have[k].column_id != 0 && want.column_id != 0 ? have[k].column_id != want.column_id
                                                          : !common::ascii_iequals(have[k].name, want.name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Tries the lookup under the shared lock first, since most appends should find their memtable
// there, and takes the exclusive lock to create one. The caller's schema is used when the table
// has no registered one.
MemtablePtr MemtableStore::get_or_create(const std::string& database, const std::string& table,
                                         const std::string& partition, const std::vector<types::ColumnDef>& schema,
                                         std::uint64_t txn) {
    // Fetched before by_key_mu_ is taken, because table_schemas_mu_ is meant to be held alone. The
    // shared pointer keeps this column list alive even if another one is registered meanwhile.
    std::shared_ptr<const std::vector<types::ColumnDef>> registered = table_schema(database, table);
    MemtableKey key{database, table, partition, txn};
    {
        std::shared_lock lock(by_key_mu_);
        auto it = by_key_.find(key);
        if (it != by_key_.end()) {
            MemtablePtr m = it->second.lock();
            // usable_for rejects an expired, null pointer, so the dereference for layout_current
            // has to stay to its right.
            if (usable_for(m, txn) && layout_current(*m, registered.get())) return m;
        }
    }
    std::unique_lock lock(by_key_mu_);
    // Looked up again because another thread may have registered a memtable between the two locks;
    // without this, two threads could each create one for the same key.
    auto it = by_key_.find(key);
    if (it != by_key_.end()) {
        MemtablePtr m = it->second.lock();
        if (usable_for(m, txn) && layout_current(*m, registered.get())) return m;
    }
    std::vector<types::ColumnDef> columns = registered ? *registered : schema;
    MemtablePtr m = txn != 0 ? Memtable::new_for_transaction(database, table, partition, std::move(columns), txn)
                             : Memtable::create(database, table, partition, std::move(columns));
    {
        // Nested inside the key lock, following the order by_key, then memtables. The inner block
        // releases the list before the key entry is written.
        std::unique_lock list(memtables_mu_);
        memtables_.push_back(m);
    }
    // Replaces the entry of a full, expired or outdated memtable. The replaced one stays in
    // memtables_ and merely stops being the append target.
    by_key_.insert_or_assign(std::move(key), std::weak_ptr<Memtable>(m));
    return m;
}

std::shared_ptr<const std::vector<types::ColumnDef>> MemtableStore::table_schema(const std::string& database,
                                                                                 const std::string& table) const {
    std::lock_guard lock(table_schemas_mu_);
    auto it = table_schemas_.find({database, table});
    return it == table_schemas_.end() ? nullptr : it->second;
}

// Builds the new list before locking and swaps in a pointer to it. Readers that already hold the
// former list keep it unchanged, as the vectors are const.
void register_table_entry(MemtableStore& store, const std::string& database, const std::string& table,
                          std::vector<types::ColumnDef> columns) {
    auto entry = std::make_shared<const std::vector<types::ColumnDef>>(std::move(columns));
    std::lock_guard lock(store.table_schemas_mu_);
    store.table_schemas_.insert_or_assign({database, table}, std::move(entry));
}

// Search and insertion share one exclusive lock, so two registrations of the same id yield one
// memtable; on a repeat, the other arguments are ignored. by_key_ is left alone, so get_or_create
// does not pick the recovered memtable for appends.
MemtablePtr MemtableStore::register_recovered(const MemtableId& id, std::string database, std::string table,
                                              std::string partition, std::vector<types::ColumnDef> schema,
                                              std::uint64_t rows, fs::path tail_path) {
    std::unique_lock lock(memtables_mu_);
    for (const MemtablePtr& m : memtables_) {
        if (m->id() == id) return m;
    }
    MemtablePtr m = Memtable::from_recovered_tail(id, std::move(database), std::move(table), std::move(partition),
                                                  std::move(schema), rows, std::move(tail_path));
    memtables_.push_back(m);
    return m;
}

std::vector<MemtablePtr> MemtableStore::owned_memtables(std::uint64_t txn) const {
    std::shared_lock lock(memtables_mu_);
    std::vector<MemtablePtr> out;
    for (const MemtablePtr& m : memtables_) {
        if (m->owner_txn() == txn && m->is_live()) out.push_back(m);
    }
    return out;
}

// owned_memtables has released the list lock before the marks are taken. A memtable without rows
// adds no mark, yet it is committed and returned like the others.
std::vector<MemtablePtr> MemtableStore::transaction_memtables(std::uint64_t txn) {
    std::vector<MemtablePtr> out = owned_memtables(txn);
    // Every mark is in place before any row becomes visible.
    for (const MemtablePtr& m : out) set_partition_mark(m->database(), m->table(), m->partition(), m->row_count());
    for (const MemtablePtr& m : out) m->mark_committed();
    return out;
}

void MemtableStore::attach_spilled_tail(const MemtableId& id, std::uint64_t rows) {
    std::shared_lock lock(memtables_mu_);
    for (const MemtablePtr& m : memtables_) {
        if (m->id() == id) {
            m->mark_spilled(rows);
            return;
        }
    }
}

// A shared lock is enough because the list keeps its members; just their state and data change.
// Ids that match nothing are ignored.
void MemtableStore::drop_memtable_data(const std::vector<MemtableId>& ids) {
    if (ids.empty()) return;
    std::shared_lock lock(memtables_mu_);
    for (const MemtablePtr& m : memtables_) {
        if (std::find(ids.begin(), ids.end(), m->id()) == ids.end()) continue;
        m->set_state(MemtableState::Flushed);
        m->drop_data();
    }
}

std::uint64_t MemtableStore::memory_bytes() const {
    std::shared_lock lock(memtables_mu_);
    std::uint64_t total = 0;
    for (const MemtablePtr& m : memtables_) {
        if (m->state() != MemtableState::Active) continue;
        const std::uint64_t b = m->memory_bytes();
        // Compares before adding, so the sum stops at UINT64_MAX instead of wrapping to a small
        // total.
        total = b > UINT64_MAX - total ? UINT64_MAX : total + b;
    }
    return total;
}

// ---- marks

void MemtableStore::add_mark(const std::string& database, const std::string& table,
                             std::optional<std::string> partition, std::uint64_t n) {
    // Zero must not create an entry: is_table_unmarked takes the mere presence of one as a mark.
    if (n == 0) return;
    std::lock_guard lock(marks_mu_);
    std::uint64_t& v = marks_[MarkKey{database, table, std::move(partition)}];
    v = n > UINT64_MAX - v ? UINT64_MAX : v + n;
}

// Adds to the existing count rather than replacing it: calls with 3 and then 4 leave 7.
void MemtableStore::set_partition_mark(const std::string& database, const std::string& table,
                                       const std::string& partition, std::uint64_t n) {
    add_mark(database, table, partition, n);
}

// The table's own entry has no partition value, which is distinct from the partition named "".
void MemtableStore::set_table_mark(const std::string& database, const std::string& table, std::uint64_t n) {
    add_mark(database, table, std::nullopt, n);
}

void MemtableStore::record_reclaimed(const std::string& database, const std::string& table) {
    add_mark(database, table, std::nullopt, 1);
}

void MemtableStore::clear_table_marks(const std::string& database, const std::string& table) {
    std::lock_guard lock(marks_mu_);
    std::erase_if(marks_, [&](const auto& e) {
        return std::get<0>(e.first) == database && std::get<1>(e.first) == table;
    });
}

bool MemtableStore::is_partition_unmarked(const std::string& database, const std::string& table,
                                          const std::string& partition) const {
    std::lock_guard lock(marks_mu_);
    for (const MarkKey& k : {MarkKey{database, table, std::nullopt}, MarkKey{database, table, partition}}) {
        auto it = marks_.find(k);
        if (it != marks_.end() && it->second != 0) return false;
    }
    return true;
}

bool MemtableStore::is_table_unmarked(const std::string& database, const std::string& table) const {
    std::lock_guard lock(marks_mu_);
    // An empty optional sorts before any string, so lower_bound lands on the table's first entry
    // of either kind. If just (db, t, "p1") exists, the search from (db, t, nullopt) finds it; if
    // the table has none, it lands on another table or the end.
    auto it = marks_.lower_bound(MarkKey{database, table, std::nullopt});
    return it == marks_.end() || std::get<0>(it->first) != database || std::get<1>(it->first) != table;
}

// ---- the transaction-mutation buffer

void MemtableStore::set_txn_mutations(std::shared_ptr<TxnMutations> handle) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the former buffer is torn down outside the lock.
    std::shared_ptr<TxnMutations> old;
    std::unique_lock lock(txn_mutations_mu_);
    old = std::exchange(txn_mutations_, std::move(handle));
}

std::shared_ptr<TxnMutations> MemtableStore::txn_mutations() const {
    std::shared_lock lock(txn_mutations_mu_);
    return txn_mutations_;
}

bool MemtableStore::held_by_deferred_deletions(const TxnMutations* mutations, const Memtable& m) const {
    return mutations != nullptr && mutations->memtable_has_staged_rows(m.id());
}

// ---- key indexes

void MemtableStore::put_key_index(const MemtableId& id, std::shared_ptr<MemtableKeyIndex> index) {
    std::unique_lock lock(key_index_mu_);
    key_index_cache_.insert_or_assign(id, std::move(index));
}

// The returned pointer keeps the index alive for the caller even if put_key_index replaces it
// meanwhile.
std::shared_ptr<MemtableKeyIndex> MemtableStore::key_index(const MemtableId& id) const {
    std::shared_lock lock(key_index_mu_);
    auto it = key_index_cache_.find(id);
    return it == key_index_cache_.end() ? nullptr : it->second;
}

std::vector<MemtablePtr> MemtableStore::all_memtables() const {
    std::shared_lock lock(memtables_mu_);
    return memtables_;
}

}  // namespace korvel::storage::memtable
