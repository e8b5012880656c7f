/*
 * Turns a logical plan into the ScanSpec of one table's scan. The table's own facts come from its
 * metadata; then a walk from the plan's root down to the table's Scan collects limits, sort keys,
 * flags and the projection from the nodes on the path. The filter found at the Scan is split into
 * equalities, ranges and IN lists with values of the column's type, and a conjunct that does not
 * fit one of these is kept whole as a residual part. The residual parts are joined into one
 * predicate once the walk is over.
 */
#include "sql/execution/scan/scan_spec.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/ascii.h"
#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/functions/scalar_utils.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::execution::scan {

namespace {

using planner::LogicalPlan;
using planner::PlanExpr;
using storage::catalog::schema::SecondaryIndexType;
using storage::catalog::schema::TableMeta;
using types::DataType;
using types::ScalarValue;
using Op = parser::BinaryOperator;
namespace su = helpers::scalar_utils;

bool sp_contains(const std::vector<std::uint64_t>& list, std::uint64_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

const PlanExpr::Column* sp_plain_column(const PlanExpr& e) {
    return e.as_if<PlanExpr::Column>();
}

// An aggregate without an argument is not plain, so a caller may dereference `arg` once this
// holds.
bool sp_is_plain_argument(const planner::AggregateExpr& a) {
    return a.arg && (a.arg->is<PlanExpr::Column>() || a.arg->is<PlanExpr::Wildcard>());
}

// Looks at the node itself, not below it: a Filter between an Aggregate and its Scan gives null,
// and the rules for plain aggregates then do not apply.
const planner::ScanPlan* sp_scan_of(const LogicalPlan& node, std::string_view table) {
    const auto* s = node.as_if<LogicalPlan::Scan>();
    return s != nullptr && common::ascii_iequals(s->table_name, table) ? s : nullptr;
}

// Whether a Scan of the table lies in the subtree: only nodes on the path to it describe this scan.
bool sp_reads_table(const LogicalPlan& node, std::string_view table) {
    return scan_spec::scans_of_table(node, table) != 0;
}

// The comparison with the column on the left: literal op column reads as column mirrored-op literal.
std::optional<ComparisonOp> sp_range_op(Op op, bool column_left) {
    // 5 < c reads as c > 5, so Lt turns into Gt when the literal is on the left. Equality is no
    // range and comes out empty; push_filter handles it before it asks here.
    switch (op) {
        case Op::Lt:
            return column_left ? ComparisonOp::Lt : ComparisonOp::Gt;
        case Op::Lte:
            return column_left ? ComparisonOp::Lte : ComparisonOp::Gte;
        case Op::Gt:
            return column_left ? ComparisonOp::Gt : ComparisonOp::Lt;
        case Op::Gte:
            return column_left ? ComparisonOp::Gte : ComparisonOp::Lte;
        default:
            return std::nullopt;
    }
}

// The exact stored integer of a number at a DECIMAL scale, when it fits.
std::optional<ScalarValue> sp_decimal_of(const ScalarValue& number, std::int32_t scale) {
    // 1.25 at scale 2 is the stored integer 125. 1.375 would need 137.5 and gives none, because a
    // rounded bound would select other rows.
    const std::optional<eval::DecimalConstant> c = eval::decimal_constant(number, scale);
    if (!c || !c->exact) return std::nullopt;
    // Tested before the cast, which would otherwise turn a number outside 64 bits into a different
    // one.
    if (c->floor < std::numeric_limits<std::int64_t>::min() ||
        c->floor > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return ScalarValue::decimal(static_cast<std::int64_t>(c->floor));
}

// A long list's key set is built here, on the statement's thread, where a cancellation reaches it: the
// scan's workers would build it out of reach, for seconds at millions of values.
constexpr std::size_t kEarlyKeySetValues = 65536;

void sp_add_in_list(std::vector<ColumnInList>& lists, ColumnInList list) {
    // The call is made for its effect alone: a list of 65536 values gets its key set now, one of
    // 65535 does not.
    if (list.values.size() >= kEarlyKeySetValues) (void)key_set(list.values);
    lists.push_back(std::move(list));
}

}  // namespace

namespace scan_spec {

// Gives the literal as a value of the column's type, or none when the comparison could change its
// meaning by the conversion; push_filter then keeps the condition as residual. NULL becomes a
// typed NULL up front, so the branches below deal with real values only.
std::optional<ScalarValue> coerce_literal(const ScalarValue& value, DataType type, std::int32_t scale) {
    if (value.is_null()) return ScalarValue::null(type);
    const DataType from = value.data_type();
    try {
        switch (type) {
            case DataType::Bool:
                if (from == DataType::Bool) return value;
                if (from == DataType::Int32 || from == DataType::Int64 || from == DataType::VarChar)
                    return su::cast_scalar(value, DataType::Bool);
                return std::nullopt;
            case DataType::Int8:
            case DataType::Int16:
            case DataType::Int32:
            case DataType::Int64:
            case DataType::UInt8:
            case DataType::UInt16:
            case DataType::UInt32:
            case DataType::UInt64:
                return su::coerce_integer_scalar(value, type);
            case DataType::Float32:
            case DataType::Float64: {
                ScalarValue v = su::cast_scalar(value, type);
                // The cast's result is checked, since a condition on this column must carry
                // exactly the column's type.
                if (v.data_type() != type) return std::nullopt;
                return v;
            }
            case DataType::Decimal:
                if (from == DataType::Decimal) return value;
                // Rounding would move the boundary (d < 1.005 at scale 2 would drop 1.00) and NaN has no
                // DECIMAL: such a constant stays residual, where the comparison is exact.
                if (from == DataType::Int64 || from == DataType::Float64) return sp_decimal_of(value, scale);
                return std::nullopt;
            case DataType::Date:
            case DataType::Timestamp:
                if (from == type) return value;
                // Text meets a DATE or TIMESTAMP column as the comparison reads it (an unreadable text
                // is the NULL that matches no row), so the bound is exact.
                if (from == DataType::VarChar) return eval::text_as_temporal(value, type);
                return std::nullopt;
            case DataType::Time:
            case DataType::Interval:
            case DataType::VarChar:
            case DataType::Blob:
            case DataType::Vector:
                if (from == type) return value;
                return std::nullopt;
        }
    } catch (const DbError&) {
        // A failed conversion is no error of the statement at this point; it only means that the
        // literal cannot be pushed as a typed condition.
        return std::nullopt;
    }
    return std::nullopt;
}

// Matches an Aggregate that sits directly on the table's Scan, with at most one Project above it.
// HAVING, DISTINCT, a grouping expression that is not a bare column, or an aggregate over a
// computed argument gives none.
std::optional<AggregateShape> aggregate_shape(const LogicalPlan& plan, std::string_view table_name) {
    const auto* project = plan.as_if<LogicalPlan::Project>();
    const LogicalPlan& node = project ? *project->input : plan;
    const auto* agg = node.as_if<LogicalPlan::Aggregate>();
    if (agg == nullptr || agg->having || agg->distinct) return std::nullopt;
    for (const PlanExpr& g : agg->group_by) {
        if (!g.is<PlanExpr::Column>()) return std::nullopt;
    }
    for (const planner::AggregateExpr& a : agg->aggregates) {
        if (a.distinct || !sp_is_plain_argument(a)) return std::nullopt;
    }
    if (sp_scan_of(*agg->input, table_name) == nullptr) return std::nullopt;
    if (project) {
        for (std::size_t i = 0; i < project->expressions.size(); ++i) {
            const PlanExpr::Column* c = sp_plain_column(project->expressions[i]);
            // The Project may only pass the aggregate's output through in place: expression i has
            // to be column i. Columns 0, 1 are accepted, while 1, 0 would reorder the output and
            // are refused.
            if (c == nullptr || c->index != i) return std::nullopt;
        }
    }
    return AggregateShape{agg->group_by, agg->aggregates};
}

// Adds up both sides of a join, so a table joined with itself counts 2. A node type without a
// branch of its own must have a single `input`; one with other children needs a new branch here.
std::size_t scans_of_table(const LogicalPlan& plan, std::string_view table_name) {
    return plan.visit([&](const auto& n) -> std::size_t {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, planner::ScanPlan>) {
            return common::ascii_iequals(n.table_name, table_name) ? 1 : 0;
        } else if constexpr (std::is_same_v<N, planner::JoinPlan> || std::is_same_v<N, planner::SemiJoinPlan>) {
            return scans_of_table(*n.left, table_name) + scans_of_table(*n.right, table_name);
        } else if constexpr (std::is_same_v<N, planner::EmptyPlan>) {
            return 0;
        } else {
            return scans_of_table(*n.input, table_name);
        }
    });
}

// The result holds positions in the given schema, each once, in the order the indexes name them. A
// name the schema does not have is skipped.
std::vector<std::uint64_t> secondary_index_positions(const TableMeta& meta,
                                                     const std::vector<types::ColumnDef>& schema,
                                                     SecondaryIndexType kind) {
    std::vector<std::uint64_t> out;
    auto add = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::optional<std::size_t> at = types::Schema::column_index(schema, name);
            if (at && !sp_contains(out, *at)) out.push_back(*at);
        }
    };
    for (const auto& index : meta.secondary_indexes) {
        if (index.index_type == kind) add(index.columns);
    }
    if (kind == SecondaryIndexType::Bloom) {
        // Columns of unique indexes count as bloom-indexed too, without a secondary index of that
        // kind.
        for (const auto& unique : meta.unique_indexes) add(unique.columns);
    }
    return out;
}

