// The rows of a sealed segment a transactional DELETE removes: what earlier statements of the transaction
// took counts once, groups already gone or outside the ranges are never decoded, whole groups go unread
// when nothing needs their rows, and the images kept for COMMIT (or the warning when they cannot be built).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/txn_dml/segment_deletes.h"
#include "sql/parser_test_util.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/table_write/row_locator.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace evlog = common::log;
namespace txn_dml = execution::txn_dml;
using storage::segment::SegmentReader;

// Belongs to no session: the test that uses it writes to the transaction buffer directly, with no
// BEGIN, and has to discard the record itself.
constexpr std::uint64_t kTxn = 77;

// Calls the segment matcher directly on one sealed segment and inspects what comes back: the row
// ids to delete, the bitmaps before and after, the images of the rows and the number of column
// chunks decoded. `match` plans the WHERE clause and opens a new reader for each call, so one call
// affects a later one only through the `held` positions that a test passes in. Deletes made in the
// table itself show up through the newly opened reader.
class TxnSegmentDeletes : public EngineTest {
  protected:
    // Ten rows id 0..9, k = id % 3, s = "s<id>", in one sealed segment of row groups of 4, 4 and 2 rows.
    void SetUp() override {
        EngineTest::SetUp();
        config::EngineStorageSettings s = settings();
        // A size limit of one byte makes even ten short rows enough to seal, and the target of 4
        // rows cuts them into groups with ids 0..3, 4..7 and 8..9.
        s.min_segment_seal_size_bytes = 1;
        s.max_segment_size_bytes = 1;
        s.row_group_target_rows = 4;
        engine_ = Engine::open(s, config::PubSubSettings{}, {});
        run("CREATE TABLE t (id INT64, k INT64, s VARCHAR)");
        std::string sql = "INSERT INTO t VALUES ";
        for (int id = 0; id < 10; ++id) {
            sql += (id ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 3) + ", 's" +
                   std::to_string(id) + "')";
        }
        run(sql);
        // The flush comes before the seal so that the buffered rows are in the segment when it is
        // closed.
        engine_->flush_table_buffers("main", "t");
        engine_->segment_manager()->seal_for_close_of_day("main", "t");
        for (const auto& e : fs::directory_iterator(data_ / "main" / "t")) {
            if (e.path().extension() == ".dat") segment_ = e.path();
        }
        ASSERT_FALSE(segment_.empty());
        // The chunk counts expected in the tests are worked out from three groups, so a different
        // split is stopped here.
        ASSERT_EQ(reader().row_group_count(), 3u);
    }

    // A fresh reader: its chunk count tells what this call decoded.
    SegmentReader reader() const { return SegmentReader::open(*engine_->context(), segment_, false); }
    std::vector<types::ColumnDef> schema() const { return table_meta("main", "t")->columns; }

    struct Matched {
        txn_dml::SegmentDeletePlan plan;
        std::vector<types::RecordBatch> images;
        std::uint64_t chunks_read = 0;
    };
    // One transactional DELETE's match of the segment, its WHERE planned as the statement would be.
    Matched match(const std::string& where, std::span<const std::uint64_t> held, bool read_groups,
                  bool change_events, txn_dml::DeleteImageBuilder build = &txn_dml::deleted_row_images) {
        std::optional<parser::Expr> clause;
        // An empty string means no WHERE clause at all, and the planner then gets a null pointer
        // rather than a condition that is true for every row.
        if (!where.empty()) clause = parser::testing::expr_of(where);
        const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", "t", clause ? &*clause : nullptr);
        Matched out;
        txn_dml::DeleteCaptureContext capture{.change_events = change_events,
                                              .delete_events = out.images,
                                              .database = "main",
                                              .table = "t",
                                              .build_images = build};
        const auto r = std::make_shared<const SegmentReader>(reader());
        const std::vector<txn_dml::ColumnRange> none;
        // Used when the plan has no column ranges, so that no group is ruled out by them.
        const storage::table_write::SegmentRows segment(r, segment_);
        out.plan = txn_dml::match_segment_deletes(
            segment, plan.schema, plan.column_ranges ? *plan.column_ranges : none,
            plan.bound_predicate.get(), held, read_groups, capture);
        out.chunks_read = r->chunks_read();
        return out;
    }
    // The ids of the images, in order.
    static std::vector<std::int64_t> image_ids(const std::vector<types::RecordBatch>& images) {
        std::vector<std::int64_t> out;
        for (const types::RecordBatch& b : images) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_i64());
        }
        return out;
    }
    // Bits are read from the lowest of each byte: row 9 is bit 1 of byte 1. Ten rows take two
    // bytes, and the six spare bits would show up as rows 10..15 if they were set.
    static std::vector<std::uint64_t> set_bits(const std::vector<std::uint8_t>& bitmap) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t r = 0; r < bitmap.size() * 8; ++r) {
            if ((bitmap[r >> 3] >> (r & 7)) & 1U) out.push_back(r);
        }
        return out;
    }

    fs::path segment_;
};

