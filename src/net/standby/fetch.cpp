#include "net/standby/fetch.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "protocol/message_type.h"
#include "protocol/wire_bytes.h"

namespace korvel::net::standby {

namespace mt = protocol::codec::message_type;

namespace {

constexpr std::size_t kEventHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 16;

void send_fetch_request(FrameStream& stream, std::string_view db, std::string_view table, std::string_view segment,
                        std::uint64_t offset) {
    std::vector<std::uint8_t> payload;
    payload.reserve(12 + db.size() + table.size() + segment.size() + 12);
    protocol::codec::put_string(payload, db);
    protocol::codec::put_string(payload, table);
    protocol::codec::put_string(payload, segment);
    protocol::wire::put_u64(payload, offset);
    protocol::wire::put_u32(payload, kFetchChunkBytes);
    stream.send(Frame(mt::REPL_SEGMENT_FETCH, std::move(payload)));
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    base::append_utf8_lossy(out, bytes);
    return std::string(out.begin(), out.end());
}

EventFrame parse_event_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() < kEventHeaderBytes) throw DbError::storage("REPL_EVENT truncated");
    const auto n = protocol::wire::load_u32(payload.data() + 8);
    if (kEventHeaderBytes + std::uint64_t{n} > payload.size()) throw DbError::storage("REPL_EVENT payload truncated");
    EventFrame out;
    out.seq = protocol::wire::load_le(payload.data(), 8);
    out.event = ReplicationEvent::decode(payload.subspan(kEventHeaderBytes, n));
    out.bytes = n;
    return out;
}

std::optional<std::vector<std::uint8_t>> fetch_segment(FrameStream& stream, DeferredQueue& deferred,
                                                       std::string_view db, std::string_view table,
                                                       std::string_view segment, std::uint64_t max_total,
                                                       const platform::FileLayer& files) {
    std::optional<std::vector<std::uint8_t>> held;
    std::uint64_t pass_total = 0;
    int restarts = 0;
    send_fetch_request(stream, db, table, segment, 0);
    while (true) {
        std::optional<Frame> frame = stream.receive();
        if (!frame) throw DbError::storage("primary closed the stream during fetch");
        const std::span<const std::uint8_t> payload = frame->payload.span();
        switch (frame->msg_type) {
            case mt::REPL_EVENT: {
                EventFrame e = parse_event_frame(payload);
                if (deferred.bytes + e.bytes > kDeferralBudgetBytes) {
                    throw DbError::storage(fmt::format(
                        "deferred replication events exceeded the {} byte budget                          during a "
                        "segment fetch; reconnecting to resume from the                          applied sequence",
                        kDeferralBudgetBytes));
                }
                deferred.push(DeferredEvent{std::move(e.event), e.seq, e.bytes});
                break;
            }
            case mt::REPL_SEGMENT_CHUNK: {
                if (payload.size() < kChunkHeaderBytes) throw DbError::storage("REPL_SEGMENT_CHUNK truncated");
                const auto total = protocol::wire::load_le(payload.data(), 8);
                const auto offset = protocol::wire::load_le(payload.data() + 8, 8);
                const std::span<const std::uint8_t> bytes = payload.subspan(kChunkHeaderBytes);
                if (total > max_total) {
                    throw DbError::storage(fmt::format(
                        "segment {} announced {} bytes, more than twice the largest segment ({} bytes)", segment,
                        total, max_total / 2));
                }
                if (!held) {
                    if (offset != 0) throw DbError::storage("REPL_SEGMENT_CHUNK started at a non-zero offset");
                    pass_total = total;
                    held.emplace();
                    try {
                        held->reserve(static_cast<std::size_t>(total));
                    } catch (const std::bad_alloc&) {
                        throw DbError::storage(fmt::format("segment {} of {} bytes does not fit in memory", segment, total));
                    }
                } else if (total != pass_total || offset != held->size()) {
                    // The file changed between two chunks: joining them would mix two versions.
                    if (++restarts > kFetchRestarts) {
                        throw DbError::storage(fmt::format("segment {} kept changing during fetch", segment));
                    }
                    held.reset();
                    send_fetch_request(stream, db, table, segment, 0);
                    break;
                }
                if (bytes.size() > pass_total - held->size()) {
                    throw DbError::storage(
                        fmt::format("segment {} chunk runs past the file's {} bytes", segment, pass_total));
                }
                held->insert(held->end(), bytes.begin(), bytes.end());
                files.crash_point(kFetchAfterChunk);
                if (held->size() == pass_total) return held;
                if (bytes.empty()) {
                    throw DbError::storage(
                        fmt::format("segment {} chunk brought no bytes at offset {} of {}", segment, offset, total));
                }
                send_fetch_request(stream, db, table, segment, held->size());
                break;
            }
            case mt::REPL_SEGMENT_GONE:
                return std::nullopt;
            case mt::ERROR:
                throw DbError::storage(fmt::format("segment fetch rejected: {}", lossy_utf8(payload)));
            default:
                break;
        }
    }
}

}  // namespace korvel::net::standby
