/*
 * Numbers replication events, keeps the latest in a memory ring, offers them to live standby
 * queues and saves numbering progress in a small text file. Events enter through the hooks and go
 * to the attached committer, whose thread calls `append`. Ring, sessions and counters share
 * `ring_mu_`; it must be released before `persist_seq` is called, which takes the file lock and
 * then the ring lock. A standby session acknowledges its position first, then registers, then
 * reads the backlog: an event appended between the last two steps can arrive both ways, but none
 * is missed.
 */
#include "storage/replication/replication.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace korvel::storage::replication {

namespace log = common::log;
namespace chan = common::bounded_channel;

namespace {
constexpr std::string_view kTarget = "korvel::storage::replication";

// Saturates at the maximum, so the result is never 0 and `next_seq_ - 1` cannot wrap below zero.
std::uint64_t successor(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
}  // namespace

std::shared_ptr<ReplicationLog> ReplicationLog::open(std::uint64_t ring_capacity, const fs::path& data_dir,
                                                     platform::FileLayer files) {
    fs::path seq_file = seq_file_path(data_dir);
    // An absent value counts as 0, so numbering starts at 1; a stored 512 continues at 513.
    const std::uint64_t stored = read_seq_file(files, seq_file).value_or(0);
    return std::shared_ptr<ReplicationLog>(
        new ReplicationLog(ring_capacity, std::move(seq_file), std::move(files), stored));
}

// A stored maximum has no successor: numbering stays there rather than wrap to numbers standbys applied.
ReplicationLog::ReplicationLog(std::uint64_t ring_capacity, fs::path seq_file, platform::FileLayer files,
                               std::uint64_t stored)
    : ring_capacity_(std::max(ring_capacity, kMinRingCapacity)),
      resumed_from_(stored),
      seq_file_(std::move(seq_file)),
      files_(std::move(files)),
      persisted_seq_(stored),
      next_seq_(successor(stored)) {}

bool ReplicationLog::attach_committer(const std::shared_ptr<EventCommitter>& committer) {
    // The exchange succeeds only while the cell is still null. A committer that has since died
    // leaves its cell behind, so a second attach fails even then.
    std::shared_ptr<std::weak_ptr<EventCommitter>> none;
    return committer_.compare_exchange_strong(none, std::make_shared<std::weak_ptr<EventCommitter>>(committer));
}

std::shared_ptr<EventCommitter> ReplicationLog::committer() const {
    std::shared_ptr<std::weak_ptr<EventCommitter>> cell = committer_.load();
    return cell ? cell->lock() : nullptr;
}

// Numbering, the ring push and the offers share one hold of the ring lock, so a registration falls
// wholly before or after an event. The price is that other users of the lock wait while full
// queues are waited on: three of them can take 1.5 seconds.
std::uint64_t ReplicationLog::append(ReplicationEvent event) {
    std::uint64_t seq = 0;
    bool persist = false;
    {
        std::lock_guard lock(ring_mu_);
        seq = next_seq_;
        next_seq_ = successor(next_seq_);
        auto handle = std::make_shared<const ReplicationEvent>(std::move(event));
        ring_.push_back({seq, handle});
        while (ring_.size() > ring_capacity_) ring_.pop_front();
        // The predicate does the sending, which works because `erase_if` runs it exactly once per
        // session. Erasing a session destroys its sender, which ends that standby's queue.
        std::erase_if(sessions_, [&](Session& s) {
            switch (s.sender.send_for(SequencedEvent{seq, handle}, kOfferWait)) {
                case chan::SendResult::Sent: return false;
                case chan::SendResult::Timeout:
                    log::warn(kTarget, "replication session fell behind and was dropped", {{"seq", seq}});
                    return true;
                case chan::SendResult::Closed: return true;
            }
            return true;
        });
        ++appended_since_persist_;
        persist = appended_since_persist_ >= kPersistInterval;
    }
    // Runs after the ring lock is released, since `persist_seq` takes that non-recursive mutex
    // itself. On a fresh log without acknowledgements, events 1 to 255 leave the file alone and
    // the 256th writes 256.
    if (persist) persist_seq(seq);
    return seq;
}

// Skipping a number makes the loss detectable. With `next_seq_` at 40, 40 is spent and the empty
// ring's lowest servable position becomes 40, so a standby at 39 is refused by `backlog_since`.
std::uint64_t ReplicationLog::cut_off_standbys(std::string_view reason) {
    std::uint64_t spent = 0;
    std::vector<Session> dropped;
    {
        std::lock_guard lock(ring_mu_);
        spent = next_seq_;
        next_seq_ = successor(next_seq_);
        ring_.clear();
        // Swapped out so that logging and destroying the senders happen outside the ring lock.
        dropped.swap(sessions_);
    }
    for (std::size_t i = 0; i < dropped.size(); ++i) log::warn(kTarget, reason, {{"lost_seq", spent}});
    dropped.clear();
    // Also across a restart: a standby at the number before stays behind the ring.
    persist_seq(spent);
    return spent;
}

void ReplicationLog::lose_event() { (void)cut_off_standbys("replication session fell behind and was dropped"); }

void ReplicationLog::require_snapshot(std::string_view reason) {
    const std::uint64_t spent = cut_off_standbys("replication session dropped: the standby needs a snapshot");
    log::debug(kTarget, "standbys must take a snapshot of the primary", {{"reason", reason}, {"lost_seq", spent}});
}

std::uint64_t ReplicationLog::lowest_servable_locked() const {
    // A ring holding 10 to 25 can serve a standby at 9, whose next event is 10. An empty ring
    // serves just a standby that already has the last assigned number.
    return ring_.empty() ? next_seq_ - 1 : ring_.front().seq - 1;
}

StandbyRegistration ReplicationLog::register_standby(StandbySender sender) {
    std::lock_guard lock(ring_mu_);
    StandbyRegistration r;
    r.id = next_session_id_++;
    // Read under the same lock as the push below: later events are offered to this queue, while
    // those up to `last_seq` must come from the backlog.
    r.last_seq = next_seq_ - 1;
    r.lowest_servable = lowest_servable_locked();
    sessions_.push_back({r.id, std::move(sender)});
    return r;
}

void ReplicationLog::unregister_standby(const StandbyRegistration& registration) {
    std::lock_guard lock(ring_mu_);
    // Matches nothing when `append` or a cut-off already dropped the session; ids are not reused,
    // so no other session is hit.
    std::erase_if(sessions_, [&](const Session& s) { return s.id == registration.id; });
}

std::vector<SequencedEvent> ReplicationLog::backlog_since(std::uint64_t applied) const {
    std::lock_guard lock(ring_mu_);
    const std::uint64_t lowest = lowest_servable_locked();
    if (applied < lowest) {
        throw DbError::storage(fmt::format(
            "standby at seq {} is behind the replication ring (oldest {}); re-bootstrap from a backup is required",
            applied, lowest));
    }
    std::vector<SequencedEvent> out;
    for (const SequencedEvent& e : ring_) {
        if (e.seq > applied) out.push_back(e);
    }
    return out;
}

// Without re-stamping, `backlog_since` would skip new events whose numbers the standby has already
// passed. With 513 and 514 in the ring and an acknowledgement of 600, they become 601 and 602 and
// the next number is 603. An acknowledgement below `next_seq_` changes no numbering.
void ReplicationLog::record_standby_ack(std::uint64_t applied) {
    if (applied > persisted_seq_.load()) persist_seq(applied);
    std::lock_guard lock(ring_mu_);
    if (applied < next_seq_) return;
    std::uint64_t seq = applied;
    for (SequencedEvent& e : ring_) {
        seq = successor(seq);
        e.seq = seq;
    }
    next_seq_ = successor(seq);
    log::warn(kTarget, "replication seq fell behind a standby watermark (primary restarted on a stale seq file); ring re-stamped",
              {{"standby_applied", applied}, {"renumbered", ring_.size()}, {"new_next_seq", next_seq_}});
}

// Scans from the newest event and compares names exactly. False means just that no event still in
// the ring names the segment; older ones may have been evicted or cleared.
bool ReplicationLog::segment_superseded(std::string_view db, std::string_view table, std::string_view segment) const {
    auto names = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), segment) != list.end(); };
    std::lock_guard lock(ring_mu_);
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
        const ReplicationEvent& e = *it->event;
        if (const auto* r = std::get_if<SegmentsRemovedEvent>(&e.body)) {
            if (r->database == db && r->table == table && names(r->segments)) return true;
        } else if (const auto* p = std::get_if<segment::SegmentReplacementEvent>(&e.body)) {
            if (p->database == db && p->table == table && names(p->removed)) return true;
        }
    }
    return false;
}

