// The table of groups, the grouping of decoded batches (whole columns for a constant key, else row by
// row through the typed loops below) and the answer batch.

#include "sql/execution/scan/aggregate_meta/grouping.h"

#include <utility>

#include "base/error.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/operators/aggregate/output_column.h"
#include "sql/execution/operators/aggregate/sum_overflow.h"
#include "types/array/analytics/aggregate.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The one key of a batch's group columns when every row holds it; none otherwise. Float columns never
// have one here: their minimum and maximum leave NaN rows out.
std::optional<std::vector<ScalarValue>> gr_constant_key(std::span<const std::size_t> positions,
                                                        const RecordBatch& batch) {
    std::vector<ScalarValue> key;
    key.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size() || p >= batch.schema().columns.size()) return std::nullopt;
        const ColumnArray& c = batch.columns()[p];
        const std::size_t values = c.non_null_count();
        if (values == 0) {
            key.push_back(ScalarValue::null(batch.schema().columns[p].data_type));
            continue;
        }
        if (values != batch.num_rows() || types::is_float(c.data_type())) return std::nullopt;
        std::optional<ScalarValue> lo = types::analytics::min_value(c);
        const std::optional<ScalarValue> hi = types::analytics::max_value(c);
        if (!lo || !hi || !lo->eq(*hi)) return std::nullopt;
        key.push_back(std::move(*lo));
    }
    return key;
}

// The group of every row, keyed as the hash aggregate keys rows; a row with the previous row's key takes
// its group without a lookup.
std::vector<std::size_t> gr_row_groups(MetaGroupTable& table, std::span<const std::size_t> positions,
                                       const RecordBatch& batch) {
    std::vector<const ColumnArray*> columns;
    columns.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size()) throw InternalFault("group column outside the decoded batch");
        columns.push_back(&batch.columns()[p].materialized());
    }
    const std::size_t n = batch.num_rows();
    std::vector<std::size_t> groups(n);
    std::vector<eval::ScalarKey> probe(columns.size());
    std::vector<eval::ScalarKey> previous(columns.size());
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < columns.size(); ++j) probe[j] = join_hashtable::key_at(*columns[j], r);
        if (r > 0 && probe == previous) {
            groups[r] = groups[r - 1];
            continue;
        }
        groups[r] = table.find_or_create_keyed(probe, [&] { return grouping::row_key(positions, batch, r); });
        std::swap(probe, previous);
    }
    return groups;
}

// The rows of one aggregate's column folded into their groups: what `fold_value` does row by row, with
// the value read from the buffers for the common sums and averages.
void gr_fold_rows(MetaGroupTable& table, std::span<const std::size_t> groups, const RecordBatch& batch,
                  std::size_t k, std::optional<std::size_t> position) {
    const MetaAccumulator& fresh = table.fresh()[k];
    const std::size_t n = groups.size();
    if (fresh.func == AggFunc::Count && !fresh.arg.has_column) {
        for (std::size_t r = 0; r < n; ++r) ++table.group(groups[r])[k].count;
        return;
    }
    if (!position || *position >= batch.columns().size()) return;  // absent values change nothing else
    const ColumnArray& c = batch.columns()[*position].materialized();
    const types::Bitmap& nulls = c.null_bitmap();
    const bool has_nulls = nulls.any_set();
    if (fresh.func == AggFunc::Count) {
        for (std::size_t r = 0; r < n; ++r) {
            if (!has_nulls || !nulls.is_set(r)) ++table.group(groups[r])[k].count;
        }
        return;
    }
    const bool integer_sum = fresh.func == AggFunc::Sum && !fresh.sum.is_float();
    const bool float_sum = fresh.func == AggFunc::Sum && fresh.sum.is_float();
    const bool average = fresh.func == AggFunc::Avg;
    const bool typed = types::visit_column(
        [&]<class A>(const A& a) -> bool {
            if constexpr (types::kIsFixedArray<A>) {
                constexpr DataType t = A::kType;
                constexpr bool numeric = types::is_integer(t) || t == DataType::Decimal || types::is_float(t);
                if constexpr (numeric) {
                    if (integer_sum) {
                        if constexpr (types::is_float(t)) {
                            return true;  // an integer SUM passes float values over
                        } else {
                            for (std::size_t r = 0; r < n; ++r) {
                                if (has_nulls && nulls.is_set(r)) continue;
                                if constexpr (t == DataType::UInt64) {
                                    if (a.values[r] > static_cast<std::uint64_t>(INT64_MAX))
                                        throw operators::aggregate::sum_overflow_error();
                                }
                                table.group(groups[r])[k].add_int_sum(static_cast<std::int64_t>(a.values[r]));
                            }
                            return true;
                        }
                    }
                    if (float_sum || average) {
                        for (std::size_t r = 0; r < n; ++r) {
                            if (has_nulls && nulls.is_set(r)) continue;
                            MetaAccumulator& acc = table.group(groups[r])[k];
                            const double v = static_cast<double>(a.values[r]);
                            if (float_sum) {
                                acc.sum.float_sum = acc.sum.float_sum.value_or(0.0) + v;
                            } else {
                                acc.avg_sum = acc.avg_sum.value_or(0.0) + v;
                                ++acc.avg_count;
                            }
                        }
                        return true;
                    }
                }
            }
            return false;
        },
        c);
    if (typed) return;
    for (std::size_t r = 0; r < n; ++r) {
        if (has_nulls && nulls.is_set(r)) continue;
        const ScalarValue v = c.scalar(r);
        table.group(groups[r])[k].fold_value(&v);
    }
}

}  // namespace

