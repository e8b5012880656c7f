/*
 * Builds, walks and decodes the append-only log files that hold a memtable's rows. A writer
 * assembles a frame in one buffer, checksum last, and numbers it from a process-wide counter.
 * Readers find the end of the log header and hand the bytes to one shared walk, which steps from
 * frame to frame, calls back for each whole one and judges whether the leftover bytes are a torn
 * append or damage. The scan uses that callback to compare row counts, the decoder to gather
 * columns, so both stop at the same place. Apart from the sequence counter, calls share no state.
 */
#include "storage/durable_tail/format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/saturating.h"
#include "platform/fs.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail::format {

static_assert(std::endian::native == std::endian::little, "tail integers are copied as little-endian memory");

namespace row_frame = storage::durable_tail::row_frame;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Holds the last number handed out, so numbering starts at 1 unless `raise_frame_sequence` lifted
// it first. 0 stays free to mean that a frame carries no sequence.
std::atomic<std::uint64_t> g_frame_sequence{0};

// Both magics are readable, but they differ in frame header size, so a caller that walks frames
// must still ask which one it has.
bool known_magic(std::uint32_t m) { return m == kTailMagic || m == kLegacyTailMagic; }

// One whole frame found by the walk.
struct Frame {
    std::size_t start = 0;
    std::size_t payload = 0;  // offset of the payload
    std::size_t payload_len = 0;
    // As the frame header claims it; the walk does not compare it with the payload, its visitor
    // does.
    std::uint64_t rows = 0;
    std::uint64_t sequence = 0;  // 0 in a "HOLT" log
    std::uint64_t time = 0;
};

// How a walk ended: after the last whole frame, with what follows it a tear, or at the frame at fault.
struct Walk {
    // On a fault this equals `fault_offset`: the frames before it are whole, and the faulty one
    // starts here.
    std::size_t complete_end = 0;
    TailFault fault = TailFault::None;
    std::size_t fault_offset = 0;
};

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A hole the file system left where an unsynced append was meant to land, a later block of the same
// appends having reached the disk (a power loss): the frame's length reads zero and the zeros run on to a
// sector boundary, or a whole sector inside the frame is zeros. A frame behind a sync reads back as
// written, so only appends no writer was told were durable can lie in such a hole.
constexpr std::size_t kSector = 512;

// `bytes` must start at file offset 0, since sectors are counted from its beginning. With p = 1000
// and zeros up to 1535, z becomes 1536: 536 zeros cover the length field and end on a multiple of
// 512, so this is a hole. Zeros that stop at 1030 do not pass this first test.
bool unwritten_hole(std::span<const std::uint8_t> bytes, std::size_t p, std::size_t end) {
    const std::size_t n = bytes.size();
    std::size_t z = p;
    while (z < n && bytes[z] == 0) ++z;
    if (z - p >= sizeof(std::uint64_t) && z % kSector == 0) return true;
    // Rounds `p` up to a sector and tests the sectors that lie entirely inside the frame. For p =
    // 1000 and end = 2100 these are 1024 and 1536; the one at 2048 would end at 2560 and is left
    // out.
    for (std::size_t s = (p + kSector - 1) / kSector * kSector; s + kSector <= std::min(end, n); s += kSector) {
        if (all_zero(bytes.subspan(s, kSector))) return true;
    }
    return false;
}

// Whether a whole frame with its correct checksum starts anywhere after `p`. Every payload begins with the
// row-frame magic, which is where the search looks, so the cost stays with the bytes, not their square.
bool whole_frame_after(std::span<const std::uint8_t> bytes, std::size_t p, std::size_t header) {
    const std::size_t n = bytes.size();
    const std::uint8_t magic[4] = {0x58, 0x4E, 0x4F, 0x4D};  // "XNOM"
    static_assert(row_frame::kRowFrameMagic == 0x4D4F4E58);
    // The earliest other frame could start at p + 1, with its payload one header later. The caller
    // has checked that header + 4 bytes follow `p`, which keeps this iterator inside the span.
    auto it = bytes.begin() + static_cast<std::ptrdiff_t>(p + 1 + header);
    for (;;) {
        it = std::search(it, bytes.end(), std::begin(magic), std::end(magic));
        if (it == bytes.end()) return false;
        const std::size_t q = static_cast<std::size_t>(it - bytes.begin()) - header;
        // Moves on before any `continue`, so a rejected match is not found again and an
        // overlapping one is not missed.
        ++it;
        const std::uint64_t len = base::load_u64(bytes.data() + q);
        // The length may be arbitrary bytes. A plain sum could wrap to a small offset and pass the
        // check below; the saturated one exceeds `n` and is skipped.
        const std::uint64_t end = base::saturating_add(base::saturating_add(q + header, len), kChecksumSize);
        if (end > n) continue;
        const std::size_t e = static_cast<std::size_t>(end) - kChecksumSize;
        // The magic can also occur inside a payload by chance, so a match counts only if the
        // CRC-32 over header and payload agrees.
        if (codec::crc32(bytes.subspan(q, e - q)) == base::load_u32(bytes.data() + e)) return true;
    }
}