TEST_F(TxnSegmentDeletes, SecondDeleteOfTheSameRowsInOneTransactionCountsThemOnce) {
    // k is id % 3, so k = 1 means ids 1, 4 and 7. Row positions equal ids here, because the
    // segment holds ids 0..9 in order.
    const Matched first = match("k = 1", {}, true, true);
    EXPECT_EQ(first.plan.row_ids, (std::vector<std::uint64_t>{1, 4, 7}));
    EXPECT_EQ(image_ids(first.images), (std::vector<std::int64_t>{1, 4, 7}));
    EXPECT_EQ(set_bits(first.plan.working_bitmap), first.plan.row_ids);
    EXPECT_TRUE(set_bits(first.plan.previous_bitmap).empty());
    ASSERT_EQ(first.plan.working_bitmap.size(), 2u);

    // The first statement's rows go into the transaction's buffer as the DELETE staging records them.
    storage::memtable::TxnMutations& buffers = *engine_->txn_mutations();
    buffers.record_segment_deletes(kTxn, "main", "t", std::nullopt, segment_, first.plan.working_bitmap,
                                   first.plan.row_ids);
    const std::vector<std::uint64_t> held = buffers.segment_deferred_positions(kTxn, segment_);

    const Matched again = match("k = 1", held, true, true);
    EXPECT_TRUE(again.plan.row_ids.empty());
    EXPECT_TRUE(again.images.empty());

    // k >= 1 matches 1, 2, 4, 5, 7 and 8, of which 1, 4 and 7 are held. Only the other three are
    // counted and imaged, but the working bitmap has all six, as it carries the earlier
    // statement's rows along.
    const Matched wider = match("k >= 1", held, true, true);
    EXPECT_EQ(wider.plan.row_ids, (std::vector<std::uint64_t>{2, 5, 8}));
    EXPECT_EQ(image_ids(wider.images), (std::vector<std::int64_t>{2, 5, 8}));
    EXPECT_EQ(set_bits(wider.plan.working_bitmap), (std::vector<std::uint64_t>{1, 2, 4, 5, 7, 8}));
    buffers.discard_txn(kTxn);
}

