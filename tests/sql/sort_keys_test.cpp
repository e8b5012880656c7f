// Sort keys bound to the sorted batches and evaluated over them.

#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "sql/execution/sort/keys.h"

namespace korvel::sql::execution::testing {
namespace {

using sort::SortKey;

// Follows sort keys from planned column references to values for each row. Binding rewrites the
// references for the batch at hand; evaluation then gives each key either as the batch's own
// column or as a list of scalars, and a row's key is read across those lists. The shared batch has
// three rows with a NULL in the first column, so NULL handling shows in the results.
RecordBatch sk_batch() {
    return sc_batch({sc_def("a", DataType::Int64), sc_def("b", DataType::Int64)},
                    {sc_int64s({3, 1, std::nullopt}), sc_int64s({10, 20, 30})});
}

TEST(SortKeys, BindingFollowsTheBatchColumnsByName) {
    const types::Schema planned{{sc_def("a", DataType::Int64), sc_def("b", DataType::Int64)}};
    // The batch holds the columns in the other order: the keys follow them by name.
    const RecordBatch swapped = sc_batch({sc_def("b", DataType::Int64), sc_def("a", DataType::Int64)},
                                         {sc_int64s({1}), sc_int64s({2})});
    const std::vector<SortKey> keys{{sc_col(0), true}, {sc_bin(sc_col(1), Op::Add, sc_int(1)), false}};
    const std::vector<SortKey> bound = sort::bind_keys(keys, planned, swapped);
    ASSERT_EQ(bound.size(), 2u);
    // Column a is index 0 in the plan but index 1 in the batch. The reference inside the
    // expression key is moved in the same way, from 1 to 0, and each key keeps its direction.
    EXPECT_EQ(bound[0].expr, sc_col(1));
    EXPECT_TRUE(bound[0].desc);
    EXPECT_EQ(bound[1].expr, sc_bin(sc_col(0), Op::Add, sc_int(1)));
    EXPECT_FALSE(bound[1].desc);
}

TEST(SortKeys, ColumnReferencesKeepTheColumnAndOthersAreEvaluated) {
    const RecordBatch b = sk_batch();
    const std::vector<SortKey> keys{
        {sc_col(1), false}, {sc_bin(sc_col(0), Op::Add, sc_int(1)), false}, {sc_col(7), false}};
    const std::vector<sort::SortKeyColumn> cols = sort::evaluate_keys(keys, b);
    ASSERT_EQ(cols.size(), 3u);
    // Alternative 0 is the column and 1 the scalar list. The index is checked first because
    // std::get throws on the wrong one.
    ASSERT_EQ(cols[0].index(), 0u);
    EXPECT_EQ(std::get<0>(cols[0]).scalar(1), ScalarValue::int64(20));
    ASSERT_EQ(cols[1].index(), 1u);
    const auto& sums = std::get<1>(cols[1]);
    // 3 + 1 and 1 + 1 give 4 and 2; NULL + 1 stays NULL.
    EXPECT_EQ(sums, (std::vector<ScalarValue>{ScalarValue::int64(4), ScalarValue::int64(2),
                                              ScalarValue::int64(std::nullopt)}));
    // A reference past the batch is evaluated: the INT64 NULL on every row.
    ASSERT_EQ(cols[2].index(), 1u);
    EXPECT_TRUE(std::get<1>(cols[2])[0].is_null());

    // Here plain columns become scalars too. The lists are indexed by key, then row, so row 1
    // collects 20, 2 and NULL.
    const auto lists = sort::evaluate_key_scalars(keys, b);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0][2], ScalarValue::int64(30));
    EXPECT_EQ(sort::row_key_scalars(lists, 1),
              (std::vector<ScalarValue>{ScalarValue::int64(20), ScalarValue::int64(2),
                                        ScalarValue::int64(std::nullopt)}));
}

TEST(SortKeys, EvaluationErrorsPassThrough) {
    const std::vector<SortKey> keys{{ft_call("no_such_function", {sc_col(0)}), false}};
    EXPECT_THROW((void)sort::evaluate_keys(keys, sk_batch()), DbError);
    EXPECT_THROW((void)sort::evaluate_key_scalars(keys, sk_batch()), DbError);
}

}  // namespace
}  // namespace korvel::sql::execution::testing
