/*
 * Turns a stage's duration into microseconds, formats it into one line and writes that line when
 * profiling is on.
 */
#include "common/insert_profile.h"

#include <fmt/format.h>

#include "common/config/settings.h"

namespace korvel::common::insert_profile {

std::uint64_t elapsed_us(std::chrono::nanoseconds elapsed) {
    const std::int64_t ns = elapsed.count();
    if (ns <= 0) return 0;
    const auto u = static_cast<std::uint64_t>(ns);
    // Rounds down: 2,000,001,500 ns gives 2 * 1,000,000 from the whole seconds plus 1,500 / 1,000
    // = 1, so 2,000,001.
    return (u / 1000000000u) * 1000000u + (u % 1000000000u) / 1000u;
}

std::string stage_line(std::string_view prefix, std::string_view stage, std::uint64_t rows,
                       std::chrono::nanoseconds elapsed) {
    return fmt::format("[insert-profile] stage={}{} rows={} elapsed_us={}\n", prefix, stage, rows,
                       elapsed_us(elapsed));
}

void write_stage(platform::StdStream stream, std::string_view prefix, std::string_view stage, std::uint64_t rows,
                 std::chrono::nanoseconds elapsed) {
    // Checked before the line is built, so a disabled profile formats and allocates nothing here.
    if (!config::insert_profile_enabled()) return;
    platform::write_std_stream(stream, stage_line(prefix, stage, rows, elapsed));
}

}  // namespace korvel::common::insert_profile
