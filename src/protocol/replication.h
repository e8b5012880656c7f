#pragma once
// The payloads a standby and its primary exchange besides the events: REPL_HELLO (the user, the password
// and the last sequence the standby applied), REPL_SEGMENT_FETCH (a table's file, an offset and the most
// bytes wanted), its REPL_SEGMENT_CHUNK reply (the file's size, the offset, the bytes) and REPL_ACK (the
// applied sequence). Little-endian; texts are u32-length-prefixed UTF-8. Decoded texts are views into the
// payload. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::protocol::replication {

struct ReplHello {
    std::string_view user;
    // A secret: nothing logs it.
    std::string_view password;
    std::uint64_t from_seq = 0;
};

struct SegmentFetch {
    std::string_view database;
    std::string_view table;
    std::string_view file;
    std::uint64_t offset = 0;
    std::uint32_t max_len = 0;
};

inline constexpr std::size_t kChunkHeaderBytes = 16;

struct SegmentChunk {
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

std::vector<std::uint8_t> encode_repl_hello(const ReplHello& hello);
// The string reader's `Protocol` errors; none when the sequence after the texts is cut short.
std::optional<ReplHello> decode_repl_hello(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> encode_segment_fetch(const SegmentFetch& fetch);
// The string reader's `Protocol` errors; none when the offset or the length is cut short.
std::optional<SegmentFetch> decode_segment_fetch(std::span<const std::uint8_t> payload);

// The chunk's header; the caller appends the bytes behind it.
void put_segment_chunk_header(std::vector<std::uint8_t>& out, std::uint64_t total, std::uint64_t offset);
// None when the header is cut short.
std::optional<SegmentChunk> decode_segment_chunk(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> encode_repl_ack(std::uint64_t applied);
// None for fewer than 8 bytes; bytes after them are ignored.
std::optional<std::uint64_t> decode_repl_ack(std::span<const std::uint8_t> payload);

}  // namespace korvel::protocol::replication
