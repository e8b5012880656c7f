// The standby's push thread: backlog and live events merged into one gap-free run of REPL_EVENT frames.

#include "net/repl_push.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "net/handler.h"
#include "net/handler_replies.h"
#include "platform/thread_name.h"
#include "protocol/message_type.h"

namespace korvel::net {

namespace log = common::log;
namespace chan = common::bounded_channel;
namespace repl = storage::replication;

namespace {

// Frames encoded before one send into the push channel: one lock and one wake-up for the connection per
// chunk, while the first frame of a long run still leaves soon. A chunk's payloads share one buffer (one
// allocation, freed by the thread that writes the last of them); the byte bound keeps a frame from
// pinning much more than itself.
constexpr std::size_t kReplPushChunk = 256;
constexpr std::size_t kReplPushChunkBytes = 64 * 1024;

// A standby waits on its stream and never hears that nothing more comes unless told: the reason goes to
// it as an error, which ends its connection, and it reconnects from what it applied.
void tell_standby_why(chan::Sender<protocol::codec::Frame>& push_sender, std::string_view why) {
    log::warn(kHandlerTarget, "replication push ended; the standby is told to reconnect", {{"reason", why}});
    (void)push_sender.send(error_frame(why));
}

}  // namespace

void ReplicationPush::run(ReplicationPush push) {
    std::uint64_t next = push.from_seq + 1;
    // Events that overtook an earlier one; every key is at least `next`.
    std::map<std::uint64_t, repl::SharedEvent> pending;
    ScopeExit unregister([&] { push.log->unregister_standby(push.registration); });

    std::vector<Frame> frames;
    frames.reserve(kReplPushChunk);
    std::vector<std::size_t> ends;
    ends.reserve(kReplPushChunk);
    auto offer = [&](repl::SequencedEvent& e) {
        if (e.seq >= next) pending.insert_or_assign(e.seq, std::move(e.event));
    };
    // Sends the run of consecutive events that starts at `next`; false once the connection is gone or the
    // run's highest number could not be made durable first: a restarted primary must never hand out again
    // a sequence the standby already holds.
    auto drain = [&] {
        auto it = pending.begin();
        if (it == pending.end() || it->first != next) return true;
        std::uint64_t last = next;
        for (auto probe = std::next(it); probe != pending.end() && probe->first == last + 1; ++probe) ++last;
        push.log->persist_seq(last);
        // The write failed (the log has said so): the standby reconnects and asks again.
        if (push.log->persisted_seq() < last) {
            tell_standby_why(push.push_sender, kReplPushSeqNotDurable);
            return false;
        }
        while (next <= last) {
            auto buffer = std::make_shared<std::vector<std::uint8_t>>();
            buffer->reserve(std::min<std::uint64_t>(last - next + 1, kReplPushChunk) * 128);
            ends.clear();
            for (; next <= last && ends.size() < kReplPushChunk && buffer->size() < kReplPushChunkBytes; ++next) {
                repl::append_repl_event(*buffer, it->first, *it->second);
                ends.push_back(buffer->size());
                it = pending.erase(it);
            }
            const std::shared_ptr<const void> owner = buffer;
            frames.clear();
            std::size_t from = 0;
            for (const std::size_t end : ends) {
                frames.emplace_back(protocol::codec::message_type::REPL_EVENT,
                                    protocol::SharedBytes(owner, {buffer->data() + from, end - from}));
                from = end;
            }
            if (push.push_sender.send_all(frames) != chan::SendResult::Sent) return false;
        }
        return true;
    };

    // Sequence 0 tells the standby a snapshot event from a live one; nothing is numbered, so nothing waits
    // on the seq file.
    for (std::size_t i = 0; i < push.snapshot.size();) {
        frames.clear();
        for (; i < push.snapshot.size() && frames.size() < kReplPushChunk; ++i) {
            std::vector<std::uint8_t> payload;
            repl::append_repl_event(payload, 0, *push.snapshot[i]);
            frames.emplace_back(protocol::codec::message_type::REPL_EVENT, std::move(payload));
        }
        if (push.push_sender.send_all(frames) != chan::SendResult::Sent) return;
    }
    push.snapshot = {};
    // One drain for the whole backlog: one seq-file write instead of one per event.
    for (repl::SequencedEvent& e : push.backlog) offer(e);
    push.backlog = {};
    std::vector<repl::SequencedEvent> taken;
    for (;;) {
        if (!drain()) return;
        if (pending.size() > kMaxPendingReplEvents) {
            log::warn(kHandlerTarget, "replication push ended: a missing sequence held back too many events",
                      {{"next_seq", next}, {"pending", pending.size()}});
            tell_standby_why(push.push_sender, kReplPushGaveUp);
            return;
        }
        // What is queued already joins this round; taken first and sorted in after, so the log's thread
        // finds room again at once.
        taken.clear();
        const chan::RecvStatus status = push.live.recv_all_for(taken, repl::kStandbyQueueCapacity, push.live_wait);
        // Only the log ends the live channel: it dropped this standby (too slow, or a lost event).
        if (status == chan::RecvStatus::Closed) {
            tell_standby_why(push.push_sender, kReplPushDropped);
            return;
        }
        // An idle primary sends nothing, so a closed connection would otherwise keep the standby listed
        // until the next append.
        if (status == chan::RecvStatus::Timeout) {
            if (!push.push_sender.receiver_alive()) return;
            continue;
        }
        for (repl::SequencedEvent& e : taken) offer(e);
    }
}

void spawn_replication_push(ReplicationPush push) {
    const std::shared_ptr<repl::ReplicationLog> log = push.log;
    const repl::StandbyRegistration registration = push.registration;
    try {
        std::thread([p = std::move(push)]() mutable {
            platform::set_current_thread_name("korvel-repl-push");
            try {
                ReplicationPush::run(std::move(p));
            } catch (const std::exception& e) {
                // Out of memory while encoding: the standby reconnects rather than the process ending.
                log::error(kHandlerTarget, "replication push thread failed", {{"error", std::string_view(e.what())}});
            }
        }).detach();
    } catch (const std::system_error&) {
        log->unregister_standby(registration);
        throw DbError::internal("failed to spawn replication push thread");
    }
}

}  // namespace korvel::net
