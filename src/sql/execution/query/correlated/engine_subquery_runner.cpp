/*
 * Answers the subqueries that planning can run alone, and gathers the table contents for those it
 * cannot. `fold` and `fold_all` put results into the tree; `run_derived_tables` instead yields an
 * `EngineReads`, whose `read_tables` collects schemas and batches and whose `keep` then registers
 * them and returns the snapshot id. Tables read on the way are cached in the registry under its
 * mutex, so subqueries planned with the same registry reuse one read.
 */
#include "sql/execution/query/correlated/engine_subquery_runner.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/services/query_result.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/parser/statement.h"
#include "sql/planner/table_refs.h"

namespace korvel::sql::execution::query::correlated {

using engine::QueryResult;
using parser::Expr;
using parser::Statement;
using Kind = parser::CorrelatedSubquery::Kind;
using subquery_runtime::SubqueryRegistry;
using subquery_runtime::SubquerySnapshot;
using subquery_runtime::TableSnapshot;
using types::ScalarValue;

namespace {

// The schemas and batches of every table the subquery's FROM clause names: derived tables from the
// subquery's own results, real tables from the registry's snapshots, each read at most once per query.
class EngineReads final : public planner::SubqueryRunner::Reads {
  public:
    EngineReads(engine::EngineServices& engine, std::string_view db, SubqueryRegistry& registry,
                std::uint64_t txn_id, DerivedTables derived)
        : engine_(engine), db_(db), registry_(registry), txn_id_(txn_id), derived_(std::move(derived)) {}

    // Returns a reference into `snapshot_`, which `keep` moves from, so the map must not be used
    // after `keep`. Repeated calls add to the same snapshot.
    const planner::TableSchemaMap& read_tables(const parser::FromClause& from) override {
        for (const planner::TableRefEntry& entry : planner::collect_table_refs(from, db_)) {
            const std::string& key = entry.qualified_name;
            // Derived results stay out of the registry's table cache: they belong to this one
            // subquery, and another may use the same key for a different result.
            if (entry.database == kDerivedDatabase) {
                const auto it = derived_.find(key);
                if (it == derived_.end()) {
                    throw DbError::internal(fmt::format("missing materialized derived table '{}'", key));
                }
                snapshot_.schemas.insert_or_assign(key, types::Schema{it->second.columns});
                snapshot_.batches.insert_or_assign(key, it->second.batches);
                continue;
            }
            std::optional<TableSnapshot> table;
            {
                std::lock_guard lock(registry_.mutex);
                if (const auto it = registry_.table_snapshots.find(key); it != registry_.table_snapshots.end()) {
                    // Copied out, because a reference into the map would be used after the lock is
                    // released.
                    table = it->second;
                }
            }
            if (!table) {
                // Read without the lock: the read is a query of its own.
                table = snapshot_table(engine_, entry, txn_id_);
                // The mutex was free during the read, so the key may have been stored meanwhile.
                // The later store wins, and this query goes on with the rows it read itself.
                std::lock_guard lock(registry_.mutex);
                registry_.table_snapshots.insert_or_assign(key, *table);
            }
            snapshot_.schemas.insert_or_assign(key, types::Schema{std::move(table->columns)});
            snapshot_.batches.insert_or_assign(key, std::move(table->batches));
        }
        return snapshot_.schemas;
    }

    // Moves the gathered snapshot into the registry, so it is called once, after the last
    // `read_tables`.
    std::uint64_t keep() override {
        std::lock_guard lock(registry_.mutex);
        return subquery_runtime::register_snapshot(registry_, std::move(snapshot_));
    }

  private:
    engine::EngineServices& engine_;
    std::string_view db_;
    SubqueryRegistry& registry_;
    std::uint64_t txn_id_;
    DerivedTables derived_;
    SubquerySnapshot snapshot_;
};

}  // namespace

Expr EngineSubqueryRunner::fold(Kind kind, bool negated, const Expr* lhs, const Statement& subquery) {
    switch (kind) {
        case Kind::Exists: {
            const bool found = select_exec::eval_exists_subquery(engine_, db_, subquery, txn_id_);
            // The inequality applies the negation: a row found under NOT EXISTS gives true !=
            // true, which is false.
            return Expr::Literal{ScalarValue::boolean(found != negated)};
        }
        case Kind::Scalar: return select_exec::scalar_subquery_literal(engine_, db_, subquery, txn_id_);
        case Kind::In: break;
    }
    // Checked before the subquery runs, so a missing tested expression fails without an execution.
    if (lhs == nullptr) throw InternalFault("an IN subquery planned without its tested expression");
    Expr::In in;
    select_exec::InSubqueryAnswer answer = select_exec::in_subquery_answer(engine_, db_, subquery, txn_id_);
    // An IN stays an expression, not a literal, because `lhs` still has to be tested against the
    // values. The list sits behind a shared pointer to const, so copies of the node can share it.
    in.answer = std::make_shared<const std::vector<ScalarValue>>(std::move(answer.values));
    in.answer_scale = answer.decimal_scale;
    in.expr = parser::make_box<Expr>(*lhs);
    in.negated = negated;
    return in;
}

void EngineSubqueryRunner::fold_all(Statement& statement) {
    select_exec::materialize_statement_subqueries(engine_, db_, statement, txn_id_);
}

std::unique_ptr<planner::SubqueryRunner::Reads> EngineSubqueryRunner::run_derived_tables(Statement& statement) {
    DerivedTables derived = collect_derived_tables(statement, engine_, db_, txn_id_);
    // The derived results move into the reader and live as long as it does; the engine, the
    // database name and the registry are only borrowed and must outlive it.
    return std::make_unique<EngineReads>(engine_, db_, registry_, txn_id_, std::move(derived));
}

// Builds the query as a tree instead of SQL text, so database and table names need no quoting. The
// caller's transaction id goes with it.
TableSnapshot snapshot_table(engine::EngineServices& engine, const planner::TableRefEntry& entry,
                             std::uint64_t txn_id) {
    Statement::Select select;
    select.select_list.push_back(parser::SelectItem{parser::SelectItem::Star{}});
    parser::TableRef::Table table;
    table.name = parser::ObjectName{entry.database, entry.table};
    select.from = parser::make_box<parser::FromClause>(parser::FromClause{parser::TableRef{std::move(table)}});
    const Statement statement{std::move(select)};
    QueryResult result = select_exec::exec_select(engine, entry.database, statement, {.txn_id = txn_id});
    // `result` still owns the rows this points into, which is why they are moved out before the
    // function returns.
    auto* rows = std::get_if<QueryResult::Rows>(&result.value);
    if (rows == nullptr) {
        throw DbError::sql(fmt::format("failed to snapshot table '{}.{}'", entry.database, entry.table));
    }
    return TableSnapshot{std::move(rows->schema), subquery_runtime::into_shared_batches(std::move(rows->batches))};
}

}  // namespace korvel::sql::execution::query::correlated
