/*
 * Builds a block as a little header and a body: a u32 length L, L bytes of NULL bitmap, then the
 * plain values, which are rewritten as an envelope when their first bytes would read as one.
 */
#include "storage/column_encoding/plain.h"

#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/column_encoding/adaptive.h"

namespace korvel::storage::column_encoding {

std::vector<std::uint8_t> encode_plain(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count) {
    const types::ColumnArray& plain = column.materialized();
    std::vector<std::uint8_t> block;
    // Asks the whole column, not the range: a NULL outside the range still takes the bitmap path.
    if (!plain.null_bitmap().any_set()) {
        codec::append_u32(block, 0);
        codec::column_codec::append_plain_values(block, plain, start, count, true);
    } else {
        block = codec::column_codec::plain_block(plain, start, count);
    }
    const std::uint32_t n = codec::load_u32(block.data());
    if (codec::starts_with_envelope(std::span(block).subspan(4 + n))) {
        // Same guard as the adaptive writer: a body that would read as an envelope becomes one.
        if (auto env = unambiguous_envelope(plain, start, count)) {
            // Keeps the length and bitmap and replaces only the body, which starts at byte 4 when
            // L is 0.
            block.resize(4 + n);
            codec::append_raw(block, codec::kEnvelopeMagic, 4);
            block.push_back(static_cast<std::uint8_t>(env->kind));
            codec::append_raw(block, env->payload.data(), env->payload.size());
        }
    }
    return block;
}

}  // namespace korvel::storage::column_encoding
