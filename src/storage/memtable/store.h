#pragma once
// The engine-wide registry of memtables: finds or creates the memtable that takes a partition's next
// append, registers memtables rebuilt from tails, commits a transaction's memtables, selects memtables
// for scans, flushes and spills, and takes them out again. Beside it: hot-store gap marks, the schema ALTER
// TABLE registered for a table's new memtables, and the transaction-mutation buffer's handle.
//
//   auto store = MemtableStore::create(8192, 30, 8191, 3600);     // `MemtableStore::new`
//   MemtablePtr m = store->get_or_create("db", "t", "", columns, 0);
//   for (const MemtablePtr& f : store->flush_candidates()) ...
//   store->prune();
//
// Built once with the batch writer and shared by the engine. Not copyable; any thread. Lock order:
// `by_key`, `memtables`, then a memtable's locks, `key_index_cache` or `txn_mutations`; `marks` and
// `table_schemas` alone. Appends and flushes of a partition are ordered by its mutation lock, not here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/rw_lock.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/txn_mutations.h"

namespace korvel::storage::memtable {

// (database, table, partition, owner transaction): the memtable that takes appends.
struct MemtableKey {
    std::string database;
    std::string table;
    std::string partition;
    std::uint64_t owner_txn = 0;
    friend bool operator==(const MemtableKey&, const MemtableKey&) = default;
};

struct MemtableKeyHash {
    std::size_t operator()(const MemtableKey& k) const noexcept;
};

// What a removal keeps of each memtable it takes out: its `by_key` key.
using RemovedMemtableKey = MemtableKey;

struct MemtableIdHash {
    std::size_t operator()(const MemtableId& id) const noexcept;
};

// The key index of one memtable (REPLACE conflict lookups); the one kind is `KeyIndex`
// (storage/memtable/key_index.h).
class MemtableKeyIndex {
  public:
    virtual ~MemtableKeyIndex() = default;
};
struct KeyProbe;
using KeyIndexCache = std::unordered_map<MemtableId, std::shared_ptr<MemtableKeyIndex>, MemtableIdHash>;

class MemtableStore {
    struct Token {};

  public:
    // `MemtableStore::new`: empty, with the four thresholds; `low_rate_max_age_secs` is raised to at least
    // `max_age_secs`.
    static std::shared_ptr<MemtableStore> create(std::uint64_t max_rows, std::uint64_t max_age_secs,
                                                 std::uint64_t low_rate_max_rows,
                                                 std::uint64_t low_rate_max_age_secs);
    MemtableStore(Token, std::uint64_t max_rows, std::uint64_t max_age_secs, std::uint64_t low_rate_max_rows,
                  std::uint64_t low_rate_max_age_secs);
    MemtableStore(const MemtableStore&) = delete;
    MemtableStore& operator=(const MemtableStore&) = delete;

    std::uint64_t max_rows() const { return max_rows_; }
    std::uint64_t max_age_secs() const { return max_age_secs_; }
    std::uint64_t low_rate_max_rows() const { return low_rate_max_rows_; }
    std::uint64_t low_rate_max_age_secs() const { return low_rate_max_age_secs_; }

    // ---- finding and registering
    // The live memtable of the key owned by `txn` and below `max_rows`, else a new one (of the table's
    // registered schema when there is one). Never fails.
    MemtablePtr get_or_create(const std::string& database, const std::string& table, const std::string& partition,
                              const std::vector<types::ColumnDef>& schema, std::uint64_t txn);
    std::shared_ptr<const std::vector<types::ColumnDef>> table_schema(const std::string& database,
                                                                      const std::string& table) const;
    // A spilled memtable of the tail; the one already registered under `id` when there is one.
    MemtablePtr register_recovered(const MemtableId& id, std::string database, std::string table,
                                   std::string partition, std::vector<types::ColumnDef> schema, std::uint64_t rows,
                                   fs::path tail_path);
    // The transaction's live memtables, their rows marked for the hot store, then committed.
    std::vector<MemtablePtr> transaction_memtables(std::uint64_t txn);
    // The same memtables left as they are.
    std::vector<MemtablePtr> owned_memtables(std::uint64_t txn) const;
    // The standby's row count of a replicated tail, for the memtable of `id`.
    void attach_spilled_tail(const MemtableId& id, std::uint64_t rows);
    // The memtables' rows are in a fetched segment: `Flushed`, batch dropped.
    void drop_memtable_data(const std::vector<MemtableId>& ids);
    // Estimated batch bytes of the `Active` memtables.
    std::uint64_t memory_bytes() const;

