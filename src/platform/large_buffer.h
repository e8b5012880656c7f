#pragma once
// Memory for arrays of hundreds of megabytes that live for one job (a compaction's delta image and its
// sorted entries). Every fresh 4 KiB page costs a fault on first touch, and on a virtual machine that
// fault is slow: these buffers ask the kernel for transparent huge pages instead, one fault per 2 MiB when
// it has them and ordinary pages when it does not. Small arrays come from the ordinary heap.
//
//   std::vector<Entry, platform::LargeBufferAllocator<Entry>> entries;

#include <cstddef>
#include <memory>
#include <new>

namespace korvel::platform {

// At least `bytes` of zeroed memory, 2 MiB aligned, advised for huge pages; throws std::bad_alloc.
void* map_large_buffer(std::size_t bytes);
// `bytes` as given to `map_large_buffer`.
void unmap_large_buffer(void* p, std::size_t bytes) noexcept;
// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes) of a fresh heap buffer (a vector
// just reserved, not yet written), so filling it faults once per 2 MiB; spans under 4 MiB are left as
// they are. True when the kernel took the advice; a refusal changes nothing.
bool advise_huge_pages(void* p, std::size_t bytes) noexcept;
// Whether large buffers avoid faulting fresh 4 KiB pages (on from the start): huge pages asked for, and
// the buffers some callers keep between calls. Off, every buffer takes fresh ordinary pages, as with a
// kernel that refuses huge pages and nothing kept: for tests of that path and for measuring against it.
void set_fresh_page_savings(bool on) noexcept;
bool fresh_page_savings() noexcept;

// Arrays from 16 MiB up go to `map_large_buffer`, smaller ones to the heap. Stateless.
template <class T>
struct LargeBufferAllocator {
    using value_type = T;
    static constexpr std::size_t kLargeBytes = std::size_t{16} << 20;

    LargeBufferAllocator() = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) >= kLargeBytes) return static_cast<T*>(map_large_buffer(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kLargeBytes) {
            unmap_large_buffer(p, n * sizeof(T));
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }
    template <class U>
    friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator<U>&) {
        return true;
    }
};

}  // namespace korvel::platform
