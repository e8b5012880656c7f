#pragma once
// `SegmentManager`: the storage-side hub of the engine, one per engine, shared by reference counting for
// the life of the process. It knows the data directory, keeps the registry of table states under the table
// key "<database>:<table>", the in-memory flush epochs, the transaction id counter and the segment sizing
// limits, and holds the late-bound services: the change-event hub, the transaction mutation buffers and
// (through the storage context's replication sink) the replication log. Every operation may be called from
// any thread.
//
// The write sections are member templates defined in write_sections.h; segment naming lives in naming.cpp,
// the flush epochs in flush_epochs.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/config/once_cell.h"
#include "platform/rw_lock.h"
#include "storage/segment/context.h"
#include "storage/segment/delete_journal.h"  // the journal entries a delete passes through
#include "storage/pubsub/change_sink.h"
#include "storage/segment_manager/services.h"
#include "storage/segment_manager/table_state.h"

// ---- caches (segment_cache.cpp)
namespace korvel::types {
struct ColumnDef;
}  // namespace korvel::types
namespace korvel::storage::segment {
class SegmentReader;
struct ReaderOptions;
class BlockCache;
struct SegmentFooter;
}  // namespace korvel::storage::segment
namespace korvel::storage::segment_manager {
class CacheKey;
struct ColumnZone;
struct SegmentCaches;
// Caches of max(capacity, 1) units.
std::shared_ptr<SegmentCaches> new_segment_caches(std::uint64_t capacity);
// A number no other manager of the process has; tells managers apart in per-thread memos.
std::uint64_t next_cache_manager_id();
}  // namespace korvel::storage::segment_manager
// ---- end caches

// ---- sealing, flushing, gates, partitioned append, deletes
namespace korvel::common::thread_supervisor {
class SupervisedThread;
}  // namespace korvel::common::thread_supervisor
namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema
namespace korvel::storage::segment_manager {
// One part of a partitioned batch handed to the per-partition append: (database, table, partition key,
// rows, `publish_meta`, `publish_rows`) -> rows appended. The segment writers' `append_batch` is the real one.
using PartitionAppend = std::function<std::uint64_t(std::string_view, std::string_view, std::string_view,
                                                    types::RecordBatch, bool, bool)>;
}  // namespace korvel::storage::segment_manager
// ---- end sealing, flushing, gates, partitioned append, deletes

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

// The segment sizes the start-up computes from the storage settings; stored unchanged.
struct SegmentSizing {
    std::uint64_t min_seal_bytes = 524288000;  // FLUSH seals from here; smaller sealed files are read whole
    std::uint64_t max_segment_bytes = 2147483648;  // the append paths seal here
    std::uint64_t row_group_rows = 8192;           // target rows of an active segment's row group
};

// What an active segment holds for readers beyond the sealed listing, per partition ("" unpartitioned).
struct PartitionRowEntry {
    std::string partition_key;
    std::uint64_t pending_rows = 0;
};

