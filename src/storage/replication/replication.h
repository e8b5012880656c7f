#pragma once
// Replication events as the storage layer produces them, and the path they take to the primary's log:
// every event goes through the tail-commit thread, which appends it to the log after the requests queued
// before it, so a standby sees a memtable's frames, sidecars and segment changes in the order they became
// durable. The log itself (its ring, its standbys) belongs to the replication server.
//
//   auto log = std::make_shared<MyLog>();            // implements `append`
//   replication::install(log, ctx->replication());   // sidecars and segment events now reach it
//   log->attach_committer(committer);                 // the tail committer, once
//   committer->attach_replication_log(log);

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::replication {

// One or more whole tail frames of one memtable, in write order.
struct TailAppendEvent {
    std::string database;
    std::string table;
    std::string partition_key;
    std::vector<std::uint8_t> frames;
    segment::MemtableId memtable_id{};
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
};

using TailSidecarEvent = segment::SidecarEvent;

// A database's catalog file as a catalog statement left it; empty content: the database is gone.
struct CatalogEvent {
    std::string database;
    std::vector<std::uint8_t> content;
};

// The user store's file as a user-management statement left it.
struct UserStoreEvent {
    std::vector<std::uint8_t> content;
};

// One replicated change.
struct ReplicationEvent {
    std::variant<TailAppendEvent, TailSidecarEvent, segment::DeleteBitmapEvent, segment::SegmentEvent,
                 segment::SegmentReplacementEvent, CatalogEvent, UserStoreEvent>
        body;
};

// The tail-commit thread's side: queues an event behind the requests before it. Any thread.
class EventCommitter {
  public:
    virtual ~EventCommitter() = default;
    virtual void submit_replication_event(ReplicationEvent event) = 0;
};

// The primary's log of replication events; the replication server implements `append`, which only the
// tail-commit thread calls. Shared; the committer slot is set once and held weakly (the committer holds
// the log).
class ReplicationLog {
  public:
    ReplicationLog() = default;
    ReplicationLog(const ReplicationLog&) = delete;
    ReplicationLog& operator=(const ReplicationLog&) = delete;
    virtual ~ReplicationLog() = default;

    virtual void append(ReplicationEvent event) = 0;

    // False (and nothing changed) when a committer was attached before.
    bool attach_committer(const std::shared_ptr<EventCommitter>& committer);
    std::shared_ptr<EventCommitter> committer() const;

  private:
    std::atomic<std::shared_ptr<std::weak_ptr<EventCommitter>>> committer_;
};

// Hands the event to the log's commit thread; without one (no log, no committer, or the committer gone)
// WARN "replication event dropped: no commit thread wired" and the event is dropped.
void submit_event(const std::shared_ptr<ReplicationLog>& log, ReplicationEvent event);

// The log seen through the storage context's replication sink, which the durable tail's sidecar writers and
// the segment layer send to. Shared; any thread.
class LogHooks final : public segment::ReplicationLog {
  public:
    explicit LogHooks(std::shared_ptr<replication::ReplicationLog> log) : log_(std::move(log)) {}
    void submit_sidecar(segment::SidecarEvent event) override;
    void submit_event(segment::DeleteBitmapEvent event) override;
    void submit_segment_event(segment::SegmentEvent event) override;
    void submit_replacement_event(segment::SegmentReplacementEvent event) override;

  private:
    std::shared_ptr<replication::ReplicationLog> log_;
};

// Start-up on a primary: the context's sink routes to `log`; false (and nothing changed) when the sink
// already held a log.
bool install(const std::shared_ptr<ReplicationLog>& log, segment::ReplicationSink& segment_sink);

}  // namespace korvel::storage::replication
