/*
 * Simplifies a logical plan before it runs, by removing work that the scan or the stored row order
 * already does. reorder_joins drops covered Filters, reorders the joins and then tries to remove a
 * Sort at the root. For the Sort, the plan is first walked down to its scan, the keys are matched
 * with the table's cluster key, and footers_prove_order then checks the segment footers. Each test
 * leans one way: when something cannot be shown, the Filter or Sort stays in the plan.
 */
#include "sql/execution/query/select_exec/prepare.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sql/execution/scan/executor.h"
#include "sql/optimizer/join_order.h"
#include "sql/optimizer/rule_util.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/store.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/footer.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::query::select_exec {

namespace {

using planner::LogicalPlan;
using planner::PlanExpr;
using planner::SortKey;
using P = LogicalPlan;
using Op = planner::BinaryOperator;
using storage::catalog::schema::TableMeta;
using types::ScalarValue;

// The order of the arguments matters, so a caller that accepts both "a < 5" and "5 > a" has to ask
// twice with the sides swapped.
bool pr_column_and_literal(const PlanExpr& a, const PlanExpr& b) {
    return a.is<PlanExpr::Column>() && b.is<PlanExpr::Literal>();
}

// The node's single input when the filter walk descends into it: not below a Distinct or a Window.
planner::Box<LogicalPlan>* pr_walked_input(LogicalPlan& p) {
    if (p.is<P::Distinct>() || p.is<P::Window>()) return nullptr;
    return optimizer::detail::unary_input(p);
}

// The whole pushed filter must be simple, not just the conjuncts that match; one complex conjunct
// in it keeps the Filter.
bool pr_covered_by_scan(const planner::FilterPlan& f, const planner::ScanPlan& s) {
    return s.pushed_filter && is_simple_predicate(*s.pushed_filter) && conjuncts_covered(f.predicate, *s.pushed_filter);
}

// Dereferences ctx.memtable_store without a test, so the caller must have checked it; the hot
// store is optional. Memtables and hot stores that exist but hold no rows do not count.
bool pr_in_memory_rows(const ExecContext& ctx, const TableMeta& meta) {
    for (const storage::memtable::MemtablePtr& m : ctx.memtable_store->table_memtables(meta.database, meta.name)) {
        if (m->row_count() != 0) return true;
    }
    if (ctx.hot_store) {
        const std::shared_ptr<storage::hot_store::HotStore> hot = ctx.hot_store->get(meta.database, meta.name);
        if (hot && hot->resident_rows() != 0) return true;
    }
    return false;
}

// Each leading sort key is a plain ascending column at these positions.
bool pr_leads_with(const std::vector<SortKey>& keys, const std::vector<std::uint64_t>& columns) {
    // Extra keys at the end are fine, since they only break ties: keys (a, b) lead with (a), but
    // keys (a) do not lead with (a, b).
    if (keys.size() < columns.size()) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto* c = keys[i].expr.as_if<PlanExpr::Column>();
        if (keys[i].desc || c == nullptr || c->index != columns[i]) return false;
    }
    return true;
}

// The scan below the Sort and the sort keys as positions of its columns. The rows reach the Sort in the
// scan's order only through nodes that keep it: a Filter, a Project of plain columns (which renumbers the
// keys), a Limit, and a TopN that itself orders by these keys first.
struct OrderedScan {
    const planner::ScanPlan* scan = nullptr;
    std::vector<std::uint64_t> columns;
};

