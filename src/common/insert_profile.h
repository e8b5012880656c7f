#pragma once
// The one writer of the "[insert-profile]" lines that the insert stages print while `log.insert_profile`
// is on: the insert paths to standard error, the bulk and index stages to standard output. Any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/std_stream.h"

namespace korvel::common::insert_profile {

// Whole microseconds: seconds times 1,000,000 plus the remaining nanoseconds divided by 1,000; a negative
// duration counts 0.
std::uint64_t elapsed_us(std::chrono::nanoseconds elapsed);

// "[insert-profile] stage={prefix}{stage} rows={rows} elapsed_us={}" and a line feed.
std::string stage_line(std::string_view prefix, std::string_view stage, std::uint64_t rows,
                       std::chrono::nanoseconds elapsed);

// The stage's line as one write to `stream`, only while the process-wide insert-profile flag is on.
void write_stage(platform::StdStream stream, std::string_view prefix, std::string_view stage, std::uint64_t rows,
                 std::chrono::nanoseconds elapsed);

}  // namespace korvel::common::insert_profile
