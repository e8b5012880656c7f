/*
 * Renders the entries the engine's baseline store lists for a database as one record batch, and
 * passes resets on to the store. The column table fixes names, types and order, `baseline_row`
 * yields the values in that same order, and the row loop joins the two by position alone. Sample
 * and byte counts go through helpers that clamp them into INT64 on the way out.
 */
#include "sql/execution/performance/baselines.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/performance_baseline/baseline_store.h"
#include "sql/execution/services/services.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::performance {

namespace {

using common::performance_baseline::PerformanceBaselineEntry;
using types::DataType;
using types::ScalarValue;

constexpr std::int64_t kLargestInt64 = std::numeric_limits<std::int64_t>::max();

struct BaselineColumn {
    const char* name;
    DataType type;
};

// Position is the only link to `baseline_row`: a column added, removed or moved here needs the
// same change there, or values land in the wrong array.
constexpr BaselineColumn kColumns[] = {
    {"Fingerprint", DataType::VarChar},
    {"Environment", DataType::VarChar},
    {"Version", DataType::VarChar},
    {"QueryShape", DataType::VarChar},
    {"Samples", DataType::Int64},
    {"Status", DataType::VarChar},
    {"RegressionReasons", DataType::VarChar},
    {"BaselineElapsedMs", DataType::Float64},
    {"LastElapsedMs", DataType::Float64},
    {"ElapsedRatio", DataType::Float64},
    {"BaselinePeakMemory", DataType::Int64},
    {"LastPeakMemory", DataType::Int64},
    {"BaselineSpillBytes", DataType::Int64},
    {"LastSpillBytes", DataType::Int64},
    {"BaselineRowError", DataType::Float64},
    {"LastRowError", DataType::Float64},
    {"UpdatedAt", DataType::Timestamp},
};

// A plain cast of a value above the signed range would come out negative, so such counts stop at
// the maximum: 2^63 gives 2^63 - 1.
std::int64_t capped(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kLargestInt64) ? kLargestInt64 : static_cast<std::int64_t>(v);
}

std::vector<ScalarValue> baseline_row(const PerformanceBaselineEntry& e) {
    return {
        ScalarValue::varchar(e.fingerprint),
        ScalarValue::varchar(e.environment),
        ScalarValue::varchar(e.version),
        ScalarValue::varchar(e.query_shape),
        ScalarValue::int64(capped(e.samples)),
        ScalarValue::varchar(e.status),
        ScalarValue::varchar(fmt::format("{}", fmt::join(e.regression_reasons, ","))),
        ScalarValue::float64(e.baseline_elapsed_ms),
        ScalarValue::float64(e.last_elapsed_ms),
        ScalarValue::float64(elapsed_ratio(e)),
        ScalarValue::int64(whole_bytes(e.baseline_peak_memory_bytes)),
        ScalarValue::int64(capped(e.last_peak_memory_bytes)),
        ScalarValue::int64(whole_bytes(e.baseline_spill_bytes)),
        ScalarValue::int64(capped(e.last_spill_bytes)),
        ScalarValue::float64(e.baseline_row_error),
        ScalarValue::float64(e.last_row_error),
        ScalarValue::timestamp(e.updated_at),  // seconds, as stored
    };
}

}  // namespace

double elapsed_ratio(const PerformanceBaselineEntry& entry) {
    // Zero and NaN baselines both fail this test, so neither becomes a divisor. A last time of 300
    // ms over a baseline of 200 ms gives 1.5.
    if (entry.baseline_elapsed_ms > 0.0) return entry.last_elapsed_ms / entry.baseline_elapsed_ms;
    return entry.last_elapsed_ms > 0.0 ? std::numeric_limits<double>::max() : 1.0;
}

std::int64_t whole_bytes(double bytes) {
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(bytes)) return 0;
    const double r = std::round(bytes);
    if (r < 0.0) return 0;
    // The bound is 2^63 itself because the largest INT64 has no exact double, and the cast below
    // is undefined from 2^63 on.
    if (r >= 9223372036854775808.0) return kLargestInt64;  // 2^63
    return static_cast<std::int64_t>(r);
}

engine::QueryResult show_performance_baselines(const engine::EngineServices& engine, std::string_view database) {
    std::vector<types::ColumnDef> schema;
    for (const BaselineColumn& c : kColumns) schema.push_back(types::ColumnDef::make(c.name, c.type));
    // The arrays are made before an entry is read, so an empty list still leads to one batch, with
    // no rows.
    std::vector<types::ColumnArray> columns = types::Schema::empty_arrays(schema);
    for (const PerformanceBaselineEntry& e : engine.baselines()->list(database)) {
        const std::vector<ScalarValue> row = baseline_row(e);
        for (std::size_t i = 0; i < row.size(); ++i) columns[i].push_scalar(row[i]);
    }
    std::vector<types::RecordBatch> batches;
    // The batch gets a copy of the schema, since the result takes the original by move in the next
    // statement.
    batches.push_back(types::RecordBatch::try_new(types::Schema{schema}, std::move(columns)));
    return engine::QueryResult::rows(std::move(schema), std::move(batches));
}

engine::QueryResult reset_performance_baselines(engine::EngineServices& engine, std::string_view database) {
    return engine::QueryResult::affected(engine.baselines()->reset(database));
}

}  // namespace korvel::sql::execution::performance
