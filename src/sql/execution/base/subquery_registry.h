#pragma once
// The per-query state of correlated subqueries: the snapshot of every correlated subquery (the schemas and
// batches of its tables, and the cache of its raw results per distinct outer values) and the table
// snapshots they share. One registry per resolved SELECT, shared by the resolved query, the execution
// context and its filters and projections; all content behind the one registry lock, held while one row
// of a correlated subquery is evaluated.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
class StorageContext;
using StorageContextPtr = std::shared_ptr<const StorageContext>;
}  // namespace korvel::storage::segment

namespace korvel::sql::execution::subquery_runtime {

using SharedBatches = std::vector<std::shared_ptr<types::RecordBatch>>;

// One table as correlated planning read it once.
struct TableSnapshot {
    std::vector<types::ColumnDef> columns;
    SharedBatches batches;
};

// The raw result of one run, before `negated` or the tested value apply; alternatives in the order of
// `CorrelatedKind`.
struct CachedSubqueryResult {
    struct Exists {
        bool any = false;
    };
    struct Scalar {
        types::ScalarValue value;
    };
    struct In {
        std::vector<types::ScalarValue> values;
    };
    std::variant<Exists, Scalar, In> value;
};

// One correlated subquery: its tables by FROM key, and its results by parameter key (bounded).
struct SubquerySnapshot {
    planner::TableSchemaMap schemas;
    std::unordered_map<std::string, SharedBatches> batches;
    std::unordered_map<std::string, CachedSubqueryResult> cache;
};

class SubqueryRegistry {
  public:
    SubqueryRegistry() = default;
    SubqueryRegistry(const SubqueryRegistry&) = delete;
    SubqueryRegistry& operator=(const SubqueryRegistry&) = delete;

    // A new empty registry behind a shared handle; `storage` serves the sorts, joins and aggregates of the
    // per-row runs (a run that needs none may go without).
    static std::shared_ptr<SubqueryRegistry> create(storage::segment::StorageContextPtr storage = nullptr);

    // Set once, before the registry is shared; not behind the lock.
    storage::segment::StorageContextPtr storage;

    std::mutex mutex;  // the registry lock
    std::unordered_map<std::uint64_t, SubquerySnapshot> snapshots;
    std::uint64_t last_id = 0;
    // Table key ("db.table", or the bare name as written) -> the table read once; never a derived table.
    std::unordered_map<std::string, TableSnapshot> table_snapshots;
};

// With the registry lock held: stores `snapshot` under the next number and returns it (from 1).
std::uint64_t register_snapshot(SubqueryRegistry& registry, SubquerySnapshot snapshot);

// Whether the registry holds any snapshot (takes the lock).
bool has_snapshots(SubqueryRegistry& registry);

// The subquery's value for every row of the batch, in row order; the batch presents the enclosing FROM
// clause's columns in binding order, which `params` address. Each distinct set of parameter values runs the
// subquery once, in memory over its snapshot, under the registry lock. Without a registry, the `Sql` error
// "correlated subquery cannot be evaluated in this context (no subquery registry); correlated subqueries
// are only supported in SELECT queries"; an id the registry does not hold is an `Internal` error before
// any row.
std::vector<types::ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery,
                                                const types::RecordBatch& batch, SubqueryRegistry* registry);

// One value per parameter, in `params` order, from the row's columns (NULL INT64 where the position lies
// past the batch or yields nothing).
std::vector<types::ScalarValue> param_values(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& params,
                                             const types::RecordBatch& batch, std::size_t row);

}  // namespace korvel::sql::execution::subquery_runtime
