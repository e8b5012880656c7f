#pragma once
// Appending new row versions to one table: its rows routed per partition into the memtables through the batch
// writer (the durable tail acknowledging them), their keys into the unique indexes, the primary-location
// index and the pending primary keys, and the durability wait. A write that fails half-way gives up the
// table's derived state (resident store, index states) so no later check trusts rows that are not all in.
// One appender per statement and table, on the statement's thread; the stores outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "storage/index/types.h"
#include "storage/index/unique_key.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::batch_writer {
class BatchWriter;
struct PendingAck;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::durable_tail {
class ArrivingAppend;
}  // namespace korvel::storage::durable_tail
namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::memtable {
class MemtableStore;
class TxnMutations;
}  // namespace korvel::storage::memtable
namespace korvel::storage::hot_store {
class HotStoreManager;
}  // namespace korvel::storage::hot_store
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager
namespace korvel::storage::segment_manager::write_bodies {
class ReplaceProfile;
}  // namespace korvel::storage::segment_manager::write_bodies

namespace korvel::storage::table_write {

// Crash points of an append: its rows in the memtables, its keys in the indexes, its acknowledgement back
// from the durable tail.
inline constexpr std::string_view kCrashAfterWrite = "insert.after_write";
inline constexpr std::string_view kCrashAfterIndexPublish = "insert.after_index_publish";
inline constexpr std::string_view kCrashAfterDurableWait = "insert.after_durable_wait";

// The index that maps every primary key to its row's location.
inline constexpr std::string_view kPrimaryLocationIndex = "__korvel_primary_location";

// The stores a write touches; all outlive the appender. No hot store: none is fed or invalidated.
struct AppendStores {
    batch_writer::BatchWriter& writer;
    index::IndexManager& indexes;
    memtable::MemtableStore& memtables;
    hot_store::HotStoreManager* hot_store = nullptr;
    memtable::TxnMutations& txn_mutations;
    segment_manager::SegmentManager& segments;
};

// The keys a write publishes to one index: the table's key column names and, for every row whose key has
// no NULL, its key and its row number in the batch (`rows[i]` belongs to `keys[i]`).
struct AppendKeySet {
    std::string index;
    std::vector<std::string> columns;
    std::vector<index::KeyTuple> keys;
    std::vector<std::uint64_t> rows;
};

// The pending durable-tail acknowledgements of one statement's partition writes, in write order.
using AckList = std::vector<batch_writer::PendingAck>;

// The write of one partition's rows; its first error ends routing.
using PartitionWrite = std::function<void(std::string_view key, types::RecordBatch part)>;

// An unpartitioned table, a batch without rows, or one whose partition column is not resolved goes once
// under the empty key. A partitioned batch calls `after_scan` once its single-key scan has ended, then goes
// whole when all rows share a key, as slices when each key's rows are contiguous, else gathered by key, in
// the order the keys first occur. Groups written before an error stay written.
void route_partitions(const catalog::schema::TableMeta& meta, types::RecordBatch batch,
                      const PartitionWrite& write, const std::function<void()>& after_scan);
// The partition key a row with `value` in the partition column goes to; none when the table's partition
// function cannot be made.
std::optional<std::string> partition_key_for_value(const catalog::schema::TableMeta& meta,
                                                   const types::ScalarValue& value);

// What an appender is asked to do. Outside a transaction (`txn` 0) the caller feeds the resident store
// itself, so the batch writer keeps the partitions' gap marks alone. With `caller_holds_table_lock` each
// partition write waits for its own acknowledgement; without it the write takes the partition lock and the
// acknowledgements wait for `wait_durable` (those never waited for are released with the appender).
struct AppendMode {
    std::uint64_t txn = 0;
    bool caller_holds_table_lock = false;
    bool outside_transaction = true;
    // A failed `append` gives up the table's derived state; a caller that settles it itself says no.
    bool give_up_on_failure = true;
};

// The keys of the rows an append wrote. Without `publish` the unique keys are the caller's to publish, and
// the primary keys are still staged for a transaction's ROLLBACK.
struct WrittenKeys {
    std::span<const AppendKeySet> key_sets;
    std::span<const index::KeyTuple> primary_keys;
    bool publish = true;
};

class RowAppender {
  public:
    RowAppender(const AppendStores& stores, std::string_view database, std::string_view table,
                AppendMode mode);
    ~RowAppender();
    RowAppender(const RowAppender&) = delete;
    RowAppender& operator=(const RowAppender&) = delete;

