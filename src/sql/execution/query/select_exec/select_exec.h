#pragma once
// The SELECT road: one parsed SELECT to its whole result. A SELECT with FROM binds its tables against the
// catalogs, is planned, optimised and decorrelated, and then either streams through an operator tree,
// pulled batch by batch under a cancellation check and the result memory limit, or, inside a
// transaction, with derived tables or correlated subqueries, runs materialised. EXPLAIN ANALYZE takes the
// road the statement takes, so that its profile is that of the real run. A SELECT without FROM is
// answered directly as one row of constants.
//
//   QueryResult r = exec_select(engine, "main", stmt, {.txn_id = session.txn()});
//
// Runs on the request's thread; the catalogs are read-locked only while the tables are bound.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/config/engine_settings.h"
#include "sql/execution/base/operator.h"
#include "sql/optimizer/decorrelate/decorrelate.h"
#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/execution/services/query_result.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::common {
class QueryProfile;
}  // namespace korvel::common
namespace korvel::sql::parser {
struct FromClause;
}  // namespace korvel::sql::parser

namespace korvel::sql::execution::query::select_exec {

// The log target of the SELECT road's debug events.
inline constexpr std::string_view kTarget = "korvel::sql::execution::query::select_exec";

// The per-scan statistics of EXPLAIN ANALYZE, filled by the scans of either route.
class ScanStatsCollector;

// Everything but the statement that the callers of the road may pass; the defaults are a plain query.
struct SelectOptions {
    ScanStatsCollector* scan_stats = nullptr;
    // A plan built earlier (a prepared statement's, EXPLAIN's): used as it is, unoptimised.
    std::optional<planner::LogicalPlan> plan;
    std::uint64_t txn_id = 0;  // the session's open transaction, 0 for none
    std::shared_ptr<common::QueryProfile> profile;
    std::optional<correlated::ResolvedQuery> resolved;
    std::optional<optimizer::decorrelate::CorrelatedInputs> correlated_inputs;
    // `plan` has had its joins ordered already (EXPLAIN prints the order it runs).
    bool joins_ordered = false;
    // On the streaming route, each batch goes here as it comes instead of into the result, which then
    // holds no batch: nothing is held, so no result limit applies, as for a result streamed to a client.
    std::function<void(types::RecordBatch)> on_batch;
};

// `Internal` "exec_select called with non-SELECT" for another statement.
engine::QueryResult exec_select(engine::EngineServices& engine, std::string_view current_database,
                                const parser::Statement& statement, SelectOptions options = {});

// The road of a SELECT with FROM.
engine::QueryResult run_select_pipeline(engine::EngineServices& engine, std::string_view current_database,
                                        const parser::Statement& statement, const parser::FromClause& from,
                                        SelectOptions options);

// What a drained tree produced: the first batch's columns (none when no batch came) and every batch.
struct DrainedRows {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

// Whether the drain logs each batch it takes (at debug level), as the materialised route does.
enum class DrainLog : std::uint8_t { Quiet, EachBatch };

// Pulls the root to the end of its stream; the query's cancellation check runs before every pull, the
// first included. Errors of the check and of the tree pass unchanged and drop what was gathered; the tree
// is destroyed before this returns.
DrainedRows drain_pipeline(operators::OperatorPtr root, DrainLog log = DrainLog::Quiet);
// The same pull loop, each batch handed to `on_batch` and none kept.
void drain_pipeline_into(operators::OperatorPtr root, const std::function<void(types::RecordBatch)>& on_batch);

// Appends `batch` when `total` plus its size stays within `limit`; else `ResourceBusy` "query result
// exceeded memory limit of {} MB; add filters or LIMIT" and nothing changes.
void push_result_batch(std::vector<types::RecordBatch>& batches, std::uint64_t& total, types::RecordBatch batch,
                       std::uint64_t limit);

// The bytes a query's result may hold: the smallest of half the query memory limit (none for 0 or 2^44
// MB and more), half `max_message_size` and 2^31 - 1.
std::uint64_t result_memory_limit();
std::uint64_t result_memory_limit(const common::config::ExecutionLimits& limits);

}  // namespace korvel::sql::execution::query::select_exec