// Follows the keys from the Sort down to its scan, or returns none as soon as a node or key breaks
// the chain. A join, an Aggregate or any other node not named below ends it that way.
std::optional<OrderedScan> pr_ordered_scan(const planner::SortPlan& sort) {
    OrderedScan out;
    for (const SortKey& k : sort.sort_keys) {
        const auto* c = k.expr.as_if<PlanExpr::Column>();
        if (k.desc || c == nullptr) return std::nullopt;
        out.columns.push_back(c->index);
    }
    if (out.columns.empty()) return std::nullopt;
    bool limited = false;
    const LogicalPlan* node = sort.input.get();
    for (;;) {
        if (const auto* f = node->as_if<P::Filter>()) {
            node = f->input.get();
        } else if (const auto* l = node->as_if<P::Limit>()) {
            limited = true;
            node = l->input.get();
        } else if (const auto* t = node->as_if<P::TopN>()) {
            if (!pr_leads_with(t->sort_keys, out.columns)) return std::nullopt;
            node = t->input.get();
        } else if (const auto* p = node->as_if<P::Project>()) {
            for (std::uint64_t& k : out.columns) {
                // Each key is replaced by the input column behind it. Over a Project of columns 2
                // and 5, sort key 0 becomes 2 and key 1 becomes 5; a computed expression or a
                // position out of range gives up.
                const auto* c = k < p->expressions.size() ? p->expressions[k].as_if<PlanExpr::Column>() : nullptr;
                if (c == nullptr) return std::nullopt;
                k = c->index;
            }
            node = p->input.get();
        } else if (const auto* s = node->as_if<P::Scan>()) {
            out.scan = s;
            break;
        } else {
            return std::nullopt;
        }
    }
    const planner::ScanPlan& s = *out.scan;
    // A scan that only reads some columns must read the keys.
    if (s.projection) {
        for (const std::uint64_t k : out.columns) {
            // The keys are column positions of the scan, not places in the projection list: with a
            // projection of 0 and 3, key 3 passes and key 1 does not.
            if (std::find(s.projection->begin(), s.projection->end(), k) == s.projection->end()) return std::nullopt;
        }
    }
    // A pushed order of other keys (or descending) reads the segments in its own direction.
    if (s.pushed_order && !pr_leads_with(*s.pushed_order, out.columns)) return std::nullopt;
    // Under a row limit a scan with conditions reads the likeliest row groups first, out of footer order.
    if ((limited || s.pushed_limit) && s.pushed_filter) return std::nullopt;
    return out;
}

// Ties the sort keys to the table's cluster key before the footers are read, which is the costly
// part. The keys must be the whole cluster key in its own order: for a cluster key (a, b), a sort
// by a alone or by (b, a) keeps its Sort.
bool pr_sort_removable(const planner::SortPlan& sort, const ExecContext& ctx) {
    const std::optional<OrderedScan> ordered = pr_ordered_scan(sort);
    if (!ordered) return false;
    const planner::ScanPlan& scan = *ordered->scan;
    const TableMeta* meta = ctx.table_meta(scan.table_name);
    if (meta == nullptr || meta->cluster_key.empty()) return false;
    const types::Schema* table = ctx.table_schema(scan.table_name);
    if (table == nullptr) return false;
    const std::vector<std::string>& key = meta->cluster_key;
    if (ordered->columns.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::uint64_t p = ordered->columns[i];
        // The same position must name the key column in both the table's schema and the scan's, or
        // the footers would be asked about another column than the one sorted.
        if (p >= table->columns.size() || p >= scan.schema.columns.size()) return false;
        if (table->columns[p].name != key[i] || scan.schema.columns[p].name != key[i]) return false;
    }
    // The proof is about the directory the scan will read.
    const QueryTableRef* ref = ctx.find_table_ref(scan.table_name);
    if (ref == nullptr || ref->database != meta->database) return false;
    return footers_prove_order(ctx, *meta, table->columns, key);
}

}  // namespace

LogicalPlan reorder_joins(LogicalPlan plan, const ExecContext& ctx) {
    // The order matters: covered Filters go first so that the join ordering works on the reduced
    // plan, and the Sort is judged last, on the plan that will actually be kept.
    plan = drop_covered_filters(std::move(plan));
    plan = optimizer::join_order::reorder_plan(std::move(plan), ctx);
    return eliminate_sort(std::move(plan), ctx);
}

