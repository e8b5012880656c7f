#pragma once
// How much of the calling thread's stack is left, for recursive code that must stop before it runs out.

#include <cstddef>
#include <cstdint>

namespace korvel::platform {

// The lowest frame address the calling thread may reach while keeping a reserve (an eighth of its stack,
// at most 64 KiB) for unwinding; 0 when the stack's bounds cannot be obtained. Stacks grow downwards.
std::uintptr_t stack_reserve_limit();

// True when the caller's frame lies below `stack_reserve_limit()`.
bool stack_nearly_exhausted();

}  // namespace korvel::platform
