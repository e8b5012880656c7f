#pragma once
// How much of the calling thread's stack is left, for recursive code that must stop before it runs out.

#include <cstddef>

namespace korvel::platform {

// True when less than a reserve (an eighth of the thread's stack, at most 64 KiB) is left below the
// caller's frame; false when the stack's bounds cannot be obtained.
bool stack_nearly_exhausted();

}  // namespace korvel::platform
