#pragma once
// Password hashes as the user store keeps them: Argon2id PHC strings for every password the server sets,
// and the older SipHash text form that logins still accept once and then replace. Free functions; any
// thread. No password passes into an error or a log event.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::storage::catalog::auth {

// "$argon2id$v=19$m=19456,t=2,p=1$<22 salt chars>$<43 hash chars>", a fresh 16-byte salt each time. A
// failure of the hasher is an `InternalFault` "argon2 password hashing failed".
std::string hash_password(std::string_view password);

// True exactly when `password` is the one `stored` was made from. A text of at least 7 bytes beginning
// with "$argon2" is a PHC string (argon2id, argon2i or argon2d, version 19 or 16, 19 when absent); one that
// does not parse matches nothing. Any other text is the legacy form. Never fails.
bool verify_password(std::string_view stored, std::string_view password);

bool is_argon2_form(std::string_view stored);

// The legacy text: SipHash-1-3 under the zero key of the password's bytes and one 0xFF byte, in lower-case
// hexadecimal without leading zeros.
std::string legacy_hash_text(std::string_view password);

// A PHC string made once with the server's parameters: what an unknown or locked user's login is checked
// against, so that its answer takes as long as a real one.
inline constexpr std::string_view kDummyPasswordHash =
    "$argon2id$v=19$m=19456,t=2,p=1$a29ydmVsLWR1bW15LXNsdA$yvKrF8jDox7ZzIYQzON4TI6zZ90yHL69Y5tGkk0a+/s";

// Base64 without padding: the PHC alphabet ("+", "/") or the URL one ("-", "_").
std::string base64_encode(std::span<const std::uint8_t> bytes, bool url_alphabet = false);

}  // namespace korvel::storage::catalog::auth
