#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "platform/large_buffer.h"

namespace korvel::platform {
namespace {

// Huge pages are advice: whether the kernel takes it, refuses it or is never asked, a buffer holds what
// is written to it, and nothing is asked for a span without a whole huge page pair or with savings off.
TEST(LargeBufferTest, BuffersWorkWhateverBecomesOfTheAdvice) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool savings;
        bool may_advise;
    };
    const Case cases[] = {
        {"large, savings on", std::size_t{24} << 20, true, true},
        {"large, savings off", std::size_t{24} << 20, false, false},
        {"under two huge pages", std::size_t{3} << 20, true, false},
    };
    ScopeExit restore([] { set_fresh_page_savings(true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_fresh_page_savings(c.savings);
        EXPECT_EQ(fresh_page_savings(), c.savings);
        std::vector<std::uint64_t> v;
        v.reserve(c.bytes / sizeof(std::uint64_t));
        // Off by a few bytes from any page boundary, as a heap block is.
        const bool advised = advise_huge_pages(reinterpret_cast<std::uint8_t*>(v.data()) + 24, c.bytes - 48);
        if (!c.may_advise) {
            EXPECT_FALSE(advised);
        }
        for (std::size_t i = 0; i < v.capacity(); ++i) v.push_back(i * 7);
        for (std::size_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i * 7);

        void* mapped = map_large_buffer(c.bytes);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped) % (std::uintptr_t{2} << 20), 0u);
        auto* bytes = static_cast<std::uint8_t*>(mapped);
        EXPECT_EQ(bytes[c.bytes - 1], 0);
        std::memset(bytes, 0xab, c.bytes);
        EXPECT_EQ(bytes[c.bytes / 2], 0xab);
        unmap_large_buffer(mapped, c.bytes);
    }
    EXPECT_FALSE(advise_huge_pages(nullptr, std::size_t{64} << 20));
}

}  // namespace
}  // namespace korvel::platform
