/*
 * Hashes passwords with Argon2id and checks them against stored text, in either the Argon2 string
 * form or an older SipHash hex form. `verify_password` picks the path by the "$argon2" prefix:
 * such a string is split, decoded and bounds-checked by `parse_phc`, and the hash is recomputed
 * with the parameters it carries; other text is compared with `legacy_hash_text`. New hashes come
 * from `hash_password`, with a fresh random salt. There is no shared mutable state, and malformed
 * stored text yields false instead of an exception.
 */
#include "storage/catalog/auth/password.h"

#include <argon2.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "common/siphash.h"
#include "platform/random.h"

namespace korvel::storage::catalog::auth {

namespace {

// Costs for new hashes only: 2 passes over 19456 KiB (19 MiB) in one lane. Verification takes its
// costs from the stored string, so changing these leaves existing hashes verifiable.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Stored strings come from a file an administrator may edit: bounds keep one from asking for terabytes.
constexpr std::uint32_t kMaxMemoryKib = 4u * 1024 * 1024;
// 1024 passes, 255 lanes and 1024 bytes of output are the highest values `parse_phc` accepts; it
// refuses larger ones before Argon2 runs.
constexpr std::uint32_t kMaxTimeCost = 1024;
constexpr std::uint32_t kMaxLanes = 255;
constexpr std::size_t kMaxOutputBytes = 1024;

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Knows the standard alphabet only. '-', '_' and the padding '=' give -1, so text encoded with
// `kUrl` may not decode here.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The PHC form: no padding, and the unused low bits of the last character zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // A remainder of one character carries 6 bits, too few for a byte, so no encoder produces such
    // a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps just the bits not yet written out, so `acc` cannot overflow and ends up
            // holding exactly the unused tail.
            acc &= (1u << bits) - 1;
        }
    }
    // A 16-byte salt takes 22 characters, 132 bits, which leaves 4 over; they must be zero, so
    // that each byte string has one accepted spelling.
    if (acc != 0) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
    // "0" is accepted but "02" is not, which leaves one spelling per number.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Refuses overflow, such as "4294967296", as well as signs and trailing characters, because
    // the parse must end exactly at the end of the text.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "key=value" with the expected key.
std::optional<std::uint32_t> parse_param(std::string_view item, std::string_view key) {
    // The size test demands at least one character after '=' and also keeps the index of '=' in
    // range.
    if (item.size() <= key.size() + 1 || !item.starts_with(key) || item[key.size()] != '=') return std::nullopt;
    return parse_decimal(item.substr(key.size() + 1));
}

