// Crash safety: a child process runs a footer rewrite, a publication or a retirement and is killed at a
// chosen step; the parent then opens the directory the way start-up does and checks what it finds.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "segdir_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment_manager/seq.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment {
namespace {

using testing::parsed_footer;

using SegdirAct = void (*)(const StorageContext& c, const fs::path& table, const korvel::test::ChildArgs& rest);

// The common part of the child halves: args are the step the file layer kills the child at, the table
// directory, how many rows its statement's images hold durably ("" for a context without that question),
// then the act's own. Ends with 2 when the act throws, 0 when it returns.
int segdir_child(const korvel::test::ChildArgs& args, SegdirAct act) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The kill is armed before the context is built, so the file layer inside that context carries
    // it.
    faults->kill_at(args.at(0));
    DurableRowsFn::Fn durable;
    // An empty argument leaves the function unset, while "0" sets one that answers zero rows. The
    // two differ: the second is a statement whose images are known not to be durable.
    if (!args.at(2).empty()) {
        durable = [rows = std::stoull(args.at(2))](const fs::path&, const MemtableId&) -> std::uint64_t { return rows; };
    }
    StorageContextPtr child = make_test_context(std::move(durable), faults);
    try {
        act(*child, args.at(1), korvel::test::ChildArgs(args.begin() + 3, args.end()));
    } catch (...) {
        // The exception ends here as exit code 2. The parent looks for death by signal, so an act
        // that fails early is not taken for a kill.
        return 2;
    }
    return 0;
}

// rest: "1" when the rewrite is a statement's, with journal entries.
KORVEL_TEST_CHILD(segdir_footer_rewrite) {
    return segdir_child(args, [](const StorageContext& c, const fs::path& table, const korvel::test::ChildArgs& rest) {
        std::optional<std::vector<StatementJournalEntry>> entries;
        // The entry's 3 is what the durable row count is set against: the tests answer 3 for a
        // durable statement and 0 for one that is not.
        if (rest.at(0) == "1") entries = std::vector<StatementJournalEntry>{{"update", {}, 3}};
        const std::vector<std::uint8_t> after{0x22, 0x00};  // rows 1 and 5
        reader::write_delete_bitmap(c, table / "seg_00001.dat", after, 2, entries);
    });
}

// Puts seg_00003 in the place of seg_00001 and seg_00002. The output must already lie under its
// .compact_tmp name, which the test prepares before the child starts.
KORVEL_TEST_CHILD(segdir_publish_replacement) {
    return segdir_child(args, [](const StorageContext& c, const fs::path& table, const korvel::test::ChildArgs&) {
        NoSegmentManager manager;
        snapshot::publish_replacement(c, table, table / "seg_00003.dat", table / "seg_00003.dat.compact_tmp",
                                      {table / "seg_00001.dat", table / "seg_00002.dat"}, manager);
    });
}

// Retires seg_00001 with no replacement, so its rows are meant to vanish from the table.
KORVEL_TEST_CHILD(segdir_retire_first) {
    return segdir_child(args, [](const StorageContext& c, const fs::path& table, const korvel::test::ChildArgs&) {
        NoSegmentManager manager;
        snapshot::retire_segments(c, table, {table / "seg_00001.dat"}, manager);
    });
}