void ReplicationLog::persist_seq(std::uint64_t seq) {
    if (seq <= persisted_seq_.load()) return;
    std::lock_guard file_lock(file_mu_);
    // Checked again because another thread may have stored a higher number while this one waited;
    // without it the file could go backwards.
    if (seq <= persisted_seq_.load()) return;
    const fs::path dir = seq_file_.parent_path();
    try {
        files_.create_directories(dir);
    } catch (const DbError&) {
    }
    const std::string text = std::to_string(seq);
    std::optional<platform::StagedReplace> staged;
    try {
        staged.emplace(files_.stage_replace(
            seq_file_,
            [&](platform::File& f) {
                f.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            },
            platform::ReplaceOptions{dir / kSeqTempName, kSeqBeforeRename}));
    } catch (const DbError& e) {
        log::warn(kTarget, "replication seq persist failed", {{"error", e.display()}});
    }
    if (staged) {
        try {
            staged->commit();
            // Advanced only after the commit, so a failed write leaves the old value and a later
            // call tries again.
            persisted_seq_.store(seq);
        } catch (const DbError& e) {
            log::warn(kTarget, "replication seq rename failed", {{"error", e.display()}});
        }
    }
    std::lock_guard ring_lock(ring_mu_);
    // Reset after a failed write too, so a failing disk is retried after another 256 appends
    // rather than on every one.
    appended_since_persist_ = 0;
}

