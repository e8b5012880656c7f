#pragma once
// What one replication connection of a standby holds: the framed stream to the primary, the events that
// arrived while a segment fetch read the stream, and what the tail replay knows of its tails. Made after
// the login, dropped with the connection; used only by the standby's connection thread, so nothing here
// locks.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/exec_pool.h"
#include "protocol/codec.h"
#include "storage/durable_tail/generations.h"
#include "storage/replication/replication.h"

namespace korvel::net::standby {

namespace durable_tail = storage::durable_tail;
namespace fs = std::filesystem;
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
    // True when a whole frame has already arrived, so `receive` returns it without waiting.
    virtual bool frame_waiting() { return false; }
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

// The memtables of flushes whose segment the primary had already replaced or removed when the standby
// asked for it: their rows stay live until the event that replaced or removed that segment, per
// (database, table, segment). Lasts beyond a connection in the standby's `wal/replication_parked`.
struct ParkedMemtables {
    struct Key {
        std::string database, table, segment;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, std::vector<segment::MemtableId>> by_segment;
    bool dirty = false;  // changed since it was last written

    void park(Key key, const std::vector<segment::MemtableId>& ids) {
        std::vector<segment::MemtableId>& list = by_segment[std::move(key)];
        for (const segment::MemtableId& id : ids) {
            if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
        }
        dirty = true;
    }
    // The ids parked under the segment, taken out.
    std::vector<segment::MemtableId> take(const Key& key) {
        auto it = by_segment.find(key);
        if (it == by_segment.end()) return {};
        std::vector<segment::MemtableId> ids = std::move(it->second);
        by_segment.erase(it);
        dirty = true;
        return ids;
    }
    // Every entry of a table retired or renamed: its memtables go or move with it.
    void forget_table(std::string_view db, std::string_view table, const std::string* renamed = nullptr) {
        std::map<Key, std::vector<segment::MemtableId>> moved;
        for (auto it = by_segment.begin(); it != by_segment.end();) {
            if (it->first.database != db || it->first.table != table) {
                ++it;
                continue;
            }
            if (renamed) moved[Key{it->first.database, *renamed, it->first.segment}] = std::move(it->second);
            it = by_segment.erase(it);
            dirty = true;
        }
        by_segment.merge(moved);
    }
    void clear() {
        dirty = dirty || !by_segment.empty();
        by_segment.clear();
    }
};

// What the events of one batch wrote and have not synced yet: frames appended to existing tails, the
// directories of sidecars renamed into place, and sidecars of those tails waiting to be renamed. Each
// tail and directory is synced once, when the batch ends or before an event that must come after it on
// disk, and only then is any of the batch recorded as applied. Per memtable, what its tail held before
// the first unsynced append, to cut back to when the sync fails or never comes.
struct UnsyncedWrites {
    struct Tail {
        std::string database, table;
        fs::path path;
        std::uint64_t synced_end = 0;
        std::uint64_t synced_rows = 0;
    };
    std::map<segment::MemtableId, Tail> tails;
    std::set<fs::path> dirs;
    // Sidecars of events further on in the batch, written and synced under their temporary names on the
    // pool meanwhile (`stage_ahead`), by sequence number; `staged` is set once `done` has returned.
    struct Staging {
        common::exec_pool::Pending done;
        std::shared_ptr<durable_tail::api::StagedSidecar> staged = std::make_shared<durable_tail::api::StagedSidecar>();
        fs::path dir;                // the tail directory, for a rename put off
        std::function<void()> shown;  // after that rename: readers see the change
    };
    std::map<std::uint64_t, Staging> staging;
    // Sidecars of tails in `tails`, in event order: a sidecar counts rows its tail must hold after a crash,
    // so each is renamed only once every tail has synced, and the batch's tails sync side by side rather
    // than one by one ahead of each sidecar.
    std::vector<Staging> renames;

    bool empty() const { return tails.empty() && dirs.empty() && renames.empty(); }
};

// The parts of a connection the applier borrows for one event. Without `unsynced`, every write is
// durable before its event ends.
struct ApplyContext {
    FrameStream& stream;
    DeferredQueue& deferred;
    TailRowCache& tail_rows;
    ParkedMemtables& parked;
    UnsyncedWrites* unsynced = nullptr;
};

}  // namespace korvel::net::standby
