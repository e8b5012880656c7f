/*
 * Decodes an LEB128 value byte by byte, low seven bits first, when the inline one-byte path does
 * not apply: AC 02 gives 0x2C + (2 << 7) = 300.
 */
#include "storage/column_encoding/varint.h"

#include "base/error.h"

namespace korvel::storage::column_encoding {

std::uint64_t read_varint_slow(Cursor& c) {
    std::uint64_t value = 0;
    for (unsigned j = 0; j < 10; ++j) {
        if (c.pos >= c.end) throw DbError::storage("varint read error: failed to fill whole buffer");
        const std::uint8_t b = *c.pos++;
        if (j == 9) {
            if (b & 0x80) throw DbError::storage("varint too long");
            // Nine bytes fill bits 0 to 62, leaving only bit 63.
            return value | (static_cast<std::uint64_t>(b & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * j);
        if (b < 0x80) return value;
    }
    return value;
}

}  // namespace korvel::storage::column_encoding
