// Crash safety of the group flush: a child process inserts durable rows, flushes them as one group and is
// killed at a named step of either way (new segment, one row group of the active segment); the parent
// reopens the directory as start-up does and reads every inserted row exactly once from the segments and
// the recovered tails.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "storage/durable_tail/recovery.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::batch_writer::testing {
namespace {

constexpr int kGroupCrashStepMissed = 3;
constexpr int kGroupCrashFailed = 2;

struct GroupCrashCase {
    const char* step;
    bool active_segment;  // the partition has an active segment before the group flush
};

class GroupFlushCrashTest : public segment_manager::testing::DataDirTest {
  protected:
    static segment::StorageContextPtr crash_context(std::shared_ptr<platform::FaultInjector> faults) {
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        parts.files = platform::FileLayer(std::move(faults));
        return segment::StorageContext::create(std::move(parts));
    }

  public:
    // The child: 100 rows straight into the active segment (when asked), then three durable inserts of
    // 10, 20 and 30 rows, flushed as one group with the kill armed. Never returns.
    [[noreturn]] static void crash_child(const fs::path& data, const GroupCrashCase& c) {
        try {
            auto faults = std::make_shared<platform::FaultInjector>();
            auto manager = segment_manager::SegmentManager::open(crash_context(faults), data);
            auto bw = BatchWriter::create({.flush_rows = 10, .worker_flushes = false}, manager);
            std::int64_t next = 0;
            if (c.active_segment) {
                MemtablePtr m = memtable::Memtable::create("db", "t", "", mt_columns({"id"}));
                m->append(manager->ctx(), mt_rows(0, 100));
                BatchWriter::flush_memtables(bw->parts(), {m}, false);
                next = 100;
            }
            for (std::int64_t n : {10, 20, 30}) {
                RecordBatch rows = mt_rows(next, static_cast<std::size_t>(n));
                auto [count, ack] = bw->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
                bw->wait_pending_acks("db", "t", {*ack});
                next += n;
            }
            faults->kill_at(c.step);
            BatchWriter::flush_memtables(bw->parts(), bw->memtables()->table_memtables("db", "t"), false);
        } catch (...) {
            ::_exit(kGroupCrashFailed);
        }
        ::_exit(kGroupCrashStepMissed);
    }

  protected:
    // Start-up: the manager's tidy-up, then the rows of the segments and of the recovered tails.
    std::vector<std::int64_t> reopened_rows() const {
        auto ctx = crash_context(nullptr);
        auto manager = segment_manager::SegmentManager::open(ctx, data_);
        const fs::path table = data_ / "db" / "t";
        std::vector<std::int64_t> out;
        for (const auto& e : fs::directory_iterator(table)) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with(".tail_flush_") && name.ends_with(".tmp")) << "leftover " << name;
            if (e.path().extension() != ".dat") continue;
            segment::SegmentReader r = segment::SegmentReader::open(*ctx, e.path(), true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                for (std::int64_t v : mt_values(r.read_all_columns(g))) out.push_back(v);
            }
        }
        if (fs::exists(table / "memtable_tail")) {
            for (const auto& rec : durable_tail::recovery::recover_table_tails(*ctx, table, mt_columns({"id"}))) {
                auto rows = durable_tail::memtable::read_spilled_tail(*ctx, table, rec.memtable_id, mt_columns({"id"}));
                EXPECT_TRUE(rows);
                if (rows) {
                    for (std::int64_t v : mt_values(rows->second)) out.push_back(v);
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// args: the data directory, the step, "1" when the partition has an active segment first.
KORVEL_TEST_CHILD(group_flush_killed) {
    GroupFlushCrashTest::crash_child(args.at(0), {args.at(1).c_str(), args.at(2) == "1"});
}

TEST_F(GroupFlushCrashTest, EveryRowIsReadOnceAfterAKillAtAnyStep) {
    const GroupCrashCase cases[] = {
        {"batch_writer.group.after_intents", false},
        {"active_segment.seal.after_footer", false},
        {"batch_writer.group.after_temp_segment", false},
        {"group_publish.before_rename", false},
        {"group_publish.after_rename", false},
        {"group_publish.before_marks", false},
        {"batch_writer.group.after_rename", false},
        {"batch_writer.group.after_rename_synced", false},
        {"tail.flush_cleanup.after_remove", false},
        {"tail.flush_cleanup.after_sync", false},
        {"tail.flush_cleanup.after_intent", false},
        {"batch_writer.group.after_intents", true},
        {"active_segment.meta.after_footer_sync", true},
        {"active_segment.meta.after_sidecar", true},
        {"batch_writer.group.after_append", true},
        {"tail.flush_cleanup.after_remove", true},
        {"tail.flush_cleanup.after_intent", true},
    };
    for (const GroupCrashCase& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.active_segment ? " (active segment)" : " (new segment)"));
        fs::remove_all(data_);
        fs::create_directories(data_ / "db" / "t");
        const pid_t pid = korvel::test::spawn_child("group_flush_killed", {data_.string(), c.step, c.active_segment ? "1" : "0"});
        ASSERT_GE(pid, 0);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended with status " << status << " instead of being killed at the step";
        std::vector<std::int64_t> want;
        for (std::int64_t v = 0; v < (c.active_segment ? 160 : 60); ++v) want.push_back(v);
        EXPECT_EQ(reopened_rows(), want);
    }
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
