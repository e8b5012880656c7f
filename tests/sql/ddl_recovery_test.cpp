// Start-up recovery of interrupted DDL: tombstone entries planted as a crash leaves them, then the engine
// opened over them.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/recovery.h"
#include "sql/execution/ddl/tombstone.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace ddl = execution::ddl;
using ddl::TombstoneKind;

// The engine is not opened in set-up: a test builds its tables with `make_table`, which leaves the
// engine closed, plants entries in the data directory and then lets `open` run the recovery. Later
// tests skip the engine and call the recovery procedures directly.
class DdlRecovery : public EngineTest {
  protected:
    // Table `name` with three rows in a sealed segment, then the engine shut down.
    void make_table(const std::string& name) {
        open();
        run("CREATE TABLE " + name + " (id INT64)");
        run("INSERT INTO " + name + " VALUES (1), (2), (3)");
        // The rows have to be in files under the table directory before the engine closes. The
        // tests move that directory about, and a count of 3 afterwards shows that the right one is
        // in place.
        engine_->flush_table_buffers("main", name);
        engine_->segment_manager()->seal_for_close_of_day("main", name);
        close();
    }
    void close() {
        // Does nothing when no engine is held, so it may also follow a start that failed.
        if (engine_) engine_->shutdown();
        engine_.reset();
    }
    std::int64_t count(const std::string& table) {
        const auto rows = display_rows(run("SELECT count(*) FROM " + table));
        return std::stoll(rows.at(0).at(0));
    }
    // For table `t`, `table_dir` is the live directory, `root` the directory shared by the entries
    // of one kind, such as `.korvel-drop-tombstones`, and `entry` the one named `t` inside it.
    ddl::TablePlace place(const std::string& table) const { return ddl::TablePlace::of(data_, "main", table); }
    // Reads the catalog from disk, so it works while the engine is closed. The table must exist;
    // the result is a copy because the catalog is local to this function.
    schema::TableMeta cataloged(const std::string& table) const {
        const schema::DatabaseCatalog c = schema::load_or_create_catalog(files_, data_ / "meta", "main");
        return *c.get_table(table);
    }
    static std::string fail_text(const std::string& message) { return "storage error: " + message; }
    // Metadata made in memory, for the tests that hand the procedures their own catalogs and never
    // create the table through the engine.
    static schema::TableMeta cataloged_meta(const std::string& table) {
        return schema::TableMeta::make("main", table, {types::ColumnDef::make("id", types::DataType::Int64)},
                                       17);
    }

    platform::FileLayer files_;
};

TEST_F(DdlRecovery, AStagedDropComesBackAndAStaleOneGoes) {
    make_table("t");
    // A rename does not create missing parents, so the root must exist before the table directory
    // is moved into it.
    fs::create_directories(place("t").root(TombstoneKind::Drop));
    fs::rename(place("t").table_dir(), place("t").entry(TombstoneKind::Drop));
    // No catalog knows `gone`, so there is nothing to restore and its entry must be deleted
    // together with its contents.
    fs::create_directories(place("gone").entry(TombstoneKind::Drop) / "x");
    common::log::ScopedCapture capture;
    open();
    EXPECT_TRUE(capture.sink().contains("restored table directory from interrupted drop"));
    EXPECT_TRUE(capture.sink().contains("removed stale drop tombstone"));
    EXPECT_EQ(count("t"), 3);
    // Once both entries are settled, the emptied root has to go as well.
    EXPECT_FALSE(fs::exists(place("t").root(TombstoneKind::Drop)));
}

TEST_F(DdlRecovery, ATruncateIsRolledBackUntilItsCatalogChangedAndFinishedAfter) {
    make_table("t");
    make_table("u");
    // t: journaled, catalog unchanged, old directory moved aside.
    const fs::path t_entry = place("t").entry(TombstoneKind::Truncate);
    // The journal repeats what the catalog still holds, which marks the truncate as not committed.
    ddl::write_ddl_journal(files_, t_entry, cataloged("t"));
    fs::create_directories(t_entry / "fresh");
    // `data` now holds the old rows and `fresh` the empty replacement, and the table has no live
    // directory. The same is done to `u`, so the two differ only in journal and commit marker.
    fs::rename(place("t").table_dir(), t_entry / "data");
    // u: committed, the empty directory not in place yet.
    const fs::path u_entry = place("u").entry(TombstoneKind::Truncate);
    schema::TableMeta before = cataloged("u");
    // Any value other than the cataloged one would do: the journal now differs from the saved
    // catalog, as it does once a truncate has changed it.
    before.row_count = 42;
    ddl::write_ddl_journal(files_, u_entry, before);
    ddl::write_commit_marker(files_, u_entry);
    fs::create_directories(u_entry / "fresh");
    fs::rename(place("u").table_dir(), u_entry / "data");
    common::log::ScopedCapture capture;
    open();
    EXPECT_TRUE(capture.sink().contains("rolled back interrupted DDL operation"));
    EXPECT_EQ(count("t"), 3);
    // Zero rows mean that `fresh` became the table directory; the 3 above means that `data` was
    // moved back.
    EXPECT_EQ(count("u"), 0);
    EXPECT_FALSE(fs::exists(place("t").root(TombstoneKind::Truncate)));
}

