/*
 * Turns replication events into bytes and back. An encoded event is a 16-bit tag followed by its
 * fields in a fixed order, without field names, so the writer in `repl_put_body` and the matching
 * case in `ReplicationEvent::decode` must change together. Strings, blocks and lists carry a
 * 32-bit length or count; ids and integers have a fixed width. Reading goes through a cursor that
 * checks the remaining bytes before each step and throws a storage error on bad input. The
 * REPL_EVENT form puts a sequence and the body's length in front.
 */
#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "storage/replication/events.h"
#include "storage/segment/journal_bytes.h"

namespace korvel::storage::replication {

namespace {

using Bytes = std::vector<std::uint8_t>;
using event_reader::Cursor;
using segment::journal_bytes::put_u32;
using segment::journal_bytes::put_u64;

// Only builds the error; the caller throws it. A cut inside a length or count is reported under
// the label \"u32\", not under the name of the field it belongs to.
DbError truncated(std::string_view label) {
    return DbError::storage(fmt::format("replication event truncated while reading {}", label));
}

void put_u16(Bytes& out, std::uint16_t v) {
    base::append_u16(out, v);
}

// Producers never build a field of 2^32 bytes or elements: the frame limit is far below it.
std::uint32_t length_of(std::size_t n) {
    // Checked before the cast, which would keep just the low 32 bits: a size of 2^32 + 5 would be
    // written as 5 and the reader would lose its place.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw InternalFault("replication event field of 2^32 bytes or more");
    return static_cast<std::uint32_t>(n);
}

// The length counts bytes and excludes itself, so an empty block is four zero bytes and a 3-byte
// block takes 7.
void put_block(Bytes& out, std::span<const std::uint8_t> bytes) {
    put_u32(out, length_of(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(Bytes& out, std::string_view s) {
    put_block(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The count is the number of names, not of bytes. The names \"a\" and \"bc\" take 4 + 5 + 6 = 15
// bytes.
void put_names(Bytes& out, const std::vector<std::string>& names) {
    put_u32(out, length_of(names.size()));
    for (const std::string& n : names) put_string(out, n);
}

// Written without a length, since `read_id` takes exactly 16 bytes; three ids in `put_ids`
// therefore take 4 + 48 = 52 bytes.
void put_id(Bytes& out, const segment::MemtableId& id) { out.insert(out.end(), id.begin(), id.end()); }

void put_ids(Bytes& out, const std::vector<segment::MemtableId>& ids) {
    put_u32(out, length_of(ids.size()));
    for (const segment::MemtableId& id : ids) put_id(out, id);
}

// Most events open with the database and table they change.
template <class E>
void put_table(Bytes& out, const E& e) {
    put_string(out, e.database);
    put_string(out, e.table);
}

std::uint8_t read_byte(Cursor& c, std::string_view label) { return event_reader::read_bytes(c, 1, label)[0]; }

segment::MemtableId read_id(Cursor& c) {
    const std::span<const std::uint8_t> b = event_reader::read_bytes(c, 16, "memtable id");
    segment::MemtableId id{};
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// The bytes are copied so that the event owns them and can outlive the received buffer. The length
// is checked against the body before that copy allocates.
Bytes read_block(Cursor& c, std::string_view label) {
    const std::uint32_t n = event_reader::read_u32(c);
    const std::span<const std::uint8_t> b = event_reader::read_bytes(c, n, label);
    return Bytes(b.begin(), b.end());
}

template <class E>
void read_table(Cursor& c, E& e) {
    e.database = event_reader::read_string(c, "db");
    e.table = event_reader::read_string(c, "table");
}

std::vector<segment::MemtableId> read_ids(Cursor& c) {
    const std::uint32_t count = event_reader::read_u32(c);
    std::vector<segment::MemtableId> ids;
    // The count comes from the input, so it may not size the allocation by itself. The vector
    // grows past the cap if the ids are really there; an inflated count fails in `read_id` when
    // the body runs out.
    ids.reserve(std::min<std::size_t>(count, event_reader::kMaxListReserve));
    for (std::uint32_t i = 0; i < count; ++i) ids.push_back(read_id(c));
    return ids;
}

}  // namespace

// Passes a known tag through unchanged and rejects the rest, so a decoded segment event holds one
// of the two kinds.
std::uint8_t SegmentUpdateKind::from_tag(std::uint8_t tag) {
    if (tag == kActiveSegment || tag == kNamedSegment) return tag;
    throw DbError::storage(fmt::format("unknown replication segment-update kind tag {}", tag));
}

namespace event_reader {

// The returned span points into the cursor's body and is valid only as long as that buffer. On
// failure the cursor has not moved.
std::span<const std::uint8_t> read_bytes(Cursor& c, std::size_t n, std::string_view label) {
    // Comparing with what remains, rather than adding `n` to the position, keeps a huge length
    // from overflowing the test.
    if (c.remaining() < n) throw truncated(label);
    const std::span<const std::uint8_t> out = c.body.subspan(c.pos, n);
    c.pos += n;
    return out;
}

std::uint32_t read_u32(Cursor& c) { return segment::journal_bytes::get_u32(read_bytes(c, 4, "u32"), 0); }

std::uint64_t read_u64(Cursor& c) { return segment::journal_bytes::get_u64(read_bytes(c, 8, "u64"), 0); }

// Either returns valid UTF-8 or throws with the cursor back at the length prefix, so a failed read
// consumes nothing.
std::string read_string(Cursor& c, std::string_view label) {
    const std::size_t start = c.pos;
    const std::uint32_t n = read_u32(c);
    std::span<const std::uint8_t> b;
    try {
        b = read_bytes(c, n, label);
    } catch (const DbError&) {
        // The prefix has already been consumed at this point; if the prefix itself was short,
        // `read_u32` threw without moving and there is nothing to undo.
        c.pos = start;
        throw;
    }
    // `validate_utf8` yields a true value for invalid text, so this branch is the failure.
    if (base::validate_utf8(b)) {
        c.pos = start;
        throw DbError::storage(fmt::format("invalid UTF-8 in {}", label));
    }
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<std::string> read_name_list(Cursor& c) {
    const std::uint32_t count = read_u32(c);
    std::vector<std::string> names;
    // Capped for the same reason as in `read_ids`: the count is unverified until the names have
    // been read.
    names.reserve(std::min<std::size_t>(count, kMaxListReserve));
    for (std::uint32_t i = 0; i < count; ++i) names.push_back(read_string(c, "names"));
    return names;
}

}  // namespace event_reader

// Chosen at compile time from the type held in `body`. A new event type needs a branch here, one
// in `repl_put_body` and a case in `decode`.
std::uint16_t ReplicationEvent::tag() const {
    return std::visit(
        [](const auto& e) -> std::uint16_t {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TailAppendEvent>) return event_tag::kTailAppend;
            if constexpr (std::is_same_v<T, segment::SegmentEvent>) return event_tag::kSegmentUpdate;
            if constexpr (std::is_same_v<T, segment::DeleteBitmapEvent>) return event_tag::kDeleteBitmap;
            if constexpr (std::is_same_v<T, segment::SegmentReplacementEvent>) return event_tag::kSegmentsReplaced;
            if constexpr (std::is_same_v<T, SegmentsRemovedEvent>) return event_tag::kSegmentsRemoved;
            if constexpr (std::is_same_v<T, CatalogEvent>) return event_tag::kCatalogJson;
            if constexpr (std::is_same_v<T, UserStoreEvent>) return event_tag::kAuthJson;
            if constexpr (std::is_same_v<T, TailSidecarEvent>) return event_tag::kTailMutation;
        },
        body);
}

namespace {

// Appends the body to `out`, so REPL_EVENT's payload is built in one buffer with its header.
void repl_put_body(Bytes& out, const ReplicationEvent& event) {
    put_u16(out, event.tag());
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TailAppendEvent>) {
                put_table(out, e);
                put_string(out, e.partition_key);
                put_id(out, e.memtable_id);
                put_u64(out, e.first_sequence);
                put_u64(out, e.last_sequence);
                put_block(out, e.frames);
            } else if constexpr (std::is_same_v<T, segment::SegmentEvent>) {
                put_table(out, e);
                put_string(out, e.segment);
                // Any kind other than the active one is written as the named one, so the byte is
                // always a tag that `from_tag` accepts.
                out.push_back(e.kind == SegmentUpdateKind::kActiveSegment ? SegmentUpdateKind::kActiveSegment
                                                                          : SegmentUpdateKind::kNamedSegment);
                put_ids(out, e.memtable_ids);
            } else if constexpr (std::is_same_v<T, segment::DeleteBitmapEvent>) {
                put_table(out, e);
                put_string(out, e.segment);
                put_u64(out, e.deleted_count);
                put_block(out, e.bitmap);
            } else if constexpr (std::is_same_v<T, segment::SegmentReplacementEvent>) {
                put_table(out, e);
                // Both lists have the same layout, so swapping these two lines would still decode
                // without an error, but with added and removed segments exchanged.
                put_names(out, e.added);
                put_names(out, e.removed);
            } else if constexpr (std::is_same_v<T, SegmentsRemovedEvent>) {
                put_table(out, e);
                put_names(out, e.segments);
            } else if constexpr (std::is_same_v<T, CatalogEvent>) {
                put_string(out, e.database);
                put_block(out, e.content);
            } else if constexpr (std::is_same_v<T, UserStoreEvent>) {
                put_block(out, e.content);
            } else if constexpr (std::is_same_v<T, TailSidecarEvent>) {
                put_table(out, e);
                put_id(out, e.memtable_id);
                // Reduced to 0 or 1 here and again in `decode`, so a kind of 5 travels as 1.
                out.push_back(e.kind != 0 ? 1 : 0);
                put_u64(out, e.unique);
                put_block(out, e.bytes);
            }
        },
        event.body);
}

}  // namespace

std::vector<std::uint8_t> ReplicationEvent::encode() const {
    Bytes out;
    // Just a starting capacity; larger events make the buffer grow.
    out.reserve(128);
    repl_put_body(out, *this);
    return out;
}

ReplicationEvent ReplicationEvent::decode(std::span<const std::uint8_t> bytes) {
    // `load_u16` gets a bare pointer and no length, so an empty or one-byte input has to be
    // refused first.
    if (bytes.size() < 2) throw truncated("tag");
    const std::uint16_t tag = base::load_u16(bytes.data());
    // Starts behind the two tag bytes. The cases below read fields in the order `repl_put_body`
    // writes them, and the first bad field abandons the whole event.
    Cursor c{bytes, 2};
    switch (tag) {
        case event_tag::kTailAppend: {
            TailAppendEvent e;
            read_table(c, e);
            e.partition_key = event_reader::read_string(c, "partition");
            e.memtable_id = read_id(c);
            e.first_sequence = event_reader::read_u64(c);
            e.last_sequence = event_reader::read_u64(c);
            e.frames = read_block(c, "frames");
            return {std::move(e)};
        }
        case event_tag::kSegmentUpdate: {
            segment::SegmentEvent e;
            read_table(c, e);
            e.segment = event_reader::read_string(c, "segment");
            // The raw byte goes through `from_tag`, so an unknown kind fails the decode instead of
            // being stored in the event.
            e.kind = SegmentUpdateKind::from_tag(read_byte(c, "kind"));
            e.memtable_ids = read_ids(c);
            return {std::move(e)};
        }
        case event_tag::kDeleteBitmap: {
            segment::DeleteBitmapEvent e;
            read_table(c, e);
            e.segment = event_reader::read_string(c, "segment");
            e.deleted_count = event_reader::read_u64(c);
            e.bitmap = read_block(c, "bitmap");
            return {std::move(e)};
        }
        case event_tag::kSegmentsReplaced: {
            segment::SegmentReplacementEvent e;
            read_table(c, e);
            e.added = event_reader::read_name_list(c);
            e.removed = event_reader::read_name_list(c);
            return {std::move(e)};
        }
        case event_tag::kSegmentsRemoved: {
            SegmentsRemovedEvent e;
            read_table(c, e);
            e.segments = event_reader::read_name_list(c);
            return {std::move(e)};
        }
        case event_tag::kCatalogJson: {
            CatalogEvent e;
            e.database = event_reader::read_string(c, "db");
            e.content = read_block(c, "catalog json");
            return {std::move(e)};
        }
        case event_tag::kAuthJson: return {UserStoreEvent{read_block(c, "auth json")}};
        case event_tag::kTailMutation: {
            TailSidecarEvent e;
            read_table(c, e);
            e.memtable_id = read_id(c);
            e.kind = read_byte(c, "is_update") != 0 ? 1 : 0;
            e.unique = event_reader::read_u64(c);
            e.bytes = read_block(c, "tail mutation payload");
            return {std::move(e)};
        }
        default: break;
    }
    // An unknown tag is an error and not skipped, because without its layout the fields cannot be
    // interpreted.
    throw DbError::storage(fmt::format("unknown replication event tag {}", tag));
}

// Appends behind whatever `out` already holds, which is why the offsets below are relative to
// `at`. The body is written straight into place, and its length is filled in once known.
void append_repl_event(std::vector<std::uint8_t>& out, std::uint64_t seq, const ReplicationEvent& event) {
    const std::size_t at = out.size();
    put_u64(out, seq);
    // Placeholder that keeps the four length bytes at offset 8 until the body has been written.
    put_u32(out, 0);
    repl_put_body(out, event);
    const std::uint32_t length = length_of(out.size() - at - kReplEventHeaderBytes);
    // Least significant byte first: a body of 300 bytes, 0x012C, is stored as 2C 01 00 00. The
    // length covers tag and fields but not the header.
    for (std::size_t i = 0; i < 4; ++i) out[at + 8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::vector<std::uint8_t> encode_repl_event(std::uint64_t seq, const ReplicationEvent& event) {
    Bytes out;
    out.reserve(kReplEventHeaderBytes + 128);
    append_repl_event(out, seq, event);
    return out;
}

// Checks the header before reading from it, and the announced length before cutting the body out.
EventFrame parse_event_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() < kReplEventHeaderBytes) throw DbError::storage("REPL_EVENT truncated");
    const std::uint32_t n = segment::journal_bytes::get_u32(payload, 8);
    // Summed in 64 bits, so a length close to 2^32 cannot wrap round and pass the test.
    if (kReplEventHeaderBytes + std::uint64_t{n} > payload.size()) {
        throw DbError::storage("REPL_EVENT payload truncated");
    }
    EventFrame out;
    out.seq = segment::journal_bytes::get_u64(payload, 0);
    // The body is cut to `n` bytes, so no field can read beyond the announced length even when the
    // payload is longer.
    out.event = ReplicationEvent::decode(payload.subspan(kReplEventHeaderBytes, n));
    // Counts the body alone, tag included and header excluded.
    out.bytes = n;
    return out;
}

}  // namespace korvel::storage::replication