LogicalPlan drop_covered_filters(LogicalPlan plan) {
    return drop_filters_over_scans(std::move(plan), pr_walked_input, pr_covered_by_scan);
}

// Collects the nodes from the root down through input_of, then visits them in reverse. With Filter
// A over Filter B over a Scan, dropping B puts the Scan in B's place, so A is now directly over it
// and is tested too. A null from input_of ends the walk, so nodes below that point stay as they
// are.
LogicalPlan drop_filters_over_scans(LogicalPlan plan, SpineInput input_of, const FilterOverScan& drops) {
    // The walk follows single inputs only, so a loop serves: bottom-up, a Filter dropped lets the one above
    // it meet the scan.
    std::vector<LogicalPlan*> chain;
    for (LogicalPlan* node = &plan; node != nullptr;) {
        chain.push_back(node);
        planner::Box<LogicalPlan>* in = input_of(*node);
        node = in != nullptr ? in->get() : nullptr;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto* f = (*it)->as_if<P::Filter>();
        if (f == nullptr) continue;
        const auto* s = f->input->as_if<P::Scan>();
        if (s == nullptr || !drops(*f, *s)) continue;
        // The scan is moved to a local first because the Filter being overwritten owns it;
        // assigning straight from the input could destroy the source during the move. The node
        // keeps its address, so the chain entries above it stay valid.
        LogicalPlan scan = std::move(*f->input);
        **it = std::move(scan);
    }
    return plan;
}

// Accepts an AND tree whose leaves compare a column with literals; OR, not-equal and any other
// operator are refused. An explicit stack replaces recursion, so a long AND chain does not deepen
// the call stack. Each continue inside the switch goes on with the next pending expression.
bool is_simple_predicate(const PlanExpr& expr) {
    std::vector<const PlanExpr*> pending{&expr};
    while (!pending.empty()) {
        const PlanExpr& e = *pending.back();
        pending.pop_back();
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
            switch (b->op) {
                case Op::And:
                    pending.push_back(b->left.get());
                    pending.push_back(b->right.get());
                    continue;
                case Op::Eq:
                case Op::Lt:
                case Op::Gt:
                case Op::Lte:
                case Op::Gte:
                    if (pr_column_and_literal(*b->left, *b->right) || pr_column_and_literal(*b->right, *b->left))
                        continue;
                    return false;
                default: return false;
            }
        }
        if (const auto* in = e.as_if<PlanExpr::In>()) {
            if (in->expr->is<PlanExpr::Column>()) continue;
            return false;
        }
        if (const auto* bt = e.as_if<PlanExpr::Between>()) {
            if (bt->expr->is<PlanExpr::Column>() && bt->low->is<PlanExpr::Literal>() &&
                bt->high->is<PlanExpr::Literal>())
                continue;
            return false;
        }
        return false;
    }
    return true;
}

// The pushed filter may hold more than the predicate, but not less: "a > 1" is covered by "a > 1
// AND b = 2", not the other way round. Conjuncts are matched by equality of expressions, in any
// order, with no reasoning about ranges, so a pushed "a > 5" does not cover "a > 1".
bool conjuncts_covered(const PlanExpr& predicate, const PlanExpr& pushed_filter) {
    const std::vector<PlanExpr> pushed = PlanExpr::split_conjuncts(pushed_filter);
    for (const PlanExpr& c : PlanExpr::split_conjuncts(predicate)) {
        if (std::find(pushed.begin(), pushed.end(), c) == pushed.end()) return false;
    }
    return true;
}

bool table_sorted_by_column(const ExecContext& ctx, const TableMeta& meta, std::span<const types::ColumnDef> columns,
                            std::string_view column) {
    const std::string name(column);
    // The span points at the local string, which lives until the call returns.
    return footers_prove_order(ctx, meta, columns, std::span<const std::string>(&name, 1));
}

