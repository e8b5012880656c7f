/*
 * Maps zeroed anonymous memory for large arrays and offers the same huge-page advice for buffers
 * that came from elsewhere. Mapping and unmapping both round the size through one helper, so a
 * buffer must be given back with the size it was asked for. One process-wide flag turns the advice
 * off in both paths; it does not change how memory is mapped or aligned.
 */
#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace korvel::platform {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole huge pages: 5 MiB becomes 6 MiB. Close to the top of the range the sum wraps
// and the result is smaller than `bytes`, which the caller tests for.
std::size_t large_buffer_span(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::atomic<bool> g_fresh_page_savings{true};
}  // namespace

void set_fresh_page_savings(bool on) noexcept { g_fresh_page_savings.store(on, std::memory_order_relaxed); }
bool fresh_page_savings() noexcept { return g_fresh_page_savings.load(std::memory_order_relaxed); }

bool advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < 2 * kHugePage || !fresh_page_savings()) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    if (bytes > UINTPTR_MAX - start) return false;
    // Rounded inwards, so no memory outside the buffer is advised: 5 MiB starting at 1 MiB ends at
    // 6 MiB and is advised from 2 to 6 MiB.
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (start + bytes) / kHugePage * kHugePage;
    if (last <= first) return false;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

void* map_large_buffer(std::size_t bytes) {
    const std::size_t span = large_buffer_span(bytes);
    if (span < bytes) throw std::bad_alloc();
    // One huge page more than needed, so that an aligned run fits; the ends are given back at once.
    void* raw = ::mmap(nullptr, span + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    // For a 4 MiB span mapped at 3 MiB, the mapping runs from 3 to 9 MiB: 3 to 4 and 8 to 9 go
    // back, and 4 to 8 stays.
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span + kHugePage;
    if (end > aligned + span) ::munmap(reinterpret_cast<void*>(aligned + span), end - (aligned + span));
    // Advice only: without huge pages the buffer still works with ordinary ones.
    if (fresh_page_savings()) (void)::madvise(reinterpret_cast<void*>(aligned), span, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large_buffer(void* p, std::size_t bytes) noexcept {
    if (p != nullptr) ::munmap(p, large_buffer_span(bytes));
}

}  // namespace korvel::platform
