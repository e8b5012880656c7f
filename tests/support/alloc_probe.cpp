/*
 * Replaces the unaligned global operator new and delete with versions that count through file-wide
 * atomics. The operators funnel into allocate and release, which keep the live byte total at all
 * times, while the largest request, the peak and refusals are updated only while a probe is armed.
 * An AllocationProbe holds no state of its own: its constructors reset and arm the shared
 * counters, its accessors read them, and its destructor disarms.
 */
#include "support/alloc_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace korvel::test {

namespace {

// Plain atomics with constant initialisation: they are used before main and after every destructor.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_refuse_above{AllocationProbe::kNoLimit};
std::atomic<std::size_t> g_refuse_nth{AllocationProbe::kNoLimit};
std::atomic<std::size_t> g_requests{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_refused{0};
// Live bytes are counted at all times, so frees of memory taken before arming keep the count honest.
std::atomic<std::ptrdiff_t> g_live{0};
std::atomic<std::ptrdiff_t> g_base{0};
std::atomic<std::ptrdiff_t> g_peak{0};

// A failed exchange reloads `cur`, so the loop ends once this value is stored or another thread
// has stored one at least as large.
void raise_to(std::atomic<std::size_t>& slot, std::size_t v) {
    std::size_t cur = slot.load(std::memory_order_relaxed);
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void raise_to(std::atomic<std::ptrdiff_t>& slot, std::ptrdiff_t v) {
    std::ptrdiff_t cur = slot.load(std::memory_order_relaxed);
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void* allocate(std::size_t size) noexcept {
    if (g_armed.load(std::memory_order_relaxed)) {
        raise_to(g_largest, size);
        const std::size_t nth = g_refuse_nth.load(std::memory_order_relaxed);
        // The counter moves only when an nth refusal is set, and fetch_add yields the count before
        // this request: with nth 2, requests 0 and 1 pass and the third is refused.
        const bool chosen = nth != AllocationProbe::kNoLimit && g_requests.fetch_add(1, std::memory_order_relaxed) == nth;
        if (chosen || size > g_refuse_above.load(std::memory_order_relaxed)) {
            g_refused.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    // malloc(0) may return null, which allocate_or_throw would turn into bad_alloc, so an empty
    // request takes one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) {
        // Counts the usable size, not the requested one, because release can ask the heap for that
        // same figure again.
        auto bytes = static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
        auto live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (g_armed.load(std::memory_order_relaxed)) raise_to(g_peak, live);
    }
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    // The size must be read before the free; afterwards the pointer may not be queried.
    g_live.fetch_sub(static_cast<std::ptrdiff_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

AllocationProbe::AllocationProbe(std::size_t refuse_above) {
    g_largest.store(0);
    g_refused.store(0);
    g_refuse_above.store(refuse_above);
    g_base.store(g_live.load());
    g_peak.store(g_live.load());
    g_armed.store(true);
}

// The delegated constructor resets the counters and arms, so the probe is disarmed again while the
// request count and the chosen index are set.
AllocationProbe::AllocationProbe(Nth nth) : AllocationProbe(kNoLimit) {
    g_armed.store(false);
    g_requests.store(0);
    g_refuse_nth.store(nth.n);
    g_armed.store(true);
}

AllocationProbe::~AllocationProbe() {
    g_armed.store(false);
    g_refuse_above.store(kNoLimit);
    // The size constructor does not touch this index, so a value left here would carry over into
    // the next probe.
    g_refuse_nth.store(kNoLimit);
}

std::size_t AllocationProbe::largest() const {
    return g_largest.load();
}

std::size_t AllocationProbe::peak() const {
    std::ptrdiff_t above = g_peak.load() - g_base.load();
    // Base and peak are loaded separately at arming, so a free between the two can leave the peak
    // below the base; that reads as 0.
    return above > 0 ? static_cast<std::size_t>(above) : 0;
}

std::size_t AllocationProbe::refused() const {
    return g_refused.load();
}

}  // namespace korvel::test

// The replaceable forms without alignment; the aligned forms keep the library's own pair.
void* operator new(std::size_t size) {
    return korvel::test::allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
    return korvel::test::allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return korvel::test::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return korvel::test::allocate(size);
}
void operator delete(void* p) noexcept {
    korvel::test::release(p);
}
void operator delete[](void* p) noexcept {
    korvel::test::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    korvel::test::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    korvel::test::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    korvel::test::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    korvel::test::release(p);
}
