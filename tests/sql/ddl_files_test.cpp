// The tombstone entries of crash-safe DDL: checked table places, staging a table drop, the entry files and
// the restores that undo a staging.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "sql/execution/ddl/recovery.h"
#include "sql/execution/ddl/table/partition_drop.h"
#include "sql/execution/ddl/tombstone.h"
#include "storage/catalog/schema/table_meta.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::sql::execution::ddl {
namespace {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;

// A missing file reads as an empty string, so comparing with the expected content also catches a
// file that is not there.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists files and directories alike, one level deep. It throws if the directory does not exist,
// which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Works on plain directories without an engine: each test lays out table directories and entries
// by hand, calls the DDL file functions directly and looks at the result on disk.
class DdlFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep tests that run at the same time out of each
        // other's directories.
        data_ = fs::temp_directory_path() / ("korvel-ddl-files-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        fs::create_directories(data_ / "main");
    }
    void TearDown() override {
        // The error code version does not throw, so a failed cleanup cannot hide the test's own
        // result.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // The place of a table in database main, from which its directory and its entries of each kind
    // are derived. It touches no files, so it can be made for a table that does not exist.
    TablePlace place(const std::string& table = "t") const { return TablePlace::of(data_, "main", table); }
    void make_table(const std::string& table, const std::vector<std::string>& files) const {
        fs::create_directories(data_ / "main" / table);
        // Each file contains its own name, so a test can tell an untouched file from one that was
        // overwritten.
        for (const std::string& f : files) std::ofstream(data_ / "main" / table / f) << f;
    }
    // Every call gives an equal record. Tests rely on that when they compare a journal read back
    // with a fresh meta(), or put the same record in both the journal and the catalog to mean that
    // nothing was committed.
    static schema::TableMeta meta() {
        return schema::TableMeta::make("main", "t", {types::ColumnDef::make("id", types::DataType::Int64)}, 17);
    }
    // Returns "ok" when nothing is thrown. Only DbError is turned into text; another exception
    // passes through and fails the test.
    template <class F>
    static std::string error_of(F&& f) {
        try {
            f();
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }

    fs::path data_;
    // A file layer with no faults. Tests that need failures build a second one around an injector
    // and often repeat the call with this one to show that it then succeeds.
    platform::FileLayer files_;
};

TEST_F(DdlFiles, PlacesRefuseNamesThatLeadOutsideTheirTable) {
    // Besides paths that climb or descend, the names of the tombstone roots are refused, since a
    // table called that would share its directory with the entries. The empty name would stand for
    // the database directory itself.
    for (const std::string name : {"../other", ".korvel-drop-tombstones", "a/b", "..", "a:b", ""}) {
        SCOPED_TRACE(name);
        const std::string error = error_of([&] { (void)TablePlace::of(data_, "main", name); });
        EXPECT_TRUE(error.starts_with("storage error: unsafe path for table 'main.")) << error;
    }
    EXPECT_TRUE(error_of([&] { (void)TablePlace::of(data_, "..", "t"); }).starts_with("storage error: unsafe path for"));
    // A rename target goes through the same check as an existing name, and the message shows the
    // path as it was joined, before any ".." is resolved.
    EXPECT_EQ(error_of([&] { (void)place().renamed("../../etc"); }),
              "storage error: unsafe path for table 'main.../../etc': '" + (data_ / "main" / "../../etc").string() + "'");
    // An entry is named after its table below the root of its kind, so a table has at most one
    // entry of each kind.
    EXPECT_EQ(place().entry(TombstoneKind::Truncate), data_ / "main" / ".korvel-truncate-tombstones" / "t");
}

TEST_F(DdlFiles, StagingADropMovesTheDirectoryAndReplacesALeftover) {
    // No directory: nothing staged, no root made.
    EXPECT_EQ(stage_table_drop(files_, place()), std::nullopt);
    // Staging a table without a directory must not leave an empty root either.
    EXPECT_FALSE(fs::exists(data_ / "main" / ".korvel-drop-tombstones"));

    make_table("t", {"seg_00001.dat"});
    // The inner directory makes the old entry non-empty. A directory cannot be renamed onto a
    // non-empty one, so the leftover has to be removed before the move.
    fs::create_directories(place().entry(TombstoneKind::Drop) / "stale");
    const auto entry = stage_table_drop(files_, place());
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, place().entry(TombstoneKind::Drop));
    // The exact list shows that the table's file arrived and that the stale content is gone, not
    // merged with it.
    EXPECT_EQ(names_in(*entry), std::vector<std::string>{"seg_00001.dat"});
    EXPECT_FALSE(fs::exists(place().table_dir()));
}

TEST_F(DdlFiles, StagingRefusesFilesLinksAndLinkedRootsAndMovesNothing) {
    std::ofstream(data_ / "main" / "plain") << "x";
    fs::create_directories(data_ / "elsewhere" / "t");
    // The link points at a real directory, so a check that follows links would accept it. The
    // refusal has to come from looking at the link itself.
    fs::create_directory_symlink(data_ / "elsewhere" / "t", data_ / "main" / "linked");
    for (const std::string name : {"plain", "linked"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { stage_table_drop(files_, place(name)); }),
                  "I/O error: table path '" + (data_ / "main" / name).string() + "' is not a directory");
    }
    // A root that is a link would move the table outside the data directory.
    make_table("t", {"seg_00001.dat"});
    // The entry path now resolves to elsewhere/t, which exists. Following the link would first
    // delete that directory as a leftover and then move the table there.
    fs::create_directory_symlink(data_ / "elsewhere", data_ / "main" / ".korvel-drop-tombstones");
    EXPECT_EQ(error_of([&] { stage_table_drop(files_, place()); }),
              "storage error: unsafe path for table 'main.t': '" + place().entry(TombstoneKind::Drop).string() + "'");
    EXPECT_TRUE(fs::exists(place().table_dir() / "seg_00001.dat"));
    // Shows that the refusal came before the leftover was removed.
    EXPECT_TRUE(fs::exists(data_ / "elsewhere" / "t"));
}

