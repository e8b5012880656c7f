/*
 * Exercises ScanExec in its three forms: preloaded with a queue of batches, materialized for an
 * ordered scan, and streaming for an unordered one. The tests follow batches from their source
 * through the optional choice of output columns to the caller, and check when a scan accepts an IN
 * list from above. Timing matters for such lists: a materialized scan takes one until it has been
 * read successfully and refuses it afterwards. The last two tests take their storage from the
 * ScanExecutorTest fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "common/query_cancel.h"
#include "operators_test_util.h"
#include "scan_executor_test_util.h"
#include "sql/execution/operators/scan.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
namespace query_cancel = common::query_cancel;

// Pulls until the scan ends, so the scan is used up afterwards. Empty batches show up as 0 and are
// not lost.
std::vector<std::size_t> row_counts(ScanExec& scan) {
    std::vector<std::size_t> out;
    while (std::optional<RecordBatch> b = scan.next_batch()) out.push_back(b->num_rows());
    return out;
}

TEST(ScanExecPreloaded, HandsOutItsQueueInOrderThenEndsForGood) {
    ScanExec scan = ScanExec::preloaded(op_queue({op_ints(3), op_ints(0), op_ints(2)}));
    EXPECT_FALSE(scan.is_streaming());
    // The batch without rows is handed out like the others; it is neither skipped nor taken for
    // the end.
    EXPECT_EQ(row_counts(scan), (std::vector<std::size_t>{3, 0, 2}));
    EXPECT_FALSE(scan.next_batch());

    // With an empty queue the first pull is already the end, and a list offered after it is
    // refused.
    ScanExec empty = ScanExec::preloaded({});
    EXPECT_FALSE(empty.next_batch());
    EXPECT_FALSE(empty.push_in_list_filter({0, {ScalarValue::int64(1)}}));
}

// Another holder of a queued batch (a second scan of the same table) keeps it whole.
TEST(ScanExecPreloaded, CopiesABatchThatIsStillSharedAndMovesTheRest) {
    std::vector<ScanExec::QueuedBatch> queue = op_queue({op_ints(3), op_ints(2)});
    // kept becomes a second owner of the first batch, so the scan has to copy that one. The second
    // batch is owned by the queue alone and can be moved out.
    const ScanExec::QueuedBatch kept = queue[0];
    // A raw pointer, because another owning handle would make the second batch shared as well and
    // force a copy.
    const ColumnArray* sole = &queue[1]->columns()[0];
    const std::int64_t* sole_values = sole->as<types::Int64Array>().values.data();
    ScanExec scan = ScanExec::preloaded(std::move(queue));
    std::optional<RecordBatch> first = scan.next_batch();
    ASSERT_TRUE(first);
    EXPECT_EQ(sc_ints_of(*first, 0), sc_ints_of(*kept, 0));
    EXPECT_EQ(kept->num_rows(), 3u);
    EXPECT_NE(first->columns()[0].as<types::Int64Array>().values.data(),
              kept->columns()[0].as<types::Int64Array>().values.data());
    std::optional<RecordBatch> second = scan.next_batch();
    ASSERT_TRUE(second);
    // The address noted before the queue was handed over is still the one in use, so the values
    // were moved and not copied.
    EXPECT_EQ(second->columns()[0].as<types::Int64Array>().values.data(), sole_values);
}

TEST(ScanExecPreloaded, OutputPositionsReshapeEachBatch) {
    const std::vector<ColumnDef> defs = {sc_def("a", DataType::Int64), sc_def("b", DataType::VarChar),
                                         sc_def("c", DataType::Int64)};
    const ColumnDef fourth = sc_def("d", DataType::Float64);
    std::vector<ColumnDef> four = defs;
    four.push_back(fourth);
    const std::vector<ColumnDef> renamed = {sc_def("p", DataType::Int64), sc_def("q", DataType::VarChar),
                                            sc_def("r", DataType::Int64)};
    // `from`: the input column each output column holds, -1 for all NULL.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> positions;
        std::optional<std::vector<ColumnDef>> output;
        std::vector<ColumnDef> want;
        std::vector<int> from;
    };
    // Positions index the batch's three columns, and position 3 lies past them. With four output
    // definitions it becomes a NULL column described by the fourth; with three or none it is
    // dropped, so {3, 2} leaves only c.
    const Case cases[] = {
        {"identity", {0, 1, 2}, std::nullopt, defs, {0, 1, 2}},
        // Existing columns keep the batch's definitions; the output schema names only added columns.
        {"identity under another schema", {0, 1, 2}, renamed, defs, {0, 1, 2}},
        {"third and first", {2, 0}, std::nullopt, {defs[2], defs[0]}, {2, 0}},
        {"a repeat", {1, 1}, std::nullopt, {defs[1], defs[1]}, {1, 1}},
        {"a NULL column from the fourth definition", {0, 3}, four, {defs[0], fourth}, {0, -1}},
        {"past three definitions: left out", {0, 3}, defs, {defs[0]}, {0}},
        {"past the batch without a schema: left out", {3, 2}, std::nullopt, {defs[2]}, {2}},
        // Rows without columns, as COUNT(*) reads them, keep their count.
        {"every position left out", {5}, std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch in =
            sc_batch(defs, {sc_int64s({1, 2}), sc_texts({"x", std::nullopt}), sc_int64s({30, std::nullopt})});
        ScanExec scan = ScanExec::preloaded(op_queue({in})).with_output_positions(c.positions);
        // The setter is called on an rvalue and gives the scan back, so the result has to be
        // assigned to scan again.
        if (c.output) scan = std::move(scan).with_output_columns(*c.output);
        const std::optional<RecordBatch> out = scan.next_batch();
        ASSERT_TRUE(out);
        op_expect_columns(*out, in, c.want, c.from);
        const bool identity = c.from == std::vector<int>{0, 1, 2};
        // The identity cases hand on the input's own schema object, even when another output
        // schema was given. In the remaining cases the schema must be a different object.
        EXPECT_EQ(out->schema_ptr() == in.schema_ptr(), identity);
    }
}

TEST(ScanExecPreloaded, ACancelledQueryFailsThePullWithoutTakingABatch) {
    ScanExec scan = ScanExec::preloaded(op_queue({op_ints(3)}));
    const std::shared_ptr<query_cancel::CancelToken> token = query_cancel::CancelToken::create(0);
    {
        // The token is current only inside this block, and next_batch finds it without being
        // passed it. Leaving the block lets the scan be read normally below.
        query_cancel::ScopedCurrent current(token);
        token->cancel_disconnected();
        try {
            (void)scan.next_batch();
            FAIL() << "not cancelled";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), "query cancelled because the client disconnected");
        }
    }
    // The cancelled pull took nothing from the queue: the batch of 3 rows is still there.
    EXPECT_EQ(row_counts(scan), std::vector<std::size_t>{3});
}

TEST(ScanExecFilters, OnlyAnUnreadScanTakesANonEmptyList) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"k", "v"});
    // has_order makes create choose a materialized scan. The empty ScanStorage is enough for
    // offering lists, but a read from it fails.
    scan::ScanSpec ordered;
    ordered.table_name = "t";
    ordered.schema = cols;
    ordered.has_order = true;
    ScanExec materialized = ScanExec::create(ordered, scan::ScanStorage{}, cols, sc_meta(cols), "db");
    // Refused because the list is empty; the same scan takes a list with one value further down.
    EXPECT_FALSE(materialized.push_in_list_filter({1, {}}));
    // A failed materialization leaves the scan unread: it still takes a list.
    EXPECT_THROW((void)materialized.next_batch(), InternalFault);
    EXPECT_TRUE(materialized.push_in_list_filter({1, {ScalarValue::int64(4)}}));
    // The accepted list is kept in the scan's spec, and it is the only one, so the refused empty
    // list left no trace.
    EXPECT_EQ(materialized.materialized()->spec.in_lists.size(), 1u);

    // The copy differs only in has_order, which is enough to make the scan a streaming one.
    scan::ScanSpec plain = ordered;
    plain.has_order = false;
    ScanExec streaming = ScanExec::create(plain, scan::ScanStorage{}, cols, sc_meta(cols), "db");
    ASSERT_TRUE(streaming.is_streaming());
    EXPECT_FALSE(streaming.push_in_list_filter({0, {}}));
    EXPECT_TRUE(streaming.push_in_list_filter({0, {ScalarValue::int64(1)}}));

    // An operator that is not a scan refuses the same list that the streaming scan has just taken.
    ScriptedChild plain_operator({}, std::nullopt, nullptr);
    EXPECT_FALSE(plain_operator.push_in_list_filter({0, {ScalarValue::int64(1)}}));
}

// The subclass adds nothing; it gives these tests a suite name of their own on top of the
// fixture's storage and helpers.
class ScanExecMaterialized : public scan::testing::ScanExecutorTest {};

TEST_F(ScanExecMaterialized, AnEmptyTableEndsOnTheFirstPullAndThenRefusesLists) {
    ScanExec op = ScanExec::create(ordered(1000, false), scan::ScanStorage{data_, manager_, memtables_, hot_},
                                   cols_, meta_, "db");
    ASSERT_TRUE(op.materialized());
    // The test adds no segment, so there is nothing to collect. This pull succeeds and counts as a
    // read, unlike the failed one in the filter test, so the list offered below comes too late.
    EXPECT_FALSE(op.next_batch());
    EXPECT_FALSE(op.next_batch());
    EXPECT_FALSE(op.push_in_list_filter({0, {ScalarValue::int64(1)}}));
}

TEST_F(ScanExecMaterialized, OutputPositionsApplyToTheCollectedBatches) {
    segment(1, key_range(1, 3));
    const ColumnDef extra = sc_def("w", DataType::VarChar);
    std::vector<ColumnDef> out = cols_;
    out.push_back(extra);
    // The output schema is set before the positions here, the reverse of the preloaded cases, and
    // both orders have to work. Position 2 is w, which the table lacks, so it becomes an all-NULL
    // column placed before the key.
    ScanExec op = ScanExec::create(ordered(1000, false), scan::ScanStorage{data_, manager_, memtables_, hot_},
                                   cols_, meta_, "db")
                      .with_output_columns(out)
                      .with_output_positions({2, 0});
    const std::optional<RecordBatch> b = op.next_batch();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->schema().columns, (std::vector<ColumnDef>{extra, cols_[0]}));
    EXPECT_EQ(sc_ints_of(*b, 1), key_range(1, 3));
    EXPECT_EQ(b->columns()[0].non_null_count(), 0u);
}

}  // namespace
}  // namespace korvel::sql::execution::operators
