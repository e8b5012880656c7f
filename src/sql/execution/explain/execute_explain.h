#pragma once
// EXPLAIN and EXPLAIN ANALYZE of a SELECT: the plan as the query road would run it, printed as a tree; with
// ANALYZE the query also runs, on the route the statement itself takes (streaming where it streams), under
// an operator profile and a scan-statistics collector, its rows are only counted, and the report gains
// the scan statistics, the operator metrics and the query shape's performance baseline, which the run
// updates. The answer is rows of one VARCHAR column "plan", a line of
// the report each.
//
//   QueryResult r = execute_explain(engine, session.database, *explain.stmt, explain.analyze, session.txn());
//
// Runs on the request's thread; the catalogs are read-locked only while the tables are bound.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/performance_baseline/baseline_records.h"
#include "common/performance_baseline/baseline_store.h"
#include "common/query_profile.h"
#include "sql/execution/services/query_result.h"

namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::explain {

// `Sql` "EXPLAIN currently supports SELECT only, got: Discriminant(<kind>)" for another statement; the
// binding, planning and query errors unchanged. A failed ANALYZE run updates no baseline. `txn_id` is the
// session's open transaction (0 for none), whose rows the ANALYZE run sees as the session's SELECT would.
engine::QueryResult execute_explain(engine::EngineServices& engine, std::string_view current_database,
                                    const parser::Statement& statement, bool analyze,
                                    std::uint64_t txn_id = 0);

// The sample of one run for the baseline store: its time in milliseconds, the largest operator peak, the
// spill bytes of all operators and the largest disagreement between an estimate and its actual rows (at
// least 1; an estimate or an actual of 0 against n rows counts n + 1).
common::performance_baseline::RunSummary summarize_run(common::ProfileDuration elapsed,
                                                       const std::vector<common::OperatorProfileSnapshot>& snapshots);

// Appends "=== OPERATOR METRICS ===", its note and one line per operator in the given order.
void render_operator_metrics(const std::vector<common::OperatorProfileSnapshot>& snapshots, std::string& report);

// Appends "=== PERFORMANCE BASELINE ===" and the entry's lines.
void render_baseline(const common::performance_baseline::PerformanceBaselineEntry& entry, std::string& report);

// The report as the answer: one row per line, a "\r" before a line end dropped.
engine::QueryResult report_rows(std::string_view report);

}  // namespace korvel::sql::execution::explain
