/*
 * Compresses a buffer into one zlib stream and inflates such a stream under an output bound. Both
 * directions loop over pieces of input and windows of output, keeping their totals in `size_t`
 * because zlib's own counters are narrower. Compression reports failure by throwing, while
 * inflation returns none, so a caller can try it on bytes that may not be compressed at all.
 */
#include "protocol/compress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_exit.h"

namespace korvel::protocol::compress {
namespace {

// zlib counts in `uInt`: longer inputs are fed in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// zlib leaves `msg` null when it has no detail to give; the generic text for the code stands in.
std::string zlib_error_text(const z_stream& stream, int code) {
    return stream.msg != nullptr ? std::string(stream.msg) : std::string(zError(code));
}

}  // namespace

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> input) {
    z_stream stream{};
    const int init = deflateInit(&stream, 1);
    if (init != Z_OK) throw DbError::protocol(fmt::format("zlib compress error: {}", zlib_error_text(stream, init)));
    // Registered only once initialisation has succeeded, so the throws below release zlib's state
    // too.
    ScopeExit end_stream([&] { deflateEnd(&stream); });

    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(input.size())));
    std::size_t fed = 0;
    std::size_t written = 0;
    // The bound leaves room for the whole stream; should it not, the buffer grows (every call then has
    // room, so a step that makes no progress is an error, not a wait).
    const auto run = [&](int flush) {
        // A full buffer grows by half plus 64 bytes: 1000 becomes 1564.
        if (written == out.size()) out.resize(out.size() + out.size() / 2 + 64);
        stream.next_out = out.data() + written;
        stream.avail_out = static_cast<uInt>(std::min(out.size() - written, kMaxPiece));
        const uInt room = stream.avail_out;
        const int code = deflate(&stream, flush);
        written += room - stream.avail_out;
        return code;
    };
    // Empty input skips this loop, and the finishing loop still writes a valid stream.
    while (fed < input.size()) {
        const std::size_t piece = std::min(input.size() - fed, kMaxPiece);
        stream.next_in = const_cast<Bytef*>(input.data() + fed);
        stream.avail_in = static_cast<uInt>(piece);
        // One call may stop with input left when the output window fills, so the piece is offered
        // until zlib has taken it all.
        while (stream.avail_in > 0) {
            const int code = run(Z_NO_FLUSH);
            if (code != Z_OK) {
                throw DbError::protocol(fmt::format("zlib compress error: {}", zlib_error_text(stream, code)));
            }
        }
        fed += piece;
    }
    // Z_OK here means output is still pending and needs another window; only Z_STREAM_END says the
    // checksum has been written.
    for (;;) {
        const int code = run(Z_FINISH);
        if (code == Z_STREAM_END) break;
        if (code != Z_OK) {
            throw DbError::protocol(fmt::format("zlib finalize error: {}", zlib_error_text(stream, code)));
        }
    }
    out.resize(written);
    return out;
}

std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> input,
                                                         std::size_t max_output) {
    // Even an empty stream takes 8 bytes: two of header, two of data and four of checksum.
    if (input.size() < 8) return std::nullopt;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    ScopeExit end_stream([&] { inflateEnd(&stream); });

    // Output never passes the limit by more than one step, so the buffer never needs to hold more.
    const std::size_t kMaxOutput = max_output + kInflateStep;
    std::vector<std::uint8_t> out;
    out.reserve(std::min(std::max(2 * input.size(), kInflateStep), kMaxOutput));
    std::size_t fed = 0;
    std::size_t produced = 0;
    for (;;) {
        // `fed` counts bytes handed to zlib, not bytes used, so the input is exhausted only when
        // `avail_in` is zero as well.
        if (stream.avail_in == 0 && fed < input.size()) {
            const std::size_t piece = std::min(input.size() - fed, kMaxPiece);
            stream.next_in = const_cast<Bytef*>(input.data() + fed);
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        // `produced` is at most `max_output` here, so the capped reservation still has room for a
        // full step.
        if (out.capacity() < produced + kInflateStep) {
            out.reserve(std::min(std::max(2 * out.capacity(), produced + kInflateStep), kMaxOutput));
        }
        out.resize(produced + kInflateStep);
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(kInflateStep);
        const int code = inflate(&stream, Z_NO_FLUSH);
        const std::size_t step = kInflateStep - stream.avail_out;
        produced += step;
        if (code == Z_STREAM_END) {
            if (stream.avail_in != 0 || fed < input.size()) return std::nullopt;  // trailing bytes
            out.resize(produced);
            return out;
        }
        if (code != Z_OK) return std::nullopt;  // bad header or data, checksum, dictionary, or no progress
        if (step == 0 && stream.avail_in == 0 && fed == input.size()) return std::nullopt;  // ends inside
        // Tested after the end of the stream: with a limit of 20000, a second full step reaches
        // 32768 and is refused, unless the stream ended in it.
        if (produced > max_output) return std::nullopt;
    }
}

}  // namespace korvel::protocol::compress