struct PhcString {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_13;
    std::uint32_t memory = 0;
    std::uint32_t time = 0;
    std::uint32_t lanes = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// Empty pieces are kept, so n separators always give n + 1 parts; the views point into `text` and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" splits into 6 parts, the first empty because the text
// begins with '$'. Without the version part there are 5, and `version` keeps its default. The
// parameters must come in the order m, t, p.
std::optional<PhcString> parse_phc(std::string_view stored) {
    // "", algorithm, [version], parameters, salt, hash
    std::vector<std::string_view> parts = split(stored, '$');
    if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
    if (!parts[0].empty()) return std::nullopt;
    PhcString phc;
    if (parts[1] == "argon2id") {
        phc.type = Argon2_id;
    } else if (parts[1] == "argon2i") {
        phc.type = Argon2_i;
    } else if (parts[1] == "argon2d") {
        phc.type = Argon2_d;
    } else {
        return std::nullopt;
    }
    std::size_t next = 2;
    if (parts.size() == 6) {
        std::optional<std::uint32_t> v = parse_param(parts[2], "v");
        if (!v || (*v != ARGON2_VERSION_13 && *v != ARGON2_VERSION_10)) return std::nullopt;
        phc.version = *v;
        next = 3;
    }
    std::vector<std::string_view> params = split(parts[next], ',');
    if (params.size() != 3) return std::nullopt;
    std::optional<std::uint32_t> m = parse_param(params[0], "m");
    std::optional<std::uint32_t> t = parse_param(params[1], "t");
    std::optional<std::uint32_t> p = parse_param(params[2], "p");
    if (!m || !t || !p) return std::nullopt;
    // Only zero lanes are refused at the low end here; too small a memory or time cost is left to
    // `argon2_ctx`, whose error makes verification fail.
    if (*m > kMaxMemoryKib || *t > kMaxTimeCost || *p == 0 || *p > kMaxLanes) return std::nullopt;
    phc.memory = *m;
    phc.time = *t;
    phc.lanes = *p;
    std::optional<std::vector<std::uint8_t>> salt = base64_decode(parts[next + 1]);
    std::optional<std::vector<std::uint8_t>> hash = base64_decode(parts[next + 2]);
    if (!salt || !hash || hash->empty() || hash->size() > kMaxOutputBytes) return std::nullopt;
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

bool equal_constant_time(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // The early return reveals only a length difference; `verify_phc` passes equal lengths, as its
    // output buffer is sized from the stored hash.
    if (a.size() != b.size()) return false;
    volatile std::uint8_t diff = 0;
    // Gathers the differences of every byte without stopping at the first, and `volatile` keeps
    // the compiler from cutting the loop short.
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool verify_phc(std::string_view stored, std::string_view password) {
    std::optional<PhcString> phc = parse_phc(stored);
    if (!phc) return false;
    // The output length is an input to Argon2, so it has to equal that of the stored hash; a
    // longer result cut down would not match.
    std::vector<std::uint8_t> out(phc->hash.size());
    // The context takes a pointer to mutable bytes, hence a copy of the caller's read-only
    // password.
    std::vector<std::uint8_t> pwd(password.begin(), password.end());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.empty() ? nullptr : pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = phc->salt.empty() ? nullptr : phc->salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
    ctx.t_cost = phc->time;
    ctx.m_cost = phc->memory;
    ctx.lanes = phc->lanes;
    // Lanes change the resulting hash, whereas threads only affect how the work is run.
    ctx.threads = phc->lanes;
    ctx.version = phc->version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, phc->type);
    if (!pwd.empty()) std::memset(pwd.data(), 0, pwd.size());  // an empty vector may hold no buffer at all
    if (rc != ARGON2_OK) return false;
    return equal_constant_time(out, phc->hash);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, bool url_alphabet) {
    const char* alphabet = url_alphabet ? kUrl : kStandard;
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 0x3f];
        }
        // At most 4 bits stay behind after a byte, so the next shift by 8 cannot overflow.
        acc &= (1u << bits) - 1;
    }
    // Pads the last bits with zeros on the right, the form `base64_decode` insists on, and adds no
    // '='.
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

std::string hash_password(std::string_view password) {
    std::uint8_t salt[kSaltBytes];
    platform::random_bytes(salt);
    // With the costs above the text is 97 characters plus the terminator, so 160 leaves room for
    // longer cost numbers.
    char encoded[160];
    const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(), salt,
                                         sizeof salt, kHashBytes, encoded, sizeof encoded);
    if (rc != ARGON2_OK) throw InternalFault("argon2 password hashing failed");
    return encoded;
}

bool is_argon2_form(std::string_view stored) { return stored.size() >= 7 && stored.starts_with("$argon2"); }

bool verify_password(std::string_view stored, std::string_view password) {
    // The prefix alone decides: a damaged "$argon2" string fails in `verify_phc` and is never
    // tried as a legacy hash.
    if (is_argon2_form(stored)) return verify_phc(stored, password);
    const std::string legacy = legacy_hash_text(password);
    if (legacy.size() != stored.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < legacy.size(); ++i) diff = static_cast<unsigned char>(diff | (legacy[i] ^ stored[i]));
    return diff == 0;
}

std::string legacy_hash_text(std::string_view password) {
    common::siphash::SipHasher13 h(0, 0);
    h.write(password.data(), password.size());
    h.write_u8(0xff);
    // Hex without leading zeros, so the length varies: 0x0a1b would print as "a1b". Padding it, or
    // dropping the 0xff byte above, would stop stored legacy hashes from matching.
    return fmt::format("{:x}", h.finish());
}

}  // namespace korvel::storage::catalog::auth
