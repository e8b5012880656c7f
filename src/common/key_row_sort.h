#pragma once
// The sort of (key, row) pairs behind the sorts that order rows by an order-preserving 64-bit image of
// their key (compaction's cluster sort, ORDER BY): by key, then by row, so that equal keys keep row order.
// Large inputs are split by the leading key bits into cache-sized buckets sorted in parallel on the
// process's cores. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel::common::key_row_sort {

struct KeyRow {
    std::uint64_t key;
    std::uint32_t row;
};

// The workers a sort may spread over: the task arena's concurrency within the global parallelism limit.
std::size_t workers();
// Slices of a parallel pass over n items: several per worker, so a worker that the machine's other load
// delays holds a pass up by one small slice; 1 for small inputs or one worker.
std::size_t slice_count(std::size_t n, std::size_t workers);
// f(slice, first, last) over `slices` equal slices of [0, n), in parallel when there are several.
void for_slices(std::size_t n, std::size_t slices,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& f);

// Sorts pairs[0, n) by (key, row) on up to `workers` threads.
void sort(KeyRow* pairs, std::size_t n, std::size_t workers);

}  // namespace korvel::common::key_row_sort
