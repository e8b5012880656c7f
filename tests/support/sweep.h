#pragma once
// The corruption sweep shared by every decoder and parser that reads outside bytes. A sweep takes a few valid
// seeds, derives a bounded, reproducible set of hostile inputs from each (every prefix, byte flips, count
// fields stamped with 0, 1, 2^31, 2^32-1, 2^63 and 2^64-1) and holds the decoder to two rules: it returns a
// result (which the caller's decode function checks) or throws a clean error of the module's own type, and
// for an input below 1 MiB no single allocation asks for more than 64 MiB.
//
// Adding a decoder takes a few lines in its module's test directory:
//
//     TEST(FooSweep, HostileFramesGiveCleanErrors) {
//         std::vector<sweep::Seed> seeds = {
//             {"two rows", encode_two_rows(), {{.offset = 4, .width = 4}}},  // the u32 row count at byte 4
//         };
//         sweep::run<DbError>(
//             seeds, [](std::span<const std::uint8_t> in) { check_invariants(decode_foo(in)); },
//             [](const DbError& e) { return e.kind() == ErrorKind::Storage; });
//     }
//
// Stamps name where a seed keeps its counts and lengths, so hostile counts land where a decoder trusts them;
// text formats stamp decimal digits instead (`decimal_stamp`). Every test executable links the support
// library, whose operator new replacement (support/alloc_probe.h) does the allocation accounting.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.h"

namespace korvel::test::sweep {

using Bytes = std::vector<std::uint8_t>;

// A count or length field of a seed.
struct Stamp {
    std::size_t offset = 0;
    // Bytes of the field: 1 to 8 for a little-endian integer (the value is cut to that width), or the length
    // of the decimal text that the value's digits replace.
    std::size_t width = 4;
    bool decimal = false;
};

struct Seed {
    std::string name;
    Bytes bytes;
    std::vector<Stamp> stamps;
};

// A seed from text, for the text formats.
Seed text_seed(std::string name, std::string_view text, std::vector<Stamp> stamps = {});
// The decimal stamp over the digits that follow the first `marker` in `text` (as in marker "\"row_count\":").
Stamp decimal_stamp(std::string_view text, std::string_view marker);

// How many inputs one seed yields; the random choices follow `rng_seed` alone, so a failure reproduces.
struct Limits {
    std::uint64_t rng_seed = 0x5eed5eed;
    // Single bytes XORed with a random non-zero mask at random places.
    std::size_t flips = 160;
    // Every prefix for a seed up to this length; for a longer one this many lengths spread evenly, with the
    // shortest and longest 32 among them.
    std::size_t max_prefixes = 1024;
};

inline constexpr std::uint64_t kStampValues[] = {0, 1, 1ull << 31, 0xFFFFFFFFull, 1ull << 63, ~0ull};
inline constexpr std::size_t kSmallInput = std::size_t{1} << 20;
inline constexpr std::size_t kMaxAllocation = std::size_t{64} << 20;

// One hostile input and how it was made: "prefix 17", "flip 12 ^ 0x40", "stamp 6 = 4294967295".
struct Mutation {
    Bytes bytes;
    std::string what;
};

// The mutations of one seed, in a fixed order: the prefixes, the flips, then the stamps.
void for_each_mutation(const Seed& seed, const Limits& limits,
                       const std::function<void(const Mutation&)>& visit);

// The first bytes of an input in hex, for failure messages.
std::string hex_head(std::span<const std::uint8_t> input, std::size_t max = 48);

struct Tally {
    std::size_t results = 0;
    std::size_t errors = 0;
    std::size_t failures = 0;
};

// Runs `decode(input)` once under the rules above. Returns false, with a test failure recorded, when `decode`
// throws anything but an `E` accepted by `clean`, or an input below 1 MiB asked for one block above 64 MiB
// (such a request is refused at once and counted). `tally` counts the outcome.
template <class E, class Decode, class Clean>
bool expect_clean(std::span<const std::uint8_t> input, std::string_view what, Decode&& decode, Clean&& clean,
                  Tally& tally) {
    const bool small = input.size() < kSmallInput;
    std::string failure;
    bool errored = false;
    std::size_t largest = 0;
    {
        AllocationProbe probe(small ? kMaxAllocation : AllocationProbe::kNoLimit);
        try {
            decode(input);
        } catch (const E& e) {
            errored = true;
            if (!clean(e)) failure = std::string("an error of the wrong kind: ") + e.what();
        } catch (const std::exception& e) {
            failure = std::string("a foreign exception: ") + e.what();
        } catch (...) {
            failure = "an exception of no std::exception type";
        }
        largest = probe.largest();
    }
    if (small && largest > kMaxAllocation) {
        if (!failure.empty()) failure += "; ";
        failure += "a single allocation of " + std::to_string(largest) + " bytes";
    }
    if (!failure.empty()) {
        ++tally.failures;
        ADD_FAILURE() << what << " (" << input.size() << " bytes: " << hex_head(input) << "): " << failure;
        return false;
    }
    ++(errored ? tally.errors : tally.results);
    return true;
}

// Sweeps every mutation of every seed. Each seed must decode as it is. A seed stops after its fifth failure,
// to keep the log readable.
template <class E, class Decode, class Clean>
Tally run(const std::vector<Seed>& seeds, Decode&& decode, Clean&& clean, const Limits& limits = {}) {
    Tally tally;
    for (const Seed& seed : seeds) {
        SCOPED_TRACE("seed " + seed.name);
        {
            Tally plain;
            expect_clean<E>(seed.bytes, "the seed itself", decode, clean, plain);
            EXPECT_EQ(plain.results, 1u) << "a seed must decode";
        }
        std::size_t failures = 0;
        for_each_mutation(seed, limits, [&](const Mutation& m) {
            if (failures >= 5) return;
            if (!expect_clean<E>(m.bytes, m.what, decode, clean, tally)) ++failures;
        });
    }
    return tally;
}

// Every error of type E is clean.
template <class E>
Tally run(const std::vector<Seed>& seeds, const std::function<void(std::span<const std::uint8_t>)>& decode,
          const Limits& limits = {}) {
    return run<E>(
        seeds, decode, [](const E&) { return true; }, limits);
}

}  // namespace korvel::test::sweep