TEST_F(DdlFiles, EntryFilesAreWrittenWholeAndReadBack) {
    const fs::path entry = place().entry(TombstoneKind::Truncate);
    write_ddl_journal(files_, entry, meta());
    write_commit_marker(files_, entry);
    // The journal is the table's record in the catalog's own readable form, which is why it can be
    // read back to an equal record below.
    EXPECT_EQ(slurp(entry / "before.json"), meta().serialize_pretty());
    EXPECT_NE(slurp(entry / "before.json").find("\n  \""), std::string::npos);  // two-space indentation
    EXPECT_EQ(slurp(entry / "committed"), "committed");
    EXPECT_EQ(read_ddl_journal(files_, entry), meta());
    // Files still carrying a temporary name would appear here, so the list also shows that both
    // writes were completed.
    EXPECT_EQ(names_in(entry), (std::vector<std::string>{"before.json", "committed"}));  // no temporaries

    // The new name ends in a two-byte UTF-8 character, to show that its bytes are stored and read
    // without change.
    write_rename_entry(files_, place(), "u\xc3\xa9");
    EXPECT_EQ(slurp(place().entry(TombstoneKind::Rename) / "new-name"), "u\xc3\xa9");
    EXPECT_EQ(read_new_name(files_, place().entry(TombstoneKind::Rename)), "u\xc3\xa9");

    // A name that leads elsewhere writes nothing.
    EXPECT_TRUE(error_of([&] { write_rename_entry(files_, place("a"), "../x"); }).starts_with("storage error: unsafe path"));
    // Table a is used because t already has a rename entry. The new name is checked before the
    // entry directory is made, so nothing appears on disk.
    EXPECT_FALSE(fs::exists(place("a").entry(TombstoneKind::Rename)));
}

