#pragma once
// How much of the calling thread's stack is left, for recursive code that must stop before it runs out.

#include <cstddef>
#include <cstdint>

namespace korvel::platform {

// The lowest frame address the calling thread may reach while keeping a reserve (an eighth of the stack below
// its first call here, at most 64 KiB; in sanitizer builds a quarter, at most 512 KiB) for unwinding, and
// under the thread sanitizer no more than 768 KiB below that first call; 0 when the stack's bounds cannot
// be obtained. Stacks grow downwards.
std::uintptr_t stack_reserve_limit();

namespace detail {
// This thread's `stack_reserve_limit()`, read once; 1 until it has been.
inline thread_local std::uintptr_t t_reserve_limit = 1;
std::uintptr_t read_reserve_limit();
}  // namespace detail

// True when the caller's frame lies below `stack_reserve_limit()`. Every node of a deep copy, release or
// walk may ask, so the limit is read once per thread and the test stays inline.
[[gnu::always_inline]] inline bool stack_nearly_exhausted() {
    std::uintptr_t limit = detail::t_reserve_limit;
    if (limit == 1) [[unlikely]] limit = detail::read_reserve_limit();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit;
}

}  // namespace korvel::platform
