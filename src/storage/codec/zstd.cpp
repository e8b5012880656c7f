#include "storage/codec/zstd.h"

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "base/error.h"
#include "storage/codec/scratch.h"

namespace korvel::storage::codec {

namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* thread_cctx() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    if (!ctx) throw DbError::storage("zstd compress error: Allocation error : not enough memory");
    return ctx.get();
}

ZSTD_DCtx* thread_dctx() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx) throw DbError::storage("zstd decompress error: Allocation error : not enough memory");
    return ctx.get();
}

[[noreturn]] void fail_decompress(std::size_t code) {
    throw DbError::storage(fmt::format("zstd decompress error: {}", ZSTD_getErrorName(code)));
}

[[noreturn]] void fail_too_large() {
    throw DbError::storage(
        fmt::format("zstd decompress error: {}", ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
}

}  // namespace

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> src, int level) {
    ZSTD_CCtx* cctx = thread_cctx();
    std::vector<std::uint8_t> out(ZSTD_compressBound(src.size()));
    const std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), src.data(), src.size(), level);
    if (ZSTD_isError(n)) throw DbError::storage(fmt::format("zstd compress error: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
}

namespace {

// Output room above this is given back after the call, so a rare large block does not stay pinned to a
// pool thread.
constexpr std::size_t kKeptPiecesRoom = std::size_t{2} << 20;

[[noreturn]] void pieces_fail(std::size_t code) {
    throw DbError::storage(fmt::format("zstd compress error: {}", ZSTD_getErrorName(code)));
}

void pieces_check(std::size_t code) {
    if (ZSTD_isError(code)) pieces_fail(code);
}

struct PiecesRoom {
    std::unique_ptr<std::uint8_t[]> bytes;  // never zero-filled: zstd writes before anything reads
    std::size_t size = 0;
};

}  // namespace

std::vector<std::uint8_t> zstd_compress_pieces(std::span<const std::span<const std::uint8_t>> pieces, int level) {
    // The thread's one context: every call here sets its parameters anew, and `zstd_compress` takes only
    // the level it is given.
    ZSTD_CCtx* cctx = thread_cctx();
    thread_local PiecesRoom room;

    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    const std::size_t bound = ZSTD_compressBound(total);
    if (ZSTD_isError(bound)) pieces_fail(bound);
    if (room.size < bound) {
        room.bytes.reset();
        room.bytes.reset(new std::uint8_t[bound]);
        room.size = bound;
    }

    pieces_check(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters));
    pieces_check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level));
    // The size up front: the frame header carries it and the parameters are chosen for it, as for a
    // one-shot frame of the same bytes.
    pieces_check(ZSTD_CCtx_setPledgedSrcSize(cctx, total));

    ZSTD_outBuffer out{room.bytes.get(), bound, 0};
    auto feed = [&](std::span<const std::uint8_t> bytes, ZSTD_EndDirective op) {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (true) {
            const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, op);
            pieces_check(left);
            if (op == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
            // The room is the bound of the whole input: running out of it means the library broke its bound.
            if (out.pos == out.size) pieces_fail(static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall));
        }
    };
    if (pieces.empty()) feed({}, ZSTD_e_end);
    for (std::size_t i = 0; i < pieces.size(); ++i) feed(pieces[i], i + 1 == pieces.size() ? ZSTD_e_end : ZSTD_e_continue);
    std::vector<std::uint8_t> frame(room.bytes.get(), room.bytes.get() + out.pos);
    if (room.size > kKeptPiecesRoom) {
        room.bytes.reset();
        room.size = 0;
    }
    return frame;
}

namespace {

// The output of a decompression: room that grows on demand, keeping what was produced.
class VectorOut {
  public:
    std::uint8_t* grow(std::size_t size, std::size_t) {
        out_.resize(size);
        return out_.data();
    }
    std::vector<std::uint8_t> take(std::size_t produced) {
        out_.resize(produced);
        return std::move(out_);
    }

  private:
    std::vector<std::uint8_t> out_;
};

class LeaseOut {
  public:
    explicit LeaseOut(ScratchLease& lease) : lease_(lease) {}
    std::uint8_t* grow(std::size_t size, std::size_t keep) {
        try {
            return lease_.reserve(size, keep);
        } catch (const std::bad_alloc&) {
            throw DbError::resource_busy(fmt::format("out of memory for a decompressed chunk of {} bytes", size));
        }
    }

  private:
    ScratchLease& lease_;
};

// Returns the bytes produced into `out`.
template <class Out>
std::size_t decompress(std::span<const std::uint8_t> src, std::size_t max_out, Out& out,
                       FrameSize frame_size = FrameSize::Trusted) {
    ZSTD_DCtx* dctx = thread_dctx();
    const unsigned long long declared = frame_size == FrameSize::Trusted
                                            ? ZSTD_getFrameContentSize(src.data(), src.size())
                                            : ZSTD_CONTENTSIZE_UNKNOWN;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
        if (declared > max_out) fail_too_large();
        // A single frame with an honest header decodes in one call; anything else (concatenated frames,
        // a header that under-states) falls through to the bounded loop below.
        const auto size = static_cast<std::size_t>(declared);
        std::uint8_t* dst = out.grow(size, 0);
        const std::size_t n = ZSTD_decompressDCtx(dctx, dst, size, src.data(), src.size());
        if (!ZSTD_isError(n)) return n;
        if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) fail_decompress(n);
    }

    // Bounded streaming: the output grows in steps and never past `max_out`.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::uint8_t* dst = nullptr;
    std::size_t room = 0;
    std::size_t produced = 0;
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    while (true) {
        if (produced == room) {
            if (room >= max_out) {
                // Full: only the end of the frame may still come.
                std::uint8_t probe = 0;
                ZSTD_outBuffer o{&probe, 1, 0};
                const std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
                if (ZSTD_isError(ret)) fail_decompress(ret);
                if (o.pos > 0) fail_too_large();
                if (ret == 0 && in.pos == in.size) break;
                if (in.pos == in.size) fail_decompress(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
                continue;
            }
            const std::size_t grow = std::max<std::size_t>(ZSTD_DStreamOutSize(), room);
            room = std::min(max_out, room + grow);
            dst = out.grow(room, produced);
        }
        ZSTD_outBuffer o{dst + produced, room - produced, 0};
        const std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(ret)) fail_decompress(ret);
        produced += o.pos;
        if (ret == 0 && in.pos == in.size) break;
        // All input taken and room left, yet the frame is not finished: it was cut short.
        if (in.pos == in.size && o.pos < o.size) {
            fail_decompress(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
        }
    }
    return produced;
}

}  // namespace

std::vector<std::uint8_t> zstd_decompress(std::span<const std::uint8_t> src, std::size_t max_out,
                                          FrameSize frame_size) {
    VectorOut out;
    const std::size_t n = decompress(src, max_out, out, frame_size);
    return out.take(n);
}

std::span<const std::uint8_t> zstd_decompress_into(std::span<const std::uint8_t> src, std::size_t max_out,
                                                   ScratchLease& lease) {
    LeaseOut out(lease);
    const std::size_t n = decompress(src, max_out, out);
    return {lease.data(), n};
}

}  // namespace korvel::storage::codec
