// Planning of DELETE and UPDATE: what the WHERE clause yields for pruning and locking, the refusals before
// any lock, and the segment test reading constants in their columns' types.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "engine_test_util.h"
#include "platform/fs.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/parser_test_util.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/table_write/row_locator.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace txn_dml = execution::txn_dml;
using types::DataType;
using types::ScalarValue;

class DmlPlanTest : public DmlEngineTest {
  protected:
    // Plans against table `table` of "main" without running anything; a null `where` stands for a
    // statement without WHERE. The parsed expression lives only until this returns, so the plan
    // must not depend on the pointer it was given.
    txn_dml::DmlPlan plan(const std::string& table, const char* where) {
        if (where == nullptr) return txn_dml::plan_dml(*engine_, "main", table, nullptr);
        const parser::Expr e = parser::testing::expr_of(where);
        return txn_dml::plan_dml(*engine_, "main", table, &e);
    }
    std::uint64_t affected(const std::string& sql) { return run(sql).affected_count(); }
    // Takes the reader from the engine's segment manager instead of opening another, so that its
    // count of chunks read can be checked after the engine has run statements.
    std::shared_ptr<const storage::segment::SegmentReader> only_segment(const std::string& table) {
        const std::vector<fs::path> files = segment_files(table);
        EXPECT_EQ(files.size(), 1u);
        // at() throws when there is no file, so a table that was not sealed cannot lead to a read
        // past the end.
        return engine_->segment_manager()->cached_segment_reader(files.at(0));
    }
};

TEST_F(DmlPlanTest, TheWhereClauseGivesRangesColumnsAndThePinnedPartition) {
    run("CREATE TABLE pt (p INT64, q INT64, r INT64) PARTITION BY p");
    run("CREATE TABLE other (x INT64)");
    run("INSERT INTO other VALUES (4), (9)");
    using Range = txn_dml::ColumnRange;
    struct Case {
        const char* where;
        std::optional<std::vector<Range>> ranges;
        std::vector<std::uint64_t> columns;
        std::optional<std::string> partition;
    };
    // Ranges, columns and partition are found separately. "7 = p AND q BETWEEN 1 AND 3" gives no
    // range but pins partition "7"; "r != 2" gives no range yet column 2 is listed; an OR over `p`
    // pins nothing. NOT (r IS NULL) is written as an equality with a NULL constant, which the
    // segment test has to read as "not null". The subquery yields max(4, 9) = 9.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, {}, std::nullopt},
        {"7 = p AND q BETWEEN 1 AND 3", std::nullopt, {0, 1}, "7"},
        {"p = 1 OR p = 2", std::nullopt, {0}, std::nullopt},
        {"p = 5 AND q > 3 AND r != 2",
         std::vector<Range>{{ScalarValue::int64(5), 0, txn_dml::kRangeEq}, {ScalarValue::int64(3), 1, txn_dml::kRangeGt}},
         {0, 1, 2},
         "5"},
        {"pt.q = 1", std::nullopt, {1}, std::nullopt},
        // The subquery is run at planning: its value becomes the range's constant.
        {"q = (SELECT max(x) FROM other) AND NOT (r IS NULL)",
         std::vector<Range>{{ScalarValue::int64(9), 1, txn_dml::kRangeEq}, {ScalarValue::null(DataType::Int64), 2, txn_dml::kRangeEq}},
         {1, 2},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where ? c.where : "no WHERE");
        const txn_dml::DmlPlan p = plan("pt", c.where);
        EXPECT_EQ(p.predicate.has_value(), c.where != nullptr);
        EXPECT_EQ(p.column_ranges, c.ranges);
        EXPECT_EQ(p.predicate_columns, c.columns);
        EXPECT_EQ(p.fixed_partition, c.partition);
        // No value means that the plan does not narrow the lock to certain partitions; a pinned
        // key gives a list with just that one.
        const auto locked = txn_dml::partitions_to_lock(p);
        EXPECT_EQ(locked.has_value(), c.partition.has_value());
        if (locked && c.partition) {
            EXPECT_EQ(*locked, std::vector<std::string>{*c.partition});
        }
    }
    // A column the table does not have is refused before any lock is taken.
    EXPECT_THROW(plan("pt", "nosuch = 1 OR r = 1"), DbError);
}

