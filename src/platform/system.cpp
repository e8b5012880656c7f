/*
 * Asks the system for processors, memory and the descriptor limit, with fixed fallbacks for the
 * first two.
 */
#include "platform/system.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvel::platform {

std::size_t available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because it can be narrower than the machine: pinned to 2 of 16
    // processors, the answer is 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 4;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void raise_open_file_limit() {
    rlimit lim{};
    // Already at the hard limit: nothing to raise.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace korvel::platform
