#include "platform/stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace korvel::platform {

namespace {

// What a deep walk leaves for unwinding and for the frames it calls at its deepest (an allocation, a throw).
// The sanitizer runtimes run their own code on the caller's stack, several times what the plain code needs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kMaxReserve = 512 * 1024;
constexpr std::size_t kReserveShare = 4;  // a quarter of the stack
#else
constexpr std::size_t kMaxReserve = 64 * 1024;
constexpr std::size_t kReserveShare = 8;
#endif
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer records every call in progress on a stack of its own, 65,536 calls deep, and crashes
// past it however much thread stack is left. A frame takes at least 16 bytes, so a walk kept within 768 KiB
// below the thread's first check holds at most 49,152 calls, leaving room for the calls above that check.
constexpr std::size_t kMaxWalkDepth = 768 * 1024;
#endif

struct StackBounds {
    bool known = false;
    std::uintptr_t limit = 0;  // the lowest address the reserve may not reach
};

StackBounds query_bounds() {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0) {
        // Stacks grow down from addr + size. The share is taken of what lies below this frame, the thread's
        // first check: the reported stack also holds the thread's static thread-local storage above its
        // first frame, which under the thread sanitizer is some 800 KiB.
        const auto low = reinterpret_cast<std::uintptr_t>(addr);
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::size_t left = here > low && here - low < size ? here - low : size;
        const std::size_t reserve = std::min(kMaxReserve, left / kReserveShare);
        b.known = true;
        b.limit = low + reserve;
#if defined(__SANITIZE_THREAD__)
        if (left > reserve + kMaxWalkDepth) b.limit = here - kMaxWalkDepth;
#endif
    }
    pthread_attr_destroy(&attr);
    return b;
}

}  // namespace

std::uintptr_t stack_reserve_limit() {
    thread_local const StackBounds bounds = query_bounds();
    return bounds.known ? bounds.limit : 0;
}

std::uintptr_t detail::read_reserve_limit() {
    // 0 where the bounds are unknown: the stack then never counts as low.
    t_reserve_limit = stack_reserve_limit();
    return t_reserve_limit;
}

}  // namespace korvel::platform
