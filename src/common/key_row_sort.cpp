#include "common/key_row_sort.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "platform/large_buffer.h"

namespace korvel::common::key_row_sort {

namespace {

struct KeyRowLess {
    bool operator()(const KeyRow& x, const KeyRow& y) const {
        return x.key < y.key || (x.key == y.key && x.row < y.row);
    }
};

constexpr std::size_t kSortParallelRows = 65536;

// `tbb::parallel_for` whose hand-overs also pass an atomic of our own: the thread library orders its tasks
// after the call and the call's return after them, but is not built with the thread sanitizer, which then
// takes every task's reads of the caller's data for races. One atomic operation per task.
template <class F>
void parallel_for_seen(std::size_t n, const F& f) {
    std::atomic<bool> handed{false};
    handed.store(true, std::memory_order_release);
    std::atomic<std::size_t> finished{0};
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        (void)handed.load(std::memory_order_acquire);
        f(i);
        finished.fetch_add(1, std::memory_order_release);
    });
    (void)finished.load(std::memory_order_acquire);
}

// The library's parallel sort hands its element moves between threads where the thread sanitizer cannot
// see it; under the sanitizer the sort runs serially, which orders the same elements the same way.
template <class It, class Less>
void parallel_sort_seen(It first, It last, Less less) {
#if defined(__SANITIZE_THREAD__)
    std::sort(first, last, less);
#else
    tbb::parallel_sort(first, last, less);
#endif
}

// Scratch of n pairs, left uninitialised; from 16 MiB on mapped for huge pages, since every fresh 4 KiB page
// of a buffer that size would otherwise cost a fault.
class Scratch {
  public:
    explicit Scratch(std::size_t n) : bytes_(n * sizeof(KeyRow)) {
        p_ = bytes_ >= platform::LargeBufferAllocator<KeyRow>::kLargeBytes
                 ? static_cast<KeyRow*>(platform::map_large_buffer(bytes_))
                 : new KeyRow[n];
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (bytes_ >= platform::LargeBufferAllocator<KeyRow>::kLargeBytes) {
            platform::unmap_large_buffer(p_, bytes_);
        } else {
            delete[] p_;
        }
    }
    KeyRow* get() const { return p_; }

  private:
    std::size_t bytes_;
    KeyRow* p_;
};

}  // namespace

