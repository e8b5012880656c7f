#include "storage/codec/zstd_pieces.h"

#include <memory>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "base/error.h"

namespace korvel::storage::codec {

namespace {

// Output room above this is given back after the call, so a rare large block does not stay pinned to a
// pool thread.
constexpr std::size_t kKeptPiecesRoom = std::size_t{2} << 20;

struct PiecesCCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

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
    thread_local std::unique_ptr<ZSTD_CCtx, PiecesCCtxFree> ctx(ZSTD_createCCtx());
    thread_local PiecesRoom room;
    if (!ctx) throw DbError::storage("zstd compress error: Allocation error : not enough memory");
    ZSTD_CCtx* cctx = ctx.get();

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

}  // namespace korvel::storage::codec
