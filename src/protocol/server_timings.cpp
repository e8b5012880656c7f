/*
 * Converts timing figures between nanosecond durations and the microsecond counts of the wire, and
 * lays them out as a trailer. `put_timings` fills a stack buffer through `store_timings` and
 * appends it; `parse_timing_trailer` reads the same offsets back.
 */
#include "protocol/server_timings.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "protocol/wire_bytes.h"

namespace korvel::protocol {

std::uint64_t timing_micros(std::chrono::nanoseconds d) {
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    // Fractions are dropped: 1999 ns gives 1.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

std::chrono::nanoseconds timing_from_micros(std::uint64_t micros) {
    // The largest count whose conversion to nanoseconds, a multiplication by 1000, still fits a
    // signed 64-bit integer.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (micros > kMax) return std::chrono::nanoseconds::max();
    return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

void store_timings(std::uint8_t* out, const ServerTimings& t) {
    std::memcpy(out, kTimingsMagic.data(), kTimingsMagic.size());
    wire::store_u64(out + 4, timing_micros(t.total));
    // An absent figure and a zero one look alike on the wire, so `parse_timing_trailer` returns
    // both as a present 0.
    wire::store_u64(out + 12, timing_micros(t.execution.value_or(std::chrono::nanoseconds{0})));
    wire::store_u64(out + 20, timing_micros(t.assembly.value_or(std::chrono::nanoseconds{0})));
}

void put_timings(std::vector<std::uint8_t>& out, const ServerTimings& t) {
    std::uint8_t trailer[kTimingsSize];
    store_timings(trailer, t);
    out.insert(out.end(), trailer, trailer + kTimingsSize);
}

std::optional<ServerTimings> parse_timing_trailer(std::span<const std::uint8_t> payload, std::size_t offset) {
    // Checked first so that the subtraction below cannot wrap.
    if (offset > payload.size()) return std::nullopt;
    const std::size_t left = payload.size() - offset;
    const std::uint8_t* p = payload.data() + offset;
    auto magic_is = [&](std::string_view magic) { return std::memcmp(p, magic.data(), magic.size()) == 0; };
    // The length is tested before the magic, which keeps the comparison and the loads within the
    // payload.
    if (left >= kTimingsSize && magic_is(kTimingsMagic)) {
        return ServerTimings{.total = timing_from_micros(wire::load_le(p + 4, 8)),
                             .execution = timing_from_micros(wire::load_le(p + 12, 8)),
                             .assembly = timing_from_micros(wire::load_le(p + 20, 8))};
    }
    if (left >= kShortTimingsSize && magic_is(kShortTimingsMagic)) {
        return ServerTimings{.total = timing_from_micros(wire::load_le(p + 4, 8))};
    }
    return std::nullopt;
}

}  // namespace korvel::protocol
