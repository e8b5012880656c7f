#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/stack.h"
#include "support/run_on_stack.h"

namespace korvel::platform {
namespace {

// As small a recursive frame as a deep walk can have: it asks the stack check and calls itself, nothing else.
[[gnu::noinline]] std::size_t walk_until_low(std::size_t depth) {
    if (stack_nearly_exhausted()) return depth;
    const std::size_t reached = walk_until_low(depth + 1);
    asm volatile("" ::: "memory");  // keeps the call from becoming a loop
    return reached;
}

struct Walk {
    std::size_t depth = 0;
    std::uintptr_t limit = 0;
};

Walk walk_on_stack(std::size_t stack_bytes) {
    Walk w;
    test::run_on_stack(stack_bytes, [&] {
        w.limit = stack_reserve_limit();
        w.depth = walk_until_low(0);
    });
    return w;
}

// A walk that stops where the check says the stack runs low ends on every stack size, also under the thread
// sanitizer, whose own record of the calls in progress holds 65,536 and is full long before a large stack is.
TEST(StackReserve, AWalkStoppingAtTheCheckEndsOnEveryStackSize) {
    struct Case {
        std::string_view name;
        std::size_t stack_bytes;
    };
    const Case cases[] = {
        {"a small stack", std::size_t{256} << 10},
        {"a default-sized stack", std::size_t{8} << 20},
        {"a large stack", std::size_t{64} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = walk_on_stack(c.stack_bytes);
        EXPECT_NE(w.limit, 0u) << "the stack's bounds are known";
        EXPECT_GT(w.depth, 1000u);
#if defined(__SANITIZE_THREAD__)
        EXPECT_LT(w.depth, 65536u);
#endif
    }
}

}  // namespace
}  // namespace korvel::platform
