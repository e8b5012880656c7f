// Crash safety of the manager's segment changes: a child process deletes rows of a sealed or an active
// segment, publishes a flushed group, retires a compaction's inputs or cleans up fully deleted segments,
// and is killed at one step; the parent opens the data directory as start-up does and checks that every
// segment reads, that its sidecar never contradicts its footer and that no row is listed twice.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/segment_deletes.h"
#include "storage/segment_manager/table_state.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using types::ColumnDef;
using types::DataType;
namespace segtest = segment::test;

// An active writer over an existing file with nothing buffered; it takes installed bitmaps.
class SmCrashWriter : public testing::TestSegmentWriter, public DeleteBitmapInstall {
  public:
    using TestSegmentWriter::TestSegmentWriter;
    void install_delete_bitmap(std::span<const std::uint8_t>, std::uint64_t) override {}
};

const std::vector<std::uint8_t> kSmCrashFirstThree = {0x07, 0x00};

fs::path sm_seg(const fs::path& dir, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "seg_%05d.dat", n);
    return dir / name;
}

using SmAct = void (*)(SegmentManager& m, const fs::path& dir, bool flag);

// The common part of the child halves: args are the data directory, the step the file layer kills the
// child at, and the half's flag; the act runs over a manager of the directory, on table db.t. Ends with
// 2 when the act throws, 0 when it returns.
int sm_child(const korvel::test::ChildArgs& args, SmAct act) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(1));
    testing::ManagerOptions o;
    o.faults = faults;
    const fs::path data = args.at(0);
    auto m = testing::make_manager(data, o);
    try {
        act(*m, data / "db" / "t", args.at(2) == "1");
    } catch (...) {
        return 2;
    }
    return 0;
}

// flag: the segment is the table's active one.
KORVEL_TEST_CHILD(sm_segment_deletes) {
    return sm_child(args, [](SegmentManager& m, const fs::path& dir, bool active) {
        if (active) m.table_state("db:t")->lock_active_writers().writers[""] = std::make_unique<SmCrashWriter>(sm_seg(dir, 1));
        m.apply_segment_deletes(sm_seg(dir, 1), kSmCrashFirstThree, 3, std::nullopt);
    });
}

KORVEL_TEST_CHILD(sm_group_publish) {
    return sm_child(args, [](SegmentManager& m, const fs::path& dir, bool) {
        m.with_table_write_gate("db", "t", [&] {
            content_gate::publish_group_segment(m, dir / ".tail_flush_a.tmp", sm_seg(dir, 2), {});
        });
    });
}

// flag: the fully deleted segments are cleaned up, rather than a merge's inputs retired.
KORVEL_TEST_CHILD(sm_retire_or_cleanup) {
    return sm_child(args, [](SegmentManager& m, const fs::path& dir, bool cleanup) {
        if (cleanup) {
            m.full_delete_cleanup("db", "t", dir);
        } else {
            m.retire_replaced_segment(dir / "seg_00003.dat.merge.tmp.1", sm_seg(dir, 3), {sm_seg(dir, 1), sm_seg(dir, 2)});
        }
    });
}

class SmSealCrashTest : public DataDirTest {
  protected:
    fs::path dir() const { return data_ / "db" / "t"; }
    fs::path seg(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return dir() / name;
    }
    void write_segment(const fs::path& path, std::size_t rows) {
        fs::create_directories(path.parent_path());
        const std::vector<ColumnDef> cols = {ColumnDef::make("a", DataType::Int64)};
        auto w = segment::SegmentWriter::create(segment::ctx(), path, cols, 64, {}, 1);
        w.append_batch(segtest::batch(cols, {segtest::int64_range(0, rows)}));
        std::move(w).seal({}, 0);
    }
    void write_sidecar(const fs::path& path) {
        const segment::EmbeddedFooter f = segment::reader::read_embedded_footer_bytes(segment::ctx(), path);
        segment::meta::write_sidecar(segment::ctx(), path, 1, f.footer_offset, f.footer);
    }

