/*
 * Writes and reads the replication payloads, each decoder taking the fields in the order its
 * encoder puts them. Texts come first where there are any, and the fixed-width numbers follow. A
 * decoder tests once that all its numbers are there, then loads them at fixed offsets.
 */
#include "protocol/replication.h"

#include "protocol/codec.h"
#include "protocol/wire_bytes.h"

namespace korvel::protocol::replication {

std::vector<std::uint8_t> encode_repl_hello(const ReplHello& hello) {
    std::vector<std::uint8_t> out;
    codec::put_string(out, hello.user);
    codec::put_string(out, hello.password);
    wire::put_u64(out, hello.from_seq);
    return out;
}

std::optional<ReplHello> decode_repl_hello(std::span<const std::uint8_t> payload) {
    const codec::StringRead user = codec::read_string(payload);
    const codec::StringRead password = codec::read_string(user.rest);
    if (password.rest.size() < 8) return std::nullopt;
    // `user` and `password` view the payload, which must therefore outlive the returned struct.
    return ReplHello{.user = user.value,
                     .password = password.value,
                     .from_seq = wire::load_le(password.rest.data(), 8)};
}

std::vector<std::uint8_t> encode_segment_fetch(const SegmentFetch& fetch) {
    std::vector<std::uint8_t> out;
    // The first 12 is the u32 lengths of the three texts, the last 12 the u64 offset and the u32
    // `max_len`.
    out.reserve(12 + fetch.database.size() + fetch.table.size() + fetch.file.size() + 12);
    codec::put_string(out, fetch.database);
    codec::put_string(out, fetch.table);
    codec::put_string(out, fetch.file);
    wire::put_u64(out, fetch.offset);
    wire::put_u32(out, fetch.max_len);
    return out;
}

std::optional<SegmentFetch> decode_segment_fetch(std::span<const std::uint8_t> payload) {
    const codec::StringRead db = codec::read_string(payload);
    const codec::StringRead table = codec::read_string(db.rest);
    const codec::StringRead file = codec::read_string(table.rest);
    // 8 bytes of offset and 4 of length: this one test covers both loads below, the second of
    // which starts at byte 8.
    if (file.rest.size() < 12) return std::nullopt;
    return SegmentFetch{.database = db.value,
                        .table = table.value,
                        .file = file.value,
                        .offset = wire::load_le(file.rest.data(), 8),
                        .max_len = wire::load_u32(file.rest.data() + 8)};
}

// The two u64 fields make up the `kChunkHeaderBytes` that `decode_segment_chunk` skips to reach
// the data, so both must change together.
void put_segment_chunk_header(std::vector<std::uint8_t>& out, std::uint64_t total, std::uint64_t offset) {
    wire::put_u64(out, total);
    wire::put_u64(out, offset);
}

std::optional<SegmentChunk> decode_segment_chunk(std::span<const std::uint8_t> payload) {
    // A payload of exactly 16 bytes is accepted and gives a chunk with empty `bytes`.
    if (payload.size() < kChunkHeaderBytes) return std::nullopt;
    return SegmentChunk{.total = wire::load_le(payload.data(), 8),
                        .offset = wire::load_le(payload.data() + 8, 8),
                        .bytes = payload.subspan(kChunkHeaderBytes)};
}

std::vector<std::uint8_t> encode_repl_ack(std::uint64_t applied) {
    std::vector<std::uint8_t> out;
    wire::put_u64(out, applied);
    return out;
}

std::optional<std::uint64_t> decode_repl_ack(std::span<const std::uint8_t> payload) {
    if (payload.size() < 8) return std::nullopt;
    return wire::load_le(payload.data(), 8);
}

}  // namespace korvel::protocol::replication
