/*
 * Draws random ids from libuuid and formats them as hex text.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace korvel::platform {

Uuid random_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    Uuid id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = raw[i];
    return id;
}

std::string uuid_text(const Uuid& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10: 32 digits and 4 hyphens fill the 36 reserved
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[id[i] >> 4]);
        out.push_back(kHex[id[i] & 0x0F]);
    }
    return out;
}

}  // namespace korvel::platform
