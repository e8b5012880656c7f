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
        const std::size_t reserve = std::min(kMaxReserve, size / kReserveShare);
        b.known = true;
        b.limit = reinterpret_cast<std::uintptr_t>(addr) + reserve;  // stacks grow down from addr + size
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