    // `Sql` "table '{}.{}' does not exist" when the table's directory is not there.
    void require_table() const;
    // The commit thread may wait for these rows to share a sync; a caller holding the table's locks waits
    // for its own sync inside the write, so nothing is announced then. Withdrawn by `append`.
    void announce();

    // The rows routed and written per partition, each sorted by the cluster key unless already in its order
    // (`Sql` "cluster key column '{}' not found" for a name the batch lacks); `after_scan` as for
    // `route_partitions`. When a write fails, the resident store (outside a transaction) and, once a
    // partition kept its rows, the indexes `index_names` and the primary location are given up before the
    // error leaves. Announcement withdrawn on every exit.
    void append(const catalog::schema::TableMeta& meta, types::RecordBatch batch,
                const std::vector<types::ColumnDef>& columns, std::span<const std::string> index_names,
                const std::function<void()>& after_scan = {});

    // The rows of the partition writes that stored them.
    std::uint64_t rows_written() const { return rows_written_; }

    // ---- keys
    // The written rows' keys: inside a transaction staged for its ROLLBACK to withdraw, published, the
    // primary keys into the pending set; then `before_wait` (where the caller lets go of its key lock) and
    // the durability wait, each step behind its crash point.
    void publish_and_wait(const WrittenKeys& keys, const std::function<void()>& before_wait);
    // Every key of every set encoded first (the first encoding error appends nothing), then appended to the
    // indexes in one call; the index whose append failed is marked invalid and the error thrown.
    void publish_keys(std::span<const AppendKeySet> key_sets);
    // Inside a transaction: the keys staged for its ROLLBACK to withdraw.
    void stage_keys(std::string_view index, std::vector<index::KeyTuple> keys);
    // The new primary keys into the table's pending set, when it has one.
    void add_pending_primary_keys(std::span<const index::KeyTuple> keys);

    // ---- durability
    // Waits for every acknowledgement, also after one failed (a failed one takes its rows out of their
    // memtable), and throws the first failure. `refused_rows` then counts the rows of the failed ones.
    void wait_durable();
    // The statement already fails: the acknowledgements are still waited for, so the tail work it started
    // ends before the error is answered, but a failure there is only logged. Adds to `refused_rows`.
    void wait_after_failure();
    std::uint64_t refused_rows() const { return refused_rows_; }
    bool acks_pending() const;

    // ---- derived state
    // Inside a transaction: its rows, for its ROLLBACK to take back.
    void note_transaction_rows(std::uint64_t rows);
    // The resident store and the indexes given up after rows went in that their keys never reached.
    void give_up_derived_state(std::span<const std::string> index_names);
    // Whether the resident store is above its soft limit for the table.
    bool hot_store_over_soft_limit() const;
    // Fires the named crash point of the table's file layer.
    void crash_point(std::string_view step) const;

  private:
    void write_partition(const std::vector<std::string>& cluster_key, std::string_view partition,
                         types::RecordBatch batch, const std::vector<types::ColumnDef>& columns);
    void invalidate_hot_store();

