/*
 * Writes and reads the login payload, whose fields carry no tags, so both directions must keep the
 * same order. Decoding passes each string's remainder to the next read.
 */
#include "protocol/login.h"

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/wire_bytes.h"

namespace korvel::protocol::login {

std::vector<std::uint8_t> encode_login(const LoginRequest& request) {
    std::vector<std::uint8_t> out;
    // The 12 is three four-byte length prefixes.
    out.reserve(12 + request.user.size() + request.password.size() + request.database.size() +
                kCapabilityBytes);
    codec::put_string(out, request.user);
    codec::put_string(out, request.password);
    codec::put_string(out, request.database);
    // A negative offset travels as two's complement: -5 is sent as FB FF FF FF and cast back on
    // reading.
    wire::put_u32(out, static_cast<std::uint32_t>(request.tz_offset_hours));
    out.push_back(request.streaming_results ? 1 : 0);
    return out;
}

LoginRequest decode_login(std::span<const std::uint8_t> payload) {
    const codec::StringRead user = codec::read_string(payload);
    const codec::StringRead password = codec::read_string(user.rest);
    const codec::StringRead database = codec::read_string(password.rest);
    // The exact size keeps the offset load and the flag at index 4 in range.
    if (database.rest.size() != kCapabilityBytes) throw DbError::protocol("invalid login capabilities");
    return LoginRequest{.user = user.value,
                        .password = password.value,
                        .database = database.value,
                        .tz_offset_hours = static_cast<std::int32_t>(wire::load_u32(database.rest.data())),
                        .streaming_results = database.rest[4] != 0};
}

}  // namespace korvel::protocol::login