TEST_F(DdlRecovery, ACommittedPartitionEntryIsDeletedWithItsFiles) {
    make_table("t");
    const fs::path entry = place("t").entry(TombstoneKind::Partition);
    ddl::write_ddl_journal(files_, entry, cataloged("t"));
    ddl::write_commit_marker(files_, entry);
    fs::create_directories(entry / "data");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the engine opens.
    std::ofstream(entry / "data" / "p2024_0001.dat") << "dropped";
    open();
    EXPECT_FALSE(fs::exists(entry));
    // Rules out the opposite outcome, a rollback that puts the dropped file back among the table's
    // files.
    EXPECT_FALSE(fs::exists(place("t").table_dir() / "p2024_0001.dat"));
    EXPECT_EQ(count("t"), 3);
}

TEST_F(DdlRecovery, ARenameFollowsTheNameTheCatalogHolds) {
    make_table("a");
    make_table("b");
    // a: moved to c before the catalog was saved: moved back.
    fs::rename(place("a").table_dir(), place("c").table_dir());
    // The entry lies under the old name and stores the new one. The catalog still holds `a`, so
    // the directory found at `c` has to return.
    ddl::write_rename_entry(files_, place("a"), "c");
    // d -> b committed, the directory not moved yet: moved on.
    fs::rename(place("b").table_dir(), place("d").table_dir());
    // Here the catalog holds the new name `b`, so the rename counts as committed and recovery
    // completes the move from `d`.
    ddl::write_rename_entry(files_, place("d"), "b");
    // e: the entry made, its new name not yet written: nothing moved.
    make_table("e");
    // `make_table` opens the engine, so recovery has already run over the entries of `a` and `d`;
    // the `open` below meets this one.
    fs::create_directories(place("e").entry(TombstoneKind::Rename));
    open();
    EXPECT_EQ(count("e"), 3);
    EXPECT_EQ(count("a"), 3);
    EXPECT_EQ(count("b"), 3);
    EXPECT_FALSE(fs::exists(place("c").table_dir()));
    EXPECT_FALSE(fs::exists(place("d").table_dir()));
    EXPECT_FALSE(fs::exists(place("a").root(TombstoneKind::Rename)));
}

