#pragma once
// Helpers of the wire tests: the hex images and error capture of the storage tests, and a hex text of
// bytes so that a failed comparison shows where the bytes part.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/index_test_util.h"

namespace korvel::protocol::test {

using storage::index::testing::concat;
using storage::index::testing::error_of;
using storage::index::testing::hex;

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

}  // namespace korvel::protocol::test