std::vector<std::uint64_t> distinct_columns(const PlanExpr& e) {
    std::vector<std::uint64_t> refs;
    planner::collect_column_refs(e, refs);
    std::vector<std::uint64_t> out;
    for (std::uint64_t r : refs) {
        if (!sp_contains(out, r)) out.push_back(r);
    }
    return out;
}

}  // namespace scan_spec

// The walk in apply_plan reads table_name, schema and partition, so they are filled in before it
// runs. The residual predicate and the final word on the limit have to wait until after it, when
// all conjuncts and joins have been seen.
ScanSpec ScanSpec::from_plan(const LogicalPlan& plan, std::string_view table_name,
                             std::vector<types::ColumnDef> schema, const TableMeta& meta) {
    ScanSpec s;
    s.table_name = std::string(table_name);
    s.schema = std::move(schema);
    s.has_ttl = meta.ttl.has_value();
    // Taken only when the plan's root is itself the Scan; the walk below does not look at this
    // field.
    if (const auto* scan = plan.as_if<LogicalPlan::Scan>(); scan && scan->distinct_column)
        s.distinct_column = scan->distinct_column;
    if (!meta.cluster_key.empty()) s.cluster_key = meta.cluster_key;
    s.bloom_columns = scan_spec::secondary_index_positions(meta, s.schema, SecondaryIndexType::Bloom);
    s.minmax_columns = scan_spec::secondary_index_positions(meta, s.schema, SecondaryIndexType::MinMax);
    s.set_columns = scan_spec::secondary_index_positions(meta, s.schema, SecondaryIndexType::Set);
    if (meta.partition_type != storage::catalog::schema::PartitionType::None) {
        PartitionPrune p;
        if (!meta.partition_key.empty()) {
            for (std::size_t i = 0; i < meta.columns.size(); ++i) {
                // Names are compared without regard to ASCII case and the first match wins.
                // Without a match the column keeps its default, while pruning is still enabled.
                if (common::ascii_iequals(meta.columns[i].name, meta.partition_key)) {
                    p.column = i;
                    break;
                }
            }
        }
        p.enabled = true;
        s.partition = std::move(p);
    }
    s.apply_plan(plan, {});
    // As the optimizer joins conjuncts: a list longer than a chain may be comes back balanced, so that a
    // bushy WHERE the parser took does not become a residual thousands of levels deep.
    s.residual_filter = planner::conjoin_conjuncts(std::move(s.residual_parts_));
    // Emptied so that the finished ScanSpec holds the conjuncts in residual_filter alone.
    s.residual_parts_.clear();
    // A limit above a join counts joined rows: LIMIT 10 may need far more than ten rows of this
    // table when many find no partner. It is dropped only here because the walk can meet the limit
    // before it meets the join.
    if (s.has_join) s.limit.reset();
    return s;
}