TEST_F(DdlFiles, TornOrUnreadableEntryFilesAreErrors) {
    const fs::path entry = place().entry(TombstoneKind::Partition);
    fs::create_directories(entry);
    // Creates an empty file, the state of a journal whose content never reached the disk. It must
    // be reported and not taken for a record with default values.
    std::ofstream(entry / "before.json");
    EXPECT_TRUE(error_of([&] { read_ddl_journal(files_, entry); }).starts_with("storage error: failed to parse DDL journal: "));
    // The byte 0xff cannot occur in UTF-8, so reading the name has to fail before it is used in a
    // path.
    std::ofstream(entry / "new-name") << "\xff\xfe";
    EXPECT_EQ(error_of([&] { read_new_name(files_, entry); }),
              "I/O error: rename journal '" + (entry / "new-name").string() + "' is not valid UTF-8");

    // A journal whose write fails leaves the old content whole, never a torn file.
    write_ddl_journal(files_, entry, meta());
    auto faults = std::make_shared<platform::FaultInjector>();
    // The fault matches on part of the path, so it would catch a write to the journal as well as
    // one to a temporary file whose name contains it.
    faults->add({platform::FileOp::Write, ENOSPC, "before.json"});
    schema::TableMeta changed = meta();
    // Makes the new journal differ from the old one, so that the last comparison can tell which of
    // the two is on disk.
    changed.row_count = 99;
    EXPECT_NE(error_of([&] { write_ddl_journal(platform::FileLayer(faults), entry, changed); }), "ok");
    EXPECT_EQ(read_ddl_journal(files_, entry), meta());
}

TEST_F(DdlFiles, RestoringATruncateMovesTheOldDirectoryBack) {
    // The entry may hold the journal, `data` with the table's old directory, and `fresh` with the
    // empty replacement. Whether `data` exists tells the restore if the table was moved at all.
    const fs::path entry = place().entry(TombstoneKind::Truncate);
    // Without data: fresh, journal and the entry go.
    write_ddl_journal(files_, entry, meta());
    fs::create_directories(entry / "fresh");
    // Without `data` there is nothing to move back, so undoing means only removing the entry.
    restore_staged_table_data(files_, place());
    EXPECT_FALSE(fs::exists(entry));

    // With data and a table directory in the way: refused, nothing changed.
    write_ddl_journal(files_, entry, meta());
    fs::create_directories(entry / "fresh");
    fs::create_directories(entry / "data");
    std::ofstream(entry / "data" / "seg_00001.dat") << "old";
    // Even an empty table directory blocks the restore, since the function cannot know that it may
    // be replaced.
    make_table("t", {});
    EXPECT_EQ(error_of([&] { restore_staged_table_data(files_, place()); }),
              "storage error: cannot restore staged table data '" + (entry / "data").string() + "' because '" +
                  place().table_dir().string() + "' already exists");
    // All three members are still there, so the restore can be run again once the conflict is
    // gone.
    EXPECT_EQ(names_in(entry), (std::vector<std::string>{"before.json", "data", "fresh"}));

    // The directory is empty, so fs::remove is enough. The second restore then works from the
    // entry that the refused one left.
    fs::remove(place().table_dir());
    restore_staged_table_data(files_, place());
    EXPECT_EQ(slurp(place().table_dir() / "seg_00001.dat"), "old");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(place().root(TombstoneKind::Truncate) / "t"));
}

