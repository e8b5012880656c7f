#pragma once
// The engine-wide registry of resident hot stores, one per HOT table keyed by (database, table), with a
// stale mark per table whose store was thrown away and two counters per table: writes in flight and a
// generation that grows whenever resident data or its coverage is invalidated. A writer compares the
// generation it began with after its append, and marks coverage only when nothing intervened.
//
// Built once at start-up and shared; internally synchronised. Lock order: `stores_mu_` before
// `stale_mu_`, `stores_mu_` (read) before a store's own locks; `counters_mu_` is always taken alone.
// Not copyable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/rw_lock.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/store.h"
#include "types/record_batch.h"

namespace korvel::common::config {
struct EngineStorageSettings;
}

namespace korvel::storage::hot_store {

using HotTableKey = std::pair<std::string, std::string>;

// Keyed hashing of (database, table) names under the manager's random key.
class HotTableKeyHash {
  public:
    HotTableKeyHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
    std::size_t operator()(const HotTableKey& key) const noexcept;

  private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

class HotStoreManager {
  public:
    explicit HotStoreManager(std::uint64_t memory_limit_bytes);
    // The limit of the storage settings (`hot_store_memory_limit_bytes`).
    static std::shared_ptr<HotStoreManager> from_settings(const common::config::EngineStorageSettings& settings);
    HotStoreManager(const HotStoreManager&) = delete;
    HotStoreManager& operator=(const HotStoreManager&) = delete;

    std::shared_ptr<HotStore> get(const std::string& db, const std::string& table) const;
    // The table's store, created on first use; none for a stale table or one without a usable hot key.
    std::shared_ptr<HotStore> get_or_create(const std::string& db, const std::string& table,
                                            const catalog::schema::TableMeta& meta);
    // A stale table's store built from `batches` and published, then the mark cleared; a table that is
    // not stale gets its current store. An append error leaves the table stale and its generation as it was.
    std::shared_ptr<HotStore> rebuild(const std::string& db, const std::string& table,
                                      const catalog::schema::TableMeta& meta,
                                      const std::vector<types::RecordBatch>& batches);
    void invalidate(const std::string& db, const std::string& table);
    void remove_table(const std::string& db, const std::string& table);
    std::uint64_t reclaim(const std::string& db, const std::string& table, std::uint64_t rows);
    // Moves the generation on and empties the store's coverage; the generation it moved to.
    std::uint64_t clear_coverage(const std::string& db, const std::string& table);
    void restore_coverage(const std::string& db, const std::string& table, HotCoverage coverage);
    bool over_soft_limit(const std::string& db, const std::string& table) const;
    bool is_stale(const std::string& db, const std::string& table) const;

    std::uint64_t begin_write(const std::string& db, const std::string& table);
    void end_write(const std::string& db, const std::string& table);
    std::uint64_t active_writers(const std::string& db, const std::string& table) const;
    std::uint64_t generation(const std::string& db, const std::string& table) const;
    // The generation after the step.
    std::uint64_t bump_generation(const std::string& db, const std::string& table);

    std::uint64_t memory_limit_bytes() const { return memory_limit_bytes_; }

  private:
    struct Counters {
        std::uint64_t active_writers = 0;
        std::uint64_t generation = 0;
    };
    struct Seeds {
        std::uint64_t k0, k1;
    };
    HotStoreManager(Seeds seeds, std::uint64_t memory_limit_bytes);
    std::shared_ptr<HotStore> new_store(const catalog::schema::TableMeta& meta, std::size_t key_column) const;

    mutable platform::RwLock stores_mu_;
    std::unordered_map<HotTableKey, std::shared_ptr<HotStore>, HotTableKeyHash> stores_;
    mutable platform::RwLock stale_mu_;
    std::unordered_set<HotTableKey, HotTableKeyHash> stale_tables_;
    mutable std::mutex counters_mu_;
    std::unordered_map<HotTableKey, Counters, HotTableKeyHash> table_counters_;
    std::uint64_t memory_limit_bytes_;
};

// Held by a write that feeds a store: `begin_write` at construction, `end_write` when it ends, on every
// path. Not copyable or movable.
class HotWriteGuard {
  public:
    HotWriteGuard(HotStoreManager& manager, std::string db, std::string table);
    ~HotWriteGuard();
    HotWriteGuard(const HotWriteGuard&) = delete;
    HotWriteGuard& operator=(const HotWriteGuard&) = delete;

    // The generation the write began with.
    std::uint64_t generation() const { return generation_; }
    // Whether nothing invalidated the table's resident data since the write began (or since the guard
    // last moved the generation itself).
    bool generation_unchanged() const { return manager_.generation(db_, table_) == generation_; }
    // The guard's own steps: each moves the generation on and takes the new one, so that its later
    // comparisons see only what others did.
    void bump_generation() { generation_ = manager_.bump_generation(db_, table_); }
    void clear_coverage() { generation_ = manager_.clear_coverage(db_, table_); }
    // Puts `coverage` back while nothing intervened since the guard's last step; whether it did.
    bool restore_coverage(HotCoverage coverage);

  private:
    HotStoreManager& manager_;
    std::string db_;
    std::string table_;
    std::uint64_t generation_;
};

}  // namespace korvel::storage::hot_store
