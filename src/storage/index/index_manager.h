#pragma once
// `IndexManager`: the one engine-wide way to the unique indexes of every table. It knows where each index's
// files live ("<data>/<database>/<table>/indexes/unique/<stem>.*"), caches one decoded `UniqueIndexState`
// per index, catches a cached state up with the table's new segment rows before probes use it, creates,
// invalidates and removes index files, and runs background compactions. Built once at start-up and shared
// (std::shared_ptr); any thread. Not copyable.
//
// Lock order: a state's `maintenance_lock`, then the state cache (briefly), then the state's `delta` or
// `watermark` lock. `pending_primary_keys` and the state cache are never held together; the compaction
// mutex is never held across a state lock, the cache, a file or a thread start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/rw_lock.h"
#include "storage/index/state.h"
#include "storage/index/types.h"
#include "storage/segment_writer/placed_run.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index {

namespace fs = std::filesystem;

namespace index_manager {

inline constexpr std::string_view kPrimaryLocationIndex = "__korvel_primary_location";

// Database and table names become path components and key parts: an empty name, ".", "..", or one with
// "/" or NUL is an `InternalFault` (the catalog lets none through).
void check_object_name(std::string_view name, std::string_view what);
// database NUL table NUL index, the index name in ASCII lower case.
std::string state_key(std::string_view database, std::string_view table, std::string_view index);
// database NUL table NUL: what every state key of the table begins with.
std::string table_prefix(std::string_view database, std::string_view table);
// database NUL table.
std::string table_key(std::string_view database, std::string_view table);
// Every character other than an ASCII letter, digit, "-" or "_" becomes one "_".
std::string file_stem(std::string_view index_name);
// Whether two index names would share files: equal stems, ASCII case ignored (case-insensitive file
// systems and the state keys, which fold case, must keep two indexes apart too).
bool same_file_stem(std::string_view a, std::string_view b);

}  // namespace index_manager

// The crash points of the index writers, in the order a compaction reaches them.
inline constexpr std::string_view kCompactionNewBaseSynced = "index_compaction.new_base_synced";
inline constexpr std::string_view kCompactionBaseRenamed = "index_compaction.base_renamed";
inline constexpr std::string_view kCompactionNewDeltaSynced = "index_compaction.new_delta_synced";
inline constexpr std::string_view kCompactionDeltaRenamed = "index_compaction.delta_renamed";
inline constexpr std::string_view kCreateIndexRenamed = "index_create.base_renamed";
// A refresh's progress file: half of it written to its temporary; the temporary synced, not yet renamed.
inline constexpr std::string_view kRefreshProgressWriting = "index_refresh.progress_writing";
inline constexpr std::string_view kRefreshProgressSynced = "index_refresh.progress_synced";
// A multi-index append: every delta file written, none synced; and after each file's sync.
inline constexpr std::string_view kAppendBeforeSync = "index_append.before_sync";
inline constexpr std::string_view kAppendFileSynced = "index_append.file_synced";

// The paths of one index's files.
struct IndexPaths {
    fs::path dir;
    std::string stem;
    fs::path base() const { return dir / (stem + ".keys.kvi"); }
    fs::path delta() const { return dir / (stem + ".delta.kvi"); }
    fs::path progress() const { return dir / (stem + ".progress.kvi"); }
    fs::path marker() const { return dir / (stem + ".invalid"); }
    fs::path base_tmp() const { return dir / (stem + ".keys.kvi.tmp"); }
    fs::path delta_tmp() const { return dir / (stem + ".delta.kvi.tmp"); }
    fs::path progress_tmp() const { return dir / (stem + ".progress.kvi.tmp"); }
};

using StatePtr = std::shared_ptr<UniqueIndexState>;

// The state cache, shared by the manager and its compaction jobs. `invalidated` holds the keys marked
// invalid since: a load answers none for them without looking at files, so a marker that never reached the
// disk cannot revive a stale index in this process.
// `generation` moves on, under the write lock, with every change of `map` or `invalidated`: a thread's
// memo of a lookup stands while it reads the same number, so probes skip the lock's shared counter.
struct StateCache {
    ReadMostlyLock lock;  // read by every probe on every core
    std::unordered_map<std::string, StatePtr> map;
    std::unordered_set<std::string> invalidated;
    alignas(64) std::atomic<std::uint64_t> generation{0};
    const std::uint64_t id = next_id();  // tells caches apart in the per-thread memos

    // Under the write lock, after the change.
    void changed() { generation.fetch_add(1, std::memory_order_release); }

