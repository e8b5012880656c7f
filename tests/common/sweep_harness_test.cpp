// The sweep harness itself: a sweep that cannot see a fault would pass every decoder.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "support/alloc_probe.h"
#include "support/sweep.h"

namespace korvel::test {
namespace {

// Stands in for a decoder's own error type. `run_one` judges it by its text alone, so a test picks
// the right or the wrong kind through the message it throws.
struct OwnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keeps test allocations from being optimised away.
volatile char g_sink;
void touch(char* p) {
    p[0] = 1;
    g_sink = p[0];
}

// Runs `body` as if it were a decoder and returns the harness's verdict. The 16 zero bytes only
// satisfy the signature, since the wrapper drops its input. The predicate accepts every `OwnError`
// except one whose text is "wrong kind".
bool run_one(std::function<void()> body) {
    sweep::Tally tally;
    const std::vector<std::uint8_t> input(16, 0);
    return sweep::expect_clean<OwnError>(
        input, "case", [&](std::span<const std::uint8_t>) { body(); },
        [](const OwnError& e) { return std::string_view(e.what()) != "wrong kind"; }, tally);
}

TEST(SweepHarness, FlagsForeignExceptionsWrongKindsAndHugeRequests) {
    EXPECT_TRUE(run_one([] {}));
    EXPECT_TRUE(run_one([] { throw OwnError("clean"); }));
    EXPECT_NONFATAL_FAILURE(run_one([] { throw OwnError("wrong kind"); }), "an error of the wrong kind");
    EXPECT_NONFATAL_FAILURE(run_one([] { throw std::out_of_range("index"); }), "a foreign exception: index");
    EXPECT_NONFATAL_FAILURE(run_one([] { throw 7; }), "no std::exception type");
    // A decoder that turns the refused request into its own error still fails the sweep.
    EXPECT_NONFATAL_FAILURE(run_one([] {
                                // 1 << 40 is the 1099511627776 in the expected message. The error
                                // thrown in its place has an accepted kind, so only the record of
                                // the request itself can fail this run.
                                try {
                                    std::vector<char> v(std::size_t{1} << 40);
                                    touch(v.data());
                                } catch (const std::bad_alloc&) {
                                    throw OwnError("clean");
                                }
                            }),
                            "a single allocation of 1099511627776 bytes");
    // The counterpart to the refused request: 8 MiB has to pass, or ordinary decoder buffers would
    // be flagged.
    EXPECT_TRUE(run_one([] {
        std::vector<char> v(std::size_t{8} << 20);
        touch(v.data());
    }));
}

TEST(SweepHarness, ProbeMeasuresLargestRequestAndPeakLiveBytes) {
    AllocationProbe probe;
    {
        auto a = std::make_unique<char[]>(3 << 20);
        auto b = std::make_unique<char[]>(1 << 20);
        touch(a.get());
        touch(b.get());
    }
    // Allocated after the 3 MiB and 1 MiB blocks are freed. The peak therefore stays near 4 MiB; a
    // probe that missed the frees would count 6 MiB and break the upper bound.
    auto c = std::make_unique<char[]>(2 << 20);
    touch(c.get());
    EXPECT_EQ(probe.largest(), std::size_t{3} << 20);
    EXPECT_GE(probe.peak(), std::size_t{4} << 20);
    EXPECT_LT(probe.peak(), std::size_t{5} << 20);
    EXPECT_EQ(probe.refused(), 0u);
}

TEST(SweepHarness, MutationsAreBoundedAndReproducible) {
    sweep::Seed seed{"s", sweep::Bytes(10, 0xAA), {{.offset = 2, .width = 4}}};
    std::vector<sweep::Mutation> first;
    sweep::for_each_mutation(seed, {}, [&](const sweep::Mutation& m) { first.push_back(m); });
    // Ten truncations (lengths 0 to 9) come first, then 160 altered copies at 10 to 169, then six
    // stamps of the one field at 170 to 175. The indices below rely on this order.
    ASSERT_EQ(first.size(), 10u + 160u + 6u);
    EXPECT_TRUE(first[0].bytes.empty());
    EXPECT_EQ(first[9].bytes.size(), 9u);
    for (std::size_t i = 10; i < 170; ++i) EXPECT_NE(first[i].bytes, seed.bytes) << first[i].what;
    // 2^32-1 cut to the field's four bytes, the rest untouched.
    EXPECT_EQ(first[173].bytes, (sweep::Bytes{0xAA, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA}));
    std::vector<sweep::Mutation> again;
    sweep::for_each_mutation(seed, {}, [&](const sweep::Mutation& m) { again.push_back(m); });
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].bytes, again[i].bytes);

    sweep::Seed text = sweep::text_seed("t", R"({"n": 12,"m":3})");
    // The stamp replaces only the digits after the key. The space before them stays, and the text
    // grows as 12 becomes a number of 10 or 20 digits.
    text.stamps.push_back(sweep::decimal_stamp(R"({"n": 12,"m":3})", "\"n\":"));
    std::vector<std::string> stamped;
    sweep::for_each_mutation(text, {.flips = 0}, [&](const sweep::Mutation& m) {
        if (m.what.starts_with("stamp")) stamped.emplace_back(m.bytes.begin(), m.bytes.end());
    });
    ASSERT_EQ(stamped.size(), 6u);
    EXPECT_EQ(stamped[3], R"({"n": 4294967295,"m":3})");
    EXPECT_EQ(stamped[5], R"({"n": 18446744073709551615,"m":3})");
}

}  // namespace
}  // namespace korvel::test