// True when the child half `name` reached `step` and died there; `durable` as `segdir_child` takes it.
bool killed_at(std::string_view name, const std::string& step, const fs::path& table, const std::string& durable = "",
               korvel::test::ChildArgs rest = {}) {
    // The order has to match what segdir_child reads: step, table, durable rows, and the act's own
    // arguments from index 3 on.
    korvel::test::ChildArgs args{step, table.string(), durable};
    args.insert(args.end(), rest.begin(), rest.end());
    const pid_t pid = korvel::test::spawn_child(name, args);
    if (pid < 0) return false;
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    // Only SIGKILL counts. A child that never reached the step exits with 0, and one whose act
    // threw exits with 2; both give false, so a misspelled step fails the test and does not pass
    // unnoticed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs the recovery in a fixed order: the directory is cleaned, then replacement journals are
// settled, then statement journals. The context is a parameter because the footer test has to
// answer how many rows are durable, as the killed child did.
void start_up(const StorageContext& c, const fs::path& table_dir) {
    segment_manager::clean_table_directory(c, table_dir);
    segment_manager::recover_replace_journals(c, table_dir);
    reader::resolve_statement_journals(c, table_dir);
}

// The live ids of a segment, read the way scans read them.
std::vector<std::int64_t> live_ids(const fs::path& segment) {
    SegmentReader r = SegmentReader::open(ctx(), segment, true);
    std::vector<std::int64_t> out;
    for (std::size_t g = 0; g < r.row_groups().size(); ++g) {
        // The bitmap counts rows across the whole segment, while a batch starts again at 0, so the
        // group's first row number is passed along to line the two up.
        types::RecordBatch b = delete_bitmap::filter_deleted_rows(r.read_all_columns(g),
                                                                  r.row_group_starts()[g], r.delete_bitmap());
        // Relies on the first column being the Int64 id, as the segments written by these tests
        // have it.
        const auto& ids = b.columns().front().materialized().as<types::Int64Array>().values;
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
}

// The range is half open: ids_except(0, 16, {1, 5}) gives the fourteen ids from 0 to 15 without 1
// and 5.
std::vector<std::int64_t> ids_except(std::int64_t first, std::int64_t end,
                                     std::initializer_list<std::int64_t> gone) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i < end; ++i) {
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(i);
    }
    return out;
}

// Collects journals and temporaries by suffix. After start-up the list has to be empty, since a
// journal left behind would be acted on again at the next start.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().native();
        if (n.ends_with(".del") || n.ends_with(".tmp") || n.ends_with(".replace") || n.ends_with(".retire") ||
            n.ends_with(".compact_tmp")) {
            out.push_back(n);
        }
    }
    return out;
}

