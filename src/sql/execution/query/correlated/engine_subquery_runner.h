#pragma once
// Subquery planning's runner over the engine: the standalone tries through the SELECT road, the derived
// tables run once, and each table a correlated subquery names read once per query into the registry's
// snapshots, with the statement's transaction id, so every read sees the transaction's own rows. Runs on
// the request's thread; the registry lock is taken only for short look-ups and stores.
//
//   EngineSubqueryRunner runner(engine, "main", *registry, txn_id);
//   planner::plan_statement_subqueries(stmt, runner, &outer_scope, true);

#include <cstdint>
#include <memory>
#include <string_view>

#include "sql/planner/subquery_planner.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
struct TableSnapshot;
}  // namespace korvel::sql::execution::subquery_runtime
namespace korvel::sql::planner {
struct TableRefEntry;
}  // namespace korvel::sql::planner

namespace korvel::sql::execution::query::correlated {

// Borrows all four for its life.
class EngineSubqueryRunner final : public planner::SubqueryRunner {
  public:
    EngineSubqueryRunner(engine::EngineServices& engine, std::string_view current_database,
                         subquery_runtime::SubqueryRegistry& registry, std::uint64_t txn_id)
        : engine_(engine), db_(current_database), registry_(registry), txn_id_(txn_id) {}

    parser::Expr fold(parser::CorrelatedSubquery::Kind kind, bool negated, const parser::Expr* lhs,
                      const parser::Statement& subquery) override;
    void fold_all(parser::Statement& statement) override;
    std::unique_ptr<Reads> run_derived_tables(parser::Statement& statement) override;

  private:
    engine::EngineServices& engine_;
    std::string_view db_;
    subquery_runtime::SubqueryRegistry& registry_;
    std::uint64_t txn_id_;
};

// SELECT * of the table through the SELECT road, whole; `Sql` "failed to snapshot table '{}.{}'" when the
// road answers a count.
subquery_runtime::TableSnapshot snapshot_table(engine::EngineServices& engine,
                                               const planner::TableRefEntry& entry, std::uint64_t txn_id);

}  // namespace korvel::sql::execution::query::correlated