  private:
    static std::uint64_t next_id();
};

// Compaction requests while bulk import holds compaction back.
struct CompactionControl {
    std::set<std::tuple<std::string, std::string, std::string>> deferred;
    std::uint64_t pause_count = 0;
};

// How long the last job that reached its swap held `maintenance_lock` in each locked phase, and merged.
struct CompactionTimes {
    std::chrono::nanoseconds snapshot{0};
    std::chrono::nanoseconds merge{0};  // from the end of the snapshot to the new base synced
    std::chrono::nanoseconds fold{0};   // of which reading and sorting the snapshot
    std::chrono::nanoseconds sync{0};   // and syncing the new base
    std::chrono::nanoseconds swap{0};
};

// The running compaction jobs, counted so that the manager's destructor can wait for them.
struct CompactionJobs {
    std::mutex mu;
    std::condition_variable done;
    std::uint64_t running = 0;
    CompactionTimes last;
};

// SHOW UNIQUE INDEX STATUS: the names as the base file stores them and base entries plus inserted ones.
struct IndexStatus {
    std::string database;
    std::string table;
    std::string index;
    std::vector<std::string> columns;
    std::uint64_t entry_count = 0;
};

// One entry of a new index: the key's values and where its row lives.
struct InitialEntry {
    KeyTuple values;
    RowLocation location;
};

// The new rows' entries of one index for `IndexManager::append_unique_entries`.
struct IndexInsertEntries {
    std::string index;
    std::vector<index_codec::DeltaRecord::Insert> entries;
};
// Which index's maintenance failed, and how.
struct IndexAppendFailure {
    std::string index;
    common::DbError error;
};
// Insert entries of (key tuple, location) pairs, encoded in order; the first encoding error passes on.
std::vector<index_codec::DeltaRecord::Insert> make_insert_entries(std::span<const InitialEntry> pairs);

// The keys one transaction published to one index, in staging order.
struct StagedKeyList {
    std::string index;
    std::vector<KeyTuple> tuples;
};
// Per table (database, table), the staged lists in the order their indexes were first staged.
using StagedTableKeys = std::map<std::pair<std::string, std::string>, std::vector<StagedKeyList>>;

// The keys of the rows a bulk append just placed, one per payload row, for a refresh that would otherwise
// read them back from the segments; the refresh moves out the ones it takes, or reads them until its rest
// (below) has run when every new row is a placed one. `columns` names the key's
// columns in order; an index over other columns ignores them, and rows no run covers are read as usual.
struct PlacedKeys {
    std::vector<std::string> columns;
    std::span<const segment_manager::PlacedRun> placed;
    std::span<EncodedKey> keys;
    // Per key, its values as a delta record carries them: a key's layout with each float's own bits. Empty
    // when those are the key bytes themselves (no float in the key).
    std::span<EncodedKey> exact_values;
};

// Compaction threshold: min(max(entries / 2, 262144), 4194304).
std::uint64_t compaction_threshold(std::uint64_t base_entries);

class IndexManager {
  public:
    IndexManager(fs::path data_dir, std::shared_ptr<segment_manager::SegmentManager> segments);
    // Waits for the compaction jobs still running.
    ~IndexManager();
    IndexManager(const IndexManager&) = delete;
    IndexManager& operator=(const IndexManager&) = delete;

    const fs::path& base_dir() const { return base_dir_; }
    segment_manager::SegmentManager& segment_manager() const { return *segments_; }
    const platform::FileLayer& files() const { return files_; }

    fs::path index_dir(std::string_view database, std::string_view table) const;
    IndexPaths index_paths(std::string_view database, std::string_view table, std::string_view index) const;

    // ---- state cache
    // The cached state or the one decoded from the files; none for an index without usable files. No
    // currency test.
    std::optional<StatePtr> load_state(std::string_view database, std::string_view table, std::string_view index);
    // The same, caught up first with the table's new segment rows when it is behind.
    std::optional<StatePtr> current_state(std::string_view database, std::string_view table,
                                          std::string_view index);
    // The probes' way in, copying no shared pointer: this thread's memo of the cached state, held by `pin`
    // (the state cache's read lock, taken here) while the cache is unchanged since the memo was made and
    // the state is not behind the table. Null, with `pin` released, otherwise (`current_state` then).
    // Nothing under the pin may enter the state cache again.
    const UniqueIndexState* pinned_current_state(std::string_view database, std::string_view table,
                                                 std::string_view index, std::shared_lock<ReadMostlyLock>& pin);
    // The cached state only, for tests and the write paths that must not load.
    std::optional<StatePtr> cached_state(std::string_view database, std::string_view table,
                                         std::string_view index) const;
    // Segment path text -> row count of the table's present segments; empty without a table directory.
    std::map<std::string, std::uint64_t> segment_row_counts(std::string_view database, std::string_view table);
    // Forgets the table's pending primary keys and cached states.
    void evict_table(std::string_view database, std::string_view table);
    // Forgets only the table's cached states.
    void evict_table_states(std::string_view database, std::string_view table);
    void drop_pending_primary_keys(std::string_view database, std::string_view table);
    // Installs a state a build has just written, clearing an earlier invalidation.
    void install_state(std::string_view database, std::string_view table, std::string_view index, StatePtr state);
    // "[insert-profile] stage=index_{stage} rows={rows} elapsed_us={us}" when profiling is on.
    static void print_insert_profile(std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed);