class SegmentManager : public segment::SegmentManagerHooks,
                       public std::enable_shared_from_this<SegmentManager> {
  public:
    // A manager with an empty registry. The start-up walk of the data directory builds on it.
    static std::shared_ptr<SegmentManager> create(segment::StorageContextPtr ctx, fs::path data_dir,
                                                  SegmentSizing sizing = {});

    SegmentManager(const SegmentManager&) = delete;
    SegmentManager& operator=(const SegmentManager&) = delete;

    const segment::StorageContext& ctx() const { return *ctx_; }
    const segment::StorageContextPtr& context() const { return ctx_; }
    const fs::path& data_dir() const { return data_dir_; }
    const SegmentSizing& sizing() const { return sizing_; }
    // The mutation lock limits of the storage settings, each at least 1 s.
    const LockLimits& lock_limits() const { return limits_; }

    // ---- registry
    static std::string table_key(std::string_view database, std::string_view table);
    // Get-or-create; two threads missing one key at once get the same state. Never fails.
    std::shared_ptr<TableState> table_state(std::string_view key);
    // The registered state of the table owning a segment path; never creates one.
    std::shared_ptr<TableState> table_state_for_path(const fs::path& segment) const;
    // Unregisters the table: its state gets the removed flag and loses its active writers (their files
    // stay on disk unsealed). An unknown table changes nothing.
    void remove_table_state(std::string_view database, std::string_view table);
    // True when the path is the file of an active writer of its table ("\" and "/" alike).
    bool is_active_segment_path(const fs::path& path) const;
    std::vector<std::shared_ptr<TableState>> table_states_snapshot() const;

    // ---- table directories
    // "<database>:<table>" of a directory below the data directory (further components are ignored).
    // `Storage` "table dir '{}' is outside data dir '{}'", "table dir is missing database name" or "table
    // dir is missing table name".
    std::string table_key_for_dir(const fs::path& dir) const;
    // The same as (database, table).
    std::pair<std::string, std::string> table_names_for_dir(const fs::path& dir) const;
    // (database, table) from the segment's grandparent and parent names; the data directory is not used.
    static std::optional<std::pair<std::string, std::string>> segment_path_components(
        const fs::path& segment);

    // ---- compression
    // None and 0 both clear the override. Creates the state when needed.
    void set_table_compression_level(std::string_view database, std::string_view table,
                                     std::optional<std::uint32_t> level);
    // The table's override, else the installed bulk level (3 without one). The key errors pass through.
    std::uint32_t table_compression_level_for_dir(const fs::path& table_dir) const;
    // Whether the table is partitioned, which decides the file names of rows without a key: the empty key
    // is a key of a partitioned table ("p_NNNN.dat"). Told by the catalog's owner at start-up and by
    // CREATE TABLE; a table never told is unpartitioned.
    void set_table_partitioned(std::string_view database, std::string_view table, bool partitioned);
    bool table_partitioned_for_dir(const fs::path& table_dir) const;

    // ---- late-bound services: the first handle set stays, later ones are dropped (the open transactions
    // come with the context)
    void set_pubsub_hub(std::shared_ptr<storage::pubsub::ChangeSink> hub);
    std::shared_ptr<storage::pubsub::ChangeSink> pubsub_hub() const;
    // The log attached to the context's replication sink; null while none is.
    std::shared_ptr<segment::ReplicationLog> replication_log() const;

    // ---- replication hand-offs; never fail, nothing without a replication log
    // A segment event for a flushed group: `file_name` when given (kind byte 1), else the file name of the
    // partition's active writer (kind byte 0); nothing without such a writer.
    void emit_segment_replication_event(std::string_view database, std::string_view table,
                                        std::string_view partition_key, std::vector<segment::MemtableId> ids,
                                        std::optional<std::string> file_name);
    // A segment event (kind byte 1, no memtable ids) for a segment path whose last three names are UTF-8.
    void emit_segment_event(const fs::path& segment);

    // ---- transactions: ids from 1, unique for the life of the process
    std::uint64_t next_txn_id() { return next_txn_id_.fetch_add(1, std::memory_order_relaxed); }

    // ---- flush thread switches
    const std::shared_ptr<std::atomic<bool>>& flush_stop() const { return flush_stop_; }
    const std::shared_ptr<std::atomic<bool>>& flush_paused() const { return flush_paused_; }

    // ---- write sections (write_sections.h). Each runs `body` once on the calling thread with its locks
    // held and returns its result; a `DbError` of a wait or the body releases the locks clean, any other
    // exception poisons the mutation locks held.
    template <class F>
    std::invoke_result_t<F&> with_table_mutation_lock(std::string_view database, std::string_view table,
                                                      F&& body);
    template <class F>
    std::invoke_result_t<F&> with_partition_lock(std::string_view database, std::string_view table,
                                                 std::string_view partition_key, F&& body);
    template <class F>
    std::invoke_result_t<F&> with_partitions_locked(std::string_view database, std::string_view table,
                                                    std::vector<std::string> partition_keys, F&& body);

    // ---- database-wide locking (drop_database.h): every table of the database, each wait bounded by the
    // mutation-lock limit; the first wait error, or the work's result
    template <class F>
    std::invoke_result_t<F&> with_database_tables_locked(std::string_view database,
                                                         std::span<const std::string> tables, F&& work);
    // ---- end database-wide locking

    // ---- segment naming (naming.cpp)
    // A "seg_{:05}.dat" path of the directory that does not exist yet; repairs a lagging counter.
    fs::path next_segment_path(const fs::path& table_dir);
    // A "p{}_{:04}.dat" path (the key escaped) that does not exist yet.
    fs::path next_partition_segment_path(const fs::path& table_dir, std::string_view partition_key);
    // A name above the highest one present (journals count) and above every one the counters handed out,
    // handed out by the counter itself.
    fs::path segment_file_seq(const fs::path& table_dir, std::optional<std::string_view> partition_key);

    // ---- flush epochs (flush_epochs.cpp)
    std::uint64_t flush_epoch(std::string_view database, std::string_view table);
    // Never fails: a failed persist is logged and the in-memory epoch stays advanced.
    void advance_flush_epoch(std::string_view database, std::string_view table);
    // The two halves of an advance, for a caller that must raise the epoch under its locks but need not
    // hold them while the file is synced: `advance_flush_epoch` is the one followed by the other.
    void raise_flush_epoch(std::string_view database, std::string_view table);
    void persist_flush_epoch(std::string_view database, std::string_view table);
    static fs::path flush_epoch_path(const fs::path& data_dir, std::string_view database,
                                     std::string_view table);
    void bump_content_epoch_for_segment(const fs::path& segment);

    // ---- caches (segment_cache.cpp): open readers, footers and column zones, shared with the callers
    // The one way to a cached reader: the active-reader map for the file of a live active writer (handed
    // out only while the writer has nothing the reader would miss), else the reader cache. Files below the
    // minimum seal size are read whole, larger ones mapped. The open's `DbError` passes through.
    std::shared_ptr<const segment::SegmentReader> cached_segment_reader(const fs::path& segment);
    // The footer for pruning; null for an active segment or a footer that cannot be read. Never fails.
    std::shared_ptr<const segment::SegmentFooter> segment_meta(const fs::path& segment);
    // The zone of the catalog column at `position`, found in the segment by its name or a former name.
    // None when there is no usable zone; never fails.
    std::optional<ColumnZone> segment_column_zone_map(const fs::path& segment,
                                                      std::span<const types::ColumnDef> catalog,
                                                      std::uint64_t position);
    std::optional<ColumnZone> segment_column_min_max(const fs::path& segment, std::uint64_t column);
    // Drops the path from every cache, one cache at a time. Never fails.
    void invalidate_segment_caches(const fs::path& segment) override;
    // Drops every path that is the directory or lies below it (by components). Never fails.
    void invalidate_table_caches(const fs::path& dir);
    // What a layer above keeps of segment files (the scans' column sums) goes with each invalidation above:
    // the listener hears the path, `exact` for one segment, else a directory and all below it. Set once,
    // when the engine opens; a second listener is refused (false).
    using CacheListener = std::function<void(const fs::path& path, bool exact)>;
    bool set_cache_listener(CacheListener listener);
    // For tests and introspection: read each cache under its own mutex.
    SegmentCaches& caches() { return *caches_; }
    // How the manager opens readers: with its block cache.
    segment::ReaderOptions reader_options() const;
    segment::BlockCache& block_cache() const;
    // ---- end caches

    // ---- start-up (open.cpp)
    // Walks the data directory once, tidies and recovers every table directory and registers a state per
    // table with its sequence seeds. A missing data directory gives an empty registry; an I/O error fails
    // the open, and the repairs made before it are ones the next open would make the same way.
    static std::shared_ptr<SegmentManager> open(segment::StorageContextPtr ctx, fs::path data_dir,
                                                SegmentSizing sizing = {});

    // ---- readers without the caches (open.cpp)
    // Reads the whole file after the table's seal of it ended and its writer wrote out buffered rows and
    // metadata, so the reader sees every row appended before the call. The seal wait's `ResourceBusy`, the
    // writer's flush errors and the open's errors pass through. With `epoch_of`, `*epoch` receives that
    // key's invalidation count as the open starts, under the writers' mutex after the writer's flushes:
    // a cache keeps the reader only while the count is unchanged.
    segment::SegmentReader open_segment_reader_consistent(const fs::path& path, const CacheKey* epoch_of = nullptr,
                                                          std::uint64_t* epoch = nullptr);
    // Active segments and files below the minimum seal size open consistently; other files are mapped, and
    // fall back to the consistent open while their trailing footer offset is not valid yet.
    segment::SegmentReader open_segment_reader(const fs::path& path);

    // ---- listing and registry-wide operations (listing.cpp)
    // The directory's segments less active and sealing files, in path order; the store's errors pass through.
    std::vector<fs::path> list_sealed_segments(std::string_view database, std::string_view table,
                                               const fs::path& directory) const;
    // Rows of the table's active segments not in the sealed listing; empty for an unknown table.
    std::vector<PartitionRowEntry> partition_stats(std::string_view database, std::string_view table) const;
    // Unregisters every table of the database, as `remove_table_state` does one.
    void remove_database_states(std::string_view database);

    // ---- sealing and flushing active segments (lifecycle.cpp)
    // The registered state of the table; none is created.
    std::shared_ptr<TableState> registered_table_state(std::string_view database, std::string_view table) const;
    // Seals the partition's active segment when it holds rows; the rows sealed, 0 for nothing.
    std::uint64_t seal_active_segments_matching(std::string_view database, std::string_view table,
                                                std::string_view partition_key);
    // Detaches the partition's writer (rows or not) under its mutation lock and seals it after; creates
    // the table state. The lock's errors and the removed-table error pass through.
    std::uint64_t seal_partition_for_compaction(std::string_view database, std::string_view table,
                                                std::string_view partition_key);
    // Empties the table's writer map without sealing; the files stay unsealed.
    void discard_active_segments(std::string_view database, std::string_view table);
    // Partition keys of active segments holding rows, in map order.
    std::vector<std::string> active_segment_list(std::string_view database, std::string_view table) const;
    // Rows of the table's active segments a reader would miss, saturating.
    std::uint64_t active_segment_rows(std::string_view database, std::string_view table) const;
    // The whole of `file` (opened from `segment`), as one moment has it: an active segment's buffered rows
    // and metadata are written out first and it is read under the writers' mutex, so no append lands in
    // the middle; any segment is read under its footer guard, so no delete's footer rewrite does either.
    // The file's read errors pass through.
    std::vector<std::uint8_t> copy_segment(const fs::path& segment, const platform::File& file);
    // FLUSH: seals segments at the minimum seal size, flushes and keeps the rest open; every table.
    void flush_all_active_segments();
    // The same for one table, silently; rows sealed plus rows written of the flushed ones.
    std::uint64_t seal_table_active_segments(std::string_view database, std::string_view table);
    // The same for one partition.
    std::uint64_t seal_partition_active_segment(std::string_view database, std::string_view table,
                                                std::string_view partition_key);
    // Seals every active segment of the table holding rows, whatever its size.
    std::uint64_t seal_for_close_of_day(std::string_view database, std::string_view table);

    // ---- the korvel-flush thread (flush_thread.cpp)
    // Starts the thread once; the manager keeps its handle for `stop_flush_thread`.
    static void spawn_flush_thread(const std::shared_ptr<SegmentManager>& manager);
    // One pass: sleeps `interval` (less once stopped), then flushes unless paused.
    static void periodic_flush_tick(const std::shared_ptr<std::atomic<bool>>& stop,
                                    const std::shared_ptr<std::atomic<bool>>& paused,
                                    const std::shared_ptr<SegmentManager>& manager,
                                    std::chrono::milliseconds interval = std::chrono::seconds(10));
    // Writes buffered rows and metadata of writers last flushed at least 5 s ago; rows written of those.
    std::uint64_t flush_dirty_active_segments();
    void pause_flush_thread();
    void resume_flush_thread();
    // Sets the stop flag and joins the thread (bounded); the engine's shutdown calls it after its
    // checkpoint. Nothing without a thread.
    void stop_flush_thread();

    // ---- content gates (content_gate.h): writer-preferring, never nested for reading on one thread
    template <class F>
    std::invoke_result_t<F&> with_table_read_gate(std::string_view database, std::string_view table, F&& work);
    template <class F>
    std::invoke_result_t<F&> with_table_write_gate(std::string_view database, std::string_view table, F&& work);

    // ---- partitioned append (partitioned_append.cpp)
    // Splits the batch by partition key and hands each part to `append` in first-appearance order, with the
    // active-segment append's two flags passed through; the sum of the rows appended. The first error ends
    // it; parts appended before stay.
    std::uint64_t append_batch_partitioned(std::string_view database, std::string_view table,
                                           const catalog::schema::TableMeta& meta, types::RecordBatch batch,
                                           bool publish_meta, bool publish_rows, const PartitionAppend& append);

    // ---- segment deletes, retirement and cleanup (segment_deletes.cpp)
    void apply_segment_deletes(const fs::path& segment, std::span<const std::uint8_t> bitmap,
                               std::uint64_t deleted,
                               const std::optional<std::vector<segment::StatementJournalEntry>>& journal);
    void retire_replaced_segment(const fs::path& temporary, const fs::path& target,
                                 const std::vector<fs::path>& replaced);
    std::uint64_t full_delete_cleanup(std::string_view database, std::string_view table,
                                      const fs::path& table_dir);
    // ---- end sealing, flushing, gates, partitioned append, deletes

  private:
    SegmentManager(segment::StorageContextPtr ctx, fs::path data_dir, SegmentSizing sizing);
    // (database, table) of the directory holding `segment`; the key errors of `table_key_for_dir`, also
    // for a path without a parent.
    std::pair<std::string, std::string> table_names_for_segment(const fs::path& segment) const;

    segment::StorageContextPtr ctx_;
    fs::path data_dir_;
    std::vector<std::string_view> data_parts_;  // components of `data_dir_`, which never changes
    SegmentSizing sizing_;
    LockLimits limits_;
    std::shared_ptr<std::atomic<bool>> flush_stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> flush_paused_ = std::make_shared<std::atomic<bool>>(false);

    mutable platform::RwLock registry_lock_;
    StringMap<std::shared_ptr<TableState>> registry_;

    mutable platform::RwLock epoch_lock_;
    // Entries are never erased and map nodes never move, so a thread may keep a cell's address for as long as
    // this manager lives (see `flush_epoch`).
    StringMap<std::atomic<std::uint64_t>> epochs_;

    std::atomic<std::uint64_t> next_txn_id_{1};
    common::config::OnceCell<std::shared_ptr<storage::pubsub::ChangeSink>> pubsub_hub_;

    // ---- sealing, flushing, gates (lifecycle.cpp, flush_thread.cpp)
    std::mutex flush_thread_mu_;
    std::shared_ptr<common::thread_supervisor::SupervisedThread> flush_thread_;
    // ---- end sealing, flushing, gates

    // ---- caches (segment_cache.cpp)
    // `table_state_for_path` on a key; no component list is built for a UTF-8 path, and a repeat of the
    // thread's last table takes no registry lock.
    std::shared_ptr<TableState> table_state_for_key(const CacheKey& key, const fs::path& segment) const;
    // The calling thread's last table found by `table_state_for_key`: a repeat needs no registry lock,
    // and its published writer names settle most active checks without the writers' mutex.
    struct TableMemo {
        std::uint64_t manager = 0;
        std::string key;
        std::string prefix;  // the table directory as key text, with a "/" after it
        std::weak_ptr<TableState> state;
        std::shared_ptr<const ActiveWriterSummary> summary;
    };
    static TableMemo& table_memo();
    // The thread's memo when it holds this manager's live table of these names.
    TableMemo* memo_for(std::string_view database, std::string_view table) const;
    const TableMemo* memo_for_key(const CacheKey& key, std::string_view& rest) const;
    // (database, table) of a key below the data directory, as its text has them.
    std::optional<std::pair<std::string_view, std::string_view>> key_table_names(const CacheKey& key) const;
    // True when the thread's memo of the key's table shows no writer could have the key's file name.
    bool writer_names_rule_out(const CacheKey& key) const;
    bool is_active_key(const CacheKey& key, const fs::path& segment) const;
    // The public operations on a key built once by the caller.
    std::shared_ptr<const segment::SegmentReader> cached_reader_for(const CacheKey& key, const fs::path& segment);
    std::shared_ptr<const segment::SegmentFooter> meta_for(const CacheKey& key, const fs::path& segment);
    std::optional<ColumnZone> min_max_for(const CacheKey& key, const fs::path& segment, std::uint64_t column);
    std::string data_key_ = path_key(data_dir_);  // `data_dir_` in cache-key form
    std::shared_ptr<SegmentCaches> caches_ = new_segment_caches(ctx_->settings().reader_cache_capacity);
    // Unique in the process, also for a manager built where a dropped one stood: per-thread memos of cached
    // state and of epoch cells tell managers apart by it.
    const std::uint64_t cache_id_ = next_cache_manager_id();
    common::config::OnceCell<CacheListener> cache_listener_;
    // ---- end caches
};

}  // namespace korvel::storage::segment_manager
