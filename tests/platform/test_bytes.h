#pragma once
// The file tests write short texts; this views one as the bytes the writers take.

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::platform::test_bytes {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace korvel::platform::test_bytes
