#pragma once
// What the randomized reference tests of the query roads share: the first difference between an answer and
// its reference, and the limits a forked child installs for one setting of threads and memory.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/engine_settings.h"

namespace korvel::sql::execution::engine::testing {

using RowTexts = std::vector<std::vector<std::string>>;

// Nothing when `got` equals `want` row for row; otherwise the statement and the first row that differs.
inline std::string first_row_difference(const std::string& sql, const RowTexts& got, const RowTexts& want) {
    if (got.size() != want.size()) return fmt::format("{}: {} rows, want {}", sql, got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            return fmt::format("{}: row {} is ({}), want ({})", sql, i, fmt::join(got[i], ", "),
                               fmt::join(want[i], ", "));
        }
    }
    return "";
}

// Every parallel road opened to `threads` at once, from two row groups on, under a `memory_mb` query budget.
inline void install_reference_limits(std::uint64_t threads, std::uint64_t memory_mb) {
    common::config::ExecutionLimits limits;
    limits.query_memory_limit_mb = memory_mb;
    limits.max_parallel_row_groups = threads;
    limits.max_parallel_segments = threads;
    limits.global_cpu_permits = threads;
    limits.global_io_permits = threads;
    limits.parallel_scan_min_row_groups = 2;
    common::config::install_buffer_settings(limits);
}

}  // namespace korvel::sql::execution::engine::testing