// Entries recovery cannot settle stop the start and stay as they are.
TEST_F(DdlRecovery, EntriesThatCannotBeSettledStopTheStart) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;  // its beginning
    };
    const fs::path old_dir = data_ / "main" / "a";
    const fs::path new_dir = data_ / "main" / "z";
    const std::vector<Case> cases = {
        {"rename with neither directory",
         [&] {
             // With the old directory deleted and the new one never made, recovery has no data to
             // give to either name.
             fs::remove_all(old_dir);
             ddl::write_rename_entry(files_, place("a"), "z");
         },
         fail_text("cannot recover interrupted rename 'main.a': neither '" + old_dir.string() + "' nor '" +
                   new_dir.string() + "' exists")},
        {"empty journal",
         [&] {
             fs::create_directories(place("a").entry(TombstoneKind::Truncate));
             // Creates an empty file, which is not valid JSON. The parser's own words follow the
             // expected beginning, which is why errors are compared by prefix.
             std::ofstream(place("a").entry(TombstoneKind::Truncate) / "before.json");
         },
         fail_text("failed to parse DDL journal: ")},
        {"stored new name leading elsewhere",
         [&] {
             fs::create_directories(place("a").entry(TombstoneKind::Rename));
             // Joined to the database directory, this name leads to `victim` in the data
             // directory, outside `main`. The odd "main.../victim" in the message is "main."
             // followed by the stored name.
             std::ofstream(place("a").entry(TombstoneKind::Rename) / "new-name") << "../victim";
         },
         fail_text("unsafe path for table 'main.../victim'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused start leaves its entry behind, which would stop the next case too, so each
        // case begins with an empty data directory.
        fs::remove_all(data_);
        fs::create_directories(data_);
        fs::create_directories(data_ / "victim" / "keep");
        make_table("a");
        c.plant();
        const std::string error = open_error();
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_TRUE(fs::exists(data_ / "victim" / "keep"));
        close();
    }
}

// Only a missing name is absence: a look-up or listing that fails otherwise must not be read as a
// committed drop (its data deleted) or as no entry at all.
TEST_F(DdlRecovery, AFailedLookUpIsNotAbsence) {
    struct Case {
        const char* name;
        platform::Fault fault;
        bool drop_pending;  // the drop entry is still there
    };
    // Drop entries are handled before truncate entries. In the first two cases the start stops
    // with the drop unsettled; in the third the table is already back when the truncate listing
    // fails, hence `false`.
    const std::vector<Case> cases = {
        {"drop root unreadable", {platform::FileOp::List, EACCES, ".korvel-drop-tombstones", 0, 0}, true},
        {"table directory look-up fails", {platform::FileOp::Stat, EIO, "main/t", 0, 0}, true},
        {"truncate root unreadable", {platform::FileOp::List, EIO, ".korvel-truncate-tombstones", 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        fs::create_directories(data_);
        make_table("t");
        fs::create_directories(place("t").root(TombstoneKind::Drop));
        fs::rename(place("t").table_dir(), place("t").entry(TombstoneKind::Drop));
        // Left empty: it is there so that the third case has a truncate root to list.
        fs::create_directories(place("t").root(TombstoneKind::Truncate));
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        EngineOptions options;
        // The faults reach only the engine's file layer. The checks below use `std::filesystem`
        // directly and see the real state of the disk.
        options.files = platform::FileLayer(faults);
        const std::string error = open_error(std::move(options));
        EXPECT_TRUE(error.starts_with("I/O error: ")) << error;
        EXPECT_EQ(fs::exists(place("t").entry(TombstoneKind::Drop)), c.drop_pending);
        // The directory is in exactly one of two places: if the entry is still there the table
        // directory is missing, and the other way round.
        EXPECT_NE(fs::exists(place("t").table_dir()), c.drop_pending);
        close();
    }
}

// The procedures on their own over planted entries: a deletion that fails is a warning naming the entry,
// which stays for the next start; what cannot be finished or undone stops the start with its reason.
TEST_F(DdlRecovery, FailedCleanupsWarnAndUnsettledEntriesSayWhy) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> cataloged;
        platform::Fault fault;
        std::string warning;  // empty: the procedures stop with `error`
        fs::path entry;       // what the warning names and what stays
        std::string error;
    };
    const fs::path main = data_ / "main";
    const auto mkdir = [](const fs::path& p) { fs::create_directories(p); };
    // A fault whose path matches nothing, so the loop can add one for every case without asking
    // whether the case wants it.
    const platform::Fault no_fault{platform::FileOp::Mkdir, EIO, "never-matches"};
    const std::vector<Case> cases = {
        {"stale drop entry of an uncataloged table",
         [&] { mkdir(place("gone").entry(TombstoneKind::Drop) / "x"); },
         {},
         {platform::FileOp::Unlink, EIO, ".korvel-drop-tombstones/gone", 0, 0},
         "failed to remove stale drop tombstone",
         place("gone").entry(TombstoneKind::Drop),
         ""},
        {"drop entry beside a live directory",
         [&] {
             // The live directory wins: the entry is not moved over it but treated as stale, and
             // deleting it is what fails.
             mkdir(place("t").entry(TombstoneKind::Drop) / "x");
             mkdir(place("t").table_dir());
         },
         {"t"},
         {platform::FileOp::Unlink, EIO, ".korvel-drop-tombstones/t", 0, 0},
         "failed to remove stale drop tombstone",
         place("t").entry(TombstoneKind::Drop),
         ""},
        {"orphaned truncate entry",
         [&] {
             ddl::write_ddl_journal(files_, place("gone").entry(TombstoneKind::Truncate),
                                    cataloged_meta("gone"));
         },
         {},
         {platform::FileOp::Unlink, EIO, ".korvel-truncate-tombstones/gone", 0, 0},
         "failed to clean orphaned DDL tombstone",
         place("gone").entry(TombstoneKind::Truncate),
         ""},
        {"truncate entry without a journal",
         [&] {
             // Without a journal there is nothing to roll back to. With the table in place, the
             // entry is taken for the rest of a committed operation whose cleanup was cut short.
             mkdir(place("t").entry(TombstoneKind::Truncate) / "data");
             mkdir(place("t").table_dir());
         },
         {"t"},
         {platform::FileOp::Unlink, EIO, ".korvel-truncate-tombstones/t", 0, 0},
         "failed to finish partial committed DDL cleanup",
         place("t").entry(TombstoneKind::Truncate),
         ""},
        {"committed partition entry",
         [&] {
             ddl::write_ddl_journal(files_, place("t").entry(TombstoneKind::Partition), cataloged_meta("t"));
             ddl::write_commit_marker(files_, place("t").entry(TombstoneKind::Partition));
             mkdir(place("t").table_dir());
         },
         {"t"},
         {platform::FileOp::Unlink, EIO, ".korvel-partition-tombstones/t", 0, 0},
         "failed to clean committed DDL tombstone",
         place("t").entry(TombstoneKind::Partition),
         ""},
        {"cataloged table path is a file",
         [&] {
             // A plain file occupies the table's path, so the entry can neither be moved back nor
             // be dismissed as stale.
             mkdir(place("t").entry(TombstoneKind::Drop));
             std::ofstream(place("t").table_dir()) << "x";
         },
         {"t"},
         no_fault,
         "",
         place("t").entry(TombstoneKind::Drop),
         fail_text("cannot recover table 'main.t': cataloged table path '" + (main / "t").string() +
                   "' is not a directory")},
        {"staged drop that cannot move back",
         [&] { mkdir(place("t").entry(TombstoneKind::Drop) / "x"); },
         {"t"},
         {platform::FileOp::Rename, EIO, ".korvel-drop-tombstones/t", 0, 0},
         "",
         place("t").entry(TombstoneKind::Drop),
         fail_text("failed to restore table 'main.t' from interrupted DROP at '" +
                   place("t").entry(TombstoneKind::Drop).string() + "': ")},
        {"committed rename without its directory",
         [&] { ddl::write_rename_entry(files_, place("a"), "z"); },
         {"z"},
         no_fault,
         "",
         place("a").entry(TombstoneKind::Rename),
         fail_text("cannot finish committed rename 'main.z': data directory '" + (main / "z").string() +
                   "' is missing")},
        {"rename that cannot move back",
         [&] {
             // The catalog holds `a` while the directory is at `z`, so recovery tries to move it
             // back and meets the fault on `main/z`.
             ddl::write_rename_entry(files_, place("a"), "z");
             mkdir(main / "z");
         },
         {"a"},
         {platform::FileOp::Rename, EIO, "main/z", 0, 0},
         "",
         place("a").entry(TombstoneKind::Rename),
         fail_text("failed to roll back interrupted rename 'main.a' to 'z': ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        fs::create_directories(main);
        // Runs before the faulty file layer is made, so the fault cannot hit the planting itself.
        c.plant();
        CatalogMap catalogs;
        schema::DatabaseCatalog catalog = schema::DatabaseCatalog::make("main");
        for (const std::string& t : c.cataloged)
            catalog.tables.emplace(t, std::make_shared<schema::TableMeta>(cataloged_meta(t)));
        catalogs.emplace("main", std::move(catalog));
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        const platform::FileLayer files(faults);
        common::log::ScopedCapture capture;
        std::string error = "ok";
        try {
            // Drops, then truncates and partitions, then renames. An exception from one skips the
            // rest, and `error` keeps its "ok" only if all three return.
            ddl::recover_drop_tombstones(files, data_, catalogs);
            ddl::recover_table_tombstones(files, data_, catalogs);
            ddl::recover_rename_tombstones(files, data_, catalogs);
        } catch (const DbError& e) {
            error = e.display();
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        } else {
            EXPECT_EQ(error, "ok");
            bool warned = false;
            for (const auto& e : capture.sink().events()) {
                // One event must fit in full: the message, the path of the entry and some error
                // text. The `or` keeps a match found earlier when later events differ.
                warned = warned || (e.message == c.warning && log_field(e, "path") == c.entry.string() &&
                                    !log_field(e, "error").empty());
            }
            EXPECT_TRUE(warned);
        }
        // Holds for both outcomes: a failed cleanup and a refused start each leave the entry for
        // the next attempt.
        EXPECT_TRUE(fs::exists(c.entry));
    }
}

// The procedures on their own: a data directory without tombstones says only which directories have no
// catalog.
TEST_F(DdlRecovery, NoEntriesMeansNoEventsButTheUncatalogedDirectories) {
    fs::create_directories(data_ / "main");
    fs::create_directories(data_ / "stray");
    // `wal` has no catalog either, but it must not be reported as a database without one.
    fs::create_directories(data_ / "wal");
    CatalogMap catalogs;
    catalogs.emplace("main", schema::DatabaseCatalog::make("main"));
    common::log::ScopedCapture capture;
    ddl::recover_drop_tombstones(files_, data_, catalogs);
    ddl::recover_table_tombstones(files_, data_, catalogs);
    ddl::recover_rename_tombstones(files_, data_, catalogs);
    std::vector<std::string> seen;
    for (const auto& e : capture.sink().events()) seen.push_back(e.message + " " + log_field(e, "database"));
    // Comparing the whole list also shows that `main` causes no event and that the table and
    // rename procedures stay silent about `stray`.
    EXPECT_EQ(seen, std::vector<std::string>{"skipping drop recovery because the database catalog is unavailable stray"});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
