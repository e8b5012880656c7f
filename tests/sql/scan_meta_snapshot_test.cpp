/*
 * Checks that a scan can choose a segment's row groups from its cached footer without opening the
 * file, and that a transaction reads its own deletions through a private reader. The fixture
 * writes segments of rising values, so each group covers a known range and the groups a filter
 * should keep follow from simple arithmetic. Deletions go into a registry shared by fixture and
 * segment manager, and opening a reader with the transaction's id applies them. The last test does
 * this over a fake writer with unflushed rows.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "scan_segment_test_util.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/active_writer.h"
#include "storage/segment_manager/reader_cache.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using Groups = std::optional<std::vector<std::uint64_t>>;

// Segments of (a, b INT64) under a manager with a transaction registry.
class MetaSnapshot : public SegmentDirTest {
  protected:
    // The manager has to be built on the same registry object that the tests write to; with
    // another one, deletions recorded through txns_ would not reach open_segment_reader.
    void customize(storage::segment::StorageContext::Parts& parts) override { parts.txn_mutations = txns_; }

    // a = first..last, b = 10 * a, in groups of four.
    fs::path segment(const std::string& name, std::int64_t first, std::int64_t last, SegmentFile f = {.row_group_rows = 4}) {
        // For first 1 and last 12, a runs 1 to 12 and b 10 to 120, so group 0 holds b from 10 to
        // 40 and group 1 starts at 50.
        std::vector<std::int64_t> a = sc_range(first, last), b;
        for (const std::int64_t v : a) b.push_back(10 * v);
        return write_segment(name, sc_batch(schema_, {sc_int64_values(a), sc_int64_values(b)}), f);
    }
    // Reads schema_ at the time of the call, so a test that adds a column must do so before it
    // builds the spec. The default txn of 0 means no transaction.
    ScanSpec spec_of(std::optional<PlanExpr> filter, std::uint64_t txn = 0) {
        TableMeta meta = sc_meta(schema_);
        ScanSpec s = ScanSpec::from_plan(sc_scan(schema_, std::move(filter)), "t", schema_, meta);
        s.txn_id = txn;
        return s;
    }
    // Looks in the reader map under its lock instead of calling cached_segment_reader, because
    // that call may itself put a reader there.
    bool reader_cached(const fs::path& path) {
        auto& c = manager_->caches();
        std::lock_guard lock(c.readers_mu);
        return c.readers.contains(storage::segment_manager::CacheKey(path));
    }

    std::vector<ColumnDef> schema_ = sc_int64_columns({"a", "b"});
    std::shared_ptr<storage::memtable::TxnMutations> txns_ = std::make_shared<storage::memtable::TxnMutations>();
};

PlanExpr a_op(BinaryOperator op, std::int64_t v) { return sc_bin(sc_col(0), op, sc_int(v)); }

TEST_F(MetaSnapshot, PrunesFromTheCachedFooter) {
    const fs::path path = segment("seg_1.dat", 1, 12);  // groups [1, 4], [5, 8], [9, 12]
    const auto snapshot = manager_->segment_meta(path);
    ASSERT_TRUE(snapshot);
    struct Case {
        const char* name;
        std::optional<PlanExpr> filter;
        // An empty list says that no row group can match, while nullopt says the prune gave no
        // answer; the two must stay distinct.
        Groups want;
    };
    // Bounds decide each group: a > 8 drops [5, 8] because its maximum is not above 8, and b <= 40
    // keeps group 0, whose b ends at exactly 40.
    const Case cases[] = {
        {"no condition", std::nullopt, std::vector<std::uint64_t>{0, 1, 2}},
        {"a = 6", a_op(BinaryOperator::Eq, 6), std::vector<std::uint64_t>{1}},
        {"a > 8", a_op(BinaryOperator::Gt, 8), std::vector<std::uint64_t>{2}},
        {"a = 50: the segment's bounds exclude it", a_op(BinaryOperator::Eq, 50), std::vector<std::uint64_t>{}},
        {"b <= 40", sc_bin(sc_col(1), BinaryOperator::Lte, sc_int(40)), std::vector<std::uint64_t>{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row_filter::meta_snapshot_prune(*snapshot, spec_of(c.filter)), c.want);
    }
}

TEST_F(MetaSnapshot, ExcludedSegmentIsNeverOpened) {
    const fs::path path = segment("seg_1.dat", 1, 12);
    ASSERT_TRUE(manager_->segment_meta(path));
    EXPECT_FALSE(scan_executor::scan_segment(*manager_, path, spec_of(a_op(BinaryOperator::Eq, 50))));
    EXPECT_FALSE(reader_cached(path));

    const std::optional<scan_executor::SegmentRead> read =
        scan_executor::scan_segment(*manager_, path, spec_of(a_op(BinaryOperator::Eq, 10)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->row_groups, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(read->reader, manager_->cached_segment_reader(path));
}

// A column added after the segment was written cannot be judged by its statistics.
TEST_F(MetaSnapshot, ColumnTheSegmentLacksSelectsEveryRowGroup) {
    const fs::path path = segment("seg_1.dat", 1, 12);
    schema_.push_back(sc_def("later", DataType::Int64));
    // a = 50 alone would rule out the whole segment, whose a ends at 12, yet joined with a
    // condition on the missing column it still leaves all three groups selected.
    const ScanSpec spec =
        spec_of(sc_and(a_op(BinaryOperator::Eq, 50), sc_bin(sc_col(2), BinaryOperator::Eq, sc_int(1))));
    EXPECT_EQ(row_filter::meta_snapshot_prune(*manager_->segment_meta(path), spec),
              (Groups{std::vector<std::uint64_t>{0, 1, 2}}));
}

TEST_F(MetaSnapshot, FailedPlacementDeclinesWithADebugEvent) {
    const fs::path path = segment("seg_1.dat", 1, 12);
    ScanSpec spec = spec_of(std::nullopt);
    // A condition on a column beyond the scan's schema cannot be placed in the segment.
    spec.equalities.push_back({5, ScalarValue::int64(1)});
    common::log::ScopedCapture capture;
    EXPECT_EQ(row_filter::meta_snapshot_prune(*manager_->segment_meta(path), spec), std::nullopt);
    bool logged = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "meta-snapshot prune declined: footer alignment failed") continue;
        logged = e.level == common::log::Level::Debug && e.target == "korvel::sql::execution::scan::row_filter" &&
                 e.fields.size() == 1 && e.fields[0].name == "error";
    }
    EXPECT_TRUE(logged);
    // The segment is still read, its row groups chosen on the opened reader.
    EXPECT_TRUE(scan_executor::scan_segment(*manager_, path, spec));
}

TEST_F(MetaSnapshot, TransactionReadsItsDeletionsThroughAFreshReader) {
    const fs::path mine = segment("seg_1.dat", 1, 4, {});
    const fs::path other = segment("seg_2.dat", 5, 8, {});
    // Rows count from 0, so rows 1 and 2 hold a = 2 and a = 3. The bitmap names the same two rows,
    // its lowest bit being row 0.
    const std::vector<std::uint64_t> rows{1, 2};
    std::vector<std::uint8_t> bitmap{0b0110};
    txns_->record_segment_deletes(7, "db", "t", std::nullopt, mine, bitmap, rows);

    const auto fresh = scan_executor::open_segment_reader(*manager_, mine, 7);
    // The deletions are private to transaction 7, so they may not go into the shared cached reader
    // that others use.
    EXPECT_NE(fresh, manager_->cached_segment_reader(mine));
    EXPECT_EQ(fresh->deleted_count(), 2u);
    EXPECT_EQ(scan_executor::open_segment_reader(*manager_, other, 7), manager_->cached_segment_reader(other));
    EXPECT_EQ(scan_executor::open_segment_reader(*manager_, mine, 0), manager_->cached_segment_reader(mine));
    EXPECT_EQ(scan_executor::open_segment_reader(*manager_, mine, 8), manager_->cached_segment_reader(mine));

    // The rows the transaction deleted are gone from what it reads; others still see them.
    const ScanSpec spec = spec_of(std::nullopt, 7);
    const ReadPlan plan = ReadPlan::build(spec, schema_, sc_meta(schema_));
    EXPECT_EQ(sc_ints_of(strategy::execute_segment_strategy(spec, plan, schema_, *fresh, 0), 0),
              (std::vector<std::optional<std::int64_t>>{1, 4}));
    // The spec still names transaction 7, yet all four rows come back: the deletions live in the
    // reader, not in the spec.
    EXPECT_EQ(strategy::execute_segment_strategy(spec, plan, schema_, *manager_->cached_segment_reader(mine), 0)
                  .num_rows(),
              4u);
}

// An active segment whose writer still buffers rows: the file on disk holds the first rows only.
class BufferingWriter : public storage::segment_manager::ActiveSegmentWriter {
  public:
    // Writes the first rows at once, so the file exists before the writer is registered. The
    // callback takes a total count and rewrites the file from its first row.
    BufferingWriter(fs::path path, std::function<void(std::int64_t)> write_rows, std::int64_t written, std::int64_t buffered)
        : path_(std::move(path)), write_rows_(std::move(write_rows)), written_(written), buffered_(buffered) {
        write_rows_(written_);
    }
    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return 0; }
    std::uint64_t rows_written() const override { return static_cast<std::uint64_t>(written_); }
    std::uint64_t rows_buffered() const override { return static_cast<std::uint64_t>(buffered_); }
    std::span<const std::uint64_t> row_group_rows() const override { return {}; }
    std::size_t meta_row_groups() const override { return 0; }
    std::uint64_t deleted_count() const override { return 0; }
    std::span<const std::uint8_t> delete_bitmap() const override { return {}; }
    bool meta_dirty() const override { return dirty_; }
    Clock::time_point last_flush() const override { return Clock::now(); }
    void flush_pending_rows(storage::segment::SegmentManagerHooks&) override {
        written_ += buffered_;
        buffered_ = 0;
        dirty_ = true;
    }
    void flush_meta(storage::segment::SegmentManagerHooks& hooks) override {
        // The file is rewritten before the caches are dropped, so a reader opened afterwards finds
        // the new rows and not a stale footer.
        write_rows_(written_);
        dirty_ = false;
        hooks.invalidate_segment_caches(path_);
    }
    void seal(storage::segment_manager::SegmentManager&, storage::segment::SegmentManagerHooks& hooks) override {
        // Rows go first, since this only moves the buffered count into written_ and flush_meta
        // writes just the rows counted there.
        flush_pending_rows(hooks);
        flush_meta(hooks);
    }

  private:
    fs::path path_;
    std::function<void(std::int64_t)> write_rows_;
    std::int64_t written_;
    std::int64_t buffered_;
    bool dirty_ = false;
};

TEST_F(MetaSnapshot, TransactionReaderOfAnActiveSegmentSeesBufferedRows) {
    const fs::path path = table_dir() / "seg_1.dat";
    auto state = manager_->table_state(storage::segment_manager::SegmentManager::table_key("db", "t"));
    state->lock_active_writers().writers[""] = std::make_unique<BufferingWriter>(
        path, [&](std::int64_t rows) { segment("seg_1.dat", 1, rows, {}); }, 3, 5);
    const std::vector<std::uint64_t> rows{0};
    std::vector<std::uint8_t> bitmap{0b1};
    txns_->record_segment_deletes(7, "db", "t", std::nullopt, path, bitmap, rows);

    const auto reader = scan_executor::open_segment_reader(*manager_, path, 7);
    // Three rows were on disk and five buffered, so opening the reader must have flushed the
    // writer first; the unflushed file would give 3.
    EXPECT_EQ(reader->total_rows(), 8u);
    EXPECT_EQ(reader->deleted_count(), 1u);
    EXPECT_TRUE(reader->is_deleted(0));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
