#pragma once
// What one replication connection of a standby holds: the framed stream to the primary, the events that
// arrived while a segment fetch read the stream, and what the tail replay knows of its tails. Made after
// the login, dropped with the connection; used only by the standby's connection thread, so nothing here
// locks.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "protocol/codec.h"
#include "storage/durable_tail/generations.h"
#include "storage/replication/replication.h"

namespace korvel::net::standby {

namespace durable_tail = storage::durable_tail;
namespace segment = storage::segment;
using protocol::codec::Frame;
using storage::replication::ReplicationEvent;

// Frames to and from the primary, one at a time, blocking the calling thread. The real one runs the
// connection's I/O loop inside each call; tests script one.
class FrameStream {
  public:
    virtual ~FrameStream() = default;
    // Written and flushed, or the transport's `DbError`.
    virtual void send(const Frame& frame) = 0;
    // The next whole frame; none when the primary closed the stream between frames.
    virtual std::optional<Frame> receive() = 0;
};

// An event a segment fetch read off the stream, waiting for the connection loop.
struct DeferredEvent {
    ReplicationEvent event;
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;  // its encoded body's length
};

// Per memtable, its current tail as this connection's appends left it (only the applier writes a
// standby's tails), so the next append to it reads no tail and lists no directory; emptied once it holds
// more than `kMaxEntries`, and by every event that changes tail files in another way. A missing entry, or
// one whose file is no longer as it says, is read from the directory again.
struct TailRowCache {
    static constexpr std::size_t kMaxEntries = 1024;
    std::map<segment::MemtableId, durable_tail::api::ReplicatedTail> tails;
};

// The events parked by fetches, oldest first, with their byte total (always the sum of their `bytes`).
struct DeferredQueue {
    std::deque<DeferredEvent> events;
    std::uint64_t bytes = 0;

    void push(DeferredEvent event) {
        bytes += event.bytes;
        events.push_back(std::move(event));
    }
    DeferredEvent pop() {
        DeferredEvent e = std::move(events.front());
        events.pop_front();
        bytes -= e.bytes;
        return e;
    }
};

// The parts of a connection the applier borrows for one event.
struct ApplyContext {
    FrameStream& stream;
    DeferredQueue& deferred;
    TailRowCache& tail_rows;
};

}  // namespace korvel::net::standby