// Whether the frame at `p` would be whole, checksum and all, had its length said it ends with the file:
// a flipped length, not a tear.
bool whole_to_the_end(std::span<const std::uint8_t> bytes, std::size_t p, std::size_t header) {
    // Needs at least header + 4 bytes after `p`, or the subtractions below would wrap.
    const std::size_t n = bytes.size();
    std::uint8_t head[kFrameHeaderSize];
    std::memcpy(head, bytes.data() + p, header);
    // Puts the length that would end the frame at the end of the file into a copy of the header.
    // With n = 1000, p = 900 and a 32-byte header that is 1000 - 900 - 32 - 4 = 64.
    base::store_u64(head, n - p - header - kChecksumSize);
    // Continues the checksum from the patched header into the payload where it lies, so the
    // payload need not be copied.
    const std::uint32_t crc = codec::crc32_update(codec::crc32(std::span<const std::uint8_t>(head, header)),
                                                  bytes.subspan(p + header, n - p - header - kChecksumSize));
    return crc == base::load_u32(bytes.data() + n - kChecksumSize);
}

// Walks the frames after the header ending at `p`: `visit(frame)` for each whole one, which answers the
// fault it finds in it (`None` to go on). What follows the last whole frame must be a tear.
template <class Visit>
Walk walk_frames(std::span<const std::uint8_t> bytes, std::size_t p, bool current, Visit&& visit) {
    // `p` must not exceed the size, because `n - p` is unsigned; both callers check the log header
    // against the size first.
    const std::size_t n = bytes.size();
    const std::size_t header = current ? kFrameHeaderSize : kLegacyFrameHeaderSize;
    // Empty until one frame has been accepted, so the first frame cannot count as a repeat,
    // whatever its number.
    std::optional<std::uint64_t> previous;
    auto at_fault = [&](TailFault fault) { return Walk{p, fault, p}; };
    while (n - p >= header + kChecksumSize) {
        const std::uint64_t len = base::load_u64(bytes.data() + p);
        const std::uint64_t payload_end = base::saturating_add(p + header, len);
        const std::uint64_t end = base::saturating_add(payload_end, kChecksumSize);
        // The claimed end lies outside the file. Whether that is a torn append or a damaged length
        // is decided after the loop.
        if (end > n) break;
        const std::size_t e = static_cast<std::size_t>(payload_end);
        if (codec::crc32(bytes.subspan(p, e - p)) != base::load_u32(bytes.data() + e)) {
            // Zeros where an unsynced append was meant to land: some file systems grow the file first.
            if (all_zero(bytes.subspan(p)) || unwritten_hole(bytes, p, static_cast<std::size_t>(end))) return Walk{p};
            // All the frame's bytes are there and no hole explains the mismatch, so treating it as
            // a tear could silently drop rows already reported as durable.
            return at_fault(TailFault::Checksum);
        }
        const std::uint8_t* h = bytes.data() + p;
        Frame f{p,
                p + header,
                static_cast<std::size_t>(len),
                base::load_u64(h + 8),
                current ? base::load_u64(h + 16) : 0,
                current ? base::load_u64(h + 24) : 0};
        // Runs before the visitor, so a repeated frame adds no rows. Sequences 5, 6, 6 fail at the
        // third frame; a number that merely falls is not noticed here.
        if (current && previous == f.sequence) return at_fault(TailFault::RepeatedSequence);
        if (const TailFault fault = visit(f); fault != TailFault::None) return at_fault(fault);
        if (current) previous = f.sequence;
        // Advances only past a frame that was accepted, which makes `p` the end of the good prefix
        // at every exit.
        p = e + kChecksumSize;
    }
    // Too few bytes for a header and checksum, or nothing but zeros, is a tear without further
    // search. Otherwise the length runs past the end, and a whole frame further on, or a checksum
    // that fits once the length is corrected, shows damage instead.
    if (p < n && n - p >= header + kChecksumSize && !all_zero(bytes.subspan(p)) &&
        (whole_frame_after(bytes, p, header) || whole_to_the_end(bytes, p, header))) {
        return at_fault(TailFault::LengthPastEnd);
    }
    return Walk{p};
}