    // True when the child half `name` reached `step` and was killed there; `flag` is the half's own.
    bool killed_at(std::string_view name, const std::string& step, bool flag = false) {
        const pid_t pid = korvel::test::spawn_child(name, {data_.string(), step, flag ? "1" : "0"});
        if (pid < 0) return false;
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // After start-up: rows listed, and each segment's deleted count as a reader (sidecar first) and as the
    // footer alone see it, which must agree.
    std::uint64_t listed_rows_after_open(std::uint64_t* deleted = nullptr) {
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        auto m = SegmentManager::open(segment::StorageContext::create(std::move(parts)), data_);
        std::uint64_t rows = 0, dels = 0;
        for (const fs::path& p : m->list_sealed_segments("db", "t", dir())) {
            const auto reader = m->cached_segment_reader(p);
            const auto footer = segment::reader::read_footer(m->ctx(), p).first;
            EXPECT_EQ(reader->deleted_count(), footer.deleted_count) << p;
            rows += reader->total_rows();
            dels += reader->deleted_count();
        }
        if (deleted) *deleted = dels;
        return rows;
    }
};

TEST_F(SmSealCrashTest, ADeleteKilledAtAnyStepLeavesFooterAndSidecarAgreeing) {
    struct Case {
        bool active;
        const char* step;
    };
    const Case cases[] = {
        {false, "segment_deletes.sealed_after_sidecar_remove"},
        {false, "delete.after_journal"},
        {false, "rewrite.mid_footer"},
        {false, "delete.after_rewrite"},
        {true, "segment_deletes.active_after_sidecar_remove"},
        {true, "rewrite.mid_footer"},
        {true, "segment_deletes.active_after_footer_rewrite"},
    };
    for (const Case& c : cases) {
        fs::remove_all(data_ / "db");
        write_segment(seg(1), 10);
        write_sidecar(seg(1));
        ASSERT_TRUE(killed_at("sm_segment_deletes", c.step, c.active)) << c.step;
        std::uint64_t deleted = 0;
        EXPECT_EQ(listed_rows_after_open(&deleted), 10u) << c.step;
        EXPECT_TRUE(deleted == 0 || deleted == 3) << c.step << " " << deleted;
    }
}

TEST_F(SmSealCrashTest, AGroupPublicationKilledAtAnyStepListsItsRowsOnce) {
    for (const char* step : {"group_publish.before_rename", "group_publish.after_rename", "group_publish.before_marks"}) {
        fs::remove_all(data_ / "db");
        write_segment(seg(1), 4);
        write_segment(dir() / ".tail_flush_a.tmp", 6);
        ASSERT_TRUE(killed_at("sm_group_publish", step)) << step;
        const std::uint64_t rows = listed_rows_after_open();
        EXPECT_TRUE(rows == 4 || rows == 10) << step << " " << rows;
    }
}

TEST_F(SmSealCrashTest, RetirementAndCleanupKilledAtAnyStepListEachRowOnce) {
    struct Case {
        bool cleanup;
        const char* step;
    };
    const Case cases[] = {
        {false, "publish.after_journal"},    {false, "publish.after_rename"},
        {false, "retire.after_journal_rename"}, {false, "retire.after_segment_delete"},
        {true, "retire.after_journal"},      {true, "retire.after_segment_delete"},
        {true, "retire.before_journal_delete"},
    };
    for (const Case& c : cases) {
        fs::remove_all(data_ / "db");
        write_segment(seg(1), 4);
        write_segment(seg(2), 5);
        if (c.cleanup) segment::reader::write_delete_bitmap(segment::ctx(), seg(1), std::vector<std::uint8_t>{0x0f}, 4, std::nullopt);
        const fs::path tmp = dir() / "seg_00003.dat.merge.tmp.1";
        if (!c.cleanup) write_segment(tmp, 9);
        ASSERT_TRUE(killed_at("sm_retire_or_cleanup", c.step, c.cleanup)) << c.step;
        std::uint64_t deleted = 0;
        const std::uint64_t rows = listed_rows_after_open(&deleted);
        if (c.cleanup) {
            EXPECT_TRUE(rows - deleted == 5) << c.step << " " << rows << " " << deleted;
        } else {
            EXPECT_EQ(rows, 9u) << c.step;
        }
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager
