#pragma once
// The standby's replay of the primary's durable-tail changes: appended frames go to the same memtable's tail
// here, which is registered as a spilled memtable (its rows are read from the tail when scanned, never
// loaded here), and sidecars are stored beside the tail they belong to. Runs on the standby's connection
// thread, one event at a time.

#include <cstdint>
#include <span>
#include <utility>

#include "net/standby/connection.h"
#include "storage/replication/replication.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::net::standby {

using sql::execution::engine::Engine;
using storage::replication::TailAppendEvent;
using storage::replication::TailSidecarEvent;

// The frames reach the memtable's tail unless it holds them already; a tail that ends inside the event's
// span is `Storage` "replication replay for memtable {} partially applied (tail ends at lsn {}, event spans
// {}..{}); the tail needs manual inspection", a table the standby's catalog lacks "replicated table '{}.{}'
// is missing from the standby catalog; re-bootstrap from a fresh backup" (the tail stays written).
// With `unsynced`, frames added to an existing tail are synced later, by `sync_unsynced`.
void apply_tail_append(const TailAppendEvent& event, std::uint64_t seq, Engine& engine, TailRowCache& cache,
                       UnsyncedWrites* unsynced = nullptr);

// The sidecar under the primary's name, whether or not its tail is here; a payload that does not decode
// is the decoder's error and nothing is written. A sidecar counts rows its tail must hold after a crash:
// with `unsynced`, the directory's sync waits, and a sidecar of a tail with unsynced appends is renamed by
// `sync_unsynced` once the tails have synced.
void apply_tail_mutation(const TailSidecarEvent& event, std::uint64_t seq, Engine& engine,
                         UnsyncedWrites* unsynced = nullptr);

// The sidecars among `events` (the batch's next ones, in order, up to the first of another kind than a
// tail append or sidecar) staged on the pool, for `apply_tail_mutation` to rename in their turn. Only
// sidecars of memtables whose tail `cache` knows: a tail created meanwhile would be numbered after them.
void stage_ahead(std::span<const std::pair<std::uint64_t, const ReplicationEvent*>> events, Engine& engine,
                 const TailRowCache& cache, UnsyncedWrites& unsynced);

// Every unsynced tail and directory synced, then the sidecars waiting for them renamed and their
// directories synced; each leaves the list once done. When a sync fails, the tails not yet synced are cut
// back (`take_back_unsynced`) and no waiting sidecar is renamed before the error leaves.
void sync_unsynced(Engine& engine, UnsyncedWrites& unsynced);

// The unsynced appends cut back to what their tails held before them, and their memtables' rows with
// them; the list ends empty. For a batch that ends without its sync; never throws.
void take_back_unsynced(Engine& engine, UnsyncedWrites& unsynced) noexcept;

}  // namespace korvel::net::standby