    // ---- hot-store gap marks
    void set_partition_mark(const std::string& database, const std::string& table, const std::string& partition,
                            std::uint64_t n);
    void set_table_mark(const std::string& database, const std::string& table, std::uint64_t n);
    void record_reclaimed(const std::string& database, const std::string& table);
    void clear_table_marks(const std::string& database, const std::string& table);
    // False when the table's entry or the partition's entry is non-zero.
    bool is_partition_unmarked(const std::string& database, const std::string& table,
                               const std::string& partition) const;
    // False when the table has any entry.
    bool is_table_unmarked(const std::string& database, const std::string& table) const;

    // ---- the transaction-mutation buffer
    void set_txn_mutations(std::shared_ptr<TxnMutations> handle);
    std::shared_ptr<TxnMutations> txn_mutations() const;

    // ---- selections: snapshots in registration order; callers test again before they act
    std::vector<MemtablePtr> table_memtables(const std::string& database, const std::string& table) const;
    std::vector<MemtablePtr> visible_memtables(const std::string& database, const std::string& table) const;
    std::vector<MemtablePtr> memtables_for_update(const std::string& database, const std::string& table,
                                                  std::uint64_t txn) const;
    std::vector<std::string> memtable_partitions(const std::string& database, const std::string& table) const;
    std::vector<MemtablePtr> flush_candidates() const;
    std::vector<MemtablePtr> periodic_flush_candidates() const;
    std::vector<MemtablePtr> periodic_flush_candidates(Clock::time_point now) const;
    std::vector<MemtablePtr> committed_memtables(std::uint64_t min_age_secs) const;
    std::vector<MemtablePtr> committed_memtables(std::uint64_t min_age_secs, Clock::time_point now) const;
    std::vector<MemtablePtr> pending_tail_memtables() const;

    // ---- removals (callers drain the table's tail first where files move)
    // Drops `Flushed` memtables.
    void prune();
    // Every memtable of the table ends `Flushed` without a batch; the table's registered schema goes too.
    // Returns their rows.
    std::uint64_t remove_table(const std::string& database, const std::string& table);
    std::uint64_t remove_partition(const std::string& database, const std::string& table,
                                   const std::string& partition);
    // The transaction's memtables become `Aborted` and leave; returns their rows.
    std::uint64_t remove_transaction(std::uint64_t txn);
    // The table's memtables move to `new_name`, keeping their ids (their tail files move with the table's
    // directory to `new_table_dir`); a spilled one stays spilled there. Empty, aborted and flushed ones are
    // dropped.
    // The registered schema moves too. Returns the rows moved.
    std::uint64_t rename_table(const StorageContext& ctx, const std::string& database, const std::string& old_name,
                               const std::string& new_name, const fs::path& new_table_dir);
    void remove_retired(const std::string& database, const std::string& table);
    // Drops the `by_key` entries of the keys whose memtable is gone.
    void unregister(const std::vector<RemovedMemtableKey>& keys);
    // Drops the key indexes of memtables no longer registered.
    void refresh();

    // ---- key indexes
    void put_key_index(const MemtableId& id, std::shared_ptr<MemtableKeyIndex> index);
    std::shared_ptr<MemtableKeyIndex> key_index(const MemtableId& id) const;

