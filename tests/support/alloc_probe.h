#pragma once
// A test-only view of the heap: this support library replaces the global operator new and delete of every
// test executable it is linked into (once per executable, as the language requires), so a test can ask how
// large the largest single request was and how high the live bytes rose while a probe was armed. Only
// operator new is seen; C libraries that call malloc directly are not.

#include <cstddef>
#include <limits>

namespace korvel::test {

// Arms the counters for its lifetime. One probe at a time per process (they do not nest); allocations of
// every thread count while it is armed.
class AllocationProbe {
  public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    // A request above `refuse_above` is recorded and then fails with std::bad_alloc without reaching the
    // heap, so a hostile count cannot take the test machine's memory (or abort a sanitizer run).
    explicit AllocationProbe(std::size_t refuse_above = kNoLimit);
    // Refuses only the request that comes `n` requests after arming (0: the first), whatever its size: a
    // test fails each allocation of a step in turn until the step needs no more.
    struct Nth {
        std::size_t n;
    };
    explicit AllocationProbe(Nth nth);
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // The largest single request since arming, refused ones included.
    std::size_t largest() const;
    // The highest count of live bytes since arming, above the count at arming.
    std::size_t peak() const;
    // Requests refused since arming.
    std::size_t refused() const;
};

}  // namespace korvel::test