    // ---- refresh from new segments
    // With `rest`, a refresh that took placed keys may leave the end of its delta write, the progress file
    // and the state's maintenance lock to `*rest`, which the caller runs once its own locks are let go: the
    // state is current in memory already. Left unrun, it runs when dropped.
    std::optional<StatePtr> refresh_stale_state(std::string_view database, std::string_view table,
                                                std::string_view index, const StatePtr& state,
                                                PlacedKeys* placed = nullptr, std::function<void()>* rest = nullptr);
    void refresh_for_bulk(std::string_view database, std::string_view table, std::string_view index,
                          PlacedKeys* placed = nullptr, std::function<void()>* rest = nullptr);
    std::optional<IndexStatus> index_status(std::string_view database, std::string_view table,
                                            std::string_view index);

    // ---- creation, invalidation, removal; only `create_index` fails
    void create_index(std::string_view database, std::string_view table, std::string_view index,
                      const std::vector<std::string>& columns, std::vector<InitialEntry> entries,
                      std::optional<std::uint64_t> flush_epoch,
                      std::optional<std::map<std::string, std::uint64_t>> segment_rows);
    void mark_invalid(std::string_view database, std::string_view table, std::string_view index);
    void invalidate_snapshot(std::string_view database, std::string_view table, std::string_view index);
    void invalidate_primary_location(std::string_view database, std::string_view table);
    void invalidate_all_indexes(std::string_view database, std::string_view table,
                                std::span<const std::string> index_names);
    void remove_index_files(std::string_view database, std::string_view table, std::string_view index);
    void remove_all_index_files(std::string_view database, std::string_view table,
                                std::span<const std::string> index_names);

    // ---- key probes (key_probes.cpp): absent when the index cannot answer (no usable state, or for
    // `check_bulk_keys_current` a state behind the table); an empty list answers false
    std::optional<bool> contains_key(std::string_view database, std::string_view table, std::string_view index,
                                     std::span<const types::ScalarValue> key);
    std::optional<bool> contains_any_key(std::string_view database, std::string_view table,
                                         std::string_view index, std::span<const KeyTuple> keys);
    std::optional<bool> check_bulk_keys(std::string_view database, std::string_view table, std::string_view index,
                                        std::span<const KeyTuple> keys);
    std::optional<bool> check_bulk_keys_current(std::string_view database, std::string_view table,
                                                std::string_view index, std::span<const KeyTuple> keys);
    // The same for keys already encoded and without repeats, in any order.
    std::optional<bool> check_unique_bulk_keys_current(std::string_view database, std::string_view table,
                                                       std::string_view index, std::span<const EncodedKey> keys);

    // ---- pending primary keys (key_probes.cpp), keyed by database NUL table; in memory only
    // Absent without a set for the table; an encoding error passes on.
    std::optional<bool> find_pending_primary_keys(std::string_view database, std::string_view table,
                                                  std::span<const KeyTuple> keys);
    // False without a set (nothing done); tuples added before an encoding error stay.
    bool append_primary_key_inserts(std::string_view database, std::string_view table,
                                    std::span<const KeyTuple> keys);
    // The same for keys already encoded.
    bool append_primary_encoded_inserts(std::string_view database, std::string_view table,
                                        std::span<const EncodedKey> keys);
    // False without a set or when a tuple fails to encode; an emptied set stays.
    bool remove_pending_primary_keys(std::string_view database, std::string_view table,
                                     std::span<const KeyTuple> keys);
    // Gives the table an empty set when it has none. Nothing in the engine does so yet; tests use it.
    void start_pending_primary_keys(std::string_view database, std::string_view table);

