/*
 * Runs the whole path from a filter expression to the batch that one segment yields, and checks
 * columns, order, names and values. A test writes a segment, plans a scan from the table's current
 * columns and lets the planned strategy read the segment through the manager's reader. The
 * fixture's schema_ stands for those current columns and is read at every scan, so the tests for
 * changed tables write the file first and replace schema_ afterwards. Many checks run with and
 * without a filter, since the two can take different strategies but must agree on the shape of the
 * result.
 */
#include <gtest/gtest.h>

#include "scan_segment_test_util.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/strategy.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;

using Ints = std::vector<std::optional<std::int64_t>>;

// Segments of (a, b, c INT64) and scans of them under the table's current columns.
class SegmentStrategy : public SegmentDirTest {
  protected:
    std::vector<ColumnDef> schema_ = sc_int64_columns({"a", "b", "c"});

    // The counter gives every segment its own file name, so a test that writes several in a loop
    // never overwrites one or asks the manager for a path it has already used for other data.
    fs::path write(std::vector<ColumnDef> columns, std::vector<ColumnArray> data, SegmentFile f = {}) {
        return write_segment("seg_" + std::to_string(++written_) + ".dat", sc_batch(std::move(columns), std::move(data)),
                             f);
    }
    // Each value tells its row and its column: row 2 holds 3, 30 and 300. A mix-up of columns or
    // rows is thus visible in the result.
    fs::path abc(SegmentFile f = {}) {
        return write(schema_, {sc_int64_values({1, 2, 3, 4}), sc_int64_values({10, 20, 30, 40}),
                               sc_int64_values({100, 200, 300, 400})},
                     f);
    }

    RecordBatch scan(const fs::path& path, std::optional<PlanExpr> filter,
                     std::optional<std::vector<std::uint64_t>> projection, ScanStrategy* chosen = nullptr) {
        TableMeta meta = sc_meta(schema_);
        ScanSpec spec = ScanSpec::from_plan(sc_scan(schema_, std::move(filter)), "t", schema_, meta);
        // The projection has to be in place before the plan is built, because the plan is made
        // from the spec. No value means every column.
        spec.projection = std::move(projection);
        const ReadPlan plan = ReadPlan::build(spec, schema_, meta);
        if (chosen != nullptr) *chosen = plan.strategy;
        return strategy::execute_segment_strategy(spec, plan, schema_, *manager_->cached_segment_reader(path), 0);
    }

    int written_ = 0;
};

