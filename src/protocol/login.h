#pragma once
// The LOGIN payload: the user, the password and the database as u32-length-prefixed UTF-8 strings, then
// five capability bytes, a u32 time-zone offset in hours and a flag that asks for streamed results. Pure
// functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::protocol::login {

inline constexpr std::size_t kCapabilityBytes = 5;

// Decoded, the texts are views into the payload, which must outlive them. `password` is a secret.
struct LoginRequest {
    std::string_view user;
    std::string_view password;
    // Empty: the server's default database.
    std::string_view database;
    std::int32_t tz_offset_hours = 0;
    bool streaming_results = false;
};

// A text of 2^32 bytes or more is the string writer's `Protocol` error.
std::vector<std::uint8_t> encode_login(const LoginRequest& request);
// The string reader's `Protocol` errors, or "invalid login capabilities" when anything but the five
// capability bytes follows the database.
LoginRequest decode_login(std::span<const std::uint8_t> payload);

}  // namespace korvel::protocol::login