// The offset after a complete header, or none.
std::optional<std::size_t> header_end(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n < kTailHeaderFixed || !known_magic(base::load_u32(bytes.data()))) return std::nullopt;
    // Added in 64 bits, so a key length near 4 GiB cannot wrap around and pass the size check.
    const std::uint64_t end = kTailHeaderFixed + std::uint64_t{base::load_u32(bytes.data() + 4)};
    if (end > n) return std::nullopt;
    return static_cast<std::size_t>(end);
}

std::string_view fault_words(TailFault fault) {
    switch (fault) {
        case TailFault::None: return "intact";
        case TailFault::Header: return "the log header does not parse";
        case TailFault::Checksum: return "the frame fails its checksum";
        case TailFault::Payload: return "the frame's payload is no row frame";
        case TailFault::RowCount: return "the frame's row count differs from its payload's";
        case TailFault::RepeatedSequence: return "the frame repeats the sequence of the frame before it";
        case TailFault::LengthPastEnd: return "the frame's length runs past the end of the file although whole frames are there";
    }
    common::unreachable("every tail fault has words");
}

[[noreturn]] void storage_error(const char* message) {
    throw DbError::storage(message);
}

bool utf8(std::span<const std::uint8_t> bytes) {
    return segment::path_text::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// ---- writing

Bytes encode_tail_header(std::string_view partition_key) {
    Bytes out(kTailHeaderFixed + partition_key.size());
    base::store_u32(out.data(), kTailMagic);
    base::store_u32(out.data() + 4, static_cast<std::uint32_t>(partition_key.size()));
    // `memcpy` must not be given a null pointer even for zero bytes, and an empty view may hold
    // one.
    if (!partition_key.empty()) std::memcpy(out.data() + 8, partition_key.data(), partition_key.size());
    return out;
}

namespace {

// `out` must have room for payload + 36 bytes. For a 100-byte payload the header fills 0 to 31,
// the payload 32 to 131, and the CRC-32 of those 132 bytes goes to offset 132, 136 bytes in all.
void write_frame(std::uint8_t* out, std::span<const std::uint8_t> payload, std::uint64_t rows,
                 std::uint64_t sequence, std::uint64_t commit_time_us) {
    base::store_u64(out, payload.size());
    base::store_u64(out + 8, rows);
    base::store_u64(out + 16, sequence);
    base::store_u64(out + 24, commit_time_us);
    if (!payload.empty()) std::memcpy(out + kFrameHeaderSize, payload.data(), payload.size());
    const std::size_t covered = kFrameHeaderSize + payload.size();
    base::store_u32(out + covered, codec::crc32(std::span<const std::uint8_t>(out, covered)));
}

}  // namespace

Bytes encode_tail_frame(std::span<const std::uint8_t> payload, std::uint64_t rows, std::uint64_t sequence,
                        std::uint64_t commit_time_us) {
    Bytes out(payload.size() + kFrameOverhead);
    write_frame(out.data(), payload, rows, sequence, commit_time_us);
    return out;
}

// An encoding that throws uses up no number. The sequence is given here and not at the append, so
// frames of one log rise in file order only if they are appended in the order they were encoded.
Bytes encode_batch_frame(const types::RecordBatch& batch) {
    const Bytes payload = row_frame::encode_compressed_payload(batch);
    const std::uint64_t sequence = next_frame_sequence();
    const std::uint64_t time = now_micros();
    return encode_tail_frame(payload, batch.num_rows(), sequence, time);
}

Bytes encode_tail_file(std::string_view partition_key, const types::RecordBatch& batch) {
    const Bytes payload = row_frame::encode_compressed_payload(batch);
    const std::uint64_t sequence = next_frame_sequence();
    const std::uint64_t time = now_micros();
    Bytes out = encode_tail_header(partition_key);
    // The frame begins directly behind the key without padding: a 5-byte key puts it at offset 13.
    // It is written in place, which saves a second copy of the payload.
    const std::size_t at = out.size();
    out.resize(at + payload.size() + kFrameOverhead);
    write_frame(out.data() + at, payload, batch.num_rows(), sequence, time);
    return out;
}

// ---- sequence counter

std::uint64_t next_frame_sequence() {
    // `fetch_add` returns the value before the addition, hence the + 1. Relaxed order is enough,
    // as the number must be unique but publishes no other memory.
    return g_frame_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

void raise_frame_sequence(std::uint64_t floor) {
    std::uint64_t current = g_frame_sequence.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop also ends when another thread has already
    // reached the floor. From 7, a floor of 12 makes the next frame 13; a floor of 5 changes
    // nothing.
    while (current < floor && !g_frame_sequence.compare_exchange_weak(current, floor, std::memory_order_relaxed)) {
    }
}

std::uint64_t now_micros() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a time far in the future.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// ---- reading

TailScan scan_frames(std::span<const std::uint8_t> bytes) {
    TailScan scan;
    const std::optional<std::size_t> start = header_end(bytes);
    if (!start) {
        scan.fault = TailFault::Header;
        return scan;
    }
    const bool current = base::load_u32(bytes.data()) == kTailMagic;
    const Walk walk = walk_frames(bytes, *start, current, [&](const Frame& f) {
        // The header's count is what readers that never decode the rows go by.
        try {
            if (row_frame::row_frame_rows(bytes.subspan(f.payload, f.payload_len)) != f.rows) return TailFault::RowCount;
        } catch (const DbError&) {
            // Only a `DbError` means a bad payload; other exceptions, such as a failed allocation,
            // leave the scan.
            return TailFault::Payload;
        }
        scan.rows = base::saturating_add(scan.rows, f.rows);
        ++scan.frames;
        // A "HOLT" log leaves this empty, since the 0 in its frames is no real sequence.
        if (current) scan.last_sequence = f.sequence;
        return TailFault::None;
    });
    scan.complete_end = walk.complete_end;
    scan.fault = walk.fault;
    scan.fault_offset = walk.fault_offset;
    scan.intact = walk.fault == TailFault::None;
    if (!scan.intact) {
        // Cleared so that no caller takes the sum up to the fault for the log's row count.
        // `frames` and `complete_end` keep describing the part before it.
        scan.rows = 0;
        scan.last_sequence.reset();
    }
    return scan;
}

DbError corrupt_tail(const fs::path& path, const TailScan& scan) {
    std::string where = scan.fault == TailFault::Header ? "" : fmt::format(" (frame at offset {})", scan.fault_offset);
    return DbError::storage(fmt::format("unsupported or corrupt durable tail version: {}: {}{}",
                                        segment::path_text::of(path), fault_words(scan.fault), where));
}

std::pair<bool, std::uint64_t> scan_tail_log(std::span<const std::uint8_t> bytes) {
    const TailScan s = scan_frames(bytes);
    return {s.intact, s.rows};
}

std::optional<std::string> read_tail_key(const StorageContext& ctx, const fs::path& path) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    const std::uint64_t size = f.size();
    // A file too short for a header, or with another magic, is simply no tail and gives none; from
    // there on a key that does not fit or is not UTF-8 is an error.
    if (size < kTailHeaderFixed) return std::nullopt;
    std::uint8_t head[kTailHeaderFixed];
    f.pread_exact(head, 0);
    if (!known_magic(base::load_u32(head))) return std::nullopt;
    const std::uint32_t k = base::load_u32(head + 4);
    // The key is read only when the file holds it, so a false length reserves nothing.
    if (k > size - kTailHeaderFixed) throw DbError::io(common::SystemError{EIO, "failed to fill whole buffer"});
    std::string key(k, '\0');
    f.pread_exact(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()), kTailHeaderFixed);
    if (!segment::path_text::is_valid_utf8(key)) storage_error("invalid durable tail partition key");
    return key;
}

