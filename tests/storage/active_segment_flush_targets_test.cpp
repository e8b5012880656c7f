/*
 * Checks how the rows of flushed memtables reach an active segment. A caller can first ask which
 * file a group would go to; the append then reports the file and its row count through a callback
 * before it writes, and marks the memtables flushed once the writer holds the rows. The tests
 * follow this order and stop it at different points, comparing the predicted target, the one
 * reported, the memtable states and the rows on disk. The last test covers the other way out, a
 * group written straight to a sealed file.
 */
#include "storage/segment_writer/flush_targets.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fault.h"
#include "segment_test_util.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/active_files.h"
#include "storage/segment_writer/active_segment_writer.h"

namespace korvel::storage::segment_manager {
namespace {

using segment::test::int64_range;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

const std::vector<ColumnDef> kFtCols = {ColumnDef::make("id", DataType::Int64)};

RecordBatch ft_rows(std::int64_t from, std::size_t n) { return segment::test::batch(kFtCols, {int64_range(from, n)}); }

// Opens the file anew, so it counts the rows a reader can see and not those a writer still
// buffers.
std::uint64_t ft_file_rows(const segment::StorageContext& c, const fs::path& p) {
    return segment::SegmentReader::open(c, p, true).total_rows();
}

// A memtable being flushed, holding `rows`.
std::shared_ptr<memtable::Memtable> ft_claimed(const RecordBatch& rows) {
    // The state is set last, after the rows are in. An append takes a group only while its
    // memtables are in the flushing state.
    auto m = memtable::Memtable::create("d", "t", "", kFtCols);
    m->install_batch(rows);
    m->set_state(memtable::MemtableState::Flushing);
    return m;
}

class ActiveSegmentFlushTargetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        data_ = fs::temp_directory_path() / ("korvel-flushtgt-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        table_dir_ = data_ / "d" / "t";
        // Created here, so a test can check that the directory is still empty.
        fs::create_directories(table_dir_);
        SegmentSizing s;
        // Groups of 100 rows and a limit of 1 MiB: the appends here stay far below it, so a
        // segment seals only where a test lowers the limit.
        s.row_group_rows = 100;
        s.min_seal_bytes = 1048576;
        s.max_segment_bytes = 1048576;
        m_ = SegmentManager::create(segment::make_test_context(), data_, s);
    }
    void TearDown() override {
        // The manager goes before its directory does, so it holds no file there while the
        // directory is removed.
        m_.reset();
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // Appends a group with a recording callback; the callback's (name, rows before) land in `seen`.
    std::optional<FlushTarget> append(const RecordBatch& group, std::optional<FlushTarget>& seen,
                                      std::vector<std::shared_ptr<memtable::Memtable>> memtables = {}) {
        // `seen` keeps its old value if the callback is not called, which is how a test tells that
        // an append stopped before that point.
        return append_group_to_active_segment(
            *m_, "d", "t", "", group, [&](const std::string& name, std::uint64_t before) { seen = FlushTarget{name, before}; },
            memtables);
    }
    common::log::ScopedCapture quiet_;
    fs::path data_;
    fs::path table_dir_;
    std::shared_ptr<SegmentManager> m_;
};

TEST_F(ActiveSegmentFlushTargetsTest, ActiveSegmentIsPredictedAndAppendedTo) {
    append_batch(*m_, "d", "t", "", ft_rows(0, 1000), true, false);
    // The two counts differ in meaning. The prediction and the answer give the rows after the
    // append, 1000 + 50 = 1050, while the callback gets the rows before it, 1000.
    const FlushTarget expected{"seg_00001.dat", 1050};
    EXPECT_EQ(active_segment_for_flush(*m_, "d", "t", "", ft_rows(0, 50), 50), expected);
    std::optional<FlushTarget> seen;
    auto group_memtable = ft_claimed(ft_rows(1000, 50));
    EXPECT_EQ(append(ft_rows(1000, 50), seen, {group_memtable}), expected);
    EXPECT_EQ(seen, (FlushTarget{"seg_00001.dat", 1000}));
    // Once flushed, the memtable gives up its snapshot as well, so its rows are not served from
    // memory and from the segment at once.
    EXPECT_EQ(group_memtable->state(), memtable::MemtableState::Flushed);
    EXPECT_FALSE(group_memtable->pending_snapshot());
    EXPECT_EQ(ft_file_rows(m_->ctx(), table_dir_ / "seg_00001.dat"), 1050u);
}

TEST_F(ActiveSegmentFlushTargetsTest, ResumableFileOrNewFile) {
    struct Case {
        const char* what;
        std::vector<ColumnDef> file_cols;  // empty: no file
        std::optional<FlushTarget> predicted;
        FlushTarget seen;
    };
    const std::vector<ColumnDef> other = {ColumnDef::make("id", DataType::Int32)};
    // A prediction exists only when a file on disk can take the rows. If a new file is needed the
    // answer is empty, and the name is first known when the callback runs.
    const Case cases[] = {
        {"resumable", kFtCols, FlushTarget{"seg_00001.dat", 350}, {"seg_00001.dat", 300}},
        {"other column type", other, std::nullopt, {"seg_00002.dat", 0}},
        {"no file", {}, std::nullopt, {"seg_00001.dat", 0}},
    };
    for (const Case& k : cases) {
        fs::remove_all(data_ / "d");
        fs::create_directories(table_dir_);
        if (!k.file_cols.empty()) {
            auto w = active_writer::ActiveSegmentWriter::create(m_->ctx(), table_dir_ / "seg_00001.dat", k.file_cols, 100, 3);
            std::vector<types::ColumnArray> cols;
            // The values do not matter, only the column type, which makes the file unfit for
            // 64-bit rows.
            if (k.file_cols[0].data_type == DataType::Int32) {
                types::Int32Array a;
                a.values.assign(300, 1);
                a.nulls = types::Bitmap::new_cleared(300);
                cols.emplace_back(std::move(a));
            } else {
                cols.push_back(int64_range(0, 300));
            }
            w->append_batch(segment::test::batch(k.file_cols, std::move(cols)), false);
            segment::NoSegmentManager none;
            w->seal(none);
        }
        // A new manager has no active writer, so the file must be found on disk. The sizing is
        // read from the old manager, which lives until the assignment is done.
        m_ = SegmentManager::open(segment::make_test_context(), data_, m_->sizing());
        EXPECT_EQ(active_segment_for_flush(*m_, "d", "t", "", ft_rows(0, 50), 50), k.predicted) << k.what;
        std::optional<FlushTarget> seen;
        EXPECT_EQ(append(ft_rows(0, 50), seen), (FlushTarget{k.seen.file_name, k.seen.rows + 50})) << k.what;
        EXPECT_EQ(seen, k.seen) << k.what;
    }
}

TEST_F(ActiveSegmentFlushTargetsTest, NothingIsWrittenForAnEmptyGroupOrAMemtableNoLongerClaimed) {
    std::optional<FlushTarget> seen;
    EXPECT_EQ(append(ft_rows(0, 0), seen), std::nullopt);
    auto gone = ft_claimed(ft_rows(0, 5));
    gone->set_state(memtable::MemtableState::Retired);
    auto claimed = ft_claimed(ft_rows(5, 5));
    // The memtable that is no longer claimed stands second. The first one is still flushing
    // afterwards, so the whole group is checked before any state changes, and the claimed one can
    // be flushed later.
    EXPECT_EQ(append(ft_rows(0, 10), seen, {claimed, gone}), std::nullopt);
    EXPECT_FALSE(seen);
    EXPECT_EQ(claimed->state(), memtable::MemtableState::Flushing);
    EXPECT_TRUE(fs::is_empty(table_dir_));
}

TEST_F(ActiveSegmentFlushTargetsTest, FailingCallbackWritesNoRowAndKeepsTheMemtables) {
    append_batch(*m_, "d", "t", "", ft_rows(0, 100), true, false);
    auto claimed = ft_claimed(ft_rows(100, 50));
    // The callback is the last point where a caller can stop the append, for instance when it
    // cannot record the target.
    EXPECT_THROW(append_group_to_active_segment(
                     *m_, "d", "t", "", ft_rows(100, 50),
                     [](const std::string&, std::uint64_t) { throw DbError::storage("intent write failed"); },
                     {claimed}),
                 DbError);
    EXPECT_EQ(claimed->state(), memtable::MemtableState::Flushing);
    EXPECT_TRUE(claimed->pending_snapshot());
    // Asking about one more row shows the writer's own count: 100 + 1 = 101. Had the failed group
    // been taken, the answer would be 151.
    EXPECT_EQ(active_segment_for_flush(*m_, "d", "t", "", ft_rows(0, 1), 1), (FlushTarget{"seg_00001.dat", 101}));
    EXPECT_EQ(ft_file_rows(m_->ctx(), table_dir_ / "seg_00001.dat"), 100u);
}

TEST_F(ActiveSegmentFlushTargetsTest, MemtablesRetireOnceTheWriterHoldsTheRowsEvenWhenTheSealFails) {
    auto faults = std::make_shared<platform::FaultInjector>();
    SegmentSizing s = m_->sizing();
    // With both limits at 64 bytes the append of 150 rows goes on to seal at once.
    s.max_segment_bytes = s.min_seal_bytes = 64;
    m_ = SegmentManager::create(segment::make_test_context({}, faults), data_, s);
    // The header and the group written by the append; the seal's footer finds the disk full.
    faults->add(platform::Fault(platform::FileOp::Write, ENOSPC, "seg_00001.dat", 2));
    // The fault lets two writes through and fails the third, after the writer has taken the rows.
    // The memtable must count as flushed even so: a second flush of it would add the same 150 rows
    // again to the writer that was kept.
    auto claimed = ft_claimed(ft_rows(0, 150));
    std::optional<FlushTarget> seen;
    EXPECT_THROW(append(ft_rows(0, 150), seen, {claimed}), DbError);
    EXPECT_EQ(claimed->state(), memtable::MemtableState::Flushed);
    EXPECT_TRUE(m_->is_active_segment_path(table_dir_ / "seg_00001.dat"));
}

TEST_F(ActiveSegmentFlushTargetsTest, GroupSegmentIsWrittenSealed) {
    const fs::path p = table_dir_ / ".tail_flush_1.tmp";
    // Leftover bytes under the same name must be replaced and not added to; otherwise the file
    // would not open with exactly 250 rows.
    segment::test::Bytes junk(100, 9);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), 100);
    write_group_segment(*m_, p, ft_rows(0, 250));
    EXPECT_EQ(ft_file_rows(m_->ctx(), p), 250u);
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(p)));
    // The file is complete when the call returns, and the manager does not take it for one to
    // append to.
    EXPECT_FALSE(m_->is_active_segment_path(p));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
