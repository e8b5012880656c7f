#pragma once
// The push thread of one standby on a replication primary: it sends the standby, over the standby's own
// connection, every replication event after the sequence the standby reported as applied, each once and in
// increasing order, first from the log's retained backlog, then from what the log appends. An ordinary
// thread, not a runtime one: it blocks on its live channel and on the connection's push channel.
//
//   auto [tx, rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
//   StandbyRegistration r = log->register_standby(std::move(tx));     // before the backlog is taken
//   spawn_replication_push({r, std::move(rx), log->backlog_since(from_seq), push_sender, log, from_seq});
// The thread owns its `ReplicationPush`; it unregisters the standby when it ends and leaves nothing behind.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/bounded_channel.h"
#include "protocol/codec.h"
#include "storage/replication/replication.h"

namespace korvel::net {

// More events than this waiting for an earlier one mean the earlier one is never coming (the ring was
// re-stamped under the standby): the thread gives up and the standby resumes from what it applied.
inline constexpr std::size_t kMaxPendingReplEvents = 4096;

// What the standby is sent as an ERROR when its push ends while its connection stays.
inline constexpr std::string_view kReplPushDropped = "replication session fell behind and was dropped";
inline constexpr std::string_view kReplPushGaveUp = "replication push ended: a missing sequence held back too many events";
inline constexpr std::string_view kReplPushSeqNotDurable = "replication sequence could not be made durable";

struct ReplicationPush {
    // Identifies the live sender in the log without holding one, so the log's removal ends `live`.
    storage::replication::StandbyRegistration registration;
    storage::replication::StandbyReceiver live;
    std::vector<storage::replication::SequencedEvent> backlog;
    common::bounded_channel::Sender<protocol::codec::Frame> push_sender;
    std::shared_ptr<storage::replication::ReplicationLog> log;
    std::uint64_t from_seq = 0;
    // How long one wait for a live event lasts; between two, a connection gone while idle is noticed.
    std::chrono::steady_clock::duration live_wait = std::chrono::seconds(30);
    // A snapshot of the primary's state (`take_repl_snapshot`), sent first, each event with sequence 0;
    // `from_seq` is then the snapshot's position.
    std::vector<storage::replication::SharedEvent> snapshot;

    // The thread's body: returns once the connection is gone (at the latest one `live_wait` after it went),
    // the log dropped the standby, the seq file could not cover a run, or too many events wait for a
    // missing one; in the last three the standby is sent an ERROR with the reason first, so it reconnects.
    // The standby is unregistered by then.
    static void run(ReplicationPush push);
};

// Starts `ReplicationPush::run` on a detached thread named "korvel-repl-push". When no thread can be made
// the standby is unregistered and `Internal` "failed to spawn replication push thread" is thrown.
void spawn_replication_push(ReplicationPush push);

}  // namespace korvel::net
