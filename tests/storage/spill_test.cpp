// Spill files: their names and modes, their row groups, what they count in the profile, and that every
// way of letting one go deletes it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/query_profile.h"
#include "storage/spill/spill.h"
#include "storage_context_util.h"
#include "types/record_batch.h"

namespace korvel::storage::spill {
namespace {

namespace fs = std::filesystem;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Gives each test its own root directory and a SpillPlace over it. The spill code works in the
// korvel-spill directory below that root, and the tests judge cleanup by listing the names left
// there.
class SpillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time apart. The directory is
        // cleared before use as well, because an aborted run may have left one behind and process
        // ids are reused.
        root_ = fs::temp_directory_path() / ("korvel-spill-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        place_ = SpillPlace{segment::make_test_context(), root_};
    }
    void TearDown() override { fs::remove_all(root_); }

    std::set<std::string> names() const {
        std::set<std::string> out;
        // A directory that was never made counts as empty, so an empty result alone does not show
        // that anything had been written.
        if (!fs::exists(root_ / "korvel-spill")) return out;
        for (const auto& e : fs::directory_iterator(root_ / "korvel-spill"))
            out.insert(e.path().filename().string());
        return out;
    }
    static types::Schema schema() {
        return types::Schema{{ColumnDef{"k", DataType::Int64}, ColumnDef{"s", DataType::VarChar}}};
    }
    // Rows [from, from + n): k = row, s = its text.
    static RecordBatch rows(std::int64_t from, std::int64_t n) {
        ColumnArray k = ColumnArray::new_empty(DataType::Int64);
        ColumnArray s = ColumnArray::new_empty(DataType::VarChar);
        for (std::int64_t r = from; r < from + n; ++r) {
            k.push_scalar(ScalarValue::int64(r));
            s.push_scalar(ScalarValue::varchar(std::to_string(r)));
        }
        return RecordBatch::try_new(schema(), {std::move(k), std::move(s)});
    }