    // ---- maintenance on writes (index_maintenance.cpp): each writes the state the cache holds when it
    // writes, starting over when a compaction or rebuild replaced it after the load
    // Every index's entries, synced together; none of `batch` names an index twice. On a failure every file
    // appended before it is still synced, and the caller marks the named index invalid.
    std::optional<IndexAppendFailure> append_unique_entries(std::string_view database, std::string_view table,
                                                            std::span<const IndexInsertEntries> batch);
    // False when the index has no usable state.
    bool append_index_entries(std::string_view database, std::string_view table, std::string_view index,
                              std::span<const index_codec::DeltaRecord::Insert> entries);
    // One key withdrawal per distinct key; true without a state, false (nothing written) without a base file.
    bool append_delete_entries(std::string_view database, std::string_view table, std::string_view index,
                               std::span<const KeyTuple> keys);
    // One location withdrawal per given location; false without a state or a base file.
    bool apply_delete_tombstones(std::string_view database, std::string_view table, std::string_view index,
                                 std::span<const RowLocation> locations);

    // ---- row-location lookups (row_lookups.cpp): the live stored locations of the keys, sorted by path
    // and row, without repeats or empty paths. Absent when the index has no usable state or a location no
    // longer reads (its segment file is gone or shorter); with no keys, an empty list says the state is usable.
    std::optional<std::vector<RowLocation>> lookup_locations(std::string_view database, std::string_view table,
                                                             std::string_view index, std::span<const KeyTuple> keys);
    std::optional<std::vector<RowLocation>> lookup_row_locations(std::string_view database, std::string_view table,
                                                                 std::string_view index,
                                                                 const std::optional<KeyTuple>& key);

    // ---- transaction key staging (txn_keys.cpp); transaction id 0 stages, commits and rolls back nothing
    void stage_transaction_keys(std::uint64_t txn, std::string_view database, std::string_view table,
                                std::string_view index, std::vector<KeyTuple> tuples);
    void commit_transaction_keys(std::uint64_t txn);
    // Withdraws every staged key; an index whose withdrawal fails is invalidated instead. Never fails.
    void rollback_transaction_keys(std::uint64_t txn);
    // What the transaction has staged, for tests.
    StagedTableKeys staged_transaction_keys(std::uint64_t txn) const;

    // ---- background compaction
    // Writes the progress file from the cached state `key` names, if any; `size` is the delta's, for the profile.
    void persist_refresh_progress(const IndexPaths& p, const std::string& key, std::uint64_t size);
    void request_compaction(std::string_view database, std::string_view table, std::string_view index,
                            const StatePtr& state);
    void start_compaction(std::string_view database, std::string_view table, std::string_view index,
                          const StatePtr& state);
    void pause_compaction();
    void resume_compaction();
    bool compaction_paused() const;
    // For tests and shutdown: jobs running now, and a wait for none (false on timeout).
    std::uint64_t compactions_running() const;
    bool wait_for_compactions(std::chrono::milliseconds timeout) const;
    std::size_t deferred_compactions() const;
    CompactionTimes last_compaction_times() const;

  private:
    // Drops the key from the cache and, when `invalid`, remembers it as invalidated; otherwise forgets
    // an earlier invalidation.
    void drop_cached(const std::string& key, bool invalid);
    // One write into the cached state under its `maintenance_lock`, started over while another state is
    // published meanwhile; `write` answers the delta size after it, or none to answer false. Asks for a
    // compaction after the lock is released. `when_absent` is the answer without an index.
    template <class Write>
    bool write_cached_state(std::string_view database, std::string_view table, std::string_view index,
                            bool when_absent, Write&& write);

    fs::path base_dir_;
    std::shared_ptr<segment_manager::SegmentManager> segments_;
    platform::FileLayer files_;
    std::shared_ptr<StateCache> states_ = std::make_shared<StateCache>();
    mutable platform::RwLock pending_lock_;
    std::unordered_map<std::string, std::unordered_set<EncodedKey>> pending_primary_keys_;
    mutable std::mutex txn_keys_mu_;
    std::unordered_map<std::uint64_t, StagedTableKeys> txn_keys_;
    mutable std::mutex compaction_mu_;
    CompactionControl compaction_;
    std::shared_ptr<CompactionJobs> jobs_ = std::make_shared<CompactionJobs>();
    // Held by a refresh while it writes a progress file: two states of one index (one evicted meanwhile)
    // may both be refreshing, each under its own maintenance lock, and share the file's temporary.
    std::mutex progress_mu_;
};

}  // namespace korvel::storage::index
