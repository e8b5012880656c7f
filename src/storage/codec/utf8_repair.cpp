/*
 * Leaves a valid block untouched and otherwise rebuilds all its values in a second buffer that
 * replaces the first at the end, so a throw midway leaves the input as it was.
 */
#include "storage/codec/utf8_repair.h"

#include <span>

#include "base/error.h"
#include "base/utf8.h"

namespace korvel::storage::codec {

void repair_utf8_values(types::VarData& data) {
    if (base::packed_values_valid_utf8(data.bytes, data.offsets)) return;
    types::VarData fixed;
    fixed.offsets.reserve(data.offsets.size());
    fixed.bytes.reserve(data.bytes.size());
    for (std::size_t i = 0; i + 1 < data.offsets.size(); ++i) {
        const std::uint32_t b = data.offsets[i], e = data.offsets[i + 1];
        base::append_utf8_lossy(fixed.bytes, std::span(data.bytes).subspan(b, e - b));
        // A replacement can be longer than the bytes it stands for, so a block that fitted before
        // may not fit now.
        if (fixed.bytes.size() > types::kVarDataMaxBytes) {
            throw DbError::storage("variable-width chunk exceeds 4294967295 bytes");
        }
        fixed.offsets.push_back(static_cast<std::uint32_t>(fixed.bytes.size()));
    }
    data = std::move(fixed);
}

}  // namespace korvel::storage::codec