std::optional<std::uint32_t> read_magic_word(const StorageContext& ctx, const fs::path& path) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    if (f.size() < 4) return std::nullopt;
    std::uint8_t head[4];
    f.pread_exact(head, 0);
    return base::load_u32(head);
}

bool read_tail_magic(const StorageContext& ctx, const fs::path& path) {
    const std::optional<std::uint32_t> magic = read_magic_word(ctx, path);
    return magic && known_magic(*magic);
}

// Returns a view into the caller's buffer, valid only as long as that is. A record of exactly 4
// bytes can pass with an empty body.
std::span<const std::uint8_t> verify_checksum(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kChecksumSize) storage_error("durable tail record is truncated");
    const std::size_t body = bytes.size() - kChecksumSize;
    if (codec::crc32(bytes.first(body)) != base::load_u32(bytes.data() + body))
        storage_error("durable tail checksum mismatch");
    return bytes.first(body);
}

DecodedTail decode_tail_bytes(std::span<const std::uint8_t> bytes, std::span<const types::ColumnDef> columns,
                              std::string_view source) {
    const std::size_t n = bytes.size();
    // Files of 0 to 3 bytes report an unsupported version, those of 4 to 7 with a known magic a
    // truncated log.
    if (n <= 3 || !known_magic(base::load_u32(bytes.data())))
        storage_error("unsupported durable tail version");
    if (n <= 7) storage_error("durable tail log is truncated");
    const std::uint32_t magic = base::load_u32(bytes.data());
    const std::uint64_t key_len = base::load_u32(bytes.data() + 4);
    if (n < kTailHeaderFixed + key_len) storage_error("invalid durable tail log header");
    const auto key_bytes = bytes.subspan(kTailHeaderFixed, static_cast<std::size_t>(key_len));
    if (!utf8(key_bytes)) storage_error("invalid durable tail partition key");

    auto schema = std::make_shared<const types::Schema>(
        types::Schema{std::vector<types::ColumnDef>(columns.begin(), columns.end())});
    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(columns);
    std::vector<TailFrameInfo> frames;
    const bool current = magic == kTailMagic;
    const Walk walk =
        walk_frames(bytes, kTailHeaderFixed + static_cast<std::size_t>(key_len), current, [&](const Frame& f) {
            // A payload that does not decode throws from here straight through the walk, so the
            // decoder never returns `TailFault::Payload`.
            std::vector<types::ColumnArray> parts =
                row_frame::decode_row_frame_columns(bytes.subspan(f.payload, f.payload_len), *schema, source);
            // Must come before the append loop, which indexes `arrays` by the frame's own column
            // count.
            if (parts.size() > arrays.size()) storage_error("durable tail schema column mismatch");
            if (!parts.empty() && parts[0].len() != f.rows) return TailFault::RowCount;
            for (std::size_t c = 0; c < parts.size(); ++c) arrays[c].append(std::move(parts[c]));
            frames.push_back(TailFrameInfo{f.sequence, f.time, f.rows});
            return TailFault::None;
        });
    // A fault discards the rows gathered so far by throwing, while a tear counts as `None` and
    // keeps the rows before it.
    switch (walk.fault) {
        case TailFault::None: break;
        case TailFault::Header:
        case TailFault::Payload: common::unreachable("the decoder reports these itself");
        case TailFault::Checksum: storage_error("durable tail log frame checksum mismatch");
        case TailFault::RowCount: storage_error("durable tail log frame row count differs from its payload");
        case TailFault::RepeatedSequence: storage_error("durable tail log frame repeats the sequence before it");
        case TailFault::LengthPastEnd: storage_error("durable tail log frame length runs past the end of the file");
    }
    // `schema` and `arrays` are moved from only now, as the walk's callback uses both.
    DecodedTail out{std::string(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()),
                    types::RecordBatch::try_new(std::move(schema), std::move(arrays)), std::move(frames)};
    return out;
}

DecodedTail decode_tail_log(const StorageContext& ctx, const fs::path& path, std::span<const types::ColumnDef> columns) {
    const Bytes bytes = ctx.files().read_file(path);
    return decode_tail_bytes(bytes, columns, segment::path_text::of(path));
}

// ---- files

void write_new_file_synced(const StorageContext& ctx, const fs::path& path, std::span<const std::uint8_t> bytes) {
    platform::File f = ctx.files().open(path, platform::OpenMode::CreateNew);
    f.write_all(bytes);
    f.sync();
}

}  // namespace korvel::storage::durable_tail::format

namespace korvel::storage::durable_tail::api {

std::pair<bool, std::uint64_t> tail_row_count(const StorageContext& ctx, const fs::path& path) {
    return format::scan_tail_log(ctx.files().read_file(path));
}

std::optional<std::uint64_t> tail_last_sequence(const StorageContext& ctx, const fs::path& path) {
    Bytes bytes;
    try {
        bytes = ctx.files().read_file(path);
    } catch (const DbError& e) {
        // Only a missing file is an answer; other read errors go on to the caller.
        if (e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
    return format::scan_frames(bytes).last_sequence;
}

}  // namespace korvel::storage::durable_tail::api