void ScanSpec::tighten_limit(std::uint64_t v) {
    // Several limits may lie on the path to the Scan; 100 and then 10 leave 10, in whichever order
    // they are met.
    limit = limit ? std::min(*limit, v) : v;
}

void ScanSpec::take_order_key(const PlanExpr& key, bool descending) {
    const PlanExpr::Column* c = sp_plain_column(key);
    // A key that is an expression, or a position outside the schema, is passed over. The callers
    // set has_order themselves, so the scan counts as ordered even when no key is recorded.
    if (c == nullptr || c->index >= schema.size()) return;
    const OrderColumn entry{c->index, descending};
    // The same column in the same direction is kept once, as when a Sort and the Scan's pushed
    // order name the same key.
    if (std::find(order_columns.begin(), order_columns.end(), entry) == order_columns.end())
        order_columns.push_back(entry);
}

// Walks from the top down, each node adding its part before or after its input is visited.
// `required` carries the positions that joins further up need from this side; it is empty at the
// root, and nodes other than joins hand it on unchanged.
void ScanSpec::apply_plan(const LogicalPlan& node, const std::vector<std::uint64_t>& required) {
    if (const auto* scan = node.as_if<LogicalPlan::Scan>()) {
        // A join sends the walk down both sides, so the Scan of another table can be reached and
        // must leave no trace.
        if (!common::ascii_iequals(scan->table_name, table_name)) return;
        if (scan->pushed_limit) tighten_limit(*scan->pushed_limit);
        if (scan->pushed_order) {
            has_order = true;
            for (const planner::SortKey& k : *scan->pushed_order) take_order_key(k.expr, k.desc);
        }
        if (scan->pushed_filter) push_filter(*scan->pushed_filter);
        if (scan->assumed_order) assumed_order = scan->assumed_order;
        // Replaces a projection that an Aggregate above may have set on the way down.
        if (scan->projection) projection = *scan->projection;
        // Without a projection there is no list to extend. A projection of 1, 4 with 4, 0 required
        // becomes 0, 1, 4: sorted and without repeats.
        if (!required.empty() && projection) {
            for (std::uint64_t r : required) {
                if (!sp_contains(*projection, r)) projection->push_back(r);
            }
            std::sort(projection->begin(), projection->end());
            projection->erase(std::unique(projection->begin(), projection->end()), projection->end());
        }
        if (partition) {
            // The time range and the filter are taken as a pair from one Scan. A range brings its
            // filter along even when that is absent, a filter alone clears an earlier range, and a
            // Scan with neither changes nothing.
            if (scan->time_range) {
                partition->time_range = scan->time_range;
                partition->filter = scan->partition_filter;
            } else if (scan->partition_filter) {
                partition->time_range.reset();
                partition->filter = scan->partition_filter;
            }
        }
        return;
    }
    // A Sort, Limit or Aggregate over other tables only, such as one inside the other side of a
    // join, must not mark this scan as ordered, limited or aggregated.
    if (!sp_reads_table(node, table_name)) return;
    // A Filter node adds no condition here; conditions come from the filter pushed into the Scan.
    if (const auto* f = node.as_if<LogicalPlan::Filter>()) return apply_plan(*f->input, required);
    if (const auto* p = node.as_if<LogicalPlan::Project>()) {
        // The input goes first, because apply_project gives up when the walk below it has found
        // residual conjuncts, a join or an aggregate.
        apply_plan(*p->input, required);
        apply_project(*p);
        return;
    }
    if (const auto* a = node.as_if<LogicalPlan::Aggregate>()) {
        has_aggregate = true;
        has_group_by = !a->group_by.empty();
        const planner::ScanPlan* scan = sp_scan_of(*a->input, table_name);
        bool plain = scan != nullptr;
        for (const PlanExpr& g : a->group_by) plain = plain && g.is<PlanExpr::Column>();
        for (const planner::AggregateExpr& e : a->aggregates) plain = plain && sp_is_plain_argument(e);
        if (plain) {
            std::vector<std::uint64_t> list;
            for (const PlanExpr& g : a->group_by) list.push_back(sp_plain_column(g)->index);
            for (const planner::AggregateExpr& e : a->aggregates) {
                if (const PlanExpr::Column* c = sp_plain_column(*e.arg)) list.push_back(c->index);
            }
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            // Grouping by column 2 with a sum over column 5 of a ten-column table needs only 2 and
            // 5. A lone count over the wildcard names no column, and a list of all columns saves
            // nothing; both leave the projection as it is.
            if (!list.empty() && list.size() < scan->schema.columns.size()) projection = std::move(list);
        }
        return apply_plan(*a->input, required);
    }
    if (const auto* s = node.as_if<LogicalPlan::Sort>()) {
        has_order = true;
        for (const planner::SortKey& k : s->sort_keys) take_order_key(k.expr, k.desc);
        return apply_plan(*s->input, required);
    }
    if (const auto* l = node.as_if<LogicalPlan::Limit>()) {
        // The rows that OFFSET skips have to be read as well: LIMIT 10 OFFSET 5 needs 15. The
        // addition saturates, so a huge offset cannot wrap around into a small limit.
        tighten_limit(base::saturating_add(l->limit, l->offset));
        return apply_plan(*l->input, required);
    }
    if (const auto* t = node.as_if<LogicalPlan::TopN>()) {
        has_order = true;
        for (const planner::SortKey& k : t->sort_keys) take_order_key(k.expr, k.desc);
        tighten_limit(base::saturating_add(t->limit, t->offset));
        return apply_plan(*t->input, required);
    }
    if (const auto* d = node.as_if<LogicalPlan::Distinct>()) {
        has_distinct = true;
        return apply_plan(*d->input, required);
    }
    if (const auto* w = node.as_if<LogicalPlan::Window>()) {
        // A Window sets the same flag as a Distinct, so has_distinct alone does not tell which of
        // the two lies above the scan.
        has_distinct = true;
        return apply_plan(*w->input, required);
    }
    auto walk_join = [&](const LogicalPlan& left, const LogicalPlan& right, const PlanExpr& condition,
                         const planner::SchemaSlice& left_schema) {
        has_join = true;
        const std::uint64_t w = left_schema.size();
        std::vector<std::uint64_t> refs;
        planner::collect_column_refs(condition, refs);
        std::vector<std::uint64_t> base;
        for (std::uint64_t r : required) {
            if (r < schema.size()) base.push_back(r);
        }
        std::vector<std::uint64_t> left_required = base;
        std::vector<std::uint64_t> right_required = base;
        // The condition numbers the left side's columns first and the right side's after them.
        // With three columns on the left, position 2 is left column 2 and position 4 is right
        // column 1, which is why the width is subtracted on the right.
        for (std::uint64_t r : refs) {
            if (r < w) {
                left_required.push_back(r);
            } else {
                right_required.push_back(r - w);
            }
        }
        apply_plan(left, left_required);
        apply_plan(right, right_required);
    };
    if (const auto* j = node.as_if<LogicalPlan::Join>())
        return walk_join(*j->left, *j->right, j->condition, j->left_schema);
    if (const auto* j = node.as_if<LogicalPlan::SemiJoin>())
        return walk_join(*j->left, *j->right, j->condition, j->left_schema);
}

