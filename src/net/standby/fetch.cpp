/*
 * Copies one file from the primary into memory by strict request and reply: one request is
 * outstanding at a time, and each accepted chunk either completes the file or triggers the request
 * for the next offset. The replies share the stream with pushed events, so one receive loop sorts
 * frames by type and parks the events in the caller's queue. Nothing is written to disk here; the
 * caller gets the bytes only once they are complete, and every failure leaves as an exception that
 * drops what was gathered.
 */
#include "net/standby/fetch.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "protocol/message_type.h"
#include "protocol/replication.h"

namespace korvel::net::standby {

namespace mt = protocol::codec::message_type;

namespace {

// Only sends; the reply is picked up by the loop in `fetch_segment`. The length asked for is the
// same near the end of the file, where the chunk may be shorter.
void send_fetch_request(FrameStream& stream, std::string_view db, std::string_view table, std::string_view segment,
                        std::uint64_t offset) {
    stream.send(Frame(mt::REPL_SEGMENT_FETCH,
                      protocol::replication::encode_segment_fetch({.database = db,
                                                                   .table = table,
                                                                   .file = segment,
                                                                   .offset = offset,
                                                                   .max_len = kFetchChunkBytes})));
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    base::append_utf8_lossy(out, bytes);
    return std::string(out.begin(), out.end());
}

std::optional<std::vector<std::uint8_t>> fetch_segment(FrameStream& stream, DeferredQueue& deferred,
                                                       std::string_view db, std::string_view table,
                                                       std::string_view segment, std::uint64_t max_total,
                                                       const platform::FileLayer& files) {
    // Empty until the first chunk of a pass is accepted, which is how the loop tells a new pass
    // from a running one.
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
                // The queue may already hold events from earlier, and they count too. A sum of
                // exactly 268435456 still passes; the event that would exceed it is not queued.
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
                const std::optional<protocol::replication::SegmentChunk> chunk =
                    protocol::replication::decode_segment_chunk(payload);
                if (!chunk) throw DbError::storage("REPL_SEGMENT_CHUNK truncated");
                const std::uint64_t total = chunk->total;
                const std::uint64_t offset = chunk->offset;
                const std::span<const std::uint8_t> bytes = chunk->bytes;
                // Checked before the reservation below, so an announced length cannot ask for more
                // memory than the limit.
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
                // The subtraction cannot wrap: `held` starts empty and this check keeps it at or
                // below `pass_total`.
                if (bytes.size() > pass_total - held->size()) {
                    throw DbError::storage(
                        fmt::format("segment {} chunk runs past the file's {} bytes", segment, pass_total));
                }
                held->insert(held->end(), bytes.begin(), bytes.end());
                files.crash_point(kFetchAfterChunk);
                // Tested before the empty-chunk check so that a zero-length file returns an empty
                // vector, distinct from the none of a file that is gone.
                if (held->size() == pass_total) return held;
                // Without this the same offset would be requested again, possibly forever.
                if (bytes.empty()) {
                    throw DbError::storage(
                        fmt::format("segment {} chunk brought no bytes at offset {} of {}", segment, offset, total));
                }
                // The offset follows the bytes received, not the bytes asked for, so short chunks
                // leave no gap.
                send_fetch_request(stream, db, table, segment, held->size());
                break;
            }
            // Can also come midway through a pass; the bytes gathered so far are dropped.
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