// Proves from footer statistics alone that reading the segments in listed order yields rows
// ascending by the named columns. Since a footer does not tell how rows lie inside a row group,
// each group must hold one single value per key, and the groups must not descend from one to the
// next, across segments too. A table without rows passes, having nothing out of order.
bool footers_prove_order(const ExecContext& ctx, const TableMeta& meta, std::span<const types::ColumnDef> columns,
                         std::span<const std::string> names) {
    if (!ctx.segment_manager || !ctx.memtable_store || names.empty()) return false;
    if (meta.database.empty() || meta.name.empty()) return false;
    std::vector<const types::ColumnDef*> keys;
    for (const std::string& n : names) {
        const auto it = std::find_if(columns.begin(), columns.end(), [&](const types::ColumnDef& c) { return c.name == n; });
        // Refuses a name that is not a column, and a type whose footer bounds cannot be used for
        // ordering.
        if (it == columns.end() || !scan::scan_executor::footer_bounds_orderable(it->data_type)) return false;
        keys.push_back(&*it);
    }
    // Rows beside the segments reach the scan's output after them, in no key order.
    if (pr_in_memory_rows(ctx, meta)) return false;

    storage::segment_manager::SegmentManager& manager = *ctx.segment_manager;
    std::vector<std::filesystem::path> segments;
    try {
        segments = storage::segment::snapshot::list_segments(manager.ctx(), ctx.data_dir / meta.database / meta.name);
    } catch (const DbError&) {
        return false;
    }
    std::vector<ScalarValue> previous;
    std::vector<ScalarValue> values;
    for (const std::filesystem::path& segment : segments) {
        // Null for an active segment, whose row groups are still growing, and for a footer that does not read.
        const std::shared_ptr<const storage::segment::SegmentFooter> footer = manager.segment_meta(segment);
        if (!footer) return false;
        std::vector<std::size_t> at;
        for (const types::ColumnDef* k : keys) {
            // Looked up anew for each segment, as a column may sit at another position in another
            // footer. Type and scale must equal the current definition, or the stored bounds would
            // not be comparable between segments.
            const std::optional<std::size_t> found = storage::segment::catalog_view::find_in_segment(*k, footer->columns);
            if (!found) return false;
            const types::ColumnDef& stored = footer->columns[*found];
            if (stored.data_type != k->data_type || stored.scale != k->scale) return false;
            at.push_back(*found);
        }
        for (const storage::segment::RowGroupMeta& g : footer->row_groups) {
            // An empty group adds no rows, so it must neither fail the proof nor replace the
            // previous values.
            if (g.row_count == 0) continue;
            values.clear();
            for (const std::size_t a : at) {
                if (a >= g.stats.size()) return false;
                const storage::segment::ColumnStats& s = g.stats[a];
                if (s.null_count != 0 || s.min.is_null() || s.max.is_null()) return false;
                // Equal bounds and no nulls mean that every row of the group has this value, so
                // the minimum stands for the whole group.
                if (types::compare_scalars(s.min, s.max, types::nulls_last) != 0) return false;
                values.push_back(s.min);
            }
            // Compares key by key, the first difference deciding. After (1, 5), the group (2, 3)
            // passes because 2 > 1 ends the loop; a following (2, 1) fails because 1 < 3. For the
            // first group previous is empty and nothing is compared.
            for (std::size_t i = 0; i < previous.size(); ++i) {
                const std::weak_ordering c = types::compare_scalars(values[i], previous[i], types::nulls_last);
                if (c < 0) return false;
                if (c > 0) break;
            }
            // The current values become the reference for the next group; the old ones are cleared
            // before reuse.
            std::swap(previous, values);
        }
    }
    return true;
}

LogicalPlan eliminate_sort(LogicalPlan plan, const ExecContext& ctx) {
    // Only a Sort at the root of the plan is considered; one under a Project or a Limit stays.
    auto* sort = plan.as_if<P::Sort>();
    if (sort == nullptr || !pr_sort_removable(*sort, ctx)) return plan;
    LogicalPlan input = std::move(*sort->input);
    return input;
}

}  // namespace korvel::sql::execution::query::select_exec