// Narrows the projection to the selected columns plus those that the filters and sorts on the way
// to the Scan read: selecting column 3 ordered by column 1 gives 1, 3. Each early return leaves
// the projection as the walk set it.
void ScanSpec::apply_project(const planner::ProjectPlan& project) {
    // A residual conjunct may read columns the select list does not name. Over a join or an
    // aggregate, the positions number that operator's output and not the table's columns.
    if (!residual_parts_.empty() || has_join || has_aggregate) return;
    std::vector<std::uint64_t> list;
    for (const PlanExpr& e : project.expressions) {
        const PlanExpr::Column* c = sp_plain_column(e);
        if (c == nullptr) return;
        list.push_back(c->index);
    }
    std::vector<std::uint64_t> collected;
    const LogicalPlan* node = project.input.get();
    // Filter, Sort, TopN, Limit and Distinct pass their input's columns on in place, so positions
    // seen above them still mean the same columns below. Any other node ends the descent.
    while (node != nullptr) {
        if (const auto* f = node->as_if<LogicalPlan::Filter>()) {
            planner::collect_column_refs(f->predicate, collected);
            node = f->input.get();
        } else if (const auto* s = node->as_if<LogicalPlan::Sort>()) {
            for (const planner::SortKey& k : s->sort_keys) planner::collect_column_refs(k.expr, collected);
            node = s->input.get();
        } else if (const auto* t = node->as_if<LogicalPlan::TopN>()) {
            for (const planner::SortKey& k : t->sort_keys) planner::collect_column_refs(k.expr, collected);
            node = t->input.get();
        } else if (const auto* l = node->as_if<LogicalPlan::Limit>()) {
            node = l->input.get();
        } else if (const auto* d = node->as_if<LogicalPlan::Distinct>()) {
            node = d->input.get();
        } else {
            break;
        }
    }
    // The select list's positions are this table's only when the chain ends at its scan; over another
    // table or an operator that adds columns they would name columns the scan does not have.
    if (node == nullptr || sp_scan_of(*node, table_name) == nullptr) return;
    for (std::uint64_t c : collected) {
        if (!sp_contains(list, c)) list.push_back(c);
    }
    std::sort(list.begin(), list.end());
    projection = std::move(list);
}

