#pragma once
// SHOW PERFORMANCE BASELINES and RESET PERFORMANCE BASELINES: the engine's baseline store as seen from the
// connection's current database, under the running server's environment and version label.

#include <cstdint>
#include <string_view>

#include "common/performance_baseline/baseline_records.h"
#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}

namespace korvel::sql::execution::performance {

// One batch with a row per entry, in the store's list order, under the 17 columns Fingerprint..UpdatedAt.
engine::QueryResult show_performance_baselines(const engine::EngineServices& engine, std::string_view database);
// The number of entries removed; the store's save error is thrown as it came.
engine::QueryResult reset_performance_baselines(engine::EngineServices& engine, std::string_view database);

// ElapsedRatio: last over baseline; with no positive baseline the largest finite double for a positive
// last time, else 1.
double elapsed_ratio(const common::performance_baseline::PerformanceBaselineEntry& entry);
// A fractional byte baseline as a whole count: rounded half away from zero, NaN and negatives 0, saturated
// at the largest INT64.
std::int64_t whole_bytes(double bytes);

}  // namespace korvel::sql::execution::performance
