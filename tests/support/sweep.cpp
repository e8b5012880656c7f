/*
 * Derives damaged inputs from a valid seed and hands each to a visitor with a label saying what
 * was done. The mutations come in a fixed order: truncated prefixes, single-byte flips, then
 * chosen values written over the seed's stamped fields. Each starts from a fresh copy of the seed,
 * so damage does not add up.
 */
#include "support/sweep.h"

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

namespace korvel::test::sweep {

Seed text_seed(std::string name, std::string_view text, std::vector<Stamp> stamps) {
    return Seed{std::move(name), Bytes(text.begin(), text.end()), std::move(stamps)};
}

// Locates the number after `marker`: for `"rows": 12,` and marker `"rows":` the space is skipped
// and the stamp has offset 8 and width 2.
Stamp decimal_stamp(std::string_view text, std::string_view marker) {
    std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string_view::npos) << "no " << marker << " in the seed";
    if (at == std::string_view::npos) return Stamp{0, 0, true};
    std::size_t start = at + marker.size();
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = start;
    while (end < text.size() && (text[end] == '-' || (text[end] >= '0' && text[end] <= '9'))) ++end;
    EXPECT_GT(end, start) << "no digits after " << marker;
    return Stamp{start, end - start, true};
}

namespace {

// The prefix lengths of a seed of `size` bytes.
std::vector<std::size_t> prefix_lengths(std::size_t size, std::size_t max) {
    std::vector<std::size_t> out;
    if (size <= max) {
        for (std::size_t n = 0; n < size; ++n) out.push_back(n);
        return out;
    }
    // The set merges lengths picked twice, as when a seed under 64 bytes makes the two edges
    // overlap, and returns them in ascending order. The full length is left out, since it would be
    // the seed undamaged.
    std::set<std::size_t> picked;
    const std::size_t edge = std::min<std::size_t>(32, size);
    for (std::size_t n = 0; n < edge; ++n) {
        picked.insert(n);
        picked.insert(size - 1 - n);
    }
    for (std::size_t i = 0; picked.size() < max && i < max; ++i) picked.insert(i * size / max);
    return {picked.begin(), picked.end()};
}

Bytes stamped(const Bytes& seed, const Stamp& s, std::uint64_t value) {
    Bytes out = seed;
    if (s.decimal) {
        std::string digits = std::to_string(value);
        // A field reaching past the end leaves the seed as it was. Otherwise the digits replace
        // the field whole, so the input may grow or shrink.
        if (s.offset + s.width > out.size()) return out;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(s.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(s.offset + s.width));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(s.offset), digits.begin(), digits.end());
        return out;
    }
    for (std::size_t k = 0; k < s.width && s.offset + k < out.size(); ++k) {
        // Binary fields keep their width and take the low byte first: 0x0102 over four bytes
        // becomes 02 01 00 00. The shift is defined only for widths up to 8.
        out[s.offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
    return out;
}

}  // namespace

void for_each_mutation(const Seed& seed, const Limits& limits,
                       const std::function<void(const Mutation&)>& visit) {
    const Bytes& b = seed.bytes;
    for (std::size_t n : prefix_lengths(b.size(), limits.max_prefixes)) {
        visit(Mutation{Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)),
                       fmt::format("prefix {}", n)});
    }
    if (!b.empty()) {
        // A fixed generator seed gives the same flips on each run, so a failing label can be
        // reproduced.
        std::mt19937_64 rng(limits.rng_seed);
        for (std::size_t i = 0; i < limits.flips; ++i) {
            std::size_t at = static_cast<std::size_t>(rng() % b.size());
            // The mask lies in 1 to 255; zero would leave the byte unchanged.
            auto mask = static_cast<std::uint8_t>(1 + rng() % 255);
            Bytes m = b;
            m[at] ^= mask;
            visit(Mutation{std::move(m), fmt::format("flip {} ^ {:#04x}", at, mask)});
        }
    }
    for (const Stamp& s : seed.stamps) {
        for (std::uint64_t v : kStampValues) {
            visit(Mutation{stamped(b, s, v), fmt::format("stamp {} = {}", s.offset, v)});
        }
    }
}

std::string hex_head(std::span<const std::uint8_t> input, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < input.size() && i < max; ++i) out += fmt::format("{:02x}", input[i]);
    // The dots mark cut input only: bytes 01 ff 03 with `max` 2 give "01ff...".
    if (input.size() > max) out += "...";
    return out;
}

}  // namespace korvel::test::sweep
