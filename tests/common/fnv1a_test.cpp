/*
 * Checks a 64-bit FNV-1a hash against known results, both at run time and during compilation;
 * empty text must give the offset basis, as no byte is mixed in.
 */
#include <gtest/gtest.h>

#include "common/fnv1a.h"

namespace korvel::common::fnv1a {
namespace {

// The published test vectors of the 64-bit FNV-1a.
TEST(Fnv1a64, MatchesPublishedVectors) {
    struct Case {
        std::string_view text;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hash64(c.text), c.hash);
    }
    // Compiles only while `hash64` stays usable in constant expressions.
    static_assert(hash64("a") == 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace korvel::common::fnv1a
