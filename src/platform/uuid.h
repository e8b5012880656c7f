#pragma once
// Random identifiers: version-4 UUIDs from the system's generator (libuuid), the one source of random ids
// in the whole system (memtable ids, retirement journal names, unique temporary names). Any thread.

#include <array>
#include <cstdint>
#include <string>

namespace korvel::platform {

using Uuid = std::array<std::uint8_t, 16>;

// A new random version-4 UUID.
Uuid random_uuid();
// Hyphenated lower-case text: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_text(const Uuid& id);

}  // namespace korvel::platform