    fs::path root_;
    SpillPlace place_;
};

// Batches of 5, 0 and 7 rows with a target of 4 give groups of 4, 1, 4 and 3 rows: 12 rows in 4
// groups, none of them for the empty batch.
TEST_F(SpillTest, RunIsAPrivateSegmentFileReadBackInOrder) {
    const std::vector<RecordBatch> batches{rows(0, 5), rows(5, 0), rows(5, 7)};
    common::QueryProfile profile;
    const common::OperatorProfileHandle op = profile.register_operator(0, "Sort", 0);
    std::optional<SpillFile> run;
    {
        // The counters go to the operator whose scope is current while the run is written. The
        // scope ends with this block, and the counts are read from op afterwards.
        const common::profile::CurrentScope scope(op);
        run.emplace(write_run(place_, schema(), batches, 4));
    }
    const std::string name = run->path().filename().string();
    // The name has the form of a version 4 UUID: the third part starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex("^spill-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dat$")))
        << name;
    struct stat st {};
    // lstat does not follow a symbolic link, so the mode is that of the entry itself. Masking with
    // 07777 also rejects set-id and sticky bits, leaving access for the owner alone.
    ASSERT_EQ(::lstat(run->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((root_ / "korvel-spill").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(run->rows(), 12u);
    EXPECT_EQ(op.snapshot().spill_files, 1u);
    EXPECT_EQ(op.snapshot().spill_rows, 12u);
    EXPECT_EQ(op.snapshot().spill_bytes, static_cast<std::uint64_t>(fs::file_size(run->path())));

    const segment::SegmentReader r = run->open_reader();
    ASSERT_EQ(r.row_group_count(), 4u);  // 4 + 1, then 4 + 3: each batch is cut on its own
    // Runs on across the groups, so a lost, repeated or reordered row shows up at the first place
    // it occurs.
    std::int64_t next = 0;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        const RecordBatch b = r.read_all_columns(g);
        EXPECT_EQ(b.schema(), schema());
        for (std::size_t i = 0; i < b.num_rows(); ++i, ++next) {
            EXPECT_EQ(b.columns()[0].scalar(i), ScalarValue::int64(next));
            EXPECT_EQ(b.columns()[1].scalar(i), ScalarValue::varchar(std::to_string(next)));
        }
    }
    EXPECT_EQ(next, 12);
    // Destroying the SpillFile deletes the file even though the reader r is still alive.
    run.reset();
    EXPECT_TRUE(names().empty());
}

// The target is clamped to 1 to 16384: 0 puts one row in each group, and 20000 rows with a target
// of 20000 start with a group of 16384 and leave 3616. A target of 1000 is used as it stands.
TEST_F(SpillTest, RowGroupTargetIsAtLeastOneAndAtMost16384) {
    struct Case {
        std::uint64_t target;
        std::int64_t rows;
        std::uint64_t first_group;
    };
    for (const Case& c : {Case{0, 3, 1}, Case{20000, 20000, 16384}, Case{1000, 2500, 1000}}) {
        SCOPED_TRACE(c.target);
        SpillWriter w = SpillWriter::create(place_, schema(), c.target);
        w.append_batch(rows(0, c.rows));
        EXPECT_EQ(w.rows_written(), static_cast<std::uint64_t>(c.rows));
        const SpillFile f = w.finish();
        const segment::SegmentReader r = f.open_reader();
        ASSERT_GT(r.row_group_count(), 0u);
        EXPECT_EQ(r.row_group_rows(0), c.first_group);
        EXPECT_EQ(r.total_rows(), static_cast<std::uint64_t>(c.rows));
    }
}

TEST_F(SpillTest, AnUnreadableSizeCountsZeroBytes) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // Fails the size query on the run's file. The byte count is only for the profile, so the run
    // must still succeed, with its file and rows counted and its bytes taken as 0.
    faults->add(platform::Fault(platform::FileOp::Stat, EIO, ".dat"));
    const SpillPlace faulty{segment::make_test_context({}, faults), root_};
    common::QueryProfile profile;
    const common::OperatorProfileHandle op = profile.register_operator(0, "Sort", 0);
    const common::profile::CurrentScope scope(op);
    const SpillFile f = write_run(faulty, schema(), std::vector<RecordBatch>{rows(0, 3)}, 10);
    EXPECT_EQ(op.snapshot().spill_files, 1u);
    EXPECT_EQ(op.snapshot().spill_rows, 3u);
    EXPECT_EQ(op.snapshot().spill_bytes, 0u);
    EXPECT_EQ(f.open_reader().total_rows(), 3u);
}

TEST_F(SpillTest, NoBatchesGiveAFileWithoutRowGroups) {
    const SpillFile f = write_run(place_, schema(), {}, 10);
    EXPECT_EQ(f.open_reader().row_group_count(), 0u);
    EXPECT_EQ(f.rows(), 0u);
}

// Three owners are tested, each in a block whose end triggers the deletion: a writer that never
// finished, a file that was moved, and a file replaced by assignment.
TEST_F(SpillTest, EveryWayOfLettingGoDeletesTheFileAndItsCompanion) {
    {
        SpillWriter w = SpillWriter::create(place_, schema(), 10);
        w.append_batch(rows(0, 3));
        EXPECT_EQ(names().size(), 1u);
    }
    EXPECT_TRUE(names().empty()) << "an unfinished writer leaves its file";
    {
        SpillFile f = write_run(place_, schema(), std::vector<RecordBatch>{rows(0, 3)}, 10);
        fs::path companion = f.path();
        // The companion has the same name with the extension meta. It is made by hand here, and
        // dropping the spill file must take it along.
        companion.replace_extension("meta");
        { std::ofstream(companion) << "x"; }
        SpillFile moved = std::move(f);
        // Both names are still there after the move: ownership went to moved, and f must delete
        // nothing when it is destroyed.
        EXPECT_EQ(names().size(), 2u);
    }
    EXPECT_TRUE(names().empty()) << "a dropped file leaves something";
    {
        SpillFile a = write_run(place_, schema(), {}, 10);
        SpillFile b = write_run(place_, schema(), {}, 10);
        EXPECT_NE(a.path(), b.path());
        // Move assignment has to delete the target's old file at once, otherwise nothing would own
        // it any more. One name remains, the file taken over from b.
        a = std::move(b);  // the file `a` held goes now
        EXPECT_EQ(names().size(), 1u);
    }
    EXPECT_TRUE(names().empty());
}

// Bad data and wrong use fail differently. A batch that does not match the schema raises DbError
// and leaves the writer able to finish; appending or finishing after finish raises InternalFault.
TEST_F(SpillTest, MisuseAndWrongBatchesFail) {
    SpillWriter w = SpillWriter::create(place_, schema(), 10);
    ColumnArray one = ColumnArray::new_empty(DataType::Int32);
    one.push_scalar(ScalarValue::int32(1));
    const RecordBatch other =
        RecordBatch::try_new(types::Schema{{ColumnDef{"k", DataType::Int32}}}, {std::move(one)});
    EXPECT_THROW(w.append_batch(other), DbError);
    SpillFile f = w.finish();
    EXPECT_THROW(w.append_batch(rows(0, 1)), InternalFault);
    EXPECT_THROW((void)w.finish(), InternalFault);
}

TEST_F(SpillTest, StaleSweepRunsBeforeEachNewFileAndOrphansGoAtStartUp) {
    const fs::path d = root_ / "korvel-spill";
    const SpillFile live = write_run(place_, schema(), {}, 10);
    const auto plant_old = [&](const std::string& name) {
        { std::ofstream(d / name) << "x"; }
        // The time is set back only after the stream above has closed, since its buffered write
        // would otherwise make the file young again. 25 hours is old enough for the sweep.
        fs::last_write_time(d / name, fs::file_time_type::clock::now() - std::chrono::hours(25));
    };
    plant_old("spill-old.dat");
    { std::ofstream(d / "spill-young.dat") << "x"; }
    // Creating this run triggers the sweep. It goes by age: the old file disappears, while the
    // young one stays although nobody owns it, which leaves three names with the two runs.
    const SpillFile next = write_run(place_, schema(), {}, 10);
    EXPECT_FALSE(fs::exists(d / "spill-old.dat"));
    EXPECT_TRUE(fs::exists(d / "spill-young.dat"));
    EXPECT_EQ(names().size(), 3u);

    // Unlike the sweep, this goes by ownership. The files of live and next stay because their
    // SpillFile objects still hold them.
    remove_orphans(platform::FileLayer(), root_);
    // The unowned young file goes at once where files are locked before they are named.
    EXPECT_EQ(names(),
              (std::set<std::string>{live.path().filename().string(), next.path().filename().string()}));
}

}  // namespace
}  // namespace korvel::storage::spill
