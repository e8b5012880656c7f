// Row-group selection from a segment's footer and predicate-first evaluation of one row group, over real
// segment files: what is pruned must not hold a passing row, what is kept must come back exactly, and
// pruned groups and proven terms must cost no chunk read.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/row_group_selection.h"
#include "sql/scan_test_util.h"
#include "storage/segment/bloom_prune.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_test_util.h"

namespace korvel::sql::execution::scan {
namespace {

namespace seg = storage::segment;
using testing::sc_def;
using testing::sc_float64s;
using testing::sc_int64s;
using testing::sc_ints_of;
using testing::sc_texts;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The fixture puts every segment through the real writer and reopens it with the real reader, so
// the tests depend on the bounds, bloom filters and value sets that the writer stored in the
// footer, not on hand-made metadata.
class ScanRowGroups : public seg::test::SegmentFiles {
  protected:
    // One segment of `columns`, one row group per batch; `blooms` lists the columns with bloom filters.
    seg::SegmentReader write(const std::string& name, const std::vector<ColumnDef>& columns,
                             const std::vector<std::vector<ColumnArray>>& groups,
                             std::vector<std::uint64_t> blooms = {}, std::vector<std::uint8_t> deleted = {}) {
        const auto path = file(name);
        // The length of the first batch's first column becomes the writer's row-group size. The
        // one-group-per-batch mapping therefore holds only while all batches of a test have the
        // same length, as they do here. With no batches the size falls back to 1, so that
        // groups[0] is never touched.
        const std::uint64_t rows = groups.empty() ? 1 : groups[0][0].len();
        auto w = seg::SegmentWriter::create(seg::ctx(), path, columns, rows, blooms, 1);
        for (const auto& g : groups) w.append_batch(RecordBatch::try_new(types::Schema{columns}, g));
        std::uint64_t count = 0;
        // The bitmap holds one bit per row of the segment, lowest bit first, so the count passed
        // along with it is the sum of the set bits: {0x02} gives 1 and {0x38} gives 3.
        for (std::uint8_t b : deleted) count += static_cast<std::uint64_t>(__builtin_popcount(b));
        // Sealing consumes the writer, and it must come before the open below, which reads the
        // finished file.
        std::move(w).seal(deleted, count);
        return seg::SegmentReader::open(seg::ctx(), path, false);
    }
};

// The spec starts without any condition. Tests fill the lists directly instead of going through a
// query plan, so each one controls exactly which kind of pruning is in play.
ScanSpec rg_spec(std::vector<ColumnDef> schema) {
    ScanSpec s;
    s.table_name = "t";
    s.schema = std::move(schema);
    return s;
}

// Builds a column without NULLs; rows that need a NULL use sc_int64s directly.
ColumnArray rg_ints(std::initializer_list<std::int64_t> v) {
    std::vector<std::optional<std::int64_t>> o(v.begin(), v.end());
    return sc_int64s(o);
}

TEST_F(ScanRowGroups, SelectionOverStatisticsBloomsAndValueSets) {
    const std::vector<ColumnDef> cols = {sc_def("x", DataType::Int64), sc_def("c", DataType::VarChar)};
    // Group 0 holds 1..10 without 5 and 6; groups 1 and 2 hold 11..20 and 21..30.
    std::vector<std::vector<ColumnArray>> groups;
    // Both columns of group 0 are built so that bounds alone cannot decide. 5 and 6 lie inside
    // 1..10 but are absent, which only the bloom filter can tell, and 'eu' sorts between 'aa' and
    // 'us', which only the value set can tell. 7 and 10 are repeated to keep the group at ten
    // rows.
    groups.push_back({rg_ints({1, 2, 3, 4, 7, 7, 8, 9, 10, 10}), sc_texts({"aa", "us", "us", "us", "us", "us", "us",
                                                                            "us", "us", "us"})});
    for (std::int64_t base : {11, 21}) {
        std::vector<std::optional<std::int64_t>> v;
        for (std::int64_t i = 0; i < 10; ++i) v.push_back(base + i);
        groups.push_back({sc_int64s(v), sc_texts(std::vector<std::optional<std::string>>(10, "eu"))});
    }
    // Only x, column 0, gets a bloom filter, so the conditions on c have to be settled by bounds
    // and value sets.
    const seg::SegmentReader r = write("seg_00001.dat", cols, groups, {0});
    const auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    const ScalarValue null = ScalarValue::null(DataType::Int64);

    struct Case {
        const char* name;
        std::vector<ColumnEquality> equalities;
        std::vector<ColumnComparison> ranges;
        std::vector<ColumnInList> in_lists;
        // Columns whose value sets the selection may consult; only the two cases on c fill it.
        std::vector<std::uint64_t> set_columns;
        // No value and an empty list are different answers: nullopt means the segment-wide bounds
        // already exclude the whole segment, while an empty list means those bounds let it through
        // and then every group was ruled out one by one.
        std::optional<std::vector<std::uint64_t>> want;
    };
    // Some cases traced: x = 15 fits only the bounds 11..20, hence group 1. For 12 <= x < 22,
    // group 0 ends at 10 and drops out, while group 2 stays because its minimum 21 is below 22.
    // For x IN (5, 13), 5 is within group 0's bounds but fails its bloom filter, and 13 leaves
    // group 1. A NULL in the list switches the pruning by value off, so all three groups stay. The
    // INT32 literal 5 is still checked against the bounds, which is why groups 1 and 2 go and only
    // group 0 remains.
    const std::vector<Case> cases = {
        {"x = 15", {{0, i64(15)}}, {}, {}, {}, std::vector<std::uint64_t>{1}},
        {"x >= 12 and x < 22", {}, {{i64(12), 0, ComparisonOp::Gte}, {i64(22), 0, ComparisonOp::Lt}}, {}, {},
         std::vector<std::uint64_t>{1, 2}},
        {"x > 30: the segment-wide bounds exclude it", {}, {{i64(30), 0, ComparisonOp::Gt}}, {}, {}, std::nullopt},
        {"x = 5: absent from group 0's bloom", {{0, i64(5)}}, {}, {}, {}, std::vector<std::uint64_t>{}},
        {"x IN (5, 6): both absent from group 0's bloom", {}, {}, {{{i64(5), i64(6)}, 0}}, {},
         std::vector<std::uint64_t>{}},
        {"x IN (5, 7): 7 is in group 0", {}, {}, {{{i64(5), i64(7)}, 0}}, {}, std::vector<std::uint64_t>{0}},
        {"x IN (5, 13)", {}, {}, {{{i64(5), i64(13)}, 0}}, {}, std::vector<std::uint64_t>{1}},
        {"x IN (5, NULL) keeps every group in bounds", {}, {}, {{{i64(5), null}, 0}}, {},
         std::vector<std::uint64_t>{0, 1, 2}},
        {"x IN (): no row", {}, {}, {{{}, 0}}, {}, std::vector<std::uint64_t>{}},
        {"x = 5 typed INT32 is never ruled out by the filter", {{0, ScalarValue::int32(5)}}, {}, {}, {},
         std::vector<std::uint64_t>{0}},
        {"c = 'eu' against {'aa', 'us'}", {{1, ScalarValue::varchar("eu")}}, {}, {}, {1},
         std::vector<std::uint64_t>{1, 2}},
        {"c IN ('zz', 'us')", {}, {}, {{{ScalarValue::varchar("zz"), ScalarValue::varchar("us")}, 1}}, {1},
         std::vector<std::uint64_t>{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSpec spec = rg_spec(cols);
        spec.equalities = c.equalities;
        spec.ranges = c.ranges;
        spec.in_lists = c.in_lists;
        // Set for every case, also those on c, to show that a bloom column without a condition on
        // it changes nothing.
        spec.bloom_columns = {0};
        spec.set_columns = c.set_columns;
        EXPECT_EQ(scan_executor::select_row_groups(spec, r), c.want);
    }
    // Selection read footers only.
    EXPECT_EQ(r.chunks_read(), 0u);
}

TEST_F(ScanRowGroups, AllNullColumnsAndColumnsTheSegmentLacks) {
    const std::vector<ColumnDef> cols = {sc_def("x", DataType::Int64)};
    const seg::SegmentReader r =
        write("seg_00001.dat", cols,
              {{sc_int64s({std::nullopt, std::nullopt})}, {rg_ints({1, 2})}}, {0});
    // Group 0 holds only NULLs, and a NULL can equal no member of the IN list, so the group must
    // go although it has no smallest or largest value to compare with. Group 1 holds both members
    // and stays.
    ScanSpec spec = rg_spec(cols);
    spec.bloom_columns = {0};
    spec.in_lists = {{{ScalarValue::int64(1), ScalarValue::int64(2)}, 0}};
    EXPECT_EQ(scan_executor::select_row_groups(spec, r), std::vector<std::uint64_t>{1});

    // A column added after the segment was written: every group, whatever the others say.
    std::vector<ColumnDef> later = cols;
    later.push_back(sc_def("y", DataType::Int64));
    ScanSpec added = rg_spec(later);
    // On its own x > 100 would rule out both groups, since the largest x is 2. The condition on y,
    // index 1, must win: the segment has no statistics for y, and its rows take their y from the
    // table definition, which the footer knows nothing about.
    added.ranges = {{ScalarValue::int64(100), 0, ComparisonOp::Gt}, {ScalarValue::int64(1), 1, ComparisonOp::Eq}};
    EXPECT_EQ(scan_executor::select_row_groups(added, r), (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(ScanRowGroups, SelectivityEstimates) {
    const std::vector<ColumnDef> cols = {sc_def("c", DataType::Int64), sc_def("k", DataType::Int64)};
    std::vector<std::optional<std::int64_t>> wide;
    for (std::int64_t i = 0; i <= 100; ++i) wide.push_back(i);
    // k has as many rows as c but a single distinct value, so its bounds are 7..7 and its value
    // set has one member.
    std::vector<std::optional<std::int64_t>> k(101, 7);
    // 101 distinct values of c, past no value-set limit; k holds one value.
    const seg::SegmentReader r = write("seg_00001.dat", cols, {{sc_int64s(wide), sc_int64s(k)}});
    struct Case {
        const char* name;
        ScanSpec spec;
        // Expected share of the rows that pass, between 0 and 1. It is an estimate from the
        // footer, not a count.
        double want;
    };
    std::vector<Case> cases;
    // Each case gets a fresh spec from the same columns, so an edit made for one case cannot leak
    // into the next.
    const auto with = [&](auto edit) {
        ScanSpec s = rg_spec(cols);
        edit(s);
        return s;
    };
    // The estimate interpolates linearly within the bounds: (50 - 0) / (100 - 0) = 0.5 for the
    // values below 50, and (100 - 50) / 100 = 0.5 for those above in the next case.
    cases.push_back({"c < 50 over 0..100", with([](ScanSpec& s) {
                         s.ranges = {{ScalarValue::int64(50), 0, ComparisonOp::Lt}};
                     }), 0.5});
    cases.push_back({"c > 50", with([](ScanSpec& s) {
                         s.ranges = {{ScalarValue::int64(50), 0, ComparisonOp::Gt}};
                     }), 0.5});
    // With a value set, an equality is estimated as one value out of the distinct ones, here 1 /
    // 1.
    cases.push_back({"k = 7 against its one-value set", with([](ScanSpec& s) {
                         s.equalities = {{1, ScalarValue::int64(7)}};
                     }), 1.0});
    // Thirty list values against one distinct value would give 30, so the result has to be held at
    // 1. The list holds only 1 while k holds only 7, which shows that the estimate goes by counts
    // and not by membership.
    cases.push_back({"IN of 30 values on k, one member", with([](ScanSpec& s) {
                         s.in_lists = {{std::vector<ScalarValue>(30, ScalarValue::int64(1)), 1}};
                     }), 1.0});
    // Bounds of zero width leave nothing to interpolate over and would mean a division by zero, so
    // the estimate is 1.0, although no row has k < 3.
    cases.push_back({"k < 3 over the flat 7..7", with([](ScanSpec& s) {
                         s.ranges = {{ScalarValue::int64(3), 1, ComparisonOp::Lt}};
                     }), 1.0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(strategy::row_group_selectivity(c.spec, r, 0), c.want);
    }
    // Without a value set, an IN list of 30 values is capped at 1.
    const seg::SegmentReader big = [&] {
        std::vector<std::optional<std::int64_t>> many;
        for (std::int64_t i = 0; i < 2000; ++i) many.push_back(i);
        return write("seg_00002.dat", {cols[0]}, {{sc_int64s(many)}});
    }();
    // The two estimates below depend on there being no value set; if the writer kept one for 2000
    // distinct values, they would test the other path, so the test stops here.
    ASSERT_FALSE(big.row_group(0).value_sets.at(0).has_value());
    ScanSpec in30 = rg_spec({cols[0]});
    in30.in_lists = {{std::vector<ScalarValue>(30, ScalarValue::int64(1)), 0}};
    EXPECT_DOUBLE_EQ(strategy::row_group_selectivity(in30, big, 0), 1.0);
    // Without a value set each list entry counts for 0.1, so three give 0.3, whereas the thirty
    // above would give 3.0 and are capped. Entries are counted, not distinct values, since all
    // three are the same literal. The comparison needs a tolerance because 0.1 and 0.3 have no
    // exact binary form.
    in30.in_lists[0].values = std::vector<ScalarValue>(3, ScalarValue::int64(1));
    EXPECT_NEAR(strategy::row_group_selectivity(in30, big, 0), 0.3, 1e-12);
}

TEST(RowGroupFilterPlacement, PlacesEveryListBySegmentNames) {
    // Table (Qty, b formerly a, new); the segment holds (a, qty).
    std::vector<ColumnDef> table = {sc_def("Qty", DataType::Int64), sc_def("b", DataType::Int64),
                                    sc_def("new", DataType::Int64)};
    table[1].previous_names = {"a"};
    const std::vector<ColumnDef> segment = {sc_def("a", DataType::Int64), sc_def("qty", DataType::Int64)};
    // Resolving swaps the two indexes: Qty, table column 0, matches segment column 1 without
    // regard to case, and b, table column 1, matches segment column 0 through its previous name. A
    // list that was left untranslated would therefore show up as pointing at the wrong column.
    ScanSpec spec = rg_spec(table);
    spec.equalities = {{0, ScalarValue::int64(1)}, {1, ScalarValue::int64(2)}};
    spec.ranges = {{ScalarValue::int64(3), 1, ComparisonOp::Lt}};
    spec.in_lists = {{{ScalarValue::int64(4)}, 1}, {{ScalarValue::int64(5)}, 0}};
    spec.bloom_columns = {1};
    spec.set_columns = {0, 1};
    const RowGroupConditions conditions = row_filter::row_group_conditions(spec);
    const ResolvedRowGroupFilter f = row_filter::resolve_row_group_filter(table, segment, conditions);
    // Equalities join the comparisons as Eq, ahead of the ranges, so that the bounds check handles
    // both in one list.
    EXPECT_EQ(f.comparisons, (std::vector<ColumnComparison>{{ScalarValue::int64(1), 1, ComparisonOp::Eq},
                                                             {ScalarValue::int64(2), 0, ComparisonOp::Eq},
                                                             {ScalarValue::int64(3), 0, ComparisonOp::Lt}}));
    // Only conditions on bloom_columns reach the bloom lists. That column is b, so the conditions
    // on Qty, with the literals 1 and 5, are left out here, while the set lists below carry both
    // columns.
    EXPECT_EQ(f.bloom_equalities, (std::vector<ColumnEquality>{{0, ScalarValue::int64(2)}}));
    EXPECT_EQ(f.bloom_in_lists, (std::vector<ColumnInList>{{{ScalarValue::int64(4)}, 0}}));
    EXPECT_EQ(f.set_equalities,
              (std::vector<ColumnEquality>{{1, ScalarValue::int64(1)}, {0, ScalarValue::int64(2)}}));
    EXPECT_EQ(f.set_in_lists, (std::vector<ColumnInList>{{{ScalarValue::int64(4)}, 0}, {{ScalarValue::int64(5)}, 1}}));

    // Without table columns the indexes stand; with none of the lists nothing is consulted.
    const ResolvedRowGroupFilter same = row_filter::resolve_row_group_filter({}, segment, conditions);
    // An empty table list means the indexes already count segment columns: the IN list holding 5
    // keeps column 0 here, where the resolved one above has 1.
    EXPECT_EQ(same.comparisons, conditions.comparisons);
    EXPECT_EQ(same.set_in_lists[1].column, 0u);
    EXPECT_TRUE(row_filter::resolve_zone_filters(table, {}, {}).empty());

    struct Case {
        std::uint64_t column;
        ErrorKind kind;
        std::string message;
    };
    // Index 2 is a valid table column that this segment lacks, which is a storage error. Index 3
    // is past the three table columns, so the condition itself is malformed and the error is
    // internal.
    const std::vector<Case> errors = {{2, ErrorKind::Storage, "column 'new' not found in segment schema"},
                                      {3, ErrorKind::Internal, "catalog column index 3 out of range"}};
    for (const Case& c : errors) {
        SCOPED_TRACE(c.message);
        const ColumnComparison bad[] = {{ScalarValue::int64(1), c.column, ComparisonOp::Gt}};
        try {
            (void)row_filter::resolve_zone_filters(table, segment, bad);
            // Reached only if nothing was thrown; without it a silent success would pass the test.
            ADD_FAILURE() << "expected an error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(ScanRowGroups, CachedFooterEntriesPruneAsTheReaderDoes) {
    const std::vector<ColumnDef> cols = {sc_def("x", DataType::Int64)};
    const seg::SegmentReader r = write("seg_00001.dat", cols, {{rg_ints({1, 2})}, {rg_ints({3, 4})}, {rg_ints({5, 7})}}, {0});
    // Copies of the footer entries stand in for a cache, so the pruning by entries has to work
    // without the reader.
    std::vector<seg::RowGroupMeta> entries;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) entries.push_back(r.row_group(g));
    ResolvedRowGroupFilter f;
    // The two conditions remove different groups. x >= 3 drops group 0, whose maximum is 2. IN (6,
    // 4) then drops group 2, because 6 lies within 5..7 but is not in its bloom filter, and 4 lies
    // below it. Group 1 holds 4 and is the only one left.
    f.comparisons = {{ScalarValue::int64(3), 0, ComparisonOp::Gte}};
    f.bloom_in_lists = {{{ScalarValue::int64(6), ScalarValue::int64(4)}, 0}};
    EXPECT_EQ(seg::bloom::prune_row_group_entries(entries, cols, f), std::vector<std::uint64_t>{1});
    EXPECT_EQ(seg::bloom::prune_row_groups(r, f), std::vector<std::uint64_t>{1});
}

TEST_F(ScanRowGroups, AscendingZonesKeepWhatTheWalkKeeps) {
    // k ascends with touching bounds and a NULL; u does not ascend.
    const std::vector<ColumnDef> cols = {sc_def("k", DataType::Int64), sc_def("u", DataType::Int64)};
    const seg::SegmentReader r = write("seg_00001.dat", cols,
                                       {{rg_ints({1, 3}), rg_ints({5, 6})},
                                        {rg_ints({3, 5}), rg_ints({1, 2})},
                                        {sc_int64s({std::nullopt, 5}), rg_ints({7, 9})},
                                        {rg_ints({5, 9}), rg_ints({3, 4})},
                                        {rg_ints({12, 14}), rg_ints({8, 8})}});
    std::vector<seg::RowGroupMeta> entries;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) entries.push_back(r.row_group(g));
    // The bounds of k are 1..3, 3..5, 5..5, 5..9 and 12..14, where neither end ever decreases, so
    // the reader offers them as ascending. The minimum of u falls from 5 to 1 between the first
    // two groups. Column 2 does not exist, and asking for it must give null instead of failing.
    ASSERT_NE(r.ascending_zones(0), nullptr);
    EXPECT_EQ(r.ascending_zones(1), nullptr);
    EXPECT_EQ(r.ascending_zones(2), nullptr);

    const std::vector<ComparisonOp> ops = {ComparisonOp::Eq, ComparisonOp::Lt, ComparisonOp::Lte, ComparisonOp::Gt,
                                           ComparisonOp::Gte};
    for (std::uint64_t column : {0, 1}) {
        for (ComparisonOp op : ops) {
            // The probe values run from below the smallest bound of k, 1, to above its largest,
            // 14, and include 10 and 11, which fall into the gap between two groups. Off-by-one
            // errors at either end of the kept run would appear at the touching bounds 3 and 5.
            for (std::int64_t k = 0; k <= 15; ++k) {
                // The same number is also tried as INT32, since a literal whose type differs from
                // the column's must not change which groups are kept.
                for (const ScalarValue& v : {ScalarValue::int64(k), ScalarValue::int32(static_cast<std::int32_t>(k))}) {
                    SCOPED_TRACE(::testing::Message() << "column " << column << " op " << static_cast<int>(op) << " "
                                                      << v.debug());
                    ResolvedRowGroupFilter f;
                    f.comparisons = {{v, column, op}};
                    // The entries carry no ascending-zone information, so pruning them one by one
                    // serves as the reference that the reader's result has to equal.
                    EXPECT_EQ(seg::bloom::prune_row_groups(r, f), seg::bloom::prune_row_group_entries(entries, cols, f));
                    // A later condition still rejects within the run.
                    f.comparisons.push_back({ScalarValue::int64(4), 1 - column, ComparisonOp::Gte});
                    EXPECT_EQ(seg::bloom::prune_row_groups(r, f), seg::bloom::prune_row_group_entries(entries, cols, f));
                }
            }
        }
    }
    // 5 is the maximum of group 1, the only value of group 2 and the minimum of group 3, so a
    // search that stopped at the first match, or treated a bound as exclusive, would lose a group.
    ResolvedRowGroupFilter five;
    five.comparisons = {{ScalarValue::int64(5), 0, ComparisonOp::Eq}};
    EXPECT_EQ(seg::bloom::prune_row_groups(r, five), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(r.chunks_read(), 0u);
}

// ---- predicate-first

struct EvalArgs {
    // Indexes here and in the lists below count the table's columns, not the segment's; the
    // evaluation translates them. Several tests leave this list empty although they pass
    // conditions, and the conditions must apply all the same.
    std::vector<std::uint64_t> predicate_columns;
    // Columns of the result, in the order they are wanted; an index may occur twice.
    std::vector<std::uint64_t> read_set;
    std::vector<ColumnEquality> equalities;
    std::vector<ColumnComparison> ranges;
    std::vector<ColumnInList> in_lists;
};

RecordBatch rg_eval(const seg::SegmentReader& r, const std::vector<ColumnDef>& table, std::size_t g,
                    const EvalArgs& a) {
    return row_filter::evaluate_on_columns(r, table, g, a.predicate_columns, a.read_set, a.equalities, a.ranges,
                                           a.in_lists, nullptr);
}

TEST_F(ScanRowGroups, PredicateFirstReadsTheReadSetAtThePassingRows) {
    const std::vector<ColumnDef> cols = {sc_def("a", DataType::Int64), sc_def("b", DataType::Int64),
                                         sc_def("c", DataType::Int64)};
    const seg::SegmentReader r =
        write("seg_00001.dat", cols,
              {{rg_ints({0, 1, 2, 3, 4, 5}), rg_ints({10, 11, 10, 11, 10, 11}), rg_ints({20, 21, 22, 23, 24, 25})}},
              {}, {0x10});  // row 4 deleted
    // b is 10 in rows 0, 2 and 4, and row 4 is deleted, so rows 0 and 2 remain, giving 20 and 22
    // for c and 0 and 2 for a. The read set (2, 0) is out of table order on purpose, to show that
    // the result follows the read set.
    const RecordBatch out = rg_eval(r, cols, 0, {{1}, {2, 0}, {{1, ScalarValue::int64(10)}}, {}, {}});
    ASSERT_EQ(out.columns().size(), 2u);
    EXPECT_EQ(out.schema().columns[0].name, "c");
    EXPECT_EQ(out.schema().columns[1].name, "a");
    EXPECT_EQ(sc_ints_of(out, 0), (std::vector<std::optional<std::int64_t>>{20, 22}));
    EXPECT_EQ(sc_ints_of(out, 1), (std::vector<std::optional<std::int64_t>>{0, 2}));
    // b for every row, then a and c at the passing rows.
    EXPECT_EQ(r.chunks_read(), 3u);

    // A read column that is a predicate column is cut down, not decoded again; repeats repeat.
    const std::uint64_t before = r.chunks_read();
    const RecordBatch twice = rg_eval(r, cols, 0, {{1}, {1, 1}, {}, {{ScalarValue::int64(11), 1, ComparisonOp::Lt}}, {}});
    EXPECT_EQ(sc_ints_of(twice, 1), (std::vector<std::optional<std::int64_t>>{10, 10}));
    EXPECT_EQ(r.chunks_read() - before, 1u);
}

// Every row passing: the read set comes straight from the segment (a dictionary chunk may stay a view),
// under the table's names, and filters as any batch does.
TEST_F(ScanRowGroups, PredicateFirstWholeGroupComesStraightFromTheSegment) {
    const std::vector<ColumnDef> cols = {sc_def("c", DataType::VarChar), sc_def("n", DataType::Int64)};
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<std::int64_t>> ns;
    // Two strings alternate over 64 rows, which gives the writer every reason to use a dictionary;
    // odd rows are 'eu', so half of them, 32, must pass the filter at the end.
    for (int i = 0; i < 64; ++i) {
        texts.push_back(i % 2 ? "eu" : "us");
        ns.push_back(i);
    }
    const seg::SegmentReader r = write("seg_00001.dat", cols, {{sc_texts(texts), sc_int64s(ns)}});
    // n runs from 0 to 63, so n >= 0 passes every row, and with no deletions there is nothing to
    // cut away.
    const RecordBatch out = rg_eval(r, cols, 0, {{1}, {0}, {}, {{ScalarValue::int64(0), 1, ComparisonOp::Gte}}, {}});
    ASSERT_EQ(out.num_rows(), 64u);
    EXPECT_EQ(out.schema().columns[0].name, "c");
    EXPECT_EQ(out.columns()[0].data_type(), DataType::VarChar);
    // The filter counts the columns of the batch it is given, so 0 means c because c is the first
    // column of the read set.
    const RecordBatch eu = row_filter::filter_batch(out, std::vector<ColumnEquality>{{0, ScalarValue::varchar("eu")}}, {},
                                                    {}, nullptr);
    EXPECT_EQ(eu.num_rows(), 32u);
}

TEST_F(ScanRowGroups, PredicateFirstTermsProvenByStatisticsAndDeletedRows) {
    const std::vector<ColumnDef> cols = {sc_def("id", DataType::Int64), sc_def("x", DataType::Int64)};
    const seg::SegmentReader r =
        write("seg_00001.dat", cols, {{rg_ints({0, 1, 2, 3}), rg_ints({5, 5, 5, 5})}, {rg_ints({4, 5, 6, 7}), rg_ints({5, 6, 5, 6})}},
              {}, {0x02});  // row 1 deleted
    // x = 5 holds for every row of group 0: x is never decoded there, yet the deleted row stays hidden.
    const RecordBatch g0 = rg_eval(r, cols, 0, {{}, {0}, {{1, ScalarValue::int64(5)}}, {}, {}});
    // Row 1 would pass x = 5 like its neighbours, but proving a term by statistics says nothing
    // about deletions, so these still have to be applied.
    EXPECT_EQ(sc_ints_of(g0, 0), (std::vector<std::optional<std::int64_t>>{0, 2, 3}));
    EXPECT_EQ(r.chunks_read(), 1u);
    // Group 1 evaluates it.
    const RecordBatch g1 = rg_eval(r, cols, 1, {{}, {0}, {{1, ScalarValue::int64(5)}}, {}, {}});
    // The bounds 5..6 prove nothing in this group, so x is decoded and the rows with 5, the first
    // and the third, remain.
    EXPECT_EQ(sc_ints_of(g1, 0), (std::vector<std::optional<std::int64_t>>{4, 6}));
    // With an IN list present every term is evaluated, also in group 0.
    const std::uint64_t before = r.chunks_read();
    const RecordBatch with_in = rg_eval(
        r, cols, 0, {{}, {0}, {{1, ScalarValue::int64(5)}}, {}, {{{ScalarValue::int64(0), ScalarValue::int64(3)}, 0}}});
    EXPECT_EQ(sc_ints_of(with_in, 0), (std::vector<std::optional<std::int64_t>>{0, 3}));
    // id serves both as predicate and as read column and is decoded once; the second chunk is x,
    // which the statistics could have spared.
    EXPECT_EQ(r.chunks_read() - before, 2u);
}

TEST_F(ScanRowGroups, PredicateFirstInListsTakeTheKeySetWithoutNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ColumnDef> cols = {sc_def("f", DataType::Float64), sc_def("i", DataType::Int64)};
    // i numbers the rows, so the values returned name the rows that passed. Row 3 is NULL in both
    // columns; if it passed by mistake, it would show up as a NULL in the result.
    const seg::SegmentReader r = write(
        "seg_00001.dat", cols,
        {{sc_float64s({nan, 1.0, 2.0, std::nullopt, -0.0, 7.0}), sc_int64s({0, 1, 2, std::nullopt, 4, 5})}});
    const auto f64 = [](double v) { return ScalarValue::float64(v); };
    struct Case {
        const char* name;
        ColumnInList list;
        std::vector<std::optional<std::int64_t>> want;  // i of the passing rows
    };
    // A NaN in the list must not match the NaN in row 0, whether the list is long or short. In the
    // first case 1 and 2 select rows 1 and 2, 3 selects none, and 0.0 selects row 4, because it
    // equals the -0.0 there although the bits differ. A NULL in a list matches nothing, not even
    // the NULL in row 3, and does not disturb the other members: 7 still finds row 5.
    const std::vector<Case> cases = {
        {"five with NaN", {{f64(nan), f64(1), f64(2), f64(3), f64(0.0)}, 0}, {1, 2, 4}},
        {"two with NaN", {{f64(nan), f64(1)}, 0}, {1}},
        {"five with NULL", {{ScalarValue::null(DataType::Float64), f64(7), f64(8), f64(9), f64(10)}, 0}, {5}},
        {"six ints", {{ScalarValue::int64(0), ScalarValue::int64(2), ScalarValue::int64(5), ScalarValue::int64(9),
                       ScalarValue::int64(10), ScalarValue::null(DataType::Int64)}, 1}, {0, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = rg_eval(r, cols, 0, {{}, {1}, {}, {}, {c.list}});
        EXPECT_EQ(sc_ints_of(out, 0), c.want);
    }
}

TEST_F(ScanRowGroups, PredicateFirstOverOlderSchemas) {
    const std::vector<ColumnDef> written = {sc_def("id", DataType::Int64), sc_def("a", DataType::Int64)};
    // The bitmap counts rows across the whole segment and does not restart per group, so the three
    // rows of group 1 are bits 3 to 5, which is 0x38.
    const seg::SegmentReader r =
        write("seg_00001.dat", written, {{rg_ints({1, 2, 3}), rg_ints({10, 20, 30})}, {rg_ints({4, 5, 6}), rg_ints({40, 50, 60})}},
              {}, {0x38});  // every row of group 1
    // RENAME COLUMN a TO b, then ADD COLUMN z.
    std::vector<ColumnDef> table = written;
    table[1].name = "b";
    table[1].previous_names = {"a"};
    table.push_back(sc_def("z", DataType::Int64));

    // The condition and the read set name b by its table index; the data come from the segment's
    // a, and the result carries the table's current name.
    const RecordBatch renamed = rg_eval(r, table, 0, {{1}, {1}, {}, {{ScalarValue::int64(20), 1, ComparisonOp::Gte}}, {}});
    EXPECT_EQ(renamed.schema().columns[0].name, "b");
    EXPECT_EQ(sc_ints_of(renamed, 0), (std::vector<std::optional<std::int64_t>>{20, 30}));
    const RecordBatch all = rg_eval(r, table, 0, {{}, {1, 0}, {}, {}, {}});
    EXPECT_EQ(all.schema().columns[0].name, "b");
    EXPECT_EQ(all.num_rows(), 3u);

    // Every row deleted: an empty batch of the read set.
    const RecordBatch gone = rg_eval(r, table, 1, {{0}, {1, 0}, {}, {{ScalarValue::int64(0), 0, ComparisonOp::Gt}}, {}});
    // Callers combine batches from many groups, so even a group without live rows has to return
    // the full set of columns under the right names.
    EXPECT_EQ(gone.num_rows(), 0u);
    ASSERT_EQ(gone.columns().size(), 2u);
    EXPECT_EQ(gone.schema().columns[0].name, "b");
    // Without any condition the deletions alone must empty the group.
    EXPECT_EQ(rg_eval(r, table, 1, {{}, {0}, {}, {}, {}}).num_rows(), 0u);

    // A condition on the added column cannot be evaluated here, and nothing is decoded.
    const std::uint64_t before = r.chunks_read();
    try {
        (void)rg_eval(r, table, 0, {{2}, {0}, {{2, ScalarValue::int64(1)}}, {}, {}});
        ADD_FAILURE() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "column 'z' not found in segment schema");
    }
    EXPECT_EQ(r.chunks_read(), before);
}

TEST_F(ScanRowGroups, TransactionDeletesOverrideTheReaderBitmap) {
    const std::vector<ColumnDef> cols = {sc_def("id", DataType::Int64)};
    seg::SegmentReader r = write("seg_00001.dat", cols, {{rg_ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}}, {}, {0x02});
    EXPECT_FALSE(r.has_delete_override());
    // Bit 3 of byte 0 is row 3, and bit 1 of byte 1 is row 8 + 1 = 9.
    const std::uint8_t txn[] = {0x08, 0x02};  // rows 3 and 9
    r.override_deletes(txn);
    EXPECT_TRUE(r.has_delete_override());
    // One committed deletion, row 1, plus the two of the transaction: the override adds to the
    // reader's bitmap and does not replace it.
    EXPECT_EQ(r.deleted_count(), 3u);
    EXPECT_TRUE(r.is_deleted(1));  // committed deletions stay hidden
    EXPECT_TRUE(r.is_deleted(3));
    EXPECT_TRUE(r.is_deleted(9));
    const RecordBatch out = rg_eval(r, cols, 0, {{}, {0}, {}, {}, {}});
    EXPECT_EQ(sc_ints_of(out, 0), (std::vector<std::optional<std::int64_t>>{0, 2, 4, 5, 6, 7, 8}));
    // Of rows 2, 3 and 4 the transaction deleted 3. Row 5 is live but not returned, so the last
    // argument is an exclusive end.
    EXPECT_EQ(row_filter::live_rows(r, 0, 2, 5), (std::vector<std::uint64_t>{2, 4}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
