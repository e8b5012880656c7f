#pragma once
// REPLACE's steps over the stores, in its own crash order: the staging transaction's rows found and held
// out of flushes, the hot copy dropped, the staging committed, the indexes settled, and the whole statement
// undone. The conflicting rows' removal itself is `conflict_rows.h`'s. Callers hold the table-wide mutation
// locks where a step says so; the statement's thread only.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment_manager/write_work.h"
#include "storage/table_write/row_appender.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"

namespace korvel::storage::table_write {

// The statement's profile as the checkpoint selection marks its phases.
using ReplacePhases = segment_manager::write_bodies::ReplaceProfile;

// The staging transaction's memtables of the table and what keeps them out of flushes: the deletions wait
// on their tails, which flushes must not retire before the statement settles the deletions.
struct StagedReplaceRows {
    std::vector<StatementLeg> memtables;
    durable_tail::commit_intent::FlushHold hold;
};

// What the staging transaction's commit left: the tail acknowledgements to wait for and the committed
// rows' change events, published once they came back.
struct ReplaceCommit {
    AckList acknowledgements;
    std::vector<pubsub::HeldChange> changes;
};

// Whether an open transaction holds deferred changes on the table.
bool table_pinned(const AppendStores& stores, std::string_view database, std::string_view table);

// The staging transaction given up: its memtables dropped, then its buffered mutations. A failure to drop
// them is logged as `warning`; never throws.
void abandon_replace_staging(const AppendStores& stores, std::string_view database, std::string_view table,
                             std::uint64_t txn, std::string_view warning) noexcept;

// The memtables of the table that `txn` owns, held out of flushes from now on.
StagedReplaceRows staged_replace_rows(const AppendStores& stores, const std::string& database,
                                      const std::string& table, std::uint64_t txn);

// Every unique index and the primary location, over table positions: the indexes whose keys the removed
// rows' record notes.
std::vector<RemovedKeyIndex> replace_key_indexes(const catalog::schema::TableMeta& meta,
                                                 std::span<const types::ColumnDef> columns);

// The table's rows in the hot store dropped: they are rebuilt from the stored rows on next use.
void drop_hot_rows(const AppendStores& stores, const std::string& database, const std::string& table);

// The staging transaction committed inside the caller's locks.
ReplaceCommit commit_replace_staging(const AppendStores& stores, std::uint64_t txn);

// Every unique index of the table invalidated (rebuilt on next use).
void invalidate_unique_indexes(const AppendStores& stores, std::string_view database, std::string_view table,
                               const catalog::schema::TableMeta& meta);

// Undoes a REPLACE before or after its staging transaction was committed, inside the caller's table-wide
// locks: staged rows removed (by transaction, then by the ids of `staged`, their clear markers written),
// deleted rows put back, the table's unique-index files removed (rebuilt on next use), the transaction's
// buffered mutations dropped. Every step is tried; `Internal` "REPLACE rollback failed: {}" names those
// that failed.
void rollback_replace_rows(const WriteStores& stores, const AppendStores& append,
                           const batch_writer::HeldTableLocks& locks, std::string_view database,
                           std::string_view table, const catalog::schema::TableMeta& meta,
                           std::uint64_t staging_txn_id, std::span<const StatementLeg> staged,
                           const RowDeleteRecord& record);

// `body` inside the table-wide locks and the proof of them.
void with_replace_locks(const AppendStores& stores, std::string_view database, std::string_view table,
                        const std::function<void(const batch_writer::HeldTableLocks&)>& body);
// `body` inside the table's mutation section alone, for a REPLACE with no key to conflict on.
void with_replace_section(const AppendStores& stores, std::string_view database, std::string_view table,
                          const std::function<void()>& body);
// A fresh transaction id for the statement's staging.
std::uint64_t next_staging_txn(const AppendStores& stores);

// Waits until the commit's rows are durable; when the tail refuses them they are flushed to segments
// instead, the staged memtables' hold released first so that the flush may write them. The wait's error
// when that fails too.
void wait_replace_durable(const AppendStores& stores, ReplaceCommit& commit, StagedReplaceRows& staged);
// The committed rows' change events handed to `sink` (none: dropped), once they are durable.
void publish_replace_changes(pubsub::ChangeSink* sink, ReplaceCommit& commit);

// After the statement is durable and its guards are released: the staged memtables may flush, and the
// staging transaction's buffered mutations go.
void finish_replace_staging(const AppendStores& stores, std::uint64_t txn, StagedReplaceRows& staged);

}  // namespace korvel::storage::table_write
