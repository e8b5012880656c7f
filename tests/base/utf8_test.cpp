// The UTF-8 validator and the lossy decoding every layer shares.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each char converts to std::uint8_t modulo 256, so bytes above 0x7F keep their bit pattern
// whether char is signed or not.
Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The reported length covers the bytes that formed a valid beginning: in 61 E2 82 41 the lead E2
// and 82 fit but 41 does not, giving 2 bytes from index 1. C0 can start nothing, so it counts as 1
// byte. Input that ends inside a sequence is called incomplete and carries no length.
TEST(Utf8Validator, NamesTheFirstBadSequence) {
    struct Case {
        Bytes input;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {bytes_of("plain ascii"), std::nullopt},
        {bytes_of("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"), std::nullopt},
        {{0x66, 0xFF, 0x6F}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0x61, 0xE2, 0x82, 0x41}, "invalid utf-8 sequence of 2 bytes from index 1"},
        {{0xF0, 0x9F, 0x98, 0x41}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {{0x61, 0x62, 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
        {{0xF0}, "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const auto err = validate_utf8(c.input);
        // Stops the test when only one side has a message, so the dereference of c.message below
        // always finds a value.
        ASSERT_EQ(err.has_value(), c.message.has_value());
        if (err) {
            EXPECT_EQ(err->message(), *c.message);
        }
    }
}

// A valid beginning that breaks off becomes one EF BF BD, however long it was: F0 9F 98 at the end
// yields one. C0 and 80 each fail on their own, so they yield two.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    struct Case {
        Bytes input;
        Bytes expected;
    };
    const Bytes fffd = {0xEF, 0xBF, 0xBD};
    const std::vector<Case> cases = {
        {{0x66, 0xFF, 0x6F}, {0x66, 0xEF, 0xBF, 0xBD, 0x6F}},
        {{0x61, 0xE2, 0x82, 0x41}, {0x61, 0xEF, 0xBF, 0xBD, 0x41}},  // one replacement for E2 82
        {{0xC0, 0x80}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},        // two subparts
        {{0x61, 0xF0, 0x9F, 0x98}, {0x61, 0xEF, 0xBF, 0xBD}},        // truncated at the end
        {bytes_of("ok"), bytes_of("ok")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Bytes out;
        append_utf8_lossy(out, c.input);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
}  // namespace korvel::base
