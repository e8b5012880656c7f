/*
 * Maps each (database, table) pair to its hot store and tracks which tables are stale and which
 * writes are open. Stores, stale marks and counters each have their own mutex; where the first two
 * are held together, the stores' is taken first. `invalidate` drops a store and marks the table,
 * after which `get_or_create` refuses it until `rebuild` or `remove_table` clears the mark.
 * Operations that disturb a store's rows or coverage raise the table's generation, and
 * `HotWriteGuard` compares that with the value from its start before it puts coverage back.
 */
#include "storage/hot_store/manager.h"

#include <cstring>
#include <limits>
#include <shared_mutex>

#include "common/config/engine_settings.h"
#include "common/siphash.h"
#include "platform/uuid.h"

namespace korvel::storage::hot_store {

namespace {

HotTableKey hm_key(const std::string& db, const std::string& table) { return {db, table}; }

}  // namespace

// Equal pairs must feed the same bytes in the same order, and the maps that use this hash each
// hold their own copy of the seeds.
std::size_t HotTableKeyHash::operator()(const HotTableKey& key) const noexcept {
    common::siphash::SipHasher13 h(k0_, k1_);
    // Lengths first, so ("ab", "c") and ("a", "bc") feed different bytes.
    h.write_u64(key.first.size());
    h.write(key.first.data(), key.first.size());
    h.write_u64(key.second.size());
    h.write(key.second.data(), key.second.size());
    return static_cast<std::size_t>(h.finish());
}

HotStoreManager::HotStoreManager(std::uint64_t memory_limit_bytes)
    : HotStoreManager(
          [] {
              const platform::Uuid u = platform::random_uuid();
              Seeds s{};
              // The 16 random bytes are split into the two halves of the hash key. They are copied
              // with memcpy because a byte array need not be aligned for 64-bit reads.
              std::memcpy(&s.k0, u.data(), 8);
              std::memcpy(&s.k1, u.data() + 8, 8);
              return s;
          }(),
          memory_limit_bytes) {}

HotStoreManager::HotStoreManager(Seeds seeds, std::uint64_t memory_limit_bytes)
    : stores_(0, HotTableKeyHash(seeds.k0, seeds.k1)),
      stale_tables_(0, HotTableKeyHash(seeds.k0, seeds.k1)),
      table_counters_(0, HotTableKeyHash(seeds.k0, seeds.k1)),
      memory_limit_bytes_(memory_limit_bytes) {}

std::shared_ptr<HotStoreManager> HotStoreManager::from_settings(const common::config::EngineStorageSettings& settings) {
    return std::make_shared<HotStoreManager>(settings.hot_store_memory_limit_bytes);
}

// Returns a shared pointer, so a caller's store stays alive even if the table is invalidated or
// removed right afterwards.
std::shared_ptr<HotStore> HotStoreManager::get(const std::string& db, const std::string& table) const {
    std::shared_lock lock(stores_mu_);
    auto it = stores_.find(hm_key(db, table));
    return it == stores_.end() ? nullptr : it->second;
}

// Builds an empty store without registering it; the callers put it into the map. A negative
// partition index means the table has no partition column.
std::shared_ptr<HotStore> HotStoreManager::new_store(const catalog::schema::TableMeta& meta,
                                                     std::size_t key_column) const {
    std::optional<std::size_t> partition;
    if (meta.partition_key_idx >= 0) partition = static_cast<std::size_t>(meta.partition_key_idx);
    return std::make_shared<HotStore>(meta.columns, key_column, partition, memory_limit_bytes_);
}

std::shared_ptr<HotStore> HotStoreManager::get_or_create(const std::string& db, const std::string& table,
                                                         const catalog::schema::TableMeta& meta) {
    // Null here means stale, and below it means the table has no usable key column; callers must
    // cope with both.
    if (is_stale(db, table)) return nullptr;
    const std::optional<std::size_t> key_column = hot_key_column(meta);
    if (!key_column) return nullptr;
    // The usual case of an existing store needs only the shared lock.
    if (std::shared_ptr<HotStore> s = get(db, table)) return s;
    std::unique_lock lock(stores_mu_);
    HotTableKey key = hm_key(db, table);
    // Looks again under the exclusive lock, since another thread may have created the store after
    // the first lookup. Without this its store would be replaced and any rows in it lost.
    auto it = stores_.find(key);
    if (it != stores_.end()) return it->second;
    std::shared_ptr<HotStore> created = new_store(meta, *key_column);
    stores_.insert_or_assign(std::move(key), created);
    return created;
}

std::shared_ptr<HotStore> HotStoreManager::rebuild(const std::string& db, const std::string& table,
                                                   const catalog::schema::TableMeta& meta,
                                                   const std::vector<types::RecordBatch>& batches) {
    // A table that is not stale keeps its current store, which may be null.
    if (!is_stale(db, table)) return get(db, table);
    const std::optional<std::size_t> key_column = hot_key_column(meta);
    if (!key_column) {
        // With no key column there is nothing to build, but the mark is still cleared.
        std::unique_lock lock(stale_mu_);
        stale_tables_.erase(hm_key(db, table));
        return nullptr;
    }
    std::shared_ptr<HotStore> fresh = new_store(meta, *key_column);
    // Filled before it is published and with no manager lock held, so other tables are not
    // blocked. If an append throws, the map and the stale mark are unchanged.
    for (const types::RecordBatch& b : batches) {
        if (b.num_rows() > 0) fresh->append_batch(b);
    }
    // Raised before the new store becomes visible, so a write that began earlier sees the change
    // and does not restore its coverage onto the rebuilt store.
    bump_generation(db, table);
    {
        std::unique_lock lock(stores_mu_);
        stores_.insert_or_assign(hm_key(db, table), fresh);
    }
    {
        // Cleared only once the store is in the map, so `get_or_create` cannot put an empty store
        // in its place first.
        std::unique_lock lock(stale_mu_);
        stale_tables_.erase(hm_key(db, table));
    }
    return fresh;
}

void HotStoreManager::invalidate(const std::string& db, const std::string& table) {
    // `bump_generation` takes and releases the counters' mutex itself, before the other locks are
    // taken.
    bump_generation(db, table);
    std::shared_ptr<HotStore> dropped;  // released outside the lock
    {
        std::unique_lock lock(stores_mu_);
        auto it = stores_.find(hm_key(db, table));
        if (it != stores_.end()) {
            dropped = std::move(it->second);
            stores_.erase(it);
        }
    }
    std::unique_lock lock(stale_mu_);
    stale_tables_.insert(hm_key(db, table));
}

void HotStoreManager::remove_table(const std::string& db, const std::string& table) {
    // Declared before the locks, so it is destroyed after them and a last reference is released
    // with neither held. The table's counters are kept, so open write guards can still end their
    // writes.
    std::shared_ptr<HotStore> dropped;
    std::unique_lock lock(stores_mu_);
    const HotTableKey key = hm_key(db, table);
    auto it = stores_.find(key);
    if (it != stores_.end()) {
        dropped = std::move(it->second);
        stores_.erase(it);
    }
    std::unique_lock stale(stale_mu_);
    stale_tables_.erase(key);
}

std::uint64_t HotStoreManager::reclaim(const std::string& db, const std::string& table, std::uint64_t rows) {
    // Raised even if there is no store, so coverage captured before the call counts as outdated.
    bump_generation(db, table);
    // A shared lock is enough because the map itself does not change; holding it through the call
    // keeps the store from being removed meanwhile.
    std::shared_lock lock(stores_mu_);
    auto it = stores_.find(hm_key(db, table));
    if (it == stores_.end()) return 0;
    return it->second->reclaim_prefix(rows);
}

std::uint64_t HotStoreManager::clear_coverage(const std::string& db, const std::string& table) {
    // The returned value is the generation after this bump.
    const std::uint64_t generation = bump_generation(db, table);
    if (std::shared_ptr<HotStore> s = get(db, table)) s->clear_coverage();
    return generation;
}

// Does not look at the generation; `HotWriteGuard::restore_coverage` makes that check first.
// Without a store the coverage is dropped.
void HotStoreManager::restore_coverage(const std::string& db, const std::string& table, HotCoverage coverage) {
    if (std::shared_ptr<HotStore> s = get(db, table)) s->restore_coverage(std::move(coverage));
}

bool HotStoreManager::over_soft_limit(const std::string& db, const std::string& table) const {
    std::shared_lock lock(stores_mu_);
    auto it = stores_.find(hm_key(db, table));
    // Usage equal to the limit is not over it, and a table without a store reports false.
    return it != stores_.end() && it->second->used_bytes() > it->second->soft_limit_bytes();
}

bool HotStoreManager::is_stale(const std::string& db, const std::string& table) const {
    std::shared_lock lock(stale_mu_);
    // With nothing stale, the usual answer comes without copying and hashing the two names.
    if (stale_tables_.empty()) return false;
    return stale_tables_.contains(hm_key(db, table));
}

std::uint64_t HotStoreManager::begin_write(const std::string& db, const std::string& table) {
    std::lock_guard lock(counters_mu_);
    // Creates zeroed counters on a table's first write.
    Counters& c = table_counters_[hm_key(db, table)];
    // Stops at the maximum instead of wrapping to 0, which would read as no writers.
    if (c.active_writers < std::numeric_limits<std::uint64_t>::max()) ++c.active_writers;
    return c.generation;
}

void HotStoreManager::end_write(const std::string& db, const std::string& table) {
    std::lock_guard lock(counters_mu_);
    auto it = table_counters_.find(hm_key(db, table));
    // Does not go below 0, where an unsigned count would wrap to a huge number of writers.
    if (it != table_counters_.end() && it->second.active_writers > 0) --it->second.active_writers;
}

std::uint64_t HotStoreManager::active_writers(const std::string& db, const std::string& table) const {
    std::lock_guard lock(counters_mu_);
    auto it = table_counters_.find(hm_key(db, table));
    return it == table_counters_.end() ? 0 : it->second.active_writers;
}

std::uint64_t HotStoreManager::generation(const std::string& db, const std::string& table) const {
    std::lock_guard lock(counters_mu_);
    auto it = table_counters_.find(hm_key(db, table));
    // 0 also stands for a table never counted, so its first bump gives 1.
    return it == table_counters_.end() ? 0 : it->second.generation;
}

std::uint64_t HotStoreManager::bump_generation(const std::string& db, const std::string& table) {
    std::lock_guard lock(counters_mu_);
    return ++table_counters_[hm_key(db, table)].generation;
}

// The generation is read through the members because the parameters have been moved from by then,
// so `db_` and `table_` must be declared before `generation_`. The manager must outlive the guard,
// whose destructor calls it.
HotWriteGuard::HotWriteGuard(HotStoreManager& manager, std::string db, std::string table)
    : manager_(manager), db_(std::move(db)), table_(std::move(table)), generation_(manager_.begin_write(db_, table_)) {}

HotWriteGuard::~HotWriteGuard() { manager_.end_write(db_, table_); }

bool HotWriteGuard::restore_coverage(HotCoverage coverage) {
    // If the write began at generation 4 and an `invalidate` raised it to 5, the coverage is
    // discarded and the caller gets false.
    if (!generation_unchanged()) return false;
    manager_.restore_coverage(db_, table_, std::move(coverage));
    return true;
}

}  // namespace korvel::storage::hot_store