TEST_F(SegmentStrategy, ReturnsTheReadSetInItsOrder) {
    // Deletions are given here as row numbers, not as a bitmap, so this hides the row with a = 1.
    const fs::path path = abc({.deleted = {0}});
    struct Case {
        const char* name;
        std::optional<PlanExpr> filter;
        std::optional<std::vector<std::uint64_t>> projection;
        std::vector<std::string> names;
        // Expected values of the result's first column, which is not always the table's first.
        Ints first;
    };
    // b >= 30 holds in rows 2 and 3 and returns c before a, without b itself. a < 3 holds for 1
    // and 2, but the row with 1 is deleted, so only 2 is left. Without a condition the same
    // deletion leaves three values of b.
    const Case cases[] = {
        {"read set (2, 0), condition on 1", sc_bin(sc_col(1), BinaryOperator::Gte, sc_int(30)),
         std::vector<std::uint64_t>{2, 0}, {"c", "a"}, {300, 400}},
        {"condition on a read column", sc_bin(sc_col(0), BinaryOperator::Lt, sc_int(3)),
         std::vector<std::uint64_t>{0}, {"a"}, {2}},
        {"conditions and every column", sc_bin(sc_col(2), BinaryOperator::Eq, sc_int(200)), std::nullopt,
         {"a", "b", "c"}, {2}},
        {"no condition", std::nullopt, std::vector<std::uint64_t>{1}, {"b"}, {20, 30, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch b = scan(path, c.filter, c.projection);
        std::vector<std::string> names;
        for (const ColumnDef& d : b.schema().columns) names.push_back(d.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(sc_ints_of(b, 0), c.first);
    }
}

TEST_F(SegmentStrategy, EveryRowDeletedGivesAnEmptyBatchOfTheReadSet) {
    const fs::path path = abc({.deleted = {0, 1, 2, 3}});
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        std::optional<PlanExpr> filter;
        // b > 0 holds for every row written, so it is the deletions and not the filter that empty
        // the batch.
        if (filtered) filter = sc_bin(sc_col(1), BinaryOperator::Gt, sc_int(0));
        const RecordBatch b = scan(path, filter, std::vector<std::uint64_t>{2, 0});
        EXPECT_EQ(b.num_rows(), 0u);
        ASSERT_EQ(b.columns().size(), 2u);
        EXPECT_EQ(b.schema().columns[0].name, "c");
    }
}

// The table's columns changed after the segment was written: b was renamed from old_b, d added later.
TEST_F(SegmentStrategy, OldSegmentsReadInTheTablesShape) {
    const fs::path path = write(sc_int64_columns({"a", "old_b"}), {sc_int64_values({1, 2}), sc_int64_values({5, 6})});
    schema_ = sc_int64_columns({"a", "b"});
    schema_[1].previous_names = {"old_b"};
    // The three columns the segment lacks cover the three ways to fill one: a current-timestamp
    // default, no default at all, and a literal.
    ColumnDef added = sc_def("added", DataType::Timestamp);
    added.default_value = types::DefaultValue::current_timestamp();
    // Old rows take this recorded moment as their value, so a repeated scan returns the same
    // timestamp instead of the time of reading.
    added.added_at_micros = 1'700'000'000'000'000;
    schema_.push_back(added);
    ColumnDef plain = sc_def("plain", DataType::Int64);
    schema_.push_back(plain);
    ColumnDef lit = sc_def("lit", DataType::Int64);
    lit.default_value = types::DefaultValue::literal(ScalarValue::int64(9));
    schema_.push_back(lit);

    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        std::optional<PlanExpr> filter;
        // The filter names b, which the segment knows as old_b, so the previous name has to be
        // followed for the condition as well as for the output. Only the second row, with 6,
        // passes.
        if (filtered) filter = sc_bin(sc_col(1), BinaryOperator::Eq, sc_int(6));
        ScanStrategy chosen{};
        const RecordBatch b = scan(path, filter, std::vector<std::uint64_t>{1, 2, 3, 4}, &chosen);
        // Confirms that the two rounds really take different strategies; otherwise the loop would
        // check the same code twice.
        EXPECT_EQ(chosen, filtered ? ScanStrategy::PredicateFirst : ScanStrategy::FullDecode);
        ASSERT_EQ(b.columns().size(), 4u);
        EXPECT_EQ(b.schema().columns[0].name, "b");
        EXPECT_EQ(sc_ints_of(b, 0), (filtered ? Ints{6} : Ints{5, 6}));
        EXPECT_EQ(b.columns()[1].scalar(0), ScalarValue::timestamp(1'700'000'000'000'000));
        EXPECT_TRUE(b.columns()[2].is_null(0));
        EXPECT_EQ(sc_ints_of(b, 3).front(), 9);
    }
}

TEST_F(SegmentStrategy, ColumnFoundByIdAfterARename) {
    std::vector<ColumnDef> written = sc_int64_columns({"x", "y"});
    // The names y and z have nothing in common and no previous name is set, so the shared id 7 is
    // the only link between the two columns.
    written[1].column_id = 7;
    const fs::path path = write(written, {sc_int64_values({1, 2}), sc_int64_values({5, 6})});
    schema_ = sc_int64_columns({"x", "z"});
    schema_[1].column_id = 7;
    EXPECT_EQ(sc_ints_of(scan(path, std::nullopt, std::vector<std::uint64_t>{1}), 0), (Ints{5, 6}));
}

// A segment column that carries an id is the column of that id and no other: a column of a dropped one's
// name reads as missing. Segments written before columns had ids match by name, as they always did.
TEST_F(SegmentStrategy, ASegmentColumnWithAnIdIsOnlyTheColumnOfThatId) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> written_ids;  // of the segment's (a, b)
        DataType b_type;                        // the table's b, whose id is 4
        Ints b;
    };
    // In the first two cases the segment's b has id 2 and the table's b has id 4, so the equal
    // name must not connect them and the column reads as NULL. In the third both ids are 4 and the
    // values 5 and 6 come back. In the last one id 0 stands for no id, and the match goes by name.
    const Case cases[] = {
        {"b dropped, b of the same type added", {1, 2}, DataType::Int64, {std::nullopt, std::nullopt}},
        {"b dropped, b of another type added", {1, 2}, DataType::Decimal, {std::nullopt, std::nullopt}},
        {"the same b", {1, 4}, DataType::Int64, {5, 6}},
        {"a segment written before ids", {0, 0}, DataType::Int64, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ColumnDef> written = sc_int64_columns({"a", "b"});
        written[0].column_id = c.written_ids[0];
        written[1].column_id = c.written_ids[1];
        const fs::path path = write(written, {sc_int64_values({1, 2}), sc_int64_values({5, 6})});
        schema_ = sc_int64_columns({"a", "b"});
        schema_[0].column_id = 1;
        schema_[1] = sc_def("b", c.b_type);
        schema_[1].column_id = 4;
        for (const bool filtered : {false, true}) {
            SCOPED_TRACE(filtered);
            std::optional<PlanExpr> filter;
            // a >= 1 passes both rows, so the filtered round must return the same b as the
            // unfiltered one.
            if (filtered) filter = sc_bin(sc_col(0), BinaryOperator::Gte, sc_int(1));
            const RecordBatch b = scan(path, filter, std::nullopt);
            ASSERT_EQ(b.columns().size(), 2u);
            // A missing column still has the table's type, also where the segment's b of the same
            // name is INT64 and the table's is DECIMAL.
            EXPECT_EQ(b.columns()[1].data_type(), c.b_type);
            Ints got;
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                if (b.columns()[1].is_null(i)) {
                    got.push_back(std::nullopt);
                } else {
                    got.push_back(b.columns()[1].scalar(i).as_i64());
                }
            }
            EXPECT_EQ(got, c.b);
        }
    }
}

// A clustering-key plan over a segment of another shape takes the general path.
TEST_F(SegmentStrategy, ClusterKeyPlanOverAnOldSegment) {
    const fs::path path = write(sc_int64_columns({"k"}), {sc_int64_values({1, 2, 3})});
    schema_ = sc_int64_columns({"k", "v"});
    TableMeta meta = sc_meta(schema_);
    meta.cluster_key = {"k"};
    ScanSpec spec =
        ScanSpec::from_plan(sc_scan(schema_, sc_bin(sc_col(0), BinaryOperator::Gte, sc_int(2))), "t", schema_, meta);
    // Puts v, which the segment lacks, ahead of k, so a result in segment order or without the
    // missing column would be noticed.
    spec.projection = std::vector<std::uint64_t>{1, 0};
    const ReadPlan plan = ReadPlan::build(spec, schema_, meta);
    // The rest has a point only if the plan really is the clustering-key one, so any other choice
    // ends the test.
    ASSERT_EQ(plan.strategy, ScanStrategy::ClusterKey);
    const RecordBatch b =
        strategy::execute_segment_strategy(spec, plan, schema_, *manager_->cached_segment_reader(path), 0);
    ASSERT_EQ(b.columns().size(), 2u);
    // k is second in the projection: 2 and 3 pass k >= 2, and v is NULL for exactly those two
    // rows.
    EXPECT_EQ(sc_ints_of(b, 1), (Ints{2, 3}));
    EXPECT_EQ(sc_ints_of(b, 0), (Ints{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
