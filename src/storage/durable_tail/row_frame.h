#pragma once
// The row frame: the byte layout in which a batch of inserted or rewritten rows travels to the durable tail
// and, through it, to standbys. A plain frame ("XNOM", flags 0, u32 column count, u32 row count, then per
// column a type tag, a null bitmap and the value slots), or the same frame zstd-compressed inside an
// envelope ("XNOM", flags 1, u32 plain length, u32 compressed length, the zstd frame) when that is smaller.
// Bytes that do not decode are a `Storage` DbError (they come from stored tails and from peers); a batch
// the encoder cannot lay out is an `Internal` one. Messages are fixed. The functions keep no state and may
// run on any thread; a `Compressor` belongs to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/column_def.h"
#include "types/record_batch.h"

struct ZSTD_CCtx_s;

namespace korvel::storage::durable_tail::row_frame {

inline constexpr std::uint32_t kRowFrameMagic = 0x4D4F4E58;  // the bytes "XNOM"
inline constexpr std::size_t kRowFrameHeaderSize = 13;
inline constexpr std::uint8_t kEnvelopeFlag = 1;
inline constexpr int kCompressionLevel = 3;

// One zstd compression context at level 3, kept for the life of its owner (the tail commit thread keeps
// one for all its frames). Move-only; one thread at a time.
class Compressor {
  public:
    // None when zstd cannot make the context.
    static std::optional<Compressor> create();

    Compressor(Compressor&& other) noexcept;
    Compressor& operator=(Compressor&& other) noexcept;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor();

    // One zstd frame of `src` into `dst`; none when zstd fails (a `dst` too small included).
    std::optional<std::size_t> compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

  private:
    explicit Compressor(ZSTD_CCtx_s* ctx) : ctx_(ctx) {}
    ZSTD_CCtx_s* ctx_ = nullptr;
};

// The plain frame of a batch. Views are written as the plain column they stand for.
std::vector<std::uint8_t> encode_row_frame(const types::RecordBatch& batch);

// The envelope of a plain frame when zstd makes it strictly smaller, else the frame unchanged (also when
// compression fails). "WAL payload length overflow" for a frame of 4 GiB or more.
std::vector<std::uint8_t> wrap_payload(Compressor& compressor, std::vector<std::uint8_t> frame);

// `encode_row_frame` then `wrap_payload` with a context of its own; the plain frame when none can be made.
std::vector<std::uint8_t> encode_compressed_payload(const types::RecordBatch& batch);

// The rows of a plain frame or an envelope as a batch over `schema`. Each column's stored type tag must be
// the schema's type ("WAL column type mismatch", naming `source` when given). Every count and length is
// checked against the bytes present before anything is reserved for it.
types::RecordBatch decode_row_frame(std::span<const std::uint8_t> payload, std::shared_ptr<const types::Schema> schema);
types::RecordBatch decode_row_frame(std::span<const std::uint8_t> payload, std::span<const types::ColumnDef> schema);
// The columns `decode_row_frame` would put in its batch, for readers that append many frames into one.
std::vector<types::ColumnArray> decode_row_frame_columns(std::span<const std::uint8_t> payload, const types::Schema& schema,
                                                         std::string_view source = {});
// The row count a plain frame or an envelope declares, read from its header alone (an envelope gives up
// only its first bytes): what a reader that does not decode the rows checks a tail frame's header against.
std::uint32_t row_frame_rows(std::span<const std::uint8_t> payload);

}  // namespace korvel::storage::durable_tail::row_frame
