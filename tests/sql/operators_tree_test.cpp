/*
 * Checks how stacked operators behave together: which batches a filter over a preloaded scan lets
 * through, and how far an IN list pushed in at the top travels down. A filter passes the list on
 * to its child and reports whether the child took it. An unread scan takes it, a preloaded one
 * refuses, and a schema adapter refuses whatever lies below.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "operators_test_util.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/operators/filter.h"
#include "sql/execution/operators/schema_adapter.h"

// Operators stacked as the pipeline builder stacks them: a filter over the scan operator, an adapter above.
namespace korvel::sql::execution::operators {
namespace {

using namespace testing;

// The predicate is constant true, so any batch that goes missing was dropped for being empty.
std::unique_ptr<FilterExec> ot_where_true(std::unique_ptr<Operator> child, types::Schema schema) {
    return std::make_unique<FilterExec>(std::move(schema), sc_lit(ScalarValue::boolean(true)), std::move(child));
}

TEST(OperatorTree, AFilterOverAPreloadedScanPassesItsRowsAndSkipsAnEmptyBatch) {
    const types::Schema schema = op_ints(0).schema();
    // The middle batch has no rows and must not come out, leaving sizes 3 and 2.
    query::select_exec::DrainedRows rows = query::select_exec::drain_pipeline(ot_where_true(op_preloaded({op_ints(3), op_ints(0), op_ints(2)}), schema));
    std::vector<std::size_t> sizes;
    for (const RecordBatch& b : rows.batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2}));
}

TEST(OperatorTree, AFilterHandsAnInListToTheUnreadScanBelowIt) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"k", "v"});
    scan::ScanSpec spec;
    spec.table_name = "t";
    spec.schema = cols;
    for (const bool ordered : {false, true}) {
        SCOPED_TRACE(ordered);
        spec.has_order = ordered;
        auto scan = std::make_unique<ScanExec>(ScanExec::create(spec, scan::ScanStorage{}, cols, sc_meta(cols), "db"));
        // Ownership moves into the filter below; this pointer stays valid as long as that filter
        // lives.
        const ScanExec* seen = scan.get();
        FilterExec filter(types::Schema{cols}, sc_lit(ScalarValue::boolean(true)), std::move(scan));
        // Position 1 is column `v`.
        EXPECT_TRUE(filter.push_in_list_filter({1, {ScalarValue::int64(4)}}));
        if (ordered) {
            EXPECT_EQ(seen->materialized()->spec.in_lists.size(), 1u);
        }
    }
    // A preloaded scan has nothing left to filter at the source.
    FilterExec over_loaded(op_ints(0).schema(), sc_lit(ScalarValue::boolean(true)), op_preloaded({op_ints(2)}));
    EXPECT_FALSE(over_loaded.push_in_list_filter({0, {ScalarValue::int64(1)}}));
}

TEST(OperatorTree, AnAdapterRefusesAnInListEvenOverAFilterThatWouldTakeIt) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"k", "v"});
    scan::ScanSpec spec;
    spec.table_name = "t";
    spec.schema = cols;
    auto scan = std::make_unique<ScanExec>(ScanExec::create(spec, scan::ScanStorage{}, cols, sc_meta(cols), "db"));
    // The filter over an unread scan would accept the list, so the refusal must come from the
    // adapter.
    SchemaAdapterExec adapter(cols, ot_where_true(std::move(scan), types::Schema{cols}));
    EXPECT_FALSE(adapter.push_in_list_filter({1, {ScalarValue::int64(4)}}));
}

}  // namespace
}  // namespace korvel::sql::execution::operators
