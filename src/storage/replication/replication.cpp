#include "storage/replication/replication.h"

#include "base/log.h"

namespace korvel::storage::replication {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "korvel::storage::replication";
}  // namespace

bool ReplicationLog::attach_committer(const std::shared_ptr<EventCommitter>& committer) {
    std::shared_ptr<std::weak_ptr<EventCommitter>> none;
    return committer_.compare_exchange_strong(none, std::make_shared<std::weak_ptr<EventCommitter>>(committer));
}

std::shared_ptr<EventCommitter> ReplicationLog::committer() const {
    std::shared_ptr<std::weak_ptr<EventCommitter>> cell = committer_.load();
    return cell ? cell->lock() : nullptr;
}

void submit_event(const std::shared_ptr<ReplicationLog>& log, ReplicationEvent event) {
    std::shared_ptr<EventCommitter> committer = log ? log->committer() : nullptr;
    if (!committer) {
        log::warn(kTarget, "replication event dropped: no commit thread wired");
        return;
    }
    committer->submit_replication_event(std::move(event));
}

void LogHooks::submit_sidecar(segment::SidecarEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_event(segment::DeleteBitmapEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_segment_event(segment::SegmentEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

void LogHooks::submit_replacement_event(segment::SegmentReplacementEvent event) {
    replication::submit_event(log_, ReplicationEvent{std::move(event)});
}

bool install(const std::shared_ptr<ReplicationLog>& log, segment::ReplicationSink& segment_sink) {
    return segment_sink.attach_once(std::make_shared<LogHooks>(log));
}

}  // namespace korvel::storage::replication
