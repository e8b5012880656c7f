// A direct bulk append killed at each durable step: after a restart the table holds the earlier rows and
// either none or all of the killed append's, each once, and takes further appends.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/log.h"
#include "bulk_append_util.h"
#include "bulk_test_util.h"
#include "platform/fault.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/direct_bulk.h"
#include "storage_context_util.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager::direct_bulk {
namespace {

namespace fs = std::filesystem;
using bulk_test::Bytes;
using types::DataType;

// The range is half open: crash_seq(0, 5) is 0 to 4, so crash_seq(5, 10) follows it with neither a
// gap nor an overlap.
std::vector<std::int64_t> crash_seq(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// One column and one chunk per append: the child never needs the pool's threads.
Bytes crash_rows(std::int64_t from, std::int64_t to) {
    // The declared row count and the length of the id list both come from the same two bounds, so
    // they agree as long as to is not below from. crash_rows(5, 10) holds five rows, ids 5 to 9.
    return bulk_test::payload("c", static_cast<std::uint32_t>(to - from),
                              {bulk_test::fixed("id", DataType::Int64, crash_seq(from, to))});
}

// The catalog of database d, with its one-column table c.
catalog::schema::DatabaseCatalog crash_catalog() {
    // The fixture and the killed child each build their catalog here, so both processes see the
    // same table although they share nothing but the data directory.
    catalog::schema::DatabaseCatalog catalog = catalog::schema::DatabaseCatalog::make("d");
    auto m = std::make_shared<catalog::schema::TableMeta>();
    m->name = "c";
    m->database = "d";
    m->columns = {types::ColumnDef::make("id", DataType::Int64)};
    catalog.tables["c"] = std::move(m);
    return catalog;
}

class BulkCrashTest : public ::testing::Test {
  public:
    // Static and public because the child process calls it without a fixture. With seal_each the
    // limit is one byte, which any chunk reaches; otherwise it is 1 << 30 bytes, which the few
    // rows here never come near.
    static SegmentSizing sizing(bool seal_each) {
        SegmentSizing s;
        s.row_group_rows = 8;
        s.max_segment_bytes = seal_each ? 1 : 1 << 30;
        s.min_seal_bytes = s.max_segment_bytes;
        return s;
    }

  protected:
    void SetUp() override {
        // The path holds this process's id, so the child cannot derive it and is given it as an
        // argument. The directory is not created here; the test creates it anew for each case.
        data_ = fs::temp_directory_path() / ("korvel-bulkcrash-" + std::to_string(::getpid()));
        fs::remove_all(data_);
    }
    void TearDown() override {
        // With an error code remove_all reports a failure without throwing, so a leftover file
        // does not fail a test that has passed.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    std::shared_ptr<SegmentManager> open(bool seal_each, std::shared_ptr<platform::FaultInjector> faults = {}) {
        return SegmentManager::open(segment::make_test_context({}, std::move(faults)), data_, sizing(seal_each));
    }
    // Every row the table's files hold, in file order.
    std::vector<std::int64_t> ids() const {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(data_ / "d" / "c")) {
            if (e.path().extension() == ".dat") files.push_back(e.path());
        }
        // Directory iteration has no defined order, so the paths are sorted before they are read.
        std::sort(files.begin(), files.end());
        std::vector<std::int64_t> out;
        for (const fs::path& p : files) {
            segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), p, true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                types::RecordBatch b = r.read_all_columns(g);
                for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_i64());
            }
        }
        // Sorting by value makes the result independent of which file a row went to. Duplicates
        // are kept, so a row stored twice still breaks the comparison with the expected list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path data_;
    catalog::schema::DatabaseCatalog catalog_ = crash_catalog();
};

// args: the data directory, the step the append of rows 5..9 dies at, "1" when every chunk fills its segment.
KORVEL_TEST_CHILD(bulk_append_killed) {
    // The return codes tell the parent how the kill was missed: 2 means an exception ended the
    // work, 3 that the append ran to its end without passing the step.
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(1));
    try {
        common::log::ScopedCapture quiet;
        auto m = SegmentManager::open(segment::make_test_context({}, faults), args.at(0),
                                      BulkCrashTest::sizing(args.at(2) == "1"));
        bulk_test::append_payload(*m, "d", crash_rows(5, 10), crash_catalog(), true);
    } catch (...) {
        return 2;
    }
    return 3;
}

// For each step the parent stores ids 0 to 4, lets a child die while it appends 5 to 9, then opens
// the directory again and checks what is left. Each case starts from an empty directory, so no
// outcome carries over.
TEST_F(BulkCrashTest, KilledAppendIsAllOrNothingAfterARestart) {
    struct Case {
        const char* step;
        bool seal_each;  // every chunk fills its segment, so the seal runs after the locks
    };
    const Case cases[] = {
        {"bulk_segment.after_row_group", false},
        {"active_segment.meta.after_footer_sync", false},
        {"active_segment.meta.after_sidecar", false},
        {"direct_bulk.after_locked_append", true},
        {"epoch.before_rename", false},  // the epoch file is written after the locks
        {"active_segment.seal.after_footer", true},
        {"active_segment.seal.after_sync", true},
        {"active_segment.seal.after_sidecar_removal", true},
    };
    for (const Case& c : cases) {
        fs::remove_all(data_);
        fs::create_directories(data_);
        {
            // The inner block ends the parent's hold on its manager before the child opens the
            // same directory.
            common::log::ScopedCapture quiet;
            auto m = open(c.seal_each);
            ASSERT_EQ(bulk_test::append_payload(*m, "d", crash_rows(0, 5), catalog_, true), 5u);
        }
        const pid_t pid = korvel::test::spawn_child("bulk_append_killed", {data_.string(), c.step, c.seal_each ? "1" : "0"});
        ASSERT_GE(pid, 0);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        // Demanding death by SIGKILL proves that the step was reached. A step name that the code
        // never passes would let the child return 3, and the row checks below would then say
        // nothing about a crash.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step << " status " << status;

        common::log::ScopedCapture quiet;
        // This manager gets no fault injector, so the restart and the append after it run
        // undisturbed.
        auto m = open(c.seal_each);
        SCOPED_TRACE(c.step);
        const std::vector<std::int64_t> after = ids();
        // Both outcomes are accepted because the kill may fall before or after the point where the
        // append counts. Five or ten rows pass; a part of the batch, such as ids 0 to 6, does not.
        EXPECT_TRUE(after == crash_seq(0, 5) || after == crash_seq(0, 10)) << c.step << ": " << after.size() << " rows";
        EXPECT_EQ(bulk_test::append_payload(*m, "d", crash_rows(10, 13), catalog_, true), 3u) << c.step;
        // ids() reads the files and does not ask the manager, so the active segments are flushed
        // first.
        m->flush_all_active_segments();
        // Building on what was found after the restart makes the check fit both outcomes. Ids 10
        // to 12 lie above the earlier ones, so the list stays sorted as ids() returns it.
        std::vector<std::int64_t> expected = after;
        for (std::int64_t i = 10; i < 13; ++i) expected.push_back(i);
        EXPECT_EQ(ids(), expected) << c.step;
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager::direct_bulk