TEST_F(DdlFiles, RestoringPartitionsMovesEachFileBackAndStopsAtAConflict) {
    // Unlike a truncated table, a table with staged partitions keeps its directory, so the files
    // go back into it one by one and the check for conflicts is made per file.
    const fs::path entry = place().entry(TombstoneKind::Partition);
    write_ddl_journal(files_, entry, meta());
    fs::create_directories(entry / "data");
    for (const char* f : {"p2024_0001.dat", "p2024_0001.dat.meta"}) std::ofstream(entry / "data" / f) << f;
    make_table("t", {"p2023_0001.dat"});
    restore_staged_partitions(files_, place());
    // The 2023 file was never staged and must stay beside the two that return.
    EXPECT_EQ(names_in(place().table_dir()),
              (std::vector<std::string>{"p2023_0001.dat", "p2024_0001.dat", "p2024_0001.dat.meta"}));
    EXPECT_FALSE(fs::exists(entry));

    write_ddl_journal(files_, entry, meta());
    fs::create_directories(entry / "data");
    // Has the same name as a file of the table but other content, so that an overwrite could be
    // seen.
    std::ofstream(entry / "data" / "p2023_0001.dat") << "staged";
    EXPECT_EQ(error_of([&] { restore_staged_partitions(files_, place()); }),
              "storage error: cannot restore staged partition file '" + (entry / "data" / "p2023_0001.dat").string() +
                  "' because '" + (place().table_dir() / "p2023_0001.dat").string() + "' already exists");
    // make_table wrote the file's own name into it; "staged" here would mean that the restore had
    // replaced live data.
    EXPECT_EQ(slurp(place().table_dir() / "p2023_0001.dat"), "p2023_0001.dat");
    // The journal has to survive the refusal, or a later attempt would not know that an undo is
    // pending.
    EXPECT_TRUE(fs::exists(entry / "before.json"));
}

// The files move into `data` only once its name is durable: a crash could otherwise lose them with it.
TEST_F(DdlFiles, StagingPartitionFilesSyncsTheEntryBeforeMovingIntoIt) {
    make_table("t", {"p2024_0001.dat", "p2024_0001.meta", "p2023_0001.dat"});
    const fs::path entry = place().entry(TombstoneKind::Partition);
    write_ddl_journal(files_, entry, meta());
    // Adds no fault; the injector only reports file operations in the order they happen, which a
    // look at the finished directories could not show.
    auto faults = std::make_shared<platform::FaultInjector>();
    std::vector<std::string> calls;
    // Only three kinds of call are recorded. Syncs of other directories are left out, so the list
    // begins with the two steps whose order matters.
    faults->on_call([&](platform::FileOp op, const fs::path& path) {
        if (op == platform::FileOp::Mkdir && path == entry / "data") calls.push_back("mkdir data");
        if (op == platform::FileOp::SyncDir && path == entry) calls.push_back("sync entry");
        if (op == platform::FileOp::Rename) calls.push_back("move " + path.filename().string());
    });
    // The id 2024 selects the files whose names start with p2024, both the data and its .meta
    // file, and leaves p2023_0001.dat alone.
    const std::vector<fs::path> moved = stage_partition_files(platform::FileLayer(faults), place(), "2024");
    EXPECT_EQ(moved.size(), 2u);
    // Fatal because the next line takes the first two elements. At least three are needed: the
    // mkdir, the sync and one move.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"mkdir data", "sync entry"}));
    EXPECT_EQ(names_in(entry / "data"), (std::vector<std::string>{"p2024_0001.dat", "p2024_0001.meta"}));
    EXPECT_EQ(names_in(place().table_dir()), std::vector<std::string>{"p2023_0001.dat"});
}

