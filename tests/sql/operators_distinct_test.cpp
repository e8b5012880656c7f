/*
 * Checks the operator that lets each distinct row through once. A ScriptedChild hands over
 * prepared batches, DistinctExec drops the rows whose key it already holds and charges the keys to
 * a QueryMemoryPool, and ds_run drains the result as texts. The same values go in as one column
 * and as two, since the operator keys the two shapes differently. The pool is declared before the
 * operator, which gives its bytes back when it is destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/query_memory.h"
#include "operators_test_util.h"
#include "sql/execution/operators/distinct.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using Rows = std::vector<std::optional<std::int64_t>>;

// A single fixed-width column is the shape that the typed set handles.
RecordBatch ds_ints(Rows v) {
    return sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(v)});
}

// (x INT64, y INT64): the same rows keyed by bytes rather than by the typed set.
RecordBatch ds_pairs(Rows v) {
    return sc_batch({sc_def("x", DataType::Int64), sc_def("y", DataType::Int64)},
                    {sc_int64s(v), sc_int64s(v)});
}

// Every output batch's rows as display texts, one string per row ("a|b").
std::vector<std::vector<std::string>> ds_run(DistinctExec& d) {
    // One inner vector per output batch, so the tests also pin down where batches begin and end.
    std::vector<std::vector<std::string>> out;
    while (std::optional<RecordBatch> b = d.next_batch()) {
        std::vector<std::string> rows;
        for (std::size_t r = 0; r < b->num_rows(); ++r) {
            std::string row;
            for (std::size_t c = 0; c < b->columns().size(); ++c) {
                if (c != 0) row += '|';
                row += types::value_order::display_text(b->columns()[c].scalar(r));
            }
            rows.push_back(row);
        }
        out.push_back(rows);
    }
    return out;
}

TEST(DistinctExec, PassesFirstAppearancesInOrderAndSkipsBatchesWithoutNewRows) {
    using Out = std::vector<std::vector<std::string>>;
    // The first batch yields 3, 1 and NULL; the second is empty; the third repeats known values;
    // the fourth adds only 2. Two output batches are therefore expected from four input batches.
    const std::vector<Rows> input = {{3, 1, 3, std::nullopt}, {}, {1, 3}, {std::nullopt, 2, 1, 2}};
    struct Case {
        const char* name;
        RecordBatch (*make)(Rows);
        Out want;
    };
    const Case cases[] = {
        {"one fixed-width column", ds_ints, {{"3", "1", "NULL"}, {"2"}}},
        {"two columns by key bytes", ds_pairs, {{"3|3", "1|1", "NULL|NULL"}, {"2|2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordBatch> batches;
        // The batches are built anew for each case because the child takes them by move.
        for (const Rows& r : input) batches.push_back(c.make(r));
        common::QueryMemoryPool pool(1 << 20);
        std::size_t pulls = 0;
        {
            // Three calls make the five pulls: the first takes one batch, the second takes three
            // before it finds the new value 2, and the third meets the end of the input.
            DistinctExec d(std::make_unique<ScriptedChild>(std::move(batches), std::nullopt, &pulls), pool);
            EXPECT_EQ(ds_run(d), c.want);
            EXPECT_EQ(pulls, 5u);  // the duplicates-only and empty batches are pulled within one call
            EXPECT_EQ(pool.used_bytes(), d.estimated_bytes());
        }
        // The inner scope has destroyed the operator by now, so its whole charge must be back in
        // the pool.
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
}

TEST(DistinctExec, NullsNaNsAndSignedZerosAreOneRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Built to differ from the first NaN in sign and payload, so comparing raw bits would keep
    // both.
    const double other_nan = -std::nan("7");
    // Seven rows come down to four. The second NULL, the second NaN and 0.0 each match an earlier
    // row, and the zero shows as -0 because the first appearance is the one passed on.
    const std::vector<std::optional<double>> x = {std::nullopt, nan, -0.0, std::nullopt, other_nan, 0.0, 1.5};
    // The text is the same in each row, so x alone decides which rows are distinct while the key
    // spans two columns.
    const std::vector<std::optional<std::string>> y = {"a", "a", "a", "a", "a", "a", "a"};
    struct Case {
        const char* name;
        RecordBatch batch;
        std::vector<std::vector<std::string>> want;
    };
    const Case cases[] = {
        {"one FLOAT64 column",
         sc_batch({sc_def("x", DataType::Float64)}, {sc_float64s(x)}),
         {{"NULL", "nan", "-0", "1.5"}}},
        {"FLOAT64 beside text",
         sc_batch({sc_def("x", DataType::Float64), sc_def("y", DataType::VarChar)},
                  {sc_float64s(x), sc_texts(y)}),
         {{"NULL|a", "nan|a", "-0|a", "1.5|a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::QueryMemoryPool pool(1 << 20);
        DistinctExec d(std::make_unique<ScriptedChild>(std::vector<RecordBatch>{c.batch}), pool);
        EXPECT_EQ(ds_run(d), c.want);
    }
}

// The typed set stands for the key bytes: its estimate is theirs, and keys it held still match once a
// batch of another shape sends the operator to the byte set.
TEST(DistinctExec, TypedSetKeepsItsKeysWhenTheShapeChanges) {
    // The value 1 again, but as INT32, which changes the column type between two INT64 batches.
    const RecordBatch as_int32 = sc_batch({sc_def("x", DataType::Int32)}, {[] {
                                              types::Int32Array a;
                                              a.values = {1};
                                              a.nulls = types::Bitmap::new_cleared(1);
                                              return ColumnArray(std::move(a));
                                          }()});
    common::QueryMemoryPool pool(1 << 20);
    DistinctExec d(std::make_unique<ScriptedChild>(std::vector<RecordBatch>{
                       ds_ints({1, std::nullopt, 1}), as_int32, ds_ints({std::nullopt, 2, 1})}),
                   pool);
    // Only the first batch is pulled here, so the estimate below covers the keys 1 and NULL: 66 +
    // 58 = 124 bytes.
    ASSERT_TRUE(d.next_batch());
    EXPECT_EQ(d.estimated_bytes(), (10u + 56) + (2 + 56));  // INT64 key: tag, presence, 8 bytes; NULL: 2
    // The third batch holds NULL, 2 and 1. Had the first batch's keys been lost in the change,
    // NULL and 1 would come out again beside 2.
    const std::vector<std::vector<std::string>> rest = ds_run(d);
    EXPECT_EQ(rest, (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));  // INT32 1 is another value
    // The INT32 key takes 6 bytes, for tag, presence and 4 bytes of value. With its 56 and the 66
    // for INT64 2, the total goes from 124 to 252.
    EXPECT_EQ(d.estimated_bytes(), (10u + 56) + (2 + 56) + (6 + 56) + (10 + 56));
}

TEST(DistinctExec, FailsWhenThePoolCannotHoldTheKeySet) {
    // Room for one INT64 key of 10 + 56 = 66 bytes, but not for two.
    common::QueryMemoryPool pool(100);
    std::size_t pulls = 0;
    DistinctExec d(std::make_unique<ScriptedChild>(std::vector<RecordBatch>{ds_ints({7}), ds_ints({7, 8})},
                                                   std::nullopt, &pulls),
                   pool);
    ASSERT_TRUE(d.next_batch());  // 66 bytes
    // The second batch repeats 7, which costs nothing, and brings 8, which would raise the total
    // to 132. The error is caught by hand so that its kind and message can be checked as well.
    try {
        d.next_batch();
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "DISTINCT key set exceeds the query memory budget (132 bytes)");
    }
    EXPECT_EQ(pool.used_bytes(), 66u);  // the refused growth took nothing
}

// `query_memory_limit_mb` 0 is no limit, not a pool of one byte.
TEST(DistinctExec, RunsWithoutAQueryMemoryLimit) {
    common::QueryMemoryPool pool(common::QueryMemoryPool::limit_for(0));
    // Two columns, so the run without a limit goes through the byte keys.
    DistinctExec d(std::make_unique<ScriptedChild>(std::vector<RecordBatch>{ds_pairs({1, 1, 2})}), pool);
    EXPECT_EQ(ds_run(d), (std::vector<std::vector<std::string>>{{"1|1", "2|2"}}));
}

TEST(DistinctExec, PassesChildErrorsUnchanged) {
    common::QueryMemoryPool pool(1 << 20);
    // The child has no batch to give, so its error comes up at the very first pull.
    DistinctExec d(
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}, DbError::storage("gone"), nullptr), pool);
    EXPECT_THROW(d.next_batch(), DbError);
}

}  // namespace
}  // namespace korvel::sql::execution::operators