std::uint64_t ReplicationLog::next_seq() const {
    std::lock_guard lock(ring_mu_);
    return next_seq_;
}

std::size_t ReplicationLog::session_count() const {
    std::lock_guard lock(ring_mu_);
    return sessions_.size();
}

void submit_event(const std::shared_ptr<ReplicationLog>& log, ReplicationEvent event) {
    // The strong reference keeps the committer alive until the submission returns.
    std::shared_ptr<EventCommitter> committer = log ? log->committer() : nullptr;
    if (!committer) {
        log::warn(kTarget, "replication event dropped: no commit thread wired");
        return;
    }
    committer->submit_replication_event(std::move(event));
}

void LogHooks::submit_sidecar(segment::SidecarEvent event) {
    // Qualified because the class's own `submit_event` member hides the free function.
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

// Bypasses the committer and takes effect at once, so events still queued there get numbers above
// the spent one. `log_` must not be null here.
void LogHooks::require_snapshot(std::string_view reason) { log_->require_snapshot(reason); }

void LogHooks::submit_event(segment::DeleteBitmapEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_segment_event(segment::SegmentEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_replacement_event(segment::SegmentReplacementEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_removal_event(segment::SegmentsRemovedEvent event) {
    // An empty removal changes nothing on a standby, so it is not given a number or a ring slot.
    if (event.segments.empty()) return;
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

bool install(const std::shared_ptr<ReplicationLog>& log, segment::ReplicationSink& segment_sink) {
    return segment_sink.attach_once(std::make_shared<LogHooks>(log));
}

}  // namespace korvel::storage::replication