MetaGroupTable::MetaGroupTable(std::vector<MetaAccumulator> fresh, std::size_t group_columns)
    : fresh_(std::move(fresh)), group_columns_(group_columns) {
    if (group_columns_ == 0) {
        keys_.emplace_back();
        groups_.push_back(fresh_);
    }
}

std::size_t MetaGroupTable::KeyHash::operator()(const std::vector<eval::ScalarKey>& key) const noexcept {
    const eval::ScalarKeyHash one;
    if (key.size() == 1) return one(key.front());
    std::size_t h = key.size();
    for (const eval::ScalarKey& k : key) h = (h ^ one(k)) * 0x100000001b3ull;
    return h;
}

std::size_t MetaGroupTable::find_or_create(std::vector<ScalarValue> key) {
    if (!has_group_columns()) return 0;
    std::vector<eval::ScalarKey> probe;
    probe.reserve(key.size());
    for (const ScalarValue& v : key) probe.push_back(eval::key_from_scalar(v));
    if (const auto it = index_.find(probe); it != index_.end()) return it->second;
    return add_group(probe, std::move(key));
}

std::size_t MetaGroupTable::add_group(const std::vector<eval::ScalarKey>& probe, std::vector<ScalarValue> key) {
    const std::size_t g = groups_.size();
    keys_.push_back(std::move(key));
    groups_.push_back(fresh_);
    index_.emplace(probe, g);
    return g;
}

std::vector<MetaAccumulator> new_accumulators(std::span<const planner::AggregateExpr> aggregates,
                                              std::span<const AggArg> args, std::span<const types::ColumnDef> schema) {
    std::vector<MetaAccumulator> out;
    out.reserve(aggregates.size());
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
        MetaAccumulator acc;
        acc.func = aggregates[i].func;
        if (i < args.size()) acc.arg = args[i];
        if (acc.arg.has_column && acc.arg.column < schema.size()) {
            const types::ColumnDef& c = schema[acc.arg.column];
            acc.sum.type = c.data_type;
            acc.decimal_scale = c.scale;
        }
        const DataType t = acc.input_type();
        const bool summable = (types::is_integer(t) && types::data_type_tag(t) <= types::data_type_tag(DataType::Int64)) ||
                              types::is_float(t);
        acc.sum_unsupported = acc.func == AggFunc::Sum && !(acc.arg.has_column && summable);
        acc.avg_unsupported = acc.func == AggFunc::Avg && !(acc.arg.has_column && (summable || t == DataType::Decimal));
        out.push_back(std::move(acc));
    }
    return out;
}

std::vector<ScalarValue> null_keys(std::span<const std::uint64_t> group_columns,
                                   std::span<const types::ColumnDef> schema) {
    std::vector<ScalarValue> out;
    out.reserve(group_columns.size());
    for (const std::uint64_t c : group_columns)
        out.push_back(ScalarValue::null(c < schema.size() ? schema[c].data_type : DataType::VarChar));
    return out;
}

std::vector<CachedSum> snapshot_sums(std::span<const MetaAccumulator> accumulators) {
    std::vector<CachedSum> out;
    out.reserve(accumulators.size());
    for (const MetaAccumulator& a : accumulators) out.push_back(CachedSum{a.sum.int_sum, a.sum.float_sum});
    return out;
}

namespace grouping {

RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats) {
    return storage::segment::segment_stats::zone_match(stats, static_cast<std::uint8_t>(comparison.op),
                                                       comparison.value);
}

std::vector<MetaAccumulator>& group_for_key(MetaGroupTable& table, std::vector<ScalarValue> key) {
    return table.group(table.find_or_create(std::move(key)));
}

