#pragma once
// The materialised route of the SELECT road, taken inside a transaction and with derived tables or
// correlated subqueries: every real table of the FROM clause is read into memory first (with
// the statement's transaction id, all of them together within the result memory limit), then the plan runs
// over those inputs, the derived tables and the decorrelation inputs. A whole-table aggregate that the scan
// folds is answered by the scan alone; a Filter or a Sort that the loaded input already satisfies goes.
//
//   QueryResult r = run_materialized_route(engine, std::move(plan), bound, derived, {}, nullptr, options);
//
// Runs on the request's thread; the tables are read one after another in FROM order.

#include <cstdint>
#include <memory>
#include <string_view>

#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/engine_table_source.h"
#include "sql/execution/scan/executor.h"

namespace korvel::sql::execution::query::select_exec {

// The per-scan statistics of EXPLAIN ANALYZE, one entry per scanned table; owned by the statement that
// reads them, filled by the materialised scans of its query, or from the streaming route's sink once the
// tree has run. One thread at a time.
class ScanStatsCollector {
  public:
    scan::ScanStats::Map& tables() { return tables_; }
    const scan::ScanStats::Map& tables() const { return tables_; }

  private:
    scan::ScanStats::Map tables_;
};

// `registry` is the query's when it registered correlated subqueries, else null. `ResourceBusy` "query
// input exceeded memory limit of {} MB while materializing table '{}'; add filters or LIMIT" once the
// tables read so far exceed `result_memory_limit`; the result is bounded as on the streaming route.
engine::QueryResult run_materialized_route(engine::EngineServices& engine, planner::LogicalPlan plan,
                                           const TableBindings& bound,
                                           const correlated::DerivedTables& derived,
                                           optimizer::decorrelate::CorrelatedInputs correlated_inputs,
                                           std::shared_ptr<subquery_runtime::SubqueryRegistry> registry,
                                           const SelectOptions& options);

// Drops each Filter that stands over a Scan of `table` (ASCII case ignored) whose pushed filter covers it
// (`conjuncts_covered`): the materialised scan has applied it. Walks down Filter, Project, Sort, Limit,
// TopN, Distinct and Window; an Aggregate or a join ends the walk. Never fails.
planner::LogicalPlan drop_filter_over_table(planner::LogicalPlan plan, std::string_view table);

}  // namespace korvel::sql::execution::query::select_exec
