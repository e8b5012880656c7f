/*
 * Turns plan parts into operators, each new one taking ownership of its input, so that the calls
 * build a tree from the leaves up. Limits are read from the settings inside each call, and the
 * storage context supplies the query's memory pool or a place to spill. For a sort over a narrowed
 * scan the calls have an order: narrowed_scan_columns reads the plan, narrow_sort_input then
 * changes keys, schema and child together, and only after that do make_sort or make_top_n take
 * them.
 */
#include "sql/execution/operator_parts/operator_parts.h"

#include <algorithm>
#include <utility>

#include "base/saturating.h"
#include "common/config/settings.h"
#include "common/query_memory.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/distinct.h"
#include "sql/execution/operators/join.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/schema_adapter.h"
#include "sql/execution/operators/semi_join.h"
#include "sql/execution/operators/sort.h"
#include "sql/execution/operators/topn.h"
#include "sql/execution/operators/window.h"
#include "storage/spill/spill.h"

namespace korvel::sql::execution::query::select_exec {

using operators::OperatorPtr;
using storage::segment::StorageContextPtr;
namespace ops = operators;

std::uint64_t operator_memory_limit() {
    return common::QueryMemoryPool::limit_for(common::config::buffer_settings().query_memory_limit_mb);
}

std::optional<std::vector<std::uint64_t>> narrowed_scan_columns(const planner::LogicalPlan& plan) {
    using P = planner::LogicalPlan;
    // The walk steps over nodes that hand rows on with their columns unchanged. A node of another
    // kind ends it, and unless that node is a Scan the answer is nullopt.
    const P* node = &plan;
    for (;;) {
        if (const auto* f = node->as_if<P::Filter>()) {
            node = f->input.get();
        } else if (const auto* l = node->as_if<P::Limit>()) {
            node = l->input.get();
        } else if (const auto* s = node->as_if<P::Sort>()) {
            node = s->input.get();
        } else if (const auto* t = node->as_if<P::TopN>()) {
            node = t->input.get();
        } else {
            break;
        }
    }
    const auto* scan = node->as_if<P::Scan>();
    // A projection as long as the table's column list does not count as narrowed: of 10 table
    // columns, a projection of 3 is returned and one of 10 gives nullopt.
    if (scan == nullptr || !scan->projection || scan->projection->size() >= scan->schema.columns.size())
        return std::nullopt;
    return scan->projection;
}

OperatorPtr reshape_to(const types::Schema& columns, OperatorPtr child) {
    return std::make_unique<ops::SchemaAdapterExec>(columns.columns, std::move(child));
}

void narrow_sort_input(std::vector<planner::SortKey>& keys, types::Schema& schema,
                       const std::vector<std::uint64_t>& columns, OperatorPtr& child) {
    // Keys are rewritten in a copy, so that a key without a place in the narrow batch leaves the
    // caller's keys as they were.
    std::vector<planner::SortKey> narrowed = keys;
    bool plain = true;
    for (planner::SortKey& k : narrowed) {
        auto* c = k.expr.as_if<planner::PlanExpr::Column>();
        // A key that is no plain column and a column the scan does not read both end as
        // columns.end(), so one test below covers them.
        const auto at = c != nullptr ? std::find(columns.begin(), columns.end(), c->index) : columns.end();
        if (at == columns.end()) {
            plain = false;
            break;
        }
        // The index changes from the position in the table to the position in the batch: with
        // columns {4, 7, 9}, a key on 7 becomes a key on 1.
        c->index = static_cast<std::uint64_t>(at - columns.begin());
    }
    types::Schema narrow;
    for (const std::uint64_t p : columns) {
        // A position outside the schema also leads to whole rows. The loop appends nothing more
        // from then on, as the partly built schema is dropped.
        if (p >= schema.columns.size()) plain = false;
        if (plain) narrow.columns.push_back(schema.columns[p]);
    }
    if (!plain) {
        // Keys and schema stay as they came, because their indexes count positions in the full
        // schema.
        child = reshape_to(schema, std::move(child));
        return;
    }
    // Whole rows are only the rows the sort keeps; the select list above finds its columns by name.
    child = reshape_to(narrow, std::move(child));
    // Keys, schema and child must change together, since the new indexes fit the narrow columns
    // alone. The adapter is made first because it still reads `narrow`, which is moved away here.
    keys = std::move(narrowed);
    schema = std::move(narrow);
}

OperatorPtr empty_scan() { return std::make_unique<ops::ScanExec>(ops::ScanExec::preloaded({})); }

OperatorPtr make_join(planner::JoinPlan join, const BuildInput& build, const StorageContextPtr& storage,
                      std::optional<bool> build_left) {
    // Each schema serves twice, its columns for the adapter and the whole for the join, so it may
    // be moved only after both adapters exist.
    types::Schema left_schema = join.left_schema.to_schema();
    types::Schema right_schema = join.right_schema.to_schema();
    // The two inputs are built in separate statements to fix their order; as arguments of one
    // call, either could be built first.
    OperatorPtr left = std::make_unique<ops::SchemaAdapterExec>(left_schema.columns, build(std::move(*join.left)));
    OperatorPtr right = std::make_unique<ops::SchemaAdapterExec>(right_schema.columns, build(std::move(*join.right)));
    auto op = std::make_unique<ops::JoinExec>(std::move(left), std::move(right), join.join_type, std::move(join.condition),
                                              std::move(left_schema), std::move(right_schema),
                                              join.output_schema.to_schema(),
                                              ops::JoinSettings::from_limits(common::config::buffer_settings()),
                                              storage::spill::SpillPlace{storage});
    // This tests for presence, not truth: an optional holding false is passed on too.
    if (build_left) op->set_build_left(*build_left);
    return op;
}

OperatorPtr make_semi_join(planner::SemiJoinPlan join, const BuildInput& build, const StorageContextPtr& storage) {
    types::Schema left_schema = join.left_schema.to_schema();
    types::Schema right_schema = join.right_schema.to_schema();
    OperatorPtr left = std::make_unique<ops::SchemaAdapterExec>(left_schema.columns, build(std::move(*join.left)));
    OperatorPtr right = std::make_unique<ops::SchemaAdapterExec>(right_schema.columns, build(std::move(*join.right)));
    // Unlike make_join, this hands over a byte budget and the address of the query's memory pool,
    // and no spill place.
    return std::make_unique<ops::SemiJoinExec>(std::move(left), std::move(right), std::move(join.condition),
                                               std::move(left_schema), std::move(right_schema), join.is_anti,
                                               operator_memory_limit(), &storage->query_memory());
}

OperatorPtr make_hash_aggregate(std::vector<planner::PlanExpr> group_by, std::vector<planner::AggregateExpr> aggregates,
                                std::optional<planner::PlanExpr> having, types::Schema input_schema, OperatorPtr input,
                                const StorageContextPtr& storage) {
    auto op = std::make_unique<ops::aggregate::AggregateExec>(
        std::move(group_by), std::move(aggregates), std::move(input_schema), std::move(input),
        ops::aggregate::AggregateLimits::from_limits(common::config::buffer_settings()),
        storage::spill::SpillPlace{storage});
    if (having) op->set_filter(std::move(having));
    return op;
}

OperatorPtr make_sort(std::vector<planner::SortKey> keys, types::Schema input_schema, OperatorPtr input,
                      const StorageContextPtr& storage) {
    return std::make_unique<ops::SortExec>(std::move(keys), std::move(input_schema), std::move(input),
                                           std::max<std::uint64_t>(operator_memory_limit(), 1),
                                           common::config::buffer_settings().spill_batch_rows,
                                           storage::spill::SpillPlace{storage});
}

OperatorPtr make_top_n(std::vector<planner::SortKey> keys, types::Schema input_schema, OperatorPtr input,
                       std::uint64_t limit, std::uint64_t offset, const StorageContextPtr& storage,
                       std::shared_ptr<scan::TopNCut> cut) {
    // A k too large for the budget is sorted instead, where the rows can spill.
    auto fallback = [keys, input_schema, storage](OperatorPtr rows) {
        // These are the lambda's own copies, taken before the originals are moved into the
        // operator below. They are copied again here, so the fallback does not use them up.
        return make_sort(keys, input_schema, std::move(rows), storage);
    };
    // LIMIT 10 OFFSET 5 has to keep 15 rows. The addition saturates because a wrapped sum would
    // give a small count and lose rows.
    auto top_n = std::make_unique<ops::TopNExec>(std::move(keys), std::move(input_schema), std::move(input),
                                                 base::saturating_add(limit, offset), operator_memory_limit(),
                                                 storage->query_memory());
    top_n->set_sort_fallback(std::move(fallback));
    if (cut) top_n->share_cut(std::move(cut));
    OperatorPtr top = std::move(top_n);
    // Without an offset the rows kept are already the answer. Otherwise the limit drops the first
    // `offset` of them, so of 15 kept rows the last 10 come out.
    if (offset == 0) return top;
    return std::make_unique<ops::LimitExec>(std::move(top), limit, offset);
}

OperatorPtr make_window(std::vector<planner::WindowFuncPlan> funcs, types::Schema input_schema, OperatorPtr input,
                        const StorageContextPtr& storage) {
    return std::make_unique<ops::WindowExec>(std::move(funcs), std::move(input_schema), std::move(input),
                                             operator_memory_limit(), storage->query_memory());
}

OperatorPtr make_distinct(OperatorPtr input, const StorageContextPtr& storage) {
    // Only the query's pool bounds the set of values here: neither a budget of its own nor a spill
    // place is given.
    return std::make_unique<ops::DistinctExec>(std::move(input), storage->query_memory());
}

}  // namespace korvel::sql::execution::query::select_exec