    AppendStores stores_;
    std::string database_;
    std::string table_;
    AppendMode mode_;
    std::unique_ptr<durable_tail::ArrivingAppend> arriving_;  // none: nothing announced
    AckList acks_;
    std::vector<std::uint64_t> ack_rows_;  // beside `acks_`: the rows of each
    std::size_t groups_written_ = 0;
    std::uint64_t rows_written_ = 0;
    std::uint64_t refused_rows_ = 0;
};

// Segments written for the table from now on use its configured compression level (none: the default).
void apply_compression_level(segment_manager::SegmentManager& segments, std::string_view database,
                             std::string_view table, const catalog::schema::TableMeta& meta);

// ---- key maintenance of writes that replace rows (key_maintenance.cpp): where the stored rows holding a
// new key are, and, once the write is durable, the replaced rows' entries withdrawn. An index that cannot
// take a withdrawal is marked invalid so no lookup trusts it. The caller holds the table's mutation locks.

// The new rows' keys over one list of key columns (table positions, in key order).
struct NewKeys {
    std::span<const std::uint64_t> positions;
    std::vector<index::KeyTuple> keys;
};

// The indexes' answer for the new keys: the locations they name, and one flag per key set whose index
// could not answer, so its keys must be looked for by reading every segment.
struct KeyLocations {
    std::vector<index::RowLocation> locations;
    std::vector<bool> needs_scan;
};

// Every unique index and the primary location asked for its key set's locations; an index without a usable
// state is built first ("replace location index bootstrap"), also one no key set asks. Errors of the
// lookups and builds are thrown.
KeyLocations locate_new_keys(index::IndexManager& indexes, const memtable::MemtableStore& memtables,
                             std::string_view database, std::string_view table,
                             const catalog::schema::TableMeta& meta,
                             std::span<const types::ColumnDef> columns, std::span<const NewKeys> key_sets);

// The removed keys of an index, none when the write noted none for it.
using RemovedKeysOf = std::function<const index::KeySet*(std::string_view index)>;

// A durable replacement's withdrawals: the table's pending primary keys dropped (they hold no locations to
// withdraw); in the primary location (with `has_primary_key`) and every unique index, the replaced segment
// rows' locations tombstoned and the removed keys no new row took withdrawn by key (an entry of a row that
// sat in a memtable names no location a tombstone could reach). `statement` names the write in a warning.
void withdraw_replaced_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                            const catalog::schema::TableMeta& meta, bool has_primary_key,
                            std::span<const index::RowLocation> replaced, const RemovedKeysOf& removed_keys,
                            std::string_view statement);

// Whether the index's state loads: its state keeps no list that would forbid maintenance, so an index
// without key files needs only that.
bool withdrawal_state_loads(index::IndexManager& indexes, std::string_view database, std::string_view table,
                            std::string_view index);

// One withdrawal per distinct key (for the primary location, the pending keys too). False when the index
// took none and its state does not load either, or the withdrawal failed (a warning names `statement`):
// the caller then marks it invalid.
bool withdraw_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                   std::string_view index, std::span<const index::KeyTuple> keys, std::string_view statement);

// ---- stored key probes (key_maintenance.cpp): what the table already holds of a write's new keys

// Whether a stored or pending row holds one of the primary keys, by the primary-location state or, without
// one, the table's pending keys; none when neither can answer.
std::optional<bool> primary_keys_taken(index::IndexManager& indexes, std::string_view database,
                                       std::string_view table, std::span<const index::KeyTuple> keys);

// How a unique index answered for new keys: `answered` false when its state is missing, over other columns
// or cannot say; else the first of the keys, in the order given, that a stored row holds.
struct KeyProbe {
    bool answered = false;
    std::optional<index::KeyTuple> taken;
};
KeyProbe probe_unique_keys(index::IndexManager& indexes, std::string_view database, std::string_view table,
                           std::string_view index, const std::vector<std::string>& key_columns,
                           std::span<const index::KeyTuple> keys);

// The stored rows read for the new keys while the index is built from them (only the key columns at
// `positions`); a key taken fails the build with the duplicate-key error.
void check_keys_by_build(index::IndexManager& indexes, const memtable::MemtableStore& memtables,
                         std::string_view database, std::string_view table, std::string_view index,
                         std::span<const types::ColumnDef> columns, std::span<const std::size_t> positions,
                         const std::vector<std::string>& key_columns, const index::KeySet& new_keys);

// ---- before a write that replaces rows (append_checkpoint.cpp)

// Memtables of more rows than this may be flushed before a write that replaces rows.
inline constexpr std::uint64_t kCheckpointMinRows = 4095;

// What a checkpoint marks in the caller's profile: its phases, and the start and end of its table hold.
struct CheckpointMarks {
    segment_manager::write_bodies::ReplaceProfile& phases;
    std::function<void()> hold_started;
    std::function<void()> hold_ended;
};

// Large committed memtables holding a few of the new keys go to segments first, where the conflict delete
// only flips bits instead of rewriting the memtable: with more than `kCheckpointMinRows` rows,
// "checkpoint_wait" (the selection under the table's mutation lock) and "checkpoint_flush". `new_keys` is
// asked only then; `key_rows` holds the new rows. The selection's errors are thrown.
void checkpoint_before_replace(const AppendStores& stores, std::string_view database, std::string_view table,
                               const CheckpointMarks& marks,
                               const std::function<std::vector<NewKeys>()>& new_keys,
                               const types::RecordBatch& key_rows);

}  // namespace korvel::storage::table_write
