#pragma once
// The primary's whole state as replication events, for a standby the ring can no longer serve (it fell
// behind the ring, or the primary restarted and may have lost events it had not sent). The standby
// forgets what it holds, applies these, then follows the live events after the snapshot's position.
//
//   auto [tx, rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
//   ReplSnapshot s = take_repl_snapshot(engine, log, std::move(tx));   // `Storage` when it cannot
//   // send s.events (each with seq 0), then what `rx` brings after s.seq; s.registration to unregister.
//
// The snapshot is taken on the tail-commit thread, so no event is numbered meanwhile and every tail frame
// numbered before it is in its file: the tails are copied up to exactly the snapshot's position. The
// catalogs, the user store and the sidecars are copied as they are; segments are named, and the standby
// fetches them. What changed after the position comes again as live events, which the standby applies
// over the copy (each of them leaves the same state when applied twice).

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/replication/replication.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::net {

struct ReplSnapshot {
    // The live sender's session, registered at the snapshot's position.
    storage::replication::StandbyRegistration registration;
    // The events' position: the live events the standby needs start after it. The snapshot numbers one
    // event of its own (the user store again) right after it, so a live event always follows.
    std::uint64_t seq = 0;
    std::vector<storage::replication::SharedEvent> events;
};

inline constexpr auto kReplSnapshotWait = std::chrono::seconds(120);

// `Storage` "replication snapshot failed: {}" when the commit thread cannot take it within
// `kReplSnapshotWait` or a file it needs cannot be read; nothing stays registered then.
ReplSnapshot take_repl_snapshot(const std::shared_ptr<sql::execution::engine::Engine>& engine,
                                const std::shared_ptr<storage::replication::ReplicationLog>& log,
                                storage::replication::StandbySender live);

}  // namespace korvel::net
