/*
 * Batches reach reshape by two paths, pulled through next_batch or pushed by the child through
 * drain_row_groups. It compares each with the expected columns and rebuilds it only when they
 * differ: every expected name is resolved to a position, then the batch is taken apart and its
 * columns handed over, with null_rows filling the gaps. The expected schema is fixed at
 * construction and shared by the rebuilt batches.
 */
#include "sql/execution/operators/schema_adapter.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sql/execution/scan/row_group_sink.h"
#include "types/column_views.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::operators {

using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;

ColumnArray null_column(types::DataType type, std::size_t rows) {
    ColumnArray c = ColumnArray::with_capacity(type, rows);
    // A column the input does not read stands in every batch of it: plain arrays are filled at once.
    const bool filled = types::visit_column(
        [&]<class A>(A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                a.values.assign(rows, typename A::Elem{});
                a.nulls = types::Bitmap::new_all_set(rows);
                return true;
            } else if constexpr (types::kIsVarArray<A>) {
                // An array of n rows has n + 1 offsets, so 3 NULL rows take four zeros and each
                // row is an empty slice.
                a.data.offsets.assign(rows + 1, 0);
                a.nulls = types::Bitmap::new_all_set(rows);
                return true;
            } else {
                return false;
            }
        },
        c);
    if (!filled) {
        for (std::size_t r = 0; r < rows; ++r) c.push_null();
    }
    return c;
}

ColumnArray null_rows(types::DataType t, std::size_t rows) {
    switch (t) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::UInt8:
        case types::DataType::UInt16:
        case types::DataType::UInt32:
        case types::DataType::Decimal:
        case types::DataType::Date:
        case types::DataType::Time:
        case types::DataType::Timestamp:
        case types::DataType::Interval: {
            // One empty run list serves every such column; with no runs to add up, the length
            // comes from row_count and the bitmap.
            static const auto kNoRuns = std::make_shared<const std::vector<types::RunEntry>>();
            types::RunLength r;
            r.nulls = types::Bitmap::new_all_set(rows);
            r.runs = kNoRuns;
            r.row_count = rows;
            r.data_type = t;
            return ColumnArray(std::move(r));
        }
        default: return null_column(t, rows);
    }
}

SchemaAdapterExec::SchemaAdapterExec(std::vector<ColumnDef> expected, OperatorPtr child)
    : expected_(std::make_shared<const types::Schema>(types::Schema{std::move(expected)})),
      child_(std::move(child)) {
    if (!child_) throw InternalFault("schema adapter without a child");
}

namespace {

// Order counts too: the same columns in another order are rebuilt.
bool sa_already_shaped(const std::vector<ColumnDef>& have, const std::vector<ColumnDef>& want) {
    if (have.size() != want.size()) return false;
    for (std::size_t k = 0; k < have.size(); ++k) {
        if (have[k].name != want[k].name || have[k].data_type != want[k].data_type) return false;
    }
    return true;
}

}  // namespace

std::optional<RecordBatch> SchemaAdapterExec::next_batch() {
    std::optional<RecordBatch> batch = child_->next_batch();
    if (!batch) return std::nullopt;
    return reshape(std::move(*batch));
}

RecordBatch SchemaAdapterExec::reshape(RecordBatch batch) const {
    const std::vector<ColumnDef>& want = expected_->columns;
    if (sa_already_shaped(batch.schema().columns, want)) return batch;

    // Both counts are read before into_columns takes the batch apart; when no column is expected,
    // rows is all that still tells the result's length.
    const std::size_t rows = batch.num_rows();
    const std::size_t n = batch.columns().size();
    std::vector<std::optional<std::size_t>> found;
    found.reserve(want.size());
    // A column found for two expected names is copied for the first and moved for the last.
    std::vector<std::size_t> uses(n, 0);
    for (const ColumnDef& d : want) {
        std::optional<std::size_t> at = types::Schema::column_index(batch.schema().columns, d.name);
        // A schema entry with no column behind it counts as missing, which keeps the index into
        // source within bounds.
        if (at && *at >= n) at.reset();
        if (at) ++uses[*at];
        found.push_back(at);
    }
    std::vector<ColumnArray> source = std::move(batch).into_columns();
    std::vector<ColumnArray> columns;
    columns.reserve(want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        if (const std::optional<std::size_t> at = found[k]) {
            // A column expected twice starts with a count of 2: the first use lowers it to 1 and
            // copies, the second lowers it to 0 and moves. Moving at the first use would leave
            // nothing for the second.
            columns.push_back(--uses[*at] == 0 ? std::move(source[*at]) : source[*at]);
        } else {
            columns.push_back(null_rows(want[k].data_type, rows));
        }
    }
    return RecordBatch::try_new_with_rows(expected_, std::move(columns), rows);
}

bool SchemaAdapterExec::drain_row_groups(scan::RowGroupSink& sink) {
    // The lambdas call reshape through this, so the adapter must outlive the drain. The child's
    // answer is returned unchanged, a refusal included.
    scan::MappedSink reshaped(sink, [this] { return [this](RecordBatch batch) { return reshape(std::move(batch)); }; });
    return child_->drain_row_groups(reshaped);
}

}  // namespace korvel::sql::execution::operators
