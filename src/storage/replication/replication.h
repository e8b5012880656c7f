#pragma once
// The primary's replication log and the path events take to it. Every event goes through the tail-commit
// thread, which numbers it with `ReplicationLog::append` after the requests queued before it, so a standby
// sees a memtable's frames, sidecars and segment changes in the order they became durable. The log keeps the
// latest events in a ring for standbys that reconnect, offers each new one to every standby session's queue
// and persists its numbering in `wal/replication_seq`.
//
//   auto log = ReplicationLog::open(ring_capacity, data_dir, files);
//   replication::install(log, ctx->replication());   // sidecars and segment events now reach it
//   log->attach_committer(committer);                 // the tail committer, once
//   committer->attach_replication_log(log);
//   // a standby session (the wire handler):
//   log->record_standby_ack(from_seq);
//   auto [tx, rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
//   StandbyRegistration r = log->register_standby(std::move(tx));
//   std::vector<SequencedEvent> backlog = log->backlog_since(from_seq);   // `Storage` when too old
//   ... send the backlog, then what `rx` brings; log->unregister_standby(r) at the end.
// Lock order: the file lock, then the ring lock; the seq file is never written under the ring lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_channel.h"
#include "platform/fs.h"
#include "storage/replication/events.h"
#include "storage/replication/seq_files.h"
#include "storage/segment/context.h"

namespace korvel::storage::replication {

// The tail-commit thread's side: queues an event behind the requests before it. Any thread.
class EventCommitter {
  public:
    virtual ~EventCommitter() = default;
    virtual void submit_replication_event(ReplicationEvent event) = 0;
    // Runs `call` on the commit thread between two requests, so no event is numbered while it runs and
    // every tail frame numbered before it is written. False when it cannot be queued; a committer that
    // stops first drops `call` without running it.
    virtual bool run_between_events(std::function<void()> call) = 0;
};

// A numbered event as the ring and the standby queues hold it: one shared event, never copied.
struct SequencedEvent {
    std::uint64_t seq = 0;
    SharedEvent event;
};
using StandbySender = common::bounded_channel::Sender<SequencedEvent>;
using StandbyReceiver = common::bounded_channel::Receiver<SequencedEvent>;
inline constexpr std::size_t kStandbyQueueCapacity = 4096;

// What `register_standby` answers: the session's handle (which holds no sender, so a session the log drops
// sees its queue end), the lowest position the ring can still serve and the last assigned number.
struct StandbyRegistration {
    std::uint64_t id = 0;
    std::uint64_t lowest_servable = 0;
    std::uint64_t last_seq = 0;
};

// The primary's numbering, ring and standby sessions. Shared by the engine, the commit thread, the segment
// layer and the wire handler; any thread, but only the tail-commit thread appends.
class ReplicationLog {
  public:
    static constexpr std::uint64_t kMinRingCapacity = 16;
    static constexpr std::uint64_t kPersistInterval = 256;
    static constexpr auto kOfferWait = std::chrono::milliseconds(500);

    // Numbering continues after `wal/replication_seq` (1 without one); the ring holds
    // max(ring_capacity, 16) events. Never fails.
    static std::shared_ptr<ReplicationLog> open(std::uint64_t ring_capacity, const fs::path& data_dir,
                                                platform::FileLayer files = {});
    ReplicationLog(const ReplicationLog&) = delete;
    ReplicationLog& operator=(const ReplicationLog&) = delete;

    // ---- the commit thread
    // False (and nothing changed) when a committer was attached before. Held weakly: the committer holds
    // the log.
    bool attach_committer(const std::shared_ptr<EventCommitter>& committer);
    std::shared_ptr<EventCommitter> committer() const;
    // Numbers the event, keeps it in the ring and offers it to every session, each for at most 500 ms; a
    // session still full then is dropped with WARN "replication session fell behind and was dropped".
    // The tail-commit thread only.
    std::uint64_t append(ReplicationEvent event);
    // An event was lost before it got its number: the number is spent, the ring emptied and every session
    // dropped, so no standby goes on past the hole; they must resync.
    void lose_event();
    // A change the events cannot carry was made durable (a memtable's tail rewritten or cleared in place):
    // as for a lost event a number is spent, the ring emptied and every session dropped, so each standby
    // comes back for a snapshot that holds the change. Any thread; WARN per session dropped.
    void require_snapshot(std::string_view reason);

    // ---- standby sessions
    StandbyRegistration register_standby(StandbySender sender);
    void unregister_standby(const StandbyRegistration& registration);
    // The retained events after `applied`, in order. `Storage` "standby at seq {} is behind the replication
    // ring (oldest {}); re-bootstrap from a backup is required" when the ring no longer holds the next one.
    std::vector<SequencedEvent> backlog_since(std::uint64_t applied) const;
    // A standby's confirmed position: persisted when beyond the file's, and a ring numbered below it (a
    // restart from a stale seq file) is re-stamped after it.
    void record_standby_ack(std::uint64_t applied);
    // Whether a retained event removed or replaced this segment.
    bool segment_superseded(std::string_view db, std::string_view table, std::string_view segment) const;
    // Writes the seq file when `seq` is beyond what it holds; failures are logged, numbering goes on.
    void persist_seq(std::uint64_t seq);

    // ---- state
    std::uint64_t next_seq() const;
    std::uint64_t persisted_seq() const { return persisted_seq_.load(); }
    // What the seq file held at open (0 without one). A standby at or below it may lack events the run
    // before numbered or made durable and never sent (the ring and the commit queue died with it), so it
    // gets the whole state rather than a resumption.
    std::uint64_t resumed_from() const { return resumed_from_; }
    std::uint64_t ring_capacity() const { return ring_capacity_; }
    std::size_t session_count() const;
    const fs::path& seq_file() const { return seq_file_; }

  private:
    struct Session {
        std::uint64_t id = 0;
        StandbySender sender;
    };
    ReplicationLog(std::uint64_t ring_capacity, fs::path seq_file, platform::FileLayer files,
                   std::uint64_t stored);
    // Spends a number, empties the ring and drops every session; the number spent.
    std::uint64_t cut_off_standbys(std::string_view reason);
    // The seq just below the oldest event the ring still holds. Caller holds `ring_mu_`.
    std::uint64_t lowest_servable_locked() const;

    const std::uint64_t ring_capacity_;
    const std::uint64_t resumed_from_;
    const fs::path seq_file_;
    const platform::FileLayer files_;
    std::atomic<std::shared_ptr<std::weak_ptr<EventCommitter>>> committer_;

    std::mutex file_mu_;  // before `ring_mu_`
    std::atomic<std::uint64_t> persisted_seq_;

    mutable std::mutex ring_mu_;
    std::deque<SequencedEvent> ring_;  // guarded by `ring_mu_`, like the three below
    std::vector<Session> sessions_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t appended_since_persist_ = 0;
    std::uint64_t next_session_id_ = 1;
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
    void submit_removal_event(segment::SegmentsRemovedEvent event) override;
    void require_snapshot(std::string_view reason) override;

  private:
    std::shared_ptr<replication::ReplicationLog> log_;
};

// Start-up on a primary: the context's sink routes to `log`; false (and nothing changed) when the sink
// already held a log.
bool install(const std::shared_ptr<ReplicationLog>& log, segment::ReplicationSink& segment_sink);

}  // namespace korvel::storage::replication
