/*
 * Computes the value of a correlated subquery for each row of an outer batch. The outer values a
 * row supplies are bound into a copy of the subquery's statement, which is planned, optimized and
 * run over a snapshot of tables registered beforehand; the raw result is then turned into the
 * row's value. Raw results are cached in the snapshot under the text of the bound values, so rows
 * with equal values share one run. The registry's mutex guards that cache and stays held during a
 * run, so runs of one registry take turns.
 */
#include "sql/execution/base/subquery_registry.h"

#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/planner/params.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/optimizer/optimizer.h"
#include "sql/planner/context.h"
#include "sql/planner/from_planner.h"
#include "sql/planner/select.h"
#include "storage/segment/context.h"

namespace korvel::sql::execution::subquery_runtime {

using parser::Expr;
using parser::Statement;
using planner::CorrelatedKind;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

// Beyond this many distinct parameter sets a subquery's cache gives up one entry per new set.
constexpr std::size_t kMaxCachedResults = 65536;

// Each value's diagnostic text (type and payload, NULL apart) behind its length, so no two different
// lists of values concatenate to one key.
std::string rt_param_key(const std::vector<ScalarValue>& values) {
    // Texts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; without the lengths
    // both would read "abc".
    std::string key;
    for (const ScalarValue& v : values) {
        const std::string text = v.debug();
        key += fmt::format("{}:", text.size());
        key += text;
    }
    return key;
}

// A cached result of another kind than the subquery's is not its answer.
bool rt_cached_fits(const CachedSubqueryResult& cached, const CorrelatedKind& kind) {
    // Compares positions within two different variants, so both types must list their kinds in the
    // same order.
    return cached.value.index() == kind.value.index();
}

// The bound subquery: its own WHERE, then each bound correlated conjunct, joined left-deep.
Statement rt_bound_statement(const planner::CorrelatedSubqueryPlan& subquery, const std::vector<ScalarValue>& values,
                             std::span<const std::optional<std::uint32_t>> scales) {
    if (!subquery.stmt) throw InternalFault("a correlated subquery without its statement");
    // The plan's statement stays unbound, because the next set of values starts from it again.
    Statement copy = *subquery.stmt;
    planner::bind_known_params(copy, values, scales);
    // Without conjuncts the bound copy is complete, and only past this point must it be a SELECT.
    if (subquery.conjuncts.empty()) return copy;
    auto* select = copy.as_if<Statement::Select>();
    if (select == nullptr) throw InternalFault("a correlated subquery that is not a SELECT");
    std::vector<Expr> parts;
    parts.reserve(subquery.conjuncts.size() + 1);
    if (select->where_clause) parts.push_back(std::move(*select->where_clause));
    for (const Expr& c : subquery.conjuncts) {
        Expr bound = c;
        // The conjuncts are held outside the statement, so binding the copy above did not reach
        // them.
        planner::bind_known_params(bound, values, scales);
        parts.push_back(std::move(bound));
    }
    // The early return guarantees at least one conjunct here, which the dereference below counts
    // on.
    std::optional<Expr> where = planner::conjoin_exprs(std::move(parts));
    select->where_clause = parser::make_box<Expr>(std::move(*where));
    return copy;
}

// One run over the snapshot, the raw result of the subquery's kind. Called with the registry lock held.
CachedSubqueryResult rt_run(const planner::CorrelatedSubqueryPlan& subquery, const SubquerySnapshot& snapshot,
                            const std::vector<ScalarValue>& values,
                            std::span<const std::optional<std::uint32_t>> scales,
                            const storage::segment::StorageContextPtr& storage) {
    const Statement bound = rt_bound_statement(subquery, values, scales);
    // Planned anew for each set of values, after binding, so the optimizer works on the bound
    // statement.
    planner::LogicalPlan plan =
        optimizer::optimize(planner::plan_select(bound, planner::PlanContext{&snapshot.schemas}));
    // No registry below: one level of correlation, so a run evaluates no correlated subquery itself.
    operators::OperatorPtr root = execute_materialized(std::move(plan), snapshot.batches, nullptr, storage);

    if (std::holds_alternative<CorrelatedKind::Exists>(subquery.kind.value)) {
        // Stops at the first batch with a row and pulls nothing further. A batch without rows does
        // not mean the end; only an absent batch does.
        while (std::optional<RecordBatch> batch = root->next_batch()) {
            if (batch->num_rows() > 0) return {CachedSubqueryResult::Exists{true}};
        }
        return {CachedSubqueryResult::Exists{false}};
    }
    if (std::holds_alternative<CorrelatedKind::Scalar>(subquery.kind.value)) {
        std::uint64_t rows = 0;
        std::optional<ScalarValue> first;
        while (std::optional<RecordBatch> batch = root->next_batch()) {
            // Protects the access to column 0 below; rows of a batch without columns are not
            // counted.
            if (batch->columns().empty()) continue;
            if (!first && batch->num_rows() > 0) first = batch->columns()[0].scalar(0);
            rows += batch->num_rows();
        }
        // Every batch is drained first, so the message carries the full count: batches of 1 and 2
        // rows report 3. The throw happens before anything is cached, so the same values would run
        // again.
        if (rows > 1) throw DbError::sql(fmt::format("scalar subquery returned more than one row ({})", rows));
        // No row: the NULL of the type the subquery's column was given, so that the column it feeds keeps
        // one type.
        return {CachedSubqueryResult::Scalar{first ? std::move(*first) : ScalarValue::null(subquery.result_type)}};
    }
    // What remains is IN. Duplicates and NULLs of the first column are kept, since a NULL in the
    // list can change the answer.
    CachedSubqueryResult::In in;
    while (std::optional<RecordBatch> batch = root->next_batch()) {
        if (batch->columns().empty()) continue;
        const types::ColumnArray& column = batch->columns()[0];
        for (std::size_t r = 0; r < batch->num_rows(); ++r) in.values.push_back(column.scalar(r));
    }
    return {std::move(in)};
}

// x IN (list) with SQL's NULL rules: NULL for a NULL x, and for no match over a list holding NULL.
ScalarValue rt_in_value(const ScalarValue& tested, const std::vector<ScalarValue>& list, bool negated) {
    if (tested.is_null()) return ScalarValue::null(DataType::Bool);
    // A NULL must not end the search, as a later match still decides: 2 IN (NULL, 2) is true, 3 IN
    // (NULL, 2) is NULL and 3 IN (1, 2) is false. Negation swaps true and false and leaves NULL
    // alone.
    bool saw_null = false;
    for (const ScalarValue& v : list) {
        if (v.is_null()) {
            saw_null = true;
            continue;
        }
        if (filter::compare_scalars(v, parser::BinaryOperator::Eq, tested)) return ScalarValue::boolean(!negated);
    }
    if (saw_null) return ScalarValue::null(DataType::Bool);
    return ScalarValue::boolean(negated);
}

// Negation is applied here and not in the cached result, which stays raw. The `std::get` calls on
// `kind` throw if the kinds differ, so callers check with `rt_cached_fits` first.
ScalarValue rt_row_value(const CachedSubqueryResult& raw, const CorrelatedKind& kind, const ScalarValue* tested) {
    if (const auto* exists = std::get_if<CachedSubqueryResult::Exists>(&raw.value)) {
        // A row found under NOT EXISTS compares true with true and gives false; none found gives
        // true.
        return ScalarValue::boolean(exists->any != std::get<CorrelatedKind::Exists>(kind.value).negated);
    }
    if (const auto* scalar = std::get_if<CachedSubqueryResult::Scalar>(&raw.value)) return scalar->value;
    const auto& in = std::get<CachedSubqueryResult::In>(raw.value);
    if (tested == nullptr) return ScalarValue::null(DataType::Bool);
    return rt_in_value(*tested, in.values, std::get<CorrelatedKind::In>(kind.value).negated);
}

}  // namespace