    // ---- reads of the scan executor, the engine and SHOW PARTITIONS (storage/memtable/reads.cpp)
    // The table's memtables that are neither `Flushed` nor `Retired`, owned ones included, in order.
    std::vector<MemtablePtr> unflushed_memtables(const std::string& database, const std::string& table) const;
    // Rows per partition (byte order) of the table's `Active`, unowned memtables without staged rows.
    std::vector<std::pair<std::string, std::uint64_t>> partition_row_counts(const std::string& database,
                                                                            const std::string& table) const;
    // The memtables owned by `from` become owned by and pending for `to`; rows and tails stay.
    void reassign_transaction(std::uint64_t from, std::uint64_t to);

    // ---- REPLACE key lookups (storage/memtable/key_index.cpp)
    // The rows of `batch` (the memtable's current batch, held by the caller) whose key matches a probe,
    // ascending and distinct. The memtable's index is built on first use and then extended over appended
    // rows; a NULL in a key finds nothing.
    std::vector<std::uint32_t> find_key_rows(const Memtable& m, const std::vector<KeyProbe>& probes,
                                             const types::RecordBatch& batch);
    // The batch was just replaced by itself without the `deleted` rows (ascending, distinct) of its
    // `old_rows`: the index follows instead of being rebuilt. Any other history drops the index.
    void remap_key_index(const Memtable& m, const std::vector<std::uint32_t>& deleted, std::uint64_t old_rows);

    // Every registered memtable, in order (for tests and diagnostics).
    std::vector<MemtablePtr> all_memtables() const;

  private:
    friend bool needs_periodic_flush(const MemtableStore& store, const Memtable& m, Clock::time_point now);
    bool usable_for(const MemtablePtr& m, std::uint64_t txn) const;
    bool held_by_deferred_deletions(const TxnMutations* mutations, const Memtable& m) const;
    std::vector<MemtablePtr> select(const std::function<bool(const Memtable&)>& keep) const;
    // The removal walk; `step` runs for each matching memtable under the list's write lock.
    std::vector<RemovedMemtableKey> remove_where(const std::function<bool(const Memtable&)>& matches,
                                                 const std::function<void(Memtable&)>& step);
    void add_mark(const std::string& database, const std::string& table, std::optional<std::string> partition,
                  std::uint64_t n);

    using MarkKey = std::tuple<std::string, std::string, std::optional<std::string>>;

    const std::uint64_t max_rows_;
    const std::uint64_t max_age_secs_;
    const std::uint64_t low_rate_max_rows_;
    const std::uint64_t low_rate_max_age_secs_;

    mutable platform::RwLock by_key_mu_;
    std::unordered_map<MemtableKey, std::weak_ptr<Memtable>, MemtableKeyHash> by_key_;
    mutable platform::RwLock key_index_mu_;
    KeyIndexCache key_index_cache_;
    mutable platform::RwLock memtables_mu_;
    std::vector<MemtablePtr> memtables_;
    mutable std::mutex marks_mu_;
    std::map<MarkKey, std::uint64_t> marks_;
    mutable platform::RwLock txn_mutations_mu_;
    std::shared_ptr<TxnMutations> txn_mutations_;
    mutable std::mutex table_schemas_mu_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::vector<types::ColumnDef>>> table_schemas_;

    friend void register_table_entry(MemtableStore& store, const std::string& database, const std::string& table,
                                     std::vector<types::ColumnDef> columns);
};

using MemtableStorePtr = std::shared_ptr<MemtableStore>;

// ALTER TABLE changed the table's columns: new memtables of the table take them.
void register_table_entry(MemtableStore& store, const std::string& database, const std::string& table,
                          std::vector<types::ColumnDef> columns);

// The periodic flush choice: live, unowned, not held by deferred deletions, and full or old enough.
bool needs_periodic_flush(const MemtableStore& store, const Memtable& m);
bool needs_periodic_flush(const MemtableStore& store, const Memtable& m, Clock::time_point now);

// Whole seconds since the memtable was made; 0 for a clock that reads earlier.
std::uint64_t age_secs(const Memtable& m, Clock::time_point now);

}  // namespace korvel::storage::memtable
