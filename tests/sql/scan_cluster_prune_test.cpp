/*
 * Tests the choice of segments by clustering key before any of them is scanned. Segments are
 * written with known key ranges, and segment_may_match compares the bounds of a query with the
 * segments' minima and maxima. It answers with a run of list positions, both ends included, where
 * a start after the end means that nothing can match. No answer at all means that the search
 * declined. The run may hold too many segments but must not miss one that matches.
 */
#include <gtest/gtest.h>

#include "scan_segment_test_util.h"
#include "sql/execution/scan/cluster_prune.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using cluster_prune::SegmentRun;

KeyBound kb(std::int64_t v, bool inclusive) { return KeyBound{ScalarValue::int64(v), inclusive}; }

class ClusterPrune : public SegmentDirTest {
  protected:
    const std::vector<ColumnDef> schema_ = sc_int64_columns({"k", "v"});

    // The zone of k is exactly lo to hi, both included, since the keys are the consecutive values
    // between them.
    fs::path segment(const std::string& name, std::int64_t lo, std::int64_t hi) {
        const std::vector<std::int64_t> keys = sc_range(lo, hi);
        return write_segment(name, sc_batch(schema_, {sc_int64_values(keys), sc_int64_values(keys)}));
    }
    // The columns are passed separately from `schema_`, so that a test can name a key column the
    // written files do not have.
    std::optional<SegmentRun> run(const std::vector<fs::path>& segments, const ClusterKeyBounds& b,
                                  const std::vector<ColumnDef>& columns) {
        return cluster_prune::segment_may_match(segments, *manager_, columns, b);
    }
};

TEST_F(ClusterPrune, FindsTheRunOfOrderedSegments) {
    const std::vector<fs::path> segs{segment("seg_1.dat", 1, 10), segment("seg_2.dat", 11, 20),
                                     segment("seg_3.dat", 21, 30)};
    struct Case {
        const char* name;
        std::optional<KeyBound> lower;
        std::optional<KeyBound> upper;
        SegmentRun want;
    };
    // With zones 1..10, 11..20 and 21..30, k >= 31 starts past the last segment and gives {3, 2},
    // while k <= 0 ends before the first and gives {1, 0}. Both are empty runs. For k < 11 the
    // second segment stays although its minimum is 11, because the comparison with the zones
    // ignores exclusiveness.
    const Case cases[] = {
        {"k >= 12 AND k <= 15", kb(12, true), kb(15, true), {1, 1}},
        {"k <= 0", std::nullopt, kb(0, true), {1, 0}},
        {"k >= 31", kb(31, true), std::nullopt, {3, 2}},
        // An exclusive bound equal to a segment's maximum keeps the segment; the filter is exact.
        {"k > 10", kb(10, false), std::nullopt, {0, 2}},
        {"k < 11", std::nullopt, kb(11, false), {0, 1}},
        {"k >= 5 AND k <= 25", kb(5, true), kb(25, true), {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClusterKeyBounds b;
        b.range_column = 0;
        b.lower = c.lower;
        b.upper = c.upper;
        EXPECT_EQ(run(segs, b, schema_), std::optional(c.want));
    }
}

TEST_F(ClusterPrune, NullBoundsOrderAfterEveryValue) {
    const std::vector<fs::path> segs{segment("seg_1.dat", 1, 10), segment("seg_2.dat", 11, 20)};
    ClusterKeyBounds eq;
    // NULL as both inclusive bounds stands for k = NULL. It orders after 20, the last maximum, so
    // the start falls behind the end.
    eq.lower = KeyBound{ScalarValue::null(DataType::Int64), true};
    eq.upper = eq.lower;
    const std::optional<SegmentRun> none = run(segs, eq, schema_);
    // An empty run is an answer and differs from none, which would mean that the search declined.
    ASSERT_TRUE(none);
    EXPECT_GT(none->start, none->end);

    ClusterKeyBounds below;
    below.upper = KeyBound{ScalarValue::null(DataType::Int64), false};
    // An upper bound of NULL lies after all values, so it excludes neither segment.
    EXPECT_EQ(run(segs, below, schema_), std::optional(SegmentRun{0, 1}));
}

TEST_F(ClusterPrune, DeclinesWhereTheSearchWouldBeUnsound) {
    // The bounds 6..7 lie inside both zones 1..10 and 5..8, so a search that trusted the order
    // could lose a segment that matches.
    ClusterKeyBounds b;
    b.lower = kb(6, true);
    b.upper = kb(7, true);
    // The maximum decreases: the list is not in key order.
    EXPECT_EQ(run({segment("seg_1.dat", 1, 10), segment("seg_2.dat", 5, 8)}, b, schema_), std::nullopt);

    // A key column the segments lack (added later) has no zone.
    std::vector<ColumnDef> wider = schema_;
    wider.push_back(sc_def("later", DataType::Int64));
    ClusterKeyBounds on_later = b;
    // Points at the added third column, while the files hold two.
    on_later.range_column = 2;
    EXPECT_EQ(run({segment("seg_3.dat", 1, 10), segment("seg_4.dat", 11, 20)}, on_later, wider), std::nullopt);
}

TEST_F(ClusterPrune, EqualZonesPassTheOrderCheck) {
    // Two identical zones are in order as long as the check allows equality; a strict one would
    // decline here. Both segments can hold 3 and 4, so both are kept.
    const std::vector<fs::path> segs{segment("seg_1.dat", 1, 10), segment("seg_2.dat", 1, 10)};
    ClusterKeyBounds b;
    b.lower = kb(3, true);
    b.upper = kb(4, true);
    EXPECT_EQ(run(segs, b, schema_), std::optional(SegmentRun{0, 1}));
}

// Key (a, b): the prefix a = 5 alone finds the start; the end comes from (5, 3) against the minima.
TEST_F(ClusterPrune, EqualityPrefixNarrowsTheStart) {
    const std::vector<ColumnDef> schema = sc_int64_columns({"a", "b"});
    // Holds `a` constant and runs `b` over b_lo..b_hi, so the segment spans the tuples (a, b_lo)
    // to (a, b_hi).
    auto seg = [&](const std::string& name, std::int64_t a, std::int64_t b_lo, std::int64_t b_hi) {
        std::vector<std::int64_t> as;
        const std::vector<std::int64_t> bs = sc_range(b_lo, b_hi);
        as.assign(bs.size(), a);
        return write_segment(name, sc_batch(schema, {sc_int64_values(as), sc_int64_values(bs)}));
    };
    const std::vector<fs::path> segs{seg("seg_1.dat", 4, 0, 9), seg("seg_2.dat", 5, 0, 2), seg("seg_3.dat", 5, 3, 9),
                                     seg("seg_4.dat", 6, 0, 9)};
    ClusterKeyBounds below;
    below.eq_prefix = {{0, ScalarValue::int64(5)}};
    below.range_column = 1;
    below.upper = kb(3, false);
    // Segment 3 starts at (5, 3), equal to the exclusive bound: kept.
    EXPECT_EQ(run(segs, below, schema), std::optional(SegmentRun{1, 2}));

    // Now a = 5 AND b > 3: the second segment ends at (5, 2), below (5, 3), so the start moves to
    // position 2. Without an upper bound the prefix does not narrow the end, and the segment with
    // a = 6 stays in the run.
    ClusterKeyBounds above = below;
    above.upper.reset();
    above.lower = kb(3, false);
    EXPECT_EQ(run(segs, above, schema), std::optional(SegmentRun{2, 3}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
