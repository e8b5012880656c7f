#pragma once
// Replication events and their wire form. An event names one change a standby must reproduce (tail frames,
// a tail sidecar, a new or grown segment, a delete bitmap, a compaction's replacement, removed files, a
// catalog file, the user store file); it carries no sequence number, which travels in front of its body.
//
//   std::vector<std::uint8_t> body = event.encode();           // u16 tag, then the kind's fields
//   ReplicationEvent back = ReplicationEvent::decode(body);    // `Storage` error on a bad body
//   std::vector<std::uint8_t> payload = encode_repl_event(seq, event);  // REPL_EVENT's payload
// All integers little-endian; strings and byte blocks are u32-length-prefixed, lists u32-count-prefixed.
// Events are immutable once built and shared between threads by `SharedEvent`.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::replication {

// One or more whole tail frames of one memtable, in write order, byte for byte as the tail stores them.
struct TailAppendEvent {
    std::string database;
    std::string table;
    std::string partition_key;
    std::vector<std::uint8_t> frames;
    segment::MemtableId memtable_id{};
    std::uint64_t first_sequence = 0;  // of the first frame in `frames`
    std::uint64_t last_sequence = 0;   // of the last, inclusive
    friend bool operator==(const TailAppendEvent&, const TailAppendEvent&) = default;
};

using TailSidecarEvent = segment::SidecarEvent;
using SegmentsRemovedEvent = segment::SegmentsRemovedEvent;

// A database's catalog file as a catalog statement left it; empty content: the database is gone.
struct CatalogEvent {
    std::string database;
    std::vector<std::uint8_t> content;
    friend bool operator==(const CatalogEvent&, const CatalogEvent&) = default;
};

// The user store's file as a user-management statement left it.
struct UserStoreEvent {
    std::vector<std::uint8_t> content;
    friend bool operator==(const UserStoreEvent&, const UserStoreEvent&) = default;
};

// How the producer of a segment event named the segment: the partition's active segment, or a file it
// named itself. The byte of `segment::SegmentEvent::kind`.
struct SegmentUpdateKind {
    static constexpr std::uint8_t kActiveSegment = 0;
    static constexpr std::uint8_t kNamedSegment = 1;
    // `Storage` "unknown replication segment-update kind tag {}" for any other byte.
    static std::uint8_t from_tag(std::uint8_t tag);
};

// The wire tags of the eight kinds.
namespace event_tag {
inline constexpr std::uint16_t kTailAppend = 1;
inline constexpr std::uint16_t kSegmentUpdate = 2;
inline constexpr std::uint16_t kDeleteBitmap = 3;
inline constexpr std::uint16_t kSegmentsReplaced = 4;
inline constexpr std::uint16_t kSegmentsRemoved = 5;
inline constexpr std::uint16_t kCatalogJson = 6;
inline constexpr std::uint16_t kAuthJson = 7;
inline constexpr std::uint16_t kTailMutation = 8;
}  // namespace event_tag

// One replicated change.
struct ReplicationEvent {
    std::variant<TailAppendEvent, TailSidecarEvent, segment::DeleteBitmapEvent, segment::SegmentEvent,
                 segment::SegmentReplacementEvent, CatalogEvent, UserStoreEvent, SegmentsRemovedEvent>
        body;

    std::uint16_t tag() const;
    // The body: the u16 tag, then the kind's fields. Never fails; every length must stay below 2^32.
    std::vector<std::uint8_t> encode() const;
    // One body; bytes after its last field are ignored. `Storage` errors name what was missing or wrong
    // ("replication event truncated while reading {}", "unknown replication event tag {}", "invalid UTF-8
    // in {}", "unknown replication segment-update kind tag {}"); nothing is kept of a failed decode.
    static ReplicationEvent decode(std::span<const std::uint8_t> body);

    friend bool operator==(const ReplicationEvent&, const ReplicationEvent&) = default;
};

using SharedEvent = std::shared_ptr<const ReplicationEvent>;

// REPL_EVENT's payload: u64 sequence number, u32 body length, the body.
inline constexpr std::size_t kReplEventHeaderBytes = 12;
std::vector<std::uint8_t> encode_repl_event(std::uint64_t seq, const ReplicationEvent& event);
// The same bytes appended to `out`, so many payloads can share one buffer.
void append_repl_event(std::vector<std::uint8_t>& out, std::uint64_t seq, const ReplicationEvent& event);

// A `REPL_EVENT` payload: its seq, its decoded event and its body's length.
struct EventFrame {
    std::uint64_t seq = 0;
    ReplicationEvent event;
    std::uint64_t bytes = 0;
};
// `Storage` "REPL_EVENT truncated", "REPL_EVENT payload truncated" or the decoder's error.
EventFrame parse_event_frame(std::span<const std::uint8_t> payload);

// The decoder's readers over a body: each checks what remains before it reads, moves the position only on
// success and fails with `Storage` "replication event truncated while reading {label}".
namespace event_reader {

struct Cursor {
    std::span<const std::uint8_t> body;
    std::size_t pos = 0;
    std::size_t remaining() const { return body.size() - pos; }
};

std::uint32_t read_u32(Cursor& c);
std::uint64_t read_u64(Cursor& c);
std::span<const std::uint8_t> read_bytes(Cursor& c, std::size_t n, std::string_view label);
// u32 length ("u32" when it is missing), the bytes (`label`), then "invalid UTF-8 in {label}".
std::string read_string(Cursor& c, std::string_view label);
// u32 count, then the strings, each under the label "names"; the reservation never trusts the count.
std::vector<std::string> read_name_list(Cursor& c);

// At most this many elements are reserved before they have been read.
inline constexpr std::size_t kMaxListReserve = 4096;

}  // namespace event_reader

}  // namespace korvel::storage::replication
