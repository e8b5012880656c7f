#pragma once
// The server's timing figures of one request and their trailer behind OK, BINARY_RESULT and RESULT_END
// payloads: "MXTP" and three u64 little-endian microsecond counts (`total`, `execution`, `assembly`), or the
// short "MXTM" form with `total` alone. The server writes the full form; readers take both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::protocol {

inline constexpr std::string_view kTimingsMagic = "MXTP";
inline constexpr std::size_t kTimingsSize = 28;
inline constexpr std::string_view kShortTimingsMagic = "MXTM";
inline constexpr std::size_t kShortTimingsSize = 12;

// What `execution` and `assembly` measure depends on the reply; a short trailer carries neither.
struct ServerTimings {
    std::chrono::nanoseconds total{0};
    std::optional<std::chrono::nanoseconds> execution;
    std::optional<std::chrono::nanoseconds> assembly;

    friend bool operator==(const ServerTimings&, const ServerTimings&) = default;
};

// Whole microseconds, 0 for a negative duration.
std::uint64_t timing_micros(std::chrono::nanoseconds d);
// A microsecond count of the wire as a duration; counts beyond the duration's range saturate.
std::chrono::nanoseconds timing_from_micros(std::uint64_t micros);

// Appends the full trailer; an absent figure is sent as 0.
void put_timings(std::vector<std::uint8_t>& out, const ServerTimings& timings);
// The same trailer written at `out`, which has room for `kTimingsSize` bytes.
void store_timings(std::uint8_t* out, const ServerTimings& timings);

// The trailer at `offset`: the full "MXTP" form, the short "MXTM" form, or none. Bytes after it are ignored.
std::optional<ServerTimings> parse_timing_trailer(std::span<const std::uint8_t> payload, std::size_t offset);

}  // namespace korvel::protocol