TEST_F(DmlPlanTest, SubqueriesOfTheWhereClauseRunBeforeTheStatement) {
    run("CREATE TABLE t (id INT64, v INT64)");
    run("CREATE TABLE other (x INT64)");
    run("INSERT INTO t VALUES (1, 0), (2, 0), (3, 0), (4, 0)");
    // Ids 1 to 4 are now in a segment and id 5 is inserted after it, so the statements below have
    // to find both sealed and unsealed rows.
    seal("t");
    run("INSERT INTO t VALUES (5, 0)");
    run("INSERT INTO other VALUES (2), (5)");
    // The subquery gives 2 and 5: one row from the segment and one from outside it.
    EXPECT_EQ(affected("UPDATE t SET v = 1 WHERE id IN (SELECT x FROM other)"), 2u);
    EXPECT_EQ(affected("DELETE FROM t WHERE id = (SELECT max(x) FROM other)"), 1u);
    // A failing subquery fails the statement before anything changes.
    EXPECT_EQ(error_of("DELETE FROM t WHERE id = (SELECT x FROM other)"),
              "SQL error: scalar subquery returned more than one row (2)");
    // Id 5 was updated too, but the DELETE with max(x) = 5 has removed it. The count of 4 shows
    // that the failed DELETE took nothing further.
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 1"), std::vector<std::int64_t>{2});
    EXPECT_EQ(count("t"), 4);
}

TEST_F(DmlPlanTest, APinnedPartitionIsTheOnlyOneLocked) {
    EngineOptions options;
    options.lock_timeouts = common::config::LockTimeouts{};
    // One second, so the statement that is meant to run into the held lock gives up soon.
    options.lock_timeouts->mutation_lock_timeout_secs = 1;
    open_small(std::move(options));
    run("CREATE TABLE pt (p INT64, q INT64, r INT64) PARTITION BY p");
    // The data is spread over sealed and unsealed rows in both partitions, so a pinned statement
    // must find its rows in either place while partition 8 is held.
    run("INSERT INTO pt VALUES (7, 1, 0), (7, 2, 0), (7, 5, 0), (8, 1, 0)");
    seal("pt");
    run("INSERT INTO pt VALUES (7, 3, 0), (8, 2, 0)");
    // Partition 8 is held by someone else throughout.
    engine_->segment_manager()->with_partition_lock("main", "pt", "8", [&] {
        // Matches q = 1 and 2 in the segment and q = 3 outside it; q = 5 is out of range. It has
        // to succeed although partition 8 is locked.
        EXPECT_EQ(affected("UPDATE pt SET r = 1 WHERE 7 = p AND q BETWEEN 1 AND 3"), 3u);
        EXPECT_EQ(affected("DELETE FROM pt WHERE p = 7 AND q = 5"), 1u);
        // The OR pins no partition, so this statement also needs the lock on 8 and ends as busy.
        const std::string wide = error_of("UPDATE pt SET r = 2 WHERE p = 7 OR p = 8");
        EXPECT_TRUE(wide.starts_with("resource busy")) << wide;
    });
    EXPECT_EQ(ints("SELECT q FROM pt WHERE r = 1"), (std::vector<std::int64_t>{1, 2, 3}));
    // Six rows were inserted and one was deleted; the refused update changed none, as the check of
    // r = 1 above also shows.
    EXPECT_EQ(count("pt"), 5);
}