std::vector<std::optional<std::size_t>> aggregate_positions(std::span<const AggArg> args,
                                                            std::span<const types::ColumnDef> schema,
                                                            const RecordBatch& batch) {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(args.size());
    for (const AggArg& a : args) {
        if (a.has_column && a.column < schema.size()) {
            out.push_back(types::Schema::column_index(batch.schema().columns, schema[a.column].name));
        } else {
            out.push_back(std::nullopt);
        }
    }
    return out;
}

std::optional<std::vector<std::size_t>> group_positions(std::span<const std::uint64_t> group_columns,
                                                        std::span<const types::ColumnDef> schema,
                                                        const RecordBatch& batch) {
    std::vector<std::size_t> out;
    out.reserve(group_columns.size());
    for (const std::uint64_t c : group_columns) {
        if (c >= schema.size()) return std::nullopt;
        const std::optional<std::size_t> at = types::Schema::column_index(batch.schema().columns, schema[c].name);
        if (!at || *at >= batch.columns().size()) return std::nullopt;
        out.push_back(*at);
    }
    return out;
}

std::vector<ScalarValue> row_key(std::span<const std::size_t> group_positions, const RecordBatch& batch,
                                 std::size_t row) {
    std::vector<ScalarValue> key;
    key.reserve(group_positions.size());
    for (const std::size_t p : group_positions) key.push_back(batch.columns()[p].scalar(row));
    return key;
}

bool fold_batch(MetaGroupTable& table, std::span<const std::uint64_t> group_columns, std::span<const AggArg> args,
                std::span<const types::ColumnDef> schema, const RecordBatch& batch) {
    const std::vector<std::optional<std::size_t>> aggs = aggregate_positions(args, schema, batch);
    const std::optional<std::vector<std::size_t>> keys = group_positions(group_columns, schema, batch);
    if (!keys) return false;
    fold_batch_columns(table, *keys, aggs, batch);
    return true;
}

void fold_batch_columns(MetaGroupTable& table, std::span<const std::size_t> group_positions,
                        std::span<const std::optional<std::size_t>> agg_positions, const RecordBatch& batch) {
    if (batch.num_rows() == 0) return;
    const std::size_t m = std::min(table.fresh().size(), agg_positions.size());
    if (table.has_group_columns()) {
        std::optional<std::vector<ScalarValue>> key = gr_constant_key(group_positions, batch);
        if (!key) {
            const std::vector<std::size_t> groups = gr_row_groups(table, group_positions, batch);
            for (std::size_t k = 0; k < m; ++k) gr_fold_rows(table, groups, batch, k, agg_positions[k]);
            return;
        }
        std::vector<MetaAccumulator>& accs = group_for_key(table, std::move(*key));
        for (std::size_t k = 0; k < m; ++k) accs[k].fold_column(batch, agg_positions[k]);
        return;
    }
    std::vector<MetaAccumulator>& accs = table.group(0);
    for (std::size_t k = 0; k < m; ++k) accs[k].fold_column(batch, agg_positions[k]);
}

RecordBatch build_output(MetaGroupTable&& table, std::span<const std::uint64_t> group_columns,
                         std::span<const planner::AggregateExpr> aggregates, std::span<const types::ColumnDef> schema) {
    types::Schema out;
    for (const std::uint64_t c : group_columns) {
        if (c >= schema.size()) {
            out.columns.push_back(types::ColumnDef::make("", DataType::VarChar));
            continue;
        }
        types::ColumnDef d = types::ColumnDef::make(schema[c].name, schema[c].data_type);
        d.scale = schema[c].scale;
        d.precision = schema[c].precision;
        out.columns.push_back(std::move(d));
    }
    const types::Schema input{std::vector<types::ColumnDef>(schema.begin(), schema.end())};
    for (const planner::AggregateExpr& a : aggregates)
        out.columns.push_back(operators::aggregate::output_column(a, input));
    std::vector<ColumnArray> arrays = types::Schema::empty_arrays(out.columns);
    const std::size_t key_columns = group_columns.size();
    for (std::size_t g = 0; g < table.size(); ++g) {
        const std::vector<ScalarValue>& key = table.keys()[g];
        for (std::size_t j = 0; j < key.size(); ++j) {
            if (j >= arrays.size()) throw DbError::internal("group key col");
            arrays[j].push_scalar(key[j]);
        }
        const std::vector<MetaAccumulator>& accs = table.group(g);
        for (std::size_t k = 0; k < accs.size(); ++k) {
            if (key_columns + k >= arrays.size()) throw DbError::internal("agg col");
            arrays[key_columns + k].push_scalar(accs[k].finish());
        }
    }
    return RecordBatch::try_new(std::move(out), std::move(arrays));
}

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta
