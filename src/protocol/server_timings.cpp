#include "protocol/server_timings.h"

#include <cstring>
#include <limits>

#include "protocol/wire_bytes.h"

namespace korvel::protocol {

std::uint64_t timing_micros(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

std::chrono::nanoseconds timing_from_micros(std::uint64_t micros) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (micros > kMax) return std::chrono::nanoseconds::max();
    return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

void put_timings(std::vector<std::uint8_t>& out, const ServerTimings& t) {
    std::uint8_t trailer[kTimingsSize];
    std::memcpy(trailer, kTimingsMagic.data(), kTimingsMagic.size());
    wire::store_u64(trailer + 4, timing_micros(t.total));
    wire::store_u64(trailer + 12, timing_micros(t.execution.value_or(std::chrono::nanoseconds{0})));
    wire::store_u64(trailer + 20, timing_micros(t.assembly.value_or(std::chrono::nanoseconds{0})));
    out.insert(out.end(), trailer, trailer + kTimingsSize);
}

}  // namespace korvel::protocol
