#pragma once
// Helpers of the wire tests: byte strings written as hexadecimal (spaces and '|' between groups are
// ignored) and the message of the `Protocol` error a call throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::protocol::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

inline std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "no error" when the call returns.
inline std::string protocol_error_of(auto&& call) {
    try {
        call();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        return e.message();
    }
    return "no error";
}

}  // namespace korvel::protocol::test