TEST_F(TxnSegmentDeletes, GroupsAlreadyGoneOrOutsideTheRangesAreNeverDecoded) {
    // The segment has 3 columns: a decoded group costs 1 chunk read for the WHERE clause's column, or 3
    // when the images of its rows are kept.
    std::vector<std::uint64_t> every(10);
    std::iota(every.begin(), every.end(), 0);
    // Covers the first group of four completely. Position 99 lies past the ten rows and must be
    // ignored, as the two-byte bitmap has no bit for it.
    const std::vector<std::uint64_t> first_group{0, 1, 2, 3, 99};
    struct Case {
        const char* name;
        std::string where;
        std::vector<std::uint64_t> held;
        bool events;
        std::vector<std::uint64_t> rows;
        std::uint64_t chunks;
    };
    // With the first group held, two groups are decoded: 2 chunks for k alone, or 6 when all three
    // columns are needed for images. `id >= 8` cannot match in 0..3 or 4..7, so one group and one
    // chunk are left.
    const std::vector<Case> cases = {
        {"held whole", "k >= 0", every, false, {}, 0},
        {"held first group, id past the segment ignored", "k >= 0", first_group, false, {4, 5, 6, 7, 8, 9}, 2},
        {"held first group, images kept", "k >= 0", first_group, true, {4, 5, 6, 7, 8, 9}, 6},
        {"ranges keep the last group", "id >= 8", {}, false, {8, 9}, 1},
        {"ranges keep none", "id > 100", {}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matched m = match(c.where, c.held, true, c.events);
        EXPECT_EQ(m.plan.row_ids, c.rows);
        EXPECT_EQ(m.chunks_read, c.chunks);
    }

    // Every row deleted in the segment itself: nothing to read, with or without a WHERE clause.
    ASSERT_EQ(run("DELETE FROM t").affected_count(), 10u);
    for (const std::string where : {"", "k = 2"}) {
        SCOPED_TRACE(where);
        const Matched gone = match(where, {}, true, true);
        EXPECT_TRUE(gone.plan.row_ids.empty());
        EXPECT_EQ(gone.chunks_read, 0u);
        EXPECT_EQ(set_bits(gone.plan.previous_bitmap), every);
    }
}

TEST_F(TxnSegmentDeletes, WithoutWhereTheReadFlagDecidesWhetherSubscribersGetImages) {
    struct Case {
        bool has_where;
        bool change_events;
        bool reads;
    };
    // Rows have to be read when there is a WHERE clause to test or an image to keep. With neither,
    // the rows to delete follow from the bitmap and the held positions alone.
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                         Case{true, true, true}}) {
        EXPECT_EQ(txn_dml::delete_reads_segment_rows(c.has_where, c.change_events), c.reads)
            << c.has_where << c.change_events;
    }

    const std::vector<std::uint64_t> held{0, 9};
    const std::vector<std::uint64_t> rest{1, 2, 3, 4, 5, 6, 7, 8};
    const Matched unread = match("", held, txn_dml::delete_reads_segment_rows(false, false), false);
    EXPECT_EQ(unread.plan.row_ids, rest);
    EXPECT_EQ(unread.chunks_read, 0u);
    EXPECT_TRUE(unread.images.empty());

    // With subscribers the rows are read for their images, as they stand before COMMIT.
    const Matched read = match("", held, txn_dml::delete_reads_segment_rows(false, true), true);
    EXPECT_EQ(read.plan.row_ids, rest);
    EXPECT_EQ(image_ids(read.images), (std::vector<std::int64_t>(rest.begin(), rest.end())));
    ASSERT_FALSE(read.images.empty());
    EXPECT_EQ(read.images[0].columns()[2].scalar(0), types::ScalarValue::varchar("s1"));
}

// Takes the place of the real image builder through the `build` argument of `match`, and throws on
// every call.
types::RecordBatch failing_images(const types::RecordBatch&, std::span<const std::uint32_t>) {
    throw DbError::internal("column count mismatch: schema has 3 columns but got 2 arrays");
}

// k = 0 matches 0 and 3 in the first group, 6 in the second and 9 in the third, so the builder
// fails once in each group. The four rows must still be marked as deleted, since a missing image
// must not keep a row alive.
TEST_F(TxnSegmentDeletes, ImagesThatCannotBeBuiltAreLoggedAndTheRowsStillGo) {
    evlog::ScopedCapture log;
    const Matched m = match("k = 0", {}, true, true, &failing_images);
    EXPECT_EQ(m.plan.row_ids, (std::vector<std::uint64_t>{0, 3, 6, 9}));
    EXPECT_EQ(set_bits(m.plan.working_bitmap), m.plan.row_ids);
    EXPECT_TRUE(m.images.empty());
    std::vector<evlog::Event> warnings;
    for (const evlog::Event& e : log.sink().events()) {
        if (e.message == "failed to build deferred delete-event batch") warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 3u);  // one per group with matches
    EXPECT_EQ(warnings[0].level, evlog::Level::Warn);
    EXPECT_EQ(log_field(warnings[0], "db"), "main");
    EXPECT_EQ(log_field(warnings[0], "table"), "t");
    EXPECT_NE(log_field(warnings[0], "error").find("column count mismatch"), std::string::npos);
}

// The segment was written with three columns and has no stored values for w. Both the WHERE clause
// and the images have to see 7 for its rows; if the clause did not, nothing would match.
TEST_F(TxnSegmentDeletes, ColumnAddedAfterTheSegmentReadsAsItsDefault) {
    run("ALTER TABLE t ADD COLUMN w INT64 DEFAULT 7");
    const Matched m = match("w = 7 AND id < 2", {}, true, true);
    EXPECT_EQ(m.plan.row_ids, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(m.images.size(), 1u);
    ASSERT_EQ(m.images[0].columns().size(), 4u);
    EXPECT_EQ(m.images[0].columns()[3].scalar(1), types::ScalarValue::int64(7));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