TEST_F(DmlPlanTest, RefusalsBeforeAnyLock) {
    run("CREATE TABLE t (id INT64, v INT64)");
    // Declared with a capital letter while the statements write region and REGION: the key is
    // recognised whatever the case, and the message uses the declared spelling.
    run("CREATE TABLE rt (Region VARCHAR, v INT64) PARTITION BY Region");
    run("INSERT INTO rt VALUES ('north', 1)");
    struct Case {
        const char* sql;
        const char* error;
    };
    // In the fourth case the key is the second assignment, after one that is allowed, so the whole
    // list has to be checked before anything is written.
    const std::vector<Case> cases = {
        {"DELETE FROM x WHERE id = 1", "SQL error: table 'main.x' does not exist"},
        {"UPDATE x SET v = 1", "SQL error: table 'main.x' does not exist"},
        {"UPDATE rt SET region = 'x'",
         "SQL error: updating partition key 'Region' is not supported; use DELETE followed by INSERT"},
        {"UPDATE rt SET v = 2, REGION = 'x' WHERE v = 1",
         "SQL error: updating partition key 'Region' is not supported; use DELETE followed by INSERT"},
        {"UPDATE t SET zz = 1", "SQL error: unknown column 'zz' in SET clause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    EXPECT_EQ(texts("SELECT Region FROM rt"), std::vector<std::string>{"north"});
    // Any column of a table without partitions may be set.
    run("INSERT INTO t VALUES (1, 1)");
    EXPECT_EQ(affected("UPDATE t SET id = 2"), 1u);
}

// The zone maps hold values of the column's type; a range keeps its constant only in that type, and only
// when it converts without rounding.
TEST_F(DmlPlanTest, RangeConstantsTakeTheirColumnsTypesOrAreLeftOut) {
    run("CREATE TABLE c (price DECIMAL(10,2), d DATE, ts TIMESTAMP, a INT64, f FLOAT64, s VARCHAR)");
    // Wraps one range in the optional list the plan holds, which keeps the table below readable.
    const auto one = [](ScalarValue v, std::uint64_t column, std::uint8_t op) {
        return std::optional<std::vector<txn_dml::ColumnRange>>(std::vector<txn_dml::ColumnRange>{{std::move(v), column, op}});
    };
    // No list at all, not an empty one: this is what a plan has when no condition gave a range.
    const std::optional<std::vector<txn_dml::ColumnRange>> none;
    struct Case {
        const char* where;
        std::optional<std::vector<txn_dml::ColumnRange>> ranges;
    };
    // At scale 2, 1.5 is 150 and 1 is 100. 1.555 would need 155.5; cut to 155, "price < 1.55"
    // could skip a segment holding 1.55, which does match. Dates count days since 1970-01-01, so
    // 2024-01-15 is 19737, and ten o'clock that day is (19737 * 86400 + 36000) * 1,000,000
    // microseconds. A DATE cannot hold a time of day, nor an INT64 the value 2.5, so those
    // conditions give no range.
    const std::vector<Case> cases = {
        {"price = 1.5", one(ScalarValue::decimal(150), 0, txn_dml::kRangeEq)},
        {"price > 1", one(ScalarValue::decimal(100), 0, txn_dml::kRangeGt)},
        {"price < 1.555", none},
        {"d = '2024-01-15'", one(ScalarValue::date(19737), 1, txn_dml::kRangeEq)},
        {"d >= '2024-01-15 10:00:00'", none},
        {"d = 'not a day'", none},
        {"ts < '2024-01-15 10:00:00'", one(ScalarValue::timestamp(1705312800000000), 2, txn_dml::kRangeLt)},
        {"a = 3", one(ScalarValue::int64(3), 3, txn_dml::kRangeEq)},
        {"a < 2.5", none},
        {"f <= 2", one(ScalarValue::float64(2.0), 4, txn_dml::kRangeLe)},
        {"s = 5", none},
        {"NOT (price IS NULL)", one(ScalarValue::null(DataType::Decimal), 0, txn_dml::kRangeEq)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(plan("c", c.where).column_ranges, c.ranges);
    }
}

TEST_F(DmlPlanTest, DecimalAndDateLiteralsReachTheirSegmentRows) {
    run("CREATE TABLE g (id INT64, price DECIMAL(10,2), d DATE, v INT64)");
    run("INSERT INTO g VALUES (1, 1.50, '2024-01-15', 0), (2, 2.25, '2024-03-01', 0)");
    seal("g");
    // The segment holds prices as 150 and 225. A bare 1.5 compared with these would lie below both
    // and the segment would be skipped, leaving no row updated.
    EXPECT_EQ(affected("UPDATE g SET v = 1 WHERE price = 1.5"), 1u);
    // 2.25 is the largest price in the segment, so the bound itself must count as a possible
    // match.
    EXPECT_EQ(affected("UPDATE g SET v = 2 WHERE price >= 2.25"), 1u);
    EXPECT_EQ(ints("SELECT v FROM g"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(affected("DELETE FROM g WHERE d = '2024-01-15'"), 1u);
    EXPECT_EQ(ints("SELECT id FROM g"), std::vector<std::int64_t>{2});
}

// A segment written before the column was added: every row reads the column's default, so the default
// decides, compared as a DECIMAL and not as its scaled integer against the literal.
TEST_F(DmlPlanTest, ASegmentLackingTheColumnIsTestedOnItsDefault) {
    run("CREATE TABLE m (id INT64, v INT64)");
    run("INSERT INTO m VALUES (1, 0), (2, 0)");
    // Sealed before the columns are added, so the segment file has neither `c` nor `n`.
    seal("m");
    run("ALTER TABLE m ADD COLUMN c DECIMAL(10,2) DEFAULT 1.50");
    // Without a default, `n` reads as NULL in each old row, so neither "n = 5" nor "NOT (n IS
    // NULL)" can match.
    run("ALTER TABLE m ADD COLUMN n INT64");
    const auto reader = only_segment("m");
    struct Case {
        const char* where;
        bool may_match;
    };
    // The default of `c` is 150 at scale 2. Against 1.2 (120) it is greater, so the segment may
    // match; against 1.5 (150) it is not greater but is equal, so ">" rules the segment out and
    // ">=" does not.
    for (const Case& c : std::vector<Case>{{"c > 1.2", true},
                                           {"c > 1.5", false},
                                           {"c >= 1.5", true},
                                           {"c = 1.5 AND id = 1", true},
                                           {"NOT (c IS NULL)", true},
                                           {"n = 5", false},
                                           {"NOT (n IS NULL)", false}}) {
        SCOPED_TRACE(c.where);
        const txn_dml::DmlPlan p = plan("m", c.where);
        // Fatal, because the test below reads through the optional.
        ASSERT_TRUE(p.column_ranges);
        const storage::table_write::SegmentRows segment(reader, "m");
        EXPECT_EQ(txn_dml::segment_may_match(segment, p.schema, *p.column_ranges), c.may_match);
    }
    EXPECT_EQ(affected("DELETE FROM m WHERE c > 1.5"), 0u);
    // The DELETE was settled without reading a chunk. This must be checked before the UPDATE,
    // which does have to visit the rows.
    EXPECT_EQ(reader->chunks_read(), 0u);
    EXPECT_EQ(affected("UPDATE m SET v = 1 WHERE c > 1.2"), 2u);
    EXPECT_EQ(ints("SELECT v FROM m"), (std::vector<std::int64_t>{1, 1}));
}

// Without segment-wide statistics the row groups' own decide: the segment is skipped only when every
// group rules the range out, and a group without statistics for the column rules nothing out.
TEST_F(DmlPlanTest, WithoutSegmentStatisticsEveryRowGroupMustExclude) {
    // The table stays empty. It supplies the schema and the plans, while the segment is written by
    // hand to a path of its own.
    run("CREATE TABLE z (a INT64)");
    const txn_dml::DmlPlan p = plan("z", "a = 5");
    ASSERT_TRUE(p.column_ranges);
    const storage::segment::StorageContext& ctx = *engine_->context();
    const fs::path path = root_ / "groups.dat";
    {
        // Twelve values in row groups of 4: 10 to 13, 20 to 23 and 1 to 4. The value 5 lies within
        // the overall span of 1 to 23 but in none of the groups, so just a look at each group can
        // rule it out.
        storage::segment::SegmentWriter w = storage::segment::SegmentWriter::create(ctx, path, p.schema, 4, {}, 1);
        std::vector<std::int64_t> values{10, 11, 12, 13, 20, 21, 22, 23, 1, 2, 3, 4};
        types::Int64Array a;
        a.values = values;
        // A cleared bitmap marks no row as NULL.
        a.nulls = types::Bitmap::new_cleared(values.size());
        w.append_batch(types::RecordBatch::try_new(types::Schema{p.schema}, {types::ColumnArray(std::move(a))}));
        std::move(w).seal({}, 0);
    }
    // The same footer without its segment-wide statistics.
    {
        // `offset` is where the footer starts in the file. What lies before it is kept byte for
        // byte, so the positions stored in the row groups stay valid.
        auto [footer, offset] = storage::segment::reader::read_footer(ctx, path);
        ASSERT_EQ(footer.row_groups.size(), 3u);
        for (storage::segment::RowGroupMeta& g : footer.row_groups) {
            // Gives both lists one entry per column before the groups are encoded again.
            g.blooms.resize(footer.columns.size());
            g.value_sets.resize(footer.columns.size());
        }
        std::vector<std::uint8_t> b = platform::read_file(path);
        // Cuts off the old footer and all that follows it.
        b.resize(offset);
        const auto encoded =
            storage::segment::meta::encode_footer(footer.columns, footer.total_rows, footer.row_groups, {}, 0, "", {});
        b.insert(b.end(), encoded.begin(), encoded.end());
        // Ends the file with the footer's offset as 8 bytes, lowest first: an offset of 300 would
        // be written as 44, 1 and six zeros. The value is unchanged because the new footer starts
        // where the old one did.
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
        platform::FileLayer().replace_atomic(path, b);
    }
    using storage::segment::SegmentReader;
    // Opened after the file was replaced, so it sees the new footer.
    const auto groups_only = std::make_shared<const SegmentReader>(SegmentReader::open(ctx, path, false));
    // Makes sure the rewrite worked: with segment-wide statistics still present, the checks below
    // would not show that the groups decide.
    ASSERT_TRUE(groups_only->segment_stats().empty());
    ASSERT_EQ(groups_only->row_group_count(), 3u);
    const storage::table_write::SegmentRows segment(groups_only, path);
    EXPECT_FALSE(txn_dml::segment_may_match(segment, p.schema, *p.column_ranges));
    // The answer came from the footer alone.
    EXPECT_EQ(groups_only->chunks_read(), 0u);
    // The last group holds 3: that one is enough.
    const txn_dml::DmlPlan three = plan("z", "a = 3");
    // The first two groups exclude 3, but the group of 1 to 4 does not, so the segment has to be
    // visited.
    EXPECT_TRUE(txn_dml::segment_may_match(segment, three.schema, *three.column_ranges));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
