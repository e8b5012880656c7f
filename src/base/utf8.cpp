/*
 * Classifies bytes as UTF-8 one sequence at a time. A single decoder step reports a valid length,
 * a malformed stretch or a cut-off end; the validator stops at the first failure, while the lossy
 * decoder replaces it and carries on. The check of packed values builds on the validator and then
 * looks only at where values start.
 */
#include "base/utf8.h"

#include <cstring>

#include <fmt/format.h>

namespace korvel::base {

namespace {

// Length of the valid sequence at p (1..4), or 0 with `bad` = length of the maximal invalid subpart
// (1..3), or 0 with `bad` = 0 when the input ends inside a sequence that is valid so far.
std::size_t sequence_at(const std::uint8_t* p, std::size_t left, std::size_t& bad) {
    // Reads without checking `left`, so callers must pass at least one byte.
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // The narrowed second byte rejects overlong forms (E0 9F, F0 8F), surrogates (ED A0 would
        // begin U+D800) and values above U+10FFFF (F4 90).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= left) {
            bad = 0;
            return 0;
        }
        const std::uint8_t b = p[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            // The offending byte is not counted, as it may start a sequence itself: E2 82 41 gives
            // 2, and decoding resumes at 41.
            bad = i;
            return 0;
        }
    }
    return need;
}

std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Some byte of this word is 80 or above; the byte loop below finds which.
        if (w & 0x8080808080808080ull) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::string Utf8Error::message() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i >= n) break;
        std::size_t bad = 0;
        const std::size_t len = sequence_at(p + i, n - i, bad);
        if (len == 0) {
            Utf8Error e;
            e.valid_up_to = i;
            if (bad > 0) e.error_len = bad;
            return e;
        }
        i += len;
    }
    return std::nullopt;
}

void append_utf8_lossy(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending valid stretch
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_at(p + i, n - i, bad);
        if (len > 0) {
            i += len;
            continue;
        }
        out.insert(out.end(), p + run, p + i);
        out.insert(out.end(), kReplacement, kReplacement + 3);
        // `bad` of 0 means the input ended mid-sequence, so the whole tail becomes one
        // replacement: a final E2 82 yields a single EF BF BD.
        i += bad > 0 ? bad : n - i;
        run = i;
    }
    out.insert(out.end(), p + run, p + n);
}

bool packed_values_valid_utf8(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> offsets) {
    if (ascii_prefix(bytes.data(), bytes.size()) == bytes.size()) return true;
    if (validate_utf8(bytes)) return false;
    // In valid text every byte that is not a continuation byte starts a character.
    for (std::uint32_t at : offsets) {
        // C3 A9 is valid as a whole, but an offset of 1 would split it between two values. An
        // offset equal to the size is just the end and has no byte to test.
        if (at < bytes.size() && (bytes[at] & 0xC0) == 0x80) return false;
    }
    return true;
}

}  // namespace korvel::base
