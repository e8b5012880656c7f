#pragma once
// The standby's applier of the primary's replication events: each kind changes the files under the data
// directory (segments and their delete bitmaps, tails and sidecars, catalog files, the user store), brings
// the engine's memory in line (memtables, catalogs, users, the segment caches) and, last, records the
// event's sequence number as applied. Every handler may meet its own earlier work (a failed event comes
// again after the reconnect) and ends the same way. Runs on the standby's connection thread only.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "net/standby/connection.h"
#include "platform/fs.h"
#include "storage/replication/replication.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::storage::replication {
class AppliedSeqFile;
}  // namespace korvel::storage::replication

namespace korvel::net::standby {

namespace fs = std::filesystem;
using sql::execution::engine::Engine;
using storage::replication::AppliedSeqFile;

// The crash point between a published copy's sync and its rename.
inline constexpr std::string_view kPublishBeforeRename = "standby.publish.before_rename";

// Applies `event` and records `seq` in `applied` (unless `record` is false: the caller records it, or a
// later sequence, once it is done with the events that arrived together, after `sync_unsynced` on the
// context's unsynced writes: nothing counts as applied before it is durable). A name that is not one safe path component (or not a
// database, table or segment name this server would make) is `Storage` "replication event refused: unsafe
// name '{}'" before anything is written.
void apply_event(const ReplicationEvent& event, std::uint64_t seq, Engine& engine, AppliedSeqFile& applied,
                 ApplyContext connection, bool record = true);

// The end of a batch applied with `record` false: its put-off syncs, then `seq` recorded in `applied` on
// the pool, so the next batch is applied meanwhile. `recording` is the record of the batch before, waited
// for first (its failure is rethrown here), and holds this one's on return; no other write of `applied`
// may start before it has been waited for. A failed sync records nothing and cuts the batch's unsynced
// appends back for their redelivery.
void record_batch(Engine& engine, AppliedSeqFile& applied, UnsyncedWrites& unsynced, std::uint64_t seq,
                  common::exec_pool::Pending& recording);

// The standby's list of parked memtables: `<data_dir>/wal/replication_parked`, one line per segment
// ("<database> <table> <segment> <memtable id hex>..." separated by tabs).
fs::path parked_file_path(const fs::path& data_dir);
// The list as the file has it; none is an empty list. A line that does not read is `Storage`
// "replication parked list unreadable: {}".
ParkedMemtables load_parked(const Engine& engine);
// Written whole through a temporary and synced when it changed since it was last written.
void save_parked(const Engine& engine, ParkedMemtables& parked);

// `target` replaced by `bytes` through "<target stem>.repl_tmp": written, flushed, renamed over the target;
// `mode` the file's permission bits (0: the default).
void publish_file(const platform::FileLayer& files, const fs::path& target, std::span<const std::uint8_t> bytes,
                  unsigned mode = 0);

// Deletes the segment and then its meta sidecar, both ignoring failures; nothing when no segment is there.
void remove_segment_file(const platform::FileLayer& files, const fs::path& segment);

// The most a fetched segment may announce: twice the largest segment this server writes.
std::uint64_t fetch_limit(const Engine& engine);

// The temporary copy of a published file: its extension replaced by `repl_tmp`.
fs::path publish_temp_path(const fs::path& target);

}  // namespace korvel::net::standby