// The context is kept because every later run passes it to the operators it builds.
std::shared_ptr<SubqueryRegistry> SubqueryRegistry::create(storage::segment::StorageContextPtr storage) {
    auto registry = std::make_shared<SubqueryRegistry>();
    registry->storage = std::move(storage);
    return registry;
}

std::uint64_t register_snapshot(SubqueryRegistry& registry, SubquerySnapshot snapshot) {
    // The id returned has to reach the plan as `subquery.id`, the key by which `eval_correlated`
    // finds the snapshot.
    const std::uint64_t id = ++registry.last_id;
    registry.snapshots.insert_or_assign(id, std::move(snapshot));
    return id;
}

bool has_snapshots(SubqueryRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return !registry.snapshots.empty();
}

// Returns one value per row, in row order. Outer values 7, 7, 9 cost two runs when nothing is
// cached yet: the second row finds the first one's result.
std::vector<ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery, const RecordBatch& batch,
                                         SubqueryRegistry* registry) {
    if (registry == nullptr) {
        throw DbError::sql(
            "correlated subquery cannot be evaluated in this context (no subquery registry); correlated "
            "subqueries are only supported in SELECT queries");
    }
    // Snapshots are never removed while the registry lives, so the entry stays where it is.
    SubquerySnapshot* snapshot = nullptr;
    {
        // Held for the lookup alone. The left side of an IN is evaluated next with the same
        // registry, and a correlated subquery inside it would need this mutex again.
        std::lock_guard lock(registry->mutex);
        const auto found = registry->snapshots.find(subquery.id);
        if (found == registry->snapshots.end()) {
            throw DbError::internal(fmt::format(
                "missing correlated subquery snapshot #{}; the query was probably re-planned outside the execution "
                "pass that bound it",
                subquery.id));
        }
        snapshot = &found->second;
    }
    std::vector<ScalarValue> tested;
    const bool is_in = std::holds_alternative<CorrelatedKind::In>(subquery.kind.value);
    // Evaluated once for the whole batch, then read by row index in the loop.
    if (is_in && subquery.lhs) tested = filter::evaluate_expr(*subquery.lhs, batch, registry);

    // The scale of each DECIMAL outer column, in the order of the values, which lack it.
    std::vector<std::optional<std::uint32_t>> scales;
    // One entry per parameter, in the same order as `param_values` fills its list, since binding
    // pairs the two by position.
    scales.reserve(subquery.params.size());
    for (const auto& [number, position] : subquery.params) {
        (void)number;
        const auto& defs = batch.schema().columns;
        if (position < defs.size() && defs[position].data_type == DataType::Decimal) {
            // A negative scale counts as 0: a scale of 2 stays 2, and -3 becomes 0.
            scales.emplace_back(static_cast<std::uint32_t>(defs[position].scale < 0 ? 0 : defs[position].scale));
        } else {
            scales.emplace_back(std::nullopt);
        }
    }
    std::vector<ScalarValue> out;
    out.reserve(batch.num_rows());
    for (std::size_t row = 0; row < batch.num_rows(); ++row) {
        // Checked per row and before locking, because each row may start a whole query.
        common::query_cancel::check_current();
        const std::vector<ScalarValue> values = param_values(subquery.params, batch, row);
        const std::string key = rt_param_key(values);

        // Held from the lookup until the row's value is made. Otherwise another thread could evict
        // the entry `hit` points to, or run the same values a second time.
        std::lock_guard lock(registry->mutex);
        auto hit = snapshot->cache.find(key);
        if (hit == snapshot->cache.end() || !rt_cached_fits(hit->second, subquery.kind)) {
            CachedSubqueryResult raw = rt_run(subquery, *snapshot, values, scales, registry->storage);
            // Evicts whichever entry comes first in the container, without regard to age or use.
            // Doing so after the run means a run that throws costs no entry, and doing so before
            // the insert keeps the size within the limit.
            if (snapshot->cache.size() >= kMaxCachedResults) snapshot->cache.erase(snapshot->cache.begin());
            // Assigns as well as inserts, so a cached result of the wrong kind is replaced. It
            // also renews `hit`, which the eviction may have invalidated.
            hit = snapshot->cache.insert_or_assign(key, std::move(raw)).first;
        }
        // Left null for EXISTS and scalar subqueries, and for an IN without a value for this row,
        // which then yields NULL.
        const ScalarValue* tested_value = is_in && row < tested.size() ? &tested[row] : nullptr;
        out.push_back(rt_row_value(hit->second, subquery.kind, tested_value));
    }
    return out;
}

// The result follows the order of `params`, which both the cache key and the binding depend on.
std::vector<ScalarValue> param_values(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& params,
                                      const RecordBatch& batch, std::size_t row) {
    std::vector<ScalarValue> out;
    out.reserve(params.size());
    for (const auto& [number, position] : params) {
        (void)number;
        if (position < batch.columns().size() && row < batch.num_rows()) {
            out.push_back(batch.columns()[position].scalar(row));
        } else {
            // A position or row outside the batch still adds a value, so the list is always as
            // long as `params`.
            out.push_back(ScalarValue::null(DataType::Int64));
        }
    }
    return out;
}


}  // namespace korvel::sql::execution::subquery_runtime
