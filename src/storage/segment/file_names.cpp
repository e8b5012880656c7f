/*
 * Turns sequence numbers and raw partition keys into segment file names and reads such names back,
 * as pure functions over strings with no shared state. Building escapes the key and then formats
 * it with the number; reading cuts at the last underscore, unescapes the key, and escapes it again
 * to check the prefix before the number is taken. Names that do not fit come back as an empty
 * optional, while a key too long to name throws.
 */
#include "storage/segment/file_names.h"

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::segment::file_names {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_name_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes leading zeros, so "00042" gives 42, and a single "+"; a lone "+" gives none. The range
// test after each digit keeps the 64-bit accumulator far from wrapping, however long the text.
std::optional<std::uint32_t> parse_number_field(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string escape_partition_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char ch : key) {
        // Unsigned, because a negative char would index kHex out of bounds: byte 0xC3 must give 12
        // and 3, written %C3.
        auto c = static_cast<unsigned char>(ch);
        if (is_name_safe(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> unescape_partition_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%2" ends here, while "%2F" goes on to yield 47,
        // the slash.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string segment_name_for_seq(std::uint32_t seq) {
    return fmt::format("seg_{:05}.dat", seq);
}

std::string partition_segment_name_for_seq(std::string_view key, std::uint32_t seq) {
    std::string name = fmt::format("p{}_{:04}.dat", escape_partition_key(key), seq);
    // Tested for this number only: 245 plain bytes fit with 0001 (255 in all) but not with 10000.
    if (name.size() > kMaxFileNameBytes) {
        throw DbError::storage("partition key is too long for a segment file name");
    }
    return name;
}

void check_partition_key_fits(std::string_view key) {
    // "p", the key, "_", the ten digits of the largest sequence number, ".dat".
    constexpr std::size_t kFixedBytes = 1 + 1 + 10 + 4;
    // Counts what escaping would produce without building it. 16 of the 255 bytes are fixed, which
    // leaves 239: 79 bytes that need escaping fit (237), 80 do not (240).
    std::size_t escaped = 0;
    for (char ch : key) escaped += is_name_safe(static_cast<unsigned char>(ch)) ? 1 : 3;
    if (escaped + kFixedBytes > kMaxFileNameBytes) {
        throw DbError::storage("partition key is too long for a segment file name");
    }
}

std::optional<std::uint32_t> parse_segment_seq(std::string_view name) {
    if (name.size() < 8 || !name.starts_with("seg_") || !name.ends_with(".dat")) return std::nullopt;
    return parse_number_field(name.substr(4, name.size() - 8));
}

std::optional<std::uint32_t> parse_partition_segment_seq(std::string_view name, std::string_view key) {
    std::string prefix = "p";
    prefix.append(escape_partition_key(key));
    prefix.push_back('_');
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 4 || !name.ends_with(".dat")) {
        return std::nullopt;
    }
    return parse_number_field(name.substr(prefix.size(), name.size() - 4 - prefix.size()));
}

std::optional<std::string> partition_key_from_file_name(std::string_view name) {
    if (!name.starts_with("p")) return std::nullopt;
    const std::string_view rest = name.substr(1);
    // The last underscore separates, since a key may hold some itself and the digits cannot:
    // "pa_b_0001.dat" gives "a_b".
    const std::size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view tail = rest.substr(cut + 1);
    if (!tail.ends_with(".dat")) return std::nullopt;
    const std::string_view digits = tail.substr(0, tail.size() - 4);
    if (digits.size() < 4) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return unescape_partition_key(rest.substr(0, cut));
}

std::optional<std::pair<std::optional<std::string>, std::uint32_t>> parse_any_segment_name(
    std::string_view name) {
    if (auto seq = parse_segment_seq(name)) return std::pair{std::optional<std::string>(), *seq};
    auto key = partition_key_from_file_name(name);
    if (!key) return std::nullopt;
    // Escaping the key again admits one spelling per key: "p%41_0001.dat" decodes to "A", whose
    // prefix is "pA_", so it has no number here.
    auto seq = parse_partition_segment_seq(name, *key);
    if (!seq) return std::nullopt;
    return std::pair{std::optional<std::string>(std::move(*key)), *seq};
}

std::optional<std::uint32_t> segment_seq_from_file_name(std::string_view name) {
    if (auto seq = parse_segment_seq(name)) return seq;
    if (auto key = partition_key_from_file_name(name)) return parse_partition_segment_seq(name, *key);
    return std::nullopt;
}

bool is_segment_file_name(std::string_view name) {
    return parse_segment_seq(name).has_value() || partition_key_from_file_name(name).has_value();
}

}  // namespace korvel::storage::segment::file_names
