#pragma once
// The tail log: the write-ahead file of one memtable. A header ("VOLT", u32 key length, the partition key)
// and frames appended one after another, each a u64 payload length n, u64 rows, u64 sequence, u64 commit
// time in microseconds, the payload (a row frame, plain or in its zstd envelope) and the CRC-32 of the
// 32 header bytes and the payload. Older logs ("HOLT") have 16-byte frame headers without sequence and time;
// they are only read. What follows the last whole frame is a tear (a crash during the last, unsynced append)
// and ignored when it can be nothing else: fewer bytes than a frame header, zero bytes, or one frame whose
// length runs past the end with no whole frame after it. A whole frame with a wrong checksum, a row count
// its payload does not hold or its predecessor's sequence, and a length past the end with whole frames
// behind it, are corruption. Sidecars, guards and flush intents end in a CRC-32 of every byte before it
// (`verify_checksum`).
//
// Readers take a tail whole into memory and walk it in place (tails are never mapped: a torn end is cut
// away while readers may hold them). Everything here is free of shared state except the frame sequence
// counter, one process-wide atomic.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/durable_tail/names.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail::format {

inline constexpr std::uint32_t kTailMagic = 0x544C4F56;        // "VOLT"
inline constexpr std::uint32_t kLegacyTailMagic = 0x544C4F48;  // "HOLT"
inline constexpr std::size_t kTailHeaderFixed = 8;             // magic and key length
inline constexpr std::size_t kFrameHeaderSize = 32;
inline constexpr std::size_t kLegacyFrameHeaderSize = 16;
inline constexpr std::size_t kChecksumSize = 4;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kChecksumSize;

struct TailFrameInfo {
    std::uint64_t sequence = 0;
    std::uint64_t commit_time_us = 0;
    std::uint64_t rows = 0;
    friend bool operator==(const TailFrameInfo&, const TailFrameInfo&) = default;
};

struct DecodedTail {
    std::string partition_key;
    types::RecordBatch batch;
    std::vector<TailFrameInfo> frames;
};

// What makes a log other than intact.
enum class TailFault : std::uint8_t {
    None,
    Header,            // too short for its header, another magic, or a key past the end
    Checksum,          // a whole frame whose CRC-32 differs
    Payload,           // a whole frame whose payload is no row frame
    RowCount,          // a frame header whose row count its payload does not hold
    RepeatedSequence,  // a frame carrying the sequence of the frame before it
    LengthPastEnd,     // a length past the end of the file with more than a tear behind it
};

// The validating walk of a whole log. `rows` and `complete_end` mean something only when intact.
struct TailScan {
    bool intact = false;
    std::uint64_t rows = 0;           // summed over the complete frames, saturating
    std::uint64_t complete_end = 0;   // offset after the last complete frame (after the header when none)
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> last_sequence;  // of the last complete "VOLT" frame
    TailFault fault = TailFault::None;
    std::uint64_t fault_offset = 0;   // where the frame at fault starts
};

// `Storage` "unsupported or corrupt durable tail version: {path}: {what is wrong, where}" for a log the
// scan found not intact.
DbError corrupt_tail(const fs::path& path, const TailScan& scan);

// ---- writing
Bytes encode_tail_header(std::string_view partition_key);
// One buffer of payload length + 36 bytes.
Bytes encode_tail_frame(std::span<const std::uint8_t> payload, std::uint64_t rows, std::uint64_t sequence,
                        std::uint64_t commit_time_us);
// The batch as a compressed row frame; the sequence is taken only once the payload is encoded.
Bytes encode_batch_frame(const types::RecordBatch& batch);
// The header followed by exactly one frame of the batch.
Bytes encode_tail_file(std::string_view partition_key, const types::RecordBatch& batch);

// ---- the frame sequence counter
// The counter plus one, atomically; the number of the frame being encoded.
std::uint64_t next_frame_sequence();
// Raises the counter to at least `floor`; never lowers it.
void raise_frame_sequence(std::uint64_t floor);
// Wall-clock microseconds since the UNIX epoch, 0 before it.
std::uint64_t now_micros();

// ---- reading
// (intact, rows of the complete frames).
std::pair<bool, std::uint64_t> scan_tail_log(std::span<const std::uint8_t> bytes);
TailScan scan_frames(std::span<const std::uint8_t> bytes);
// The partition key of a log whose header is there; none for a file shorter than 8 bytes or without a tail
// magic. `Io`, or `Storage` "invalid durable tail partition key".
std::optional<std::string> read_tail_key(const StorageContext& ctx, const fs::path& path);
// Whether the first four bytes are a tail magic (false for a shorter file); `Io` when it cannot be read.
bool read_tail_magic(const StorageContext& ctx, const fs::path& path);
// The first four bytes as a u32, none for a shorter file; `Io` when it cannot be read.
std::optional<std::uint32_t> read_magic_word(const StorageContext& ctx, const fs::path& path);
// The record without its trailing CRC-32: `Storage` "durable tail record is truncated" below 4 bytes,
// "durable tail checksum mismatch" when the CRC-32 differs.
std::span<const std::uint8_t> verify_checksum(std::span<const std::uint8_t> bytes);
// Every complete frame's rows in file order, over `columns`; a log with a header and no whole frame gives
// no rows. A column stored with another type than `columns` says is a `Storage` error naming the tail.
DecodedTail decode_tail_log(const StorageContext& ctx, const fs::path& path, std::span<const types::ColumnDef> columns);
// `source` names the bytes in a type mismatch.
DecodedTail decode_tail_bytes(std::span<const std::uint8_t> bytes, std::span<const types::ColumnDef> columns,
                              std::string_view source = {});

// ---- files
// Creates `path` (`Io` when it exists), writes every byte and flushes it to stable storage. The directory
// is not synced and nothing is removed on failure.
void write_new_file_synced(const StorageContext& ctx, const fs::path& path, std::span<const std::uint8_t> bytes);

}  // namespace korvel::storage::durable_tail::format

namespace korvel::storage::durable_tail::api {

// (intact, rows) of the whole file; `Io` when it cannot be read, a missing file included.
std::pair<bool, std::uint64_t> tail_row_count(const StorageContext& ctx, const fs::path& path);
// The sequence of the last complete frame of a "VOLT" log; none for a missing file, another magic, a torn
// header, no complete frame, or any frame with a bad checksum. `Io` for other read errors.
std::optional<std::uint64_t> tail_last_sequence(const StorageContext& ctx, const fs::path& path);

}  // namespace korvel::storage::durable_tail::api
