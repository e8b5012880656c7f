#pragma once
// The standby's replay of the primary's durable-tail changes: appended frames go to the same memtable's tail
// here, which is registered as a spilled memtable (its rows are read from the tail when scanned, never
// loaded here), and sidecars are stored beside the tail they belong to. Runs on the standby's connection
// thread, one event at a time.

#include <cstdint>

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
void apply_tail_append(const TailAppendEvent& event, std::uint64_t seq, Engine& engine, TailRowCache& cache);

// The sidecar under the primary's name, whether or not its tail is here; a payload that does not decode
// is the decoder's error and nothing is written.
void apply_tail_mutation(const TailSidecarEvent& event, Engine& engine);

}  // namespace korvel::net::standby