void ScanSpec::and_residual(PlanExpr conjunct) {
    residual_parts_.push_back(std::move(conjunct));
}

// Splits the filter at each AND and files every conjunct on its own. A conjunct becomes typed
// conditions completely or goes to the residual completely, so no part of the filter is lost and
// none is half applied.
void ScanSpec::push_filter(const PlanExpr& filter) {
    auto coerce = [&](std::uint64_t column, const ScalarValue& v) -> std::optional<ScalarValue> {
        if (column >= schema.size()) return std::nullopt;
        return scan_spec::coerce_literal(v, schema[column].data_type, schema[column].scale);
    };
    // A DECIMAL literal with a scale of its own is a condition of the column only at that scale; at
    // another the residual filter compares it exactly.
    auto coerce_literal = [&](std::uint64_t column, const PlanExpr::Literal& l) -> std::optional<ScalarValue> {
        if (column >= schema.size() || !planner::literal_reads_at(l, schema[column])) return std::nullopt;
        return coerce(column, l.value);
    };
    if (const auto* b = filter.as_if<PlanExpr::BinaryOp>()) {
        if (b->op == Op::And) {
            push_filter(*b->left);
            push_filter(*b->right);
            return;
        }
        const auto* lc = b->left->as_if<PlanExpr::Column>();
        const auto* rc = b->right->as_if<PlanExpr::Column>();
        const auto* ll = b->left->as_if<PlanExpr::Literal>();
        const auto* rl = b->right->as_if<PlanExpr::Literal>();
        const bool column_left = lc && rl;
        // Needs a column on one side and a literal on the other, either way round. Two columns,
        // two literals or a computed operand fall through to the residual.
        if (column_left || (ll && rc)) {
            const std::uint64_t column = column_left ? lc->index : rc->index;
            const PlanExpr::Literal& literal = column_left ? *rl : *ll;
            if (b->op == Op::Eq) {
                if (std::optional<ScalarValue> v = coerce_literal(column, literal)) {
                    equalities.push_back({column, std::move(*v)});
                    return;
                }
            } else if (const std::optional<ComparisonOp> op = sp_range_op(b->op, column_left)) {
                if (std::optional<ScalarValue> v = coerce_literal(column, literal)) {
                    ranges.push_back({std::move(*v), column, *op});
                    return;
                }
            }
        }
        // Also reached by other operators such as OR, and by literals that have no exact value of
        // the column's type.
        return and_residual(filter);
    }
    if (const auto* in = filter.as_if<PlanExpr::In>()) {
        const auto* c = in->expr->as_if<PlanExpr::Column>();
        // NOT IN stays residual, since a list pushed from here stands for plain membership. A
        // position outside the schema has no type to convert to.
        if (!in->negated && c != nullptr && c->index < schema.size()) {
            // Values already of the column's type are what coercion would give: the list is shared, not
            // copied, since a subquery's answer can hold millions.
            const DataType type = schema[c->index].data_type;
            // Holds for an empty list as well, so `c IN ()` is already pushed on this path.
            const bool same = std::all_of(in->values.begin(), in->values.end(),
                                          [type](const ScalarValue& v) { return v.data_type() == type; });
            if (same) {
                sp_add_in_list(in_lists, ColumnInList{in->values, c->index});
                return;
            }
            std::vector<ScalarValue> values;
            values.reserve(in->values.size());
            bool all = true;
            for (const ScalarValue& v : in->values) {
                // Looks for a cancellation once per 65536 converted values, first when 65535 are
                // done, so a list of millions can be interrupted without paying for the check on
                // each value.
                if (values.size() % 65536 == 65535) common::query_cancel::check_current();
                std::optional<ScalarValue> converted = coerce(c->index, v);
                // One value without a counterpart in the column's type sends the whole list to the
                // residual. Leaving out just that value could lose rows that it matches.
                if (!converted) {
                    all = false;
                    break;
                }
                values.push_back(std::move(*converted));
            }
            // An empty list is kept too: `c IN ()` holds for no row.
            if (all) {
                sp_add_in_list(in_lists, ColumnInList{std::move(values), c->index});
                return;
            }
        }
        return and_residual(filter);
    }
    if (const auto* bt = filter.as_if<PlanExpr::Between>()) {
        const auto* c = bt->expr->as_if<PlanExpr::Column>();
        const auto* lo = bt->low->as_if<PlanExpr::Literal>();
        const auto* hi = bt->high->as_if<PlanExpr::Literal>();
        if (!bt->negated && c && lo && hi) {
            std::optional<ScalarValue> low = coerce_literal(c->index, *lo);
            std::optional<ScalarValue> high = coerce_literal(c->index, *hi);
            // Both ends convert or neither is used: c BETWEEN 1 AND 9 becomes c >= 1 and c <= 9,
            // with both bounds inclusive. If one end fails, the whole BETWEEN stays residual.
            if (low && high) {
                ranges.push_back({std::move(*low), c->index, ComparisonOp::Gte});
                ranges.push_back({std::move(*high), c->index, ComparisonOp::Lte});
                return;
            }
        }
        return and_residual(filter);
    }
    // Expressions of any other form are kept whole, even when they read no column.
    and_residual(filter);
}