std::size_t workers() {
    return std::min<std::size_t>(
        static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Slices of the parallel passes: several per worker, so a worker the machine's other load delays holds up
// a pass by one small slice instead of an eighth of the input.
std::size_t slice_count(std::size_t n, std::size_t workers) {
    if (workers <= 1 || n < kSortParallelRows) return 1;
    return std::max<std::size_t>(1, std::min(4 * workers, n / (kSortParallelRows / 4)));
}

void for_slices(std::size_t n, std::size_t slices,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& f) {
    const std::size_t per = (n + slices - 1) / slices;
    if (slices <= 1) {
        f(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    parallel_for_seen(slices, [&](std::size_t t) { f(t, std::min(n, t * per), std::min(n, (t + 1) * per)); });
}

namespace {

// Least-significant-digit radix sort of pairs by key, stable, a byte per pass; passes whose byte is the same
// for every key are skipped. `tmp` holds n pairs. Ties keep their input order.
void sort_pairs_radix(KeyRow* pairs, KeyRow* tmp, std::size_t n) {
    std::vector<std::size_t> counts(8 * 256, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = pairs[i].key;
        for (int d = 0; d < 8; ++d) ++counts[static_cast<std::size_t>(d) * 256 + ((k >> (8 * d)) & 0xFF)];
    }
    KeyRow* from = pairs;
    KeyRow* to = tmp;
    for (int d = 0; d < 8; ++d) {
        std::size_t* c = counts.data() + static_cast<std::size_t>(d) * 256;
        const std::uint64_t byte = (from[0].key >> (8 * d)) & 0xFF;
        if (c[byte] == n) continue;
        std::size_t at = 0;
        for (std::size_t b = 0; b < 256; ++b) {
            const std::size_t k = c[b];
            c[b] = at;
            at += k;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const KeyRow p = from[i];
            to[c[(p.key >> (8 * d)) & 0xFF]++] = p;
        }
        std::swap(from, to);
    }
    if (from != pairs) std::copy(from, from + n, pairs);
}

constexpr std::size_t kSortRadixRows = 1024;

// Pairs by (key, row). Large inputs on several cores are scattered first into up to 2048 buckets by the
// leading bits of the key range, stably, and the buckets (small and cache-resident) sorted independently in
// parallel; keys that pile into one bucket fall back to the parallel comparison sort for that bucket.
}  // namespace

void sort(KeyRow* pairs, std::size_t n, std::size_t workers) {
    auto comparison_sort = [&](KeyRow* first, KeyRow* last) {
        if (workers <= 1 || static_cast<std::size_t>(last - first) < kSortParallelRows) {
            std::sort(first, last, KeyRowLess{});
        } else {
            parallel_sort_seen(first, last, KeyRowLess{});
        }
    };
    if (n < kSortRadixRows) {
        comparison_sort(pairs, pairs + n);
        return;
    }
    if (n < kSortParallelRows || workers <= 1) {
        // Stable, so ties stay in row order when the rows came in ascending; otherwise each run of equal keys
        // is put in row order after.
        bool rows_ascending = true;
        for (std::size_t i = 1; i < n && rows_ascending; ++i)
            rows_ascending = pairs[i - 1].row < pairs[i].row;
        Scratch tmp(n);
        sort_pairs_radix(pairs, tmp.get(), n);
        if (!rows_ascending) {
            std::size_t i = 0;
            while (i < n) {
                std::size_t j = i + 1;
                while (j < n && pairs[j].key == pairs[i].key) ++j;
                if (j - i > 1) std::sort(pairs + i, pairs + j, KeyRowLess{});
                i = j;
            }
        }
        return;
    }
    const std::size_t slices = slice_count(n, workers);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds(slices, {UINT64_MAX, 0});
    for_slices(n, slices, [&](std::size_t t, std::size_t first, std::size_t last) {
        std::uint64_t lo = UINT64_MAX;
        std::uint64_t hi = 0;
        for (std::size_t i = first; i < last; ++i) {
            lo = std::min(lo, pairs[i].key);
            hi = std::max(hi, pairs[i].key);
        }
        bounds[t] = {lo, hi};
    });
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (const auto& [l, h] : bounds) {
        lo = std::min(lo, l);
        hi = std::max(hi, h);
    }
    if (hi == lo) {
        comparison_sort(pairs, pairs + n);
        return;
    }
    const int bits = 64 - std::countl_zero(hi - lo);
    const int bucket_bits = std::min(bits, 11);
    const int shift = bits - bucket_bits;
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    auto bucket_of = [&](const KeyRow& p) { return static_cast<std::size_t>((p.key - lo) >> shift); };

    // Per-slice histograms, so the scatter runs in parallel and stays stable.
    std::vector<std::size_t> counts(slices * buckets, 0);
    for_slices(n, slices, [&](std::size_t t, std::size_t first, std::size_t last) {
        std::size_t* c = counts.data() + t * buckets;
        for (std::size_t i = first; i < last; ++i) ++c[bucket_of(pairs[i])];
    });
    std::vector<std::size_t> starts(buckets + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = at;
        for (std::size_t t = 0; t < slices; ++t) {
            std::size_t& c = counts[t * buckets + b];
            const std::size_t k = c;
            c = at;
            at += k;
        }
    }
    starts[buckets] = n;
    // Left uninitialised: its pages are first touched by the parallel scatter, not by one zeroing thread.
    Scratch out(n);
    for_slices(n, slices, [&](std::size_t t, std::size_t first, std::size_t last) {
        std::size_t* c = counts.data() + t * buckets;
        for (std::size_t i = first; i < last; ++i) out.get()[c[bucket_of(pairs[i])]++] = pairs[i];
    });
    // Each bucket goes back to its place in `pairs` while still in cache.
    parallel_for_seen(buckets, [&](std::size_t b) {
        KeyRow* first = out.get() + starts[b];
        KeyRow* last = out.get() + starts[b + 1];
        if (last - first > 1) comparison_sort(first, last);
        std::copy(first, last, pairs + starts[b]);
    });
}

}  // namespace korvel::common::key_row_sort