class CrashSafety : public testing::ScratchDir {
  protected:
    void SetUp() override {
        // The base class has to run first because it provides dir_.
        ScratchDir::SetUp();
        table_ = dir_ / "db" / "t";
        fs::create_directories(table_);
    }
    fs::path seg(const char* name) const { return table_ / name; }
    // Every live id of every listed segment, sorted; a row counted twice shows up twice.
    std::vector<std::int64_t> listed_ids() {
        std::vector<std::int64_t> out;
        for (const fs::path& s : snapshot::list_segments(ctx(), table_)) {
            auto ids = live_ids(s);
            out.insert(out.end(), ids.begin(), ids.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path table_;
};

// Listed in the order the rewrite passes them. The first lies before the deletion journal has its
// final name, the middle ones while the old footer is cut off and the new one written, and the
// last after the rewrite is done.
const char* const kRewriteSteps[] = {
    "delete_journal.before_rename", "delete.after_journal", "rewrite.after_truncate", "rewrite.mid_footer",
    "rewrite.after_footer",         "rewrite.after_sync",   "delete.after_rewrite"};

TEST_F(CrashSafety, KilledFooterRewriteNeverLosesTheFooterOrADeletion) {
    enum class Kind { Plain, StatementNotDurable, StatementDurable };
    // Bit i of the bitmap stands for row i, lowest bit first: 0x02 is bit 1, and 0x22 = 0x20 +
    // 0x02 is bits 5 and 1.
    const std::vector<std::uint8_t> before{0x02, 0x00};  // row 1 deleted
    const std::vector<std::uint8_t> after{0x22, 0x00};   // rows 1 and 5
    // Three kinds times seven steps make 21 kills, each on a table built anew.
    for (Kind kind : {Kind::Plain, Kind::StatementNotDurable, Kind::StatementDurable}) {
        for (const char* step : kRewriteSteps) {
            SCOPED_TRACE(std::string(step) + " kind " + std::to_string(static_cast<int>(kind)));
            fs::remove_all(table_);
            fs::create_directories(table_);
            testing::write_id_segment(seg("seg_00001.dat"), 0, 16, before, 1);
            std::optional<std::vector<StatementJournalEntry>> entries;
            if (kind != Kind::Plain) entries = std::vector<StatementJournalEntry>{{"update", {}, 3}};
            auto durable = [kind](const fs::path&, const MemtableId&) -> std::uint64_t {
                return kind == Kind::StatementDurable ? 3 : 0;
            };

            ASSERT_TRUE(killed_at("segdir_footer_rewrite", step, table_,
                                  kind == Kind::StatementDurable ? "3" : "0",
                                  {kind == Kind::Plain ? "0" : "1"}));
            // This context gives the same durable count that the child was given, since recovery
            // decides by it whether the statement's deletion stands.
            start_up(*make_test_context(durable), table_);
            ASSERT_EQ(snapshot::list_segments(ctx(), table_), std::vector<fs::path>{seg("seg_00001.dat")});
            SegmentFooter f = parsed_footer(seg("seg_00001.dat"));
            // The footer has to be wholly the old or wholly the new one. Its deleted count,
            // checked next, must belong to the same version as its bitmap.
            ASSERT_TRUE(f.delete_bitmap == before || f.delete_bitmap == after);
            bool applied = f.delete_bitmap == after;
            EXPECT_EQ(f.deleted_count, applied ? 2u : 1u);
            // Row 1 was deleted before and stays deleted; row 5 goes exactly when the new footer stands.
            EXPECT_EQ(live_ids(seg("seg_00001.dat")),
                      applied ? ids_except(0, 16, {1, 5}) : ids_except(0, 16, {1}));
            std::string_view at(step);
            // If the statement's new images were lost, deleting the old rows would lose data.
            // Start-up therefore has to take the deletion back even when the new footer was
            // already synced.
            if (kind == Kind::StatementNotDurable) {
                EXPECT_FALSE(applied);
            }
            // Durable images need their deletion once its journal exists, whatever the footer went through.
            if (kind == Kind::StatementDurable && at != "delete_journal.before_rename") {
                EXPECT_TRUE(applied);
            }
            // From the sync on, a plain rewrite must stand as well. Before it a plain rewrite may
            // end either way, so nothing is asserted for those steps.
            bool rewritten = at == "rewrite.after_sync" || at == "delete.after_rewrite";
            if (rewritten && kind != Kind::StatementNotDurable) {
                EXPECT_TRUE(applied);
            }
            EXPECT_TRUE(leftovers(table_).empty());
        }
    }
}

TEST_F(CrashSafety, KilledPublicationCountsEveryRowOnce) {
    const char* steps[] = {"replace_journal.before_rename", "publish.after_journal",
                           "publish.after_rename",          "retire.after_journal_rename",
                           "retire.after_segment_delete",   "retire.before_journal_delete"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(table_);
        fs::create_directories(table_);
        // The inputs hold 0 to 9 and 10 to 19, and the output holds all twenty. Listing inputs and
        // output together would give forty ids, and losing either side's rows would give fewer
        // than twenty.
        testing::write_id_segment(seg("seg_00001.dat"), 0, 10);
        testing::write_id_segment(seg("seg_00002.dat"), 10, 10);
        // A companion file of an input, there to show that it shares the segment's fate.
        testing::touch(seg("seg_00001.meta"));
        testing::write_id_segment(seg("seg_00003.dat.compact_tmp"), 0, 20);
        ASSERT_TRUE(killed_at("segdir_publish_replacement", step, table_));
        start_up(ctx(), table_);
        EXPECT_EQ(listed_ids(), ids_except(0, 20, {}));
        EXPECT_TRUE(leftovers(table_).empty());
        // The output's final name is the point of commitment. Once it exists, start-up has to
        // finish removing the inputs and the .meta file; until then they must all remain.
        bool committed = fs::exists(seg("seg_00003.dat"));
        EXPECT_EQ(fs::exists(seg("seg_00001.dat")), !committed);
        EXPECT_EQ(fs::exists(seg("seg_00001.meta")), !committed);
    }
}

TEST_F(CrashSafety, FailedDirectorySyncOfAPublicationRetiresNothing) {
    struct Case {
        const char* name;
        std::uint32_t skip;  // directory syncs that succeed first
        bool committed;
    };
    // The first directory sync makes the journal's name durable, the second the rename of the output.
    const Case cases[] = {{"journal", 0, false}, {"after the rename", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(table_);
        fs::create_directories(table_);
        testing::write_id_segment(seg("seg_00001.dat"), 0, 10);
        testing::write_id_segment(seg("seg_00002.dat"), 10, 10);
        testing::touch(seg("seg_00001.meta"));
        testing::write_id_segment(seg("seg_00003.dat.compact_tmp"), 0, 20);
        auto faults = std::make_shared<platform::FaultInjector>();
        // The skip count picks the directory sync that fails: 0 hits the journal's, and 1 lets
        // that pass and hits the one after the output's rename.
        faults->add({platform::FileOp::SyncDir, EIO, "", c.skip});
        NoSegmentManager manager;
        try {
            snapshot::publish_replacement(*make_test_context({}, faults), table_, seg("seg_00003.dat"),
                                          seg("seg_00003.dat.compact_tmp"),
                                          {seg("seg_00001.dat"), seg("seg_00002.dat")}, manager);
            ADD_FAILURE() << "published";
        } catch (const DbError& e) {
            // The caller gets the system's own error code, not just a general failure.
            EXPECT_EQ(e.os_code(), EIO);
        }
        // Nothing retired; the journal stays exactly when the output took its name.
        EXPECT_TRUE(fs::exists(seg("seg_00001.dat")));
        EXPECT_TRUE(fs::exists(seg("seg_00002.dat")));
        EXPECT_TRUE(fs::exists(seg("seg_00001.meta")));
        EXPECT_EQ(fs::exists(seg("seg_00003.dat.replace")), c.committed);
        EXPECT_EQ(fs::exists(seg("seg_00003.dat")), c.committed);
        // Checked before start-up runs. In the second case inputs and output all lie on disk, and
        // the journal left in place is what keeps the listing at twenty ids and not forty.
        EXPECT_EQ(listed_ids(), ids_except(0, 20, {}));
        // Now the work is settled: a committed publication retires its inputs, and an uncommitted
        // one drops the temporary output and keeps them.
        start_up(ctx(), table_);
        EXPECT_EQ(listed_ids(), ids_except(0, 20, {}));
        EXPECT_TRUE(leftovers(table_).empty());
        EXPECT_EQ(fs::exists(seg("seg_00001.dat")), !c.committed);
    }
}

TEST_F(CrashSafety, KilledRetirementNeverBringsASegmentBack) {
    for (const char* step : {"replace_journal.before_rename", "retire.after_journal",
                             "retire.after_segment_delete", "retire.before_journal_delete"}) {
        SCOPED_TRACE(step);
        fs::remove_all(table_);
        fs::create_directories(table_);
        testing::write_id_segment(seg("seg_00001.dat"), 0, 10);
        // The sizes differ, so the result shows which segments were listed: 0 to 16 for both, 10
        // to 16 for the second alone.
        testing::write_id_segment(seg("seg_00002.dat"), 10, 7);
        ASSERT_TRUE(killed_at("segdir_retire_first", step, table_));
        start_up(ctx(), table_);
        // The journal's rename decides the outcome. Before it nothing has happened and all 17 rows
        // stay; after it start-up must complete the removal, even if the kill came before the
        // segment file was deleted.
        bool journaled = std::string_view(step) != "replace_journal.before_rename";
        EXPECT_EQ(listed_ids(), ids_except(journaled ? 10 : 0, 17, {}));
        EXPECT_TRUE(leftovers(table_).empty());
    }
}

}  // namespace
}  // namespace korvel::storage::segment