// What recovery would put in a table's place must be the directory the statement made: a link planted
// as `fresh` or `data` is refused and nothing moves.
TEST_F(DdlFiles, RecoveryPutsNoLinkInATablesPlace) {
    struct Case {
        const char* name;
        const char* linked;  // the entry's member that is a link
        // Decides which way recovery goes: forward, which would put `fresh` in the table's place,
        // or back, which would put `data` there.
        bool committed;
    };
    for (const Case c :
         {Case{"committed, fresh a link", "fresh", true}, Case{"rolled back, data a link", "data", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        fs::create_directories(data_ / "main");
        fs::create_directories(data_ / "outside" / "keep");
        const fs::path entry = place().entry(TombstoneKind::Truncate);
        schema::TableMeta journal = meta();
        // Recovery compares the journal with the catalog's record. Equal records mean that the
        // statement never committed and is undone; a row_count of 5 against the catalog's
        // unchanged one makes them differ.
        if (c.committed) journal.row_count = 5;  // the catalog's record differs: the truncation committed
        write_ddl_journal(files_, entry, journal);
        // The link leads to an existing directory outside the database, so following it would
        // appear to work and leave the table pointing there.
        fs::create_directory_symlink(data_ / "outside", entry / c.linked);

        engine::CatalogMap catalogs;
        schema::DatabaseCatalog catalog = schema::DatabaseCatalog::make("main");
        catalog.tables.emplace("t", std::make_shared<schema::TableMeta>(meta()));
        catalogs.emplace("main", std::move(catalog));
        EXPECT_EQ(error_of([&] { recover_table_tombstones(files_, data_, catalogs); }),
                  "storage error: unsafe path for table 'main.t': '" + (entry / c.linked).string() + "'");
        // symlink_status looks at the path itself, so a link in the table's place would count as
        // existing even if it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(place().table_dir())));
        EXPECT_TRUE(fs::is_symlink(entry / c.linked));
        // The refusal must also leave the link's target untouched; nothing may be deleted through
        // it.
        EXPECT_TRUE(fs::exists(data_ / "outside" / "keep"));
    }
}

// A committed entry whose deletion stops half way must not read as uncommitted at the next start.
TEST_F(DdlFiles, DeletingAnEntryTakesTheJournalFirst) {
    // The journal is what makes an entry look unfinished. If the data went first and the deletion
    // stopped, the next start could try to restore partition files that are partly gone.
    const fs::path entry = place().entry(TombstoneKind::Partition);
    write_ddl_journal(files_, entry, meta());
    write_commit_marker(files_, entry);
    fs::create_directories(entry / "data");
    std::ofstream(entry / "data" / "p1_0001.dat") << "x";
    auto faults = std::make_shared<platform::FaultInjector>();
    // Fails the deletion of the staged data file, which stops the removal with the entry half
    // deleted.
    faults->add({platform::FileOp::Unlink, EIO, "p1_0001.dat", 0, 0});
    EXPECT_NE(error_of([&] { remove_tombstone_entry(platform::FileLayer(faults), place(), TombstoneKind::Partition); }),
              "ok");
    // The journal is gone although the call failed, so the order of deletion is visible from what
    // remains.
    EXPECT_FALSE(fs::exists(entry / "before.json"));
    // The same call without the fault finishes what is left, so an entry with no journal must
    // still be accepted.
    remove_tombstone_entry(files_, place(), TombstoneKind::Partition);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DdlFiles, CleanupOfADroppedTableSaysWhetherAnEntryWasThere) {
    // With no entry the answer is false and not an error, which lets a caller tell an unknown
    // table from one whose files are still waiting to be removed.
    EXPECT_FALSE(cleanup_dropped_table(files_, data_, "main", "t"));
    // A name that would lead outside the table is answered with false as well, although
    // TablePlace::of throws for it.
    EXPECT_FALSE(cleanup_dropped_table(files_, data_, "main", "../main"));
    make_table("t", {"seg_00001.dat"});
    ASSERT_TRUE(stage_table_drop(files_, place()));
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add({platform::FileOp::Unlink, EIO, "seg_00001.dat", 0, 0});
    const fs::path entry = place().entry(TombstoneKind::Drop);
    // The message names both the table and the entry, because the drop is already done in the
    // catalog and only its files remain.
    EXPECT_EQ(error_of([&] { cleanup_dropped_table(platform::FileLayer(faults), data_, "main", "t"); }),
              "storage error: table 'main.t' is absent from the catalog, but pending physical cleanup for '" +
                  entry.string() + "' failed: remove directory '" + entry.string() +
                  "' failed after 1 attempt(s): Input/output error");
    // The failed attempt left the entry in place, so a second call finds it, removes it and
    // returns true.
    EXPECT_TRUE(cleanup_dropped_table(files_, data_, "main", "t"));
    EXPECT_FALSE(fs::exists(entry));
}

// args: the data directory, the step, "1" for a truncated table's data ("0": its partitions); table main.t's
// staged files are put back, killed at the step.
KORVEL_TEST_CHILD(staged_restore_killed) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The process is killed when it reaches the named step, so no destructor or handler runs and
    // the disk is left as in a crash.
    faults->kill_at(args.at(1));
    const TablePlace place = TablePlace::of(args.at(0), "main", "t");
    try {
        if (args.at(2) == "1") {
            restore_staged_table_data(platform::FileLayer(faults), place);
        } else {
            restore_staged_partitions(platform::FileLayer(faults), place);
        }
    } catch (...) {
    }
    // Reached only when the kill did not happen, whether the restore finished or threw. The parent
    // then sees a normal exit where it requires SIGKILL.
    return 3;
}

// An undo killed once what it moved back is durable is finished by the next start: the table whole, no entry.
TEST_F(DdlFiles, AnUndoKilledHalfWayIsFinishedAtTheNextStart) {
    struct Case {
        TombstoneKind kind;
        std::string_view step;
    };
    // The two kinds put data back differently, as one directory or as single files, so each has
    // its own step to be killed at.
    for (const Case c : {Case{TombstoneKind::Truncate, kTableDataRestoredStep},
                         Case{TombstoneKind::Partition, kPartitionFilesRestoredStep}}) {
        SCOPED_TRACE(c.step);
        fs::remove_all(data_ / "main");
        const fs::path entry = place().entry(c.kind);
        write_ddl_journal(files_, entry, meta());
        fs::create_directories(entry / "data");
        std::ofstream(entry / "data" / "p1_0001.dat") << "rows";
        // The layouts must match what each restore expects: a truncated table has no directory of
        // its own, while one with staged partitions still has its directory with the other files.
        if (c.kind == TombstoneKind::Truncate) {
            fs::create_directories(entry / "fresh");
        } else {
            make_table("t", {"p2_0001.dat"});
        }
        // The arguments are passed in the order the child reads them: the data directory, the
        // step, then "1" for the truncation.
        const pid_t child = korvel::test::spawn_child(
            "staged_restore_killed", {data_.string(), std::string(c.step), c.kind == TombstoneKind::Truncate ? "1" : "0"});
        ASSERT_GE(child, 0);
        int status = 0;
        // The wait is bounded so that a child that hangs fails the test and does not block it.
        ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The moved data is already back, but the journal is still there. Without it the next
        // start would not know that the entry needs finishing.
        EXPECT_TRUE(fs::exists(entry / "before.json"));

        engine::CatalogMap catalogs;
        schema::DatabaseCatalog catalog = schema::DatabaseCatalog::make("main");
        // The catalog holds the same record as the journal, so recovery takes the statement as
        // uncommitted and goes on with the undo.
        catalog.tables.emplace("t", std::make_shared<schema::TableMeta>(meta()));
        catalogs.emplace("main", std::move(catalog));
        recover_table_tombstones(files_, data_, catalogs);
        // The file was moved back before the kill, so recovery meets an entry whose work is mostly
        // done and must neither fail on it nor lose the file.
        EXPECT_EQ(slurp(place().table_dir() / "p1_0001.dat"), "rows");
        // Recovery removes the root too once its last entry is gone.
        EXPECT_FALSE(fs::exists(place().root(c.kind)));
    }
}

}  // namespace
}  // namespace korvel::sql::execution::ddl