// The columns that the conditions read, each once, in the order equalities, ranges, IN lists,
// residual. For c1 = 5, c3 > 2 and c1 < 9 the result is 1, 3.
std::vector<std::uint64_t> ScanSpec::predicate_columns() const {
    std::vector<std::uint64_t> out;
    auto add = [&](std::uint64_t c) {
        if (!sp_contains(out, c)) out.push_back(c);
    };
    for (const ColumnEquality& e : equalities) add(e.column);
    for (const ColumnComparison& r : ranges) add(r.column);
    for (const ColumnInList& l : in_lists) add(l.column);
    if (residual_filter) {
        for (std::uint64_t c : scan_spec::distinct_columns(*residual_filter)) add(c);
    }
    return out;
}

bool ScanSpec::has_conditions() const {
    // An IN list without values counts as a condition too: in_lists then has an entry, and that
    // entry lets no row pass.
    return !equalities.empty() || !ranges.empty() || !in_lists.empty() || residual_filter;
}

// Puts equalities into the form of comparisons, so that one test against minimum and maximum
// serves both kinds. IN lists and the residual do not fit a single comparison and are left out, so
// an empty result does not mean that the scan is unfiltered.
std::vector<ColumnComparison> ScanSpec::comparisons() const {
    std::vector<ColumnComparison> out;
    out.reserve(equalities.size() + ranges.size());
    for (const ColumnEquality& e : equalities) out.push_back({e.value, e.column, ComparisonOp::Eq});
    out.insert(out.end(), ranges.begin(), ranges.end());
    return out;
}

}  // namespace korvel::sql::execution::scan
