// Deleting files with retries and moving a database directory aside for DROP DATABASE.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "storage/catalog/drop_files.h"

namespace korvel::storage::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the wording from the platform, so the expected messages do not depend on one system's
// error texts.
std::string ddl_errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Gives each test an empty directory of its own and a sleep function that only records. The retry
// code asks for its waits through that function, so the tests run without delay and can compare
// the exact waits in sleeps_.
class DdlDropFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep parallel runs apart; a directory left under the same
        // name is cleared before use.
        data_ = fs::temp_directory_path() / ("korvel-ddl-drop-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        fs::create_directories(data_);
    }
    void TearDown() override {
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up cannot hide the result of the test.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // The returned function holds this and must not outlive the fixture. Its entries add up over
    // calls, so a test that loops over cases clears sleeps_ first.
    RetrySleep recorder() {
        return [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    }

    fs::path data_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(DdlDropFiles, RemoveRetriesBusyFailuresWithDoublingSleepsAndWarnings) {
    struct Case {
        int busy_failures;
        bool succeeds;
        std::size_t warnings;
    };
    // With 3 failures the fourth attempt succeeds after 3 waits. With 5 every attempt fails, yet
    // there are only 4 waits and warnings, because nothing follows the last attempt.
    for (const Case c : {Case{0, true, 0}, Case{3, true, 3}, Case{5, false, 4}}) {
        SCOPED_TRACE(c.busy_failures);
        sleeps_.clear();
        const fs::path file = data_ / "catalog.json";
        std::ofstream(file) << "{}";
        auto faults = std::make_shared<platform::FaultInjector>();
        // A count of 0 makes a fault permanent, as the "listing busy always" case below relies on,
        // so the case without failures must add no fault at all.
        if (c.busy_failures > 0) {
            faults->add({platform::FileOp::Unlink, EBUSY, "catalog.json", 0, static_cast<std::uint32_t>(c.busy_failures)});
        }
        common::log::ScopedCapture capture;
        if (c.succeeds) {
            remove_file_with_retry(platform::FileLayer(faults), file, recorder());
            EXPECT_FALSE(fs::exists(file));
        } else {
            try {
                remove_file_with_retry(platform::FileLayer(faults), file, recorder());
                ADD_FAILURE() << "no error";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Io);
                EXPECT_EQ(e.os_code(), EBUSY);
                EXPECT_EQ(e.message(),
                          "remove file '" + file.string() + "' failed after 5 attempt(s): " + ddl_errno_text(EBUSY));
            }
            EXPECT_TRUE(fs::exists(file));
        }
        std::vector<std::chrono::milliseconds> expected;
        // Doubles from 10 ms: four warnings stand for waits of 10, 20, 40 and 80 ms.
        for (std::size_t i = 0; i < c.warnings; ++i) expected.push_back(10ms * (1 << i));
        EXPECT_EQ(sleeps_, expected);
        std::size_t warned = 0;
        for (const auto& e : capture.sink().events()) warned += e.message == "file deletion failed; retrying";
        EXPECT_EQ(warned, c.warnings);
    }
}

// The directory removal goes through the file layer it is given: a busy file inside is retried, a lasting
// failure is reported, and a missing tree counts as removed.
TEST_F(DdlDropFiles, DirectoryRemovalMeetsTheFileLayersFaults) {
    struct Case {
        const char* name;
        platform::Fault fault;
        bool succeeds;
        std::size_t sleeps;
    };
    // EBUSY is worth another try: two failures cost two waits, and a lasting one uses up all five
    // attempts with four waits. EACCES is not expected to pass by itself and fails at once,
    // without a wait.
    const Case cases[] = {
        {"busy twice", {platform::FileOp::Unlink, EBUSY, "segment.dat", 0, 2}, true, 2},
        {"permission", {platform::FileOp::Unlink, EACCES, "segment.dat", 0, 0}, false, 0},
        {"listing busy always", {platform::FileOp::List, EBUSY, "db/t", 0, 0}, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps_.clear();
        const fs::path dir = data_ / "db";
        // Also works on the tree that a failed case left behind, which the next case then reuses.
        fs::create_directories(dir / "t");
        std::ofstream(dir / "t" / "segment.dat") << "x";
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        common::log::ScopedCapture capture;
        if (c.succeeds) {
            remove_dir_with_retry(platform::FileLayer(faults), dir, recorder());
            EXPECT_FALSE(fs::exists(dir));
        } else {
            try {
                remove_dir_with_retry(platform::FileLayer(faults), dir, recorder());
                ADD_FAILURE() << "no error";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Io);
                EXPECT_EQ(e.os_code(), c.fault.error);
                // Only the start is compared, since the rest depends on the case.
                EXPECT_TRUE(e.message().starts_with("remove directory '" + dir.string() + "' failed after ")) << e.message();
            }
            EXPECT_TRUE(fs::exists(dir / "t" / "segment.dat"));
        }
        EXPECT_EQ(sleeps_.size(), c.sleeps);
        // Shows that the removal really met the injected fault and did not go around the file
        // layer.
        EXPECT_GT(faults->injected(), 0u);
    }
    // The failed cases left the tree in place. The first call removes it without faults, and the
    // second finds nothing and still returns normally.
    remove_dir_with_retry(platform::FileLayer(), data_ / "db", recorder());
    remove_dir_with_retry(platform::FileLayer(), data_ / "db", recorder());
    EXPECT_FALSE(fs::exists(data_ / "db"));
}

TEST_F(DdlDropFiles, RemoveTakesAMissingFileAsDeletedAndFailsOtherErrorsAtOnce) {
    remove_file_with_retry(platform::FileLayer(), data_ / "never-there.json", recorder());
    // A directory under a file's name: unlinking it gives EISDIR, which is not retried, so the
    // message counts one attempt.
    const fs::path dir = data_ / "d.json";
    fs::create_directories(dir / "inside");
    try {
        remove_file_with_retry(platform::FileLayer(), dir, recorder());
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.message(), "remove file '" + dir.string() + "' failed after 1 attempt(s): " + ddl_errno_text(EISDIR));
    }
    EXPECT_TRUE(sleeps_.empty());
}

// The retry warnings say what was tried, how often it may be and how long the wait that follows is.
TEST_F(DdlDropFiles, RetryWarningsCarryTheAttemptAndTheWaitThatFollows) {
    fs::create_directories(data_ / "from" / "inside");
    auto faults = std::make_shared<platform::FaultInjector>();
    // Four failures are the most a call can survive, as the fifth attempt is the last.
    faults->add({platform::FileOp::Rename, EBUSY, "from", 0, 4});
    common::log::ScopedCapture capture;
    rename_dir_with_retry(platform::FileLayer(faults), data_ / "from", data_ / "to", recorder());
    EXPECT_TRUE(fs::exists(data_ / "to" / "inside"));
    std::vector<std::string> seen;
    for (const auto& e : capture.sink().events()) {
        if (e.message != "directory rename failed; retrying") continue;
        std::string line;
        // The two paths are cut to their last part because the temporary directory differs from
        // run to run.
        for (const auto& f : e.fields) line += f.name + "=" + (f.name == "source" || f.name == "destination" ? fs::path(f.value).filename().string() : f.value) + " ";
        seen.push_back(line);
    }
    const std::string busy = ddl_errno_text(EBUSY);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "source=from destination=to attempt=1 max_attempts=5 retry_delay_ms=10 error=" + busy + " ",
                        "source=from destination=to attempt=2 max_attempts=5 retry_delay_ms=20 error=" + busy + " ",
                        "source=from destination=to attempt=3 max_attempts=5 retry_delay_ms=40 error=" + busy + " ",
                        "source=from destination=to attempt=4 max_attempts=5 retry_delay_ms=80 error=" + busy + " ",
                    }));

    std::ofstream(data_ / "f") << "x";
    // EINTR is retried just as EBUSY is.
    faults->add({platform::FileOp::Unlink, EINTR, "f"});
    remove_file_with_retry(platform::FileLayer(faults), data_ / "f", recorder());
    bool found = false;
    // The capture still holds the rename warnings from above, so events are picked by message.
    for (const auto& e : capture.sink().events()) {
        if (e.message != "file deletion failed; retrying") continue;
        found = true;
        std::vector<std::string> names;
        for (const auto& f : e.fields) names.push_back(f.name);
        EXPECT_EQ(names, (std::vector<std::string>{"operation", "path", "attempt", "max_attempts", "retry_delay_ms", "error"}));
        EXPECT_EQ(e.fields[0].value, "remove file");
    }
    EXPECT_TRUE(found);
}

// A rename never replaces: not an empty directory (which the plain call would), not a missing source, and
// it never moves a link in a directory's place.
TEST_F(DdlDropFiles, DirectoryRenamesRefuseWhatTheyMustNotMove) {
    fs::create_directories(data_ / "src" / "seg");
    fs::create_directories(data_ / "empty");
    fs::create_directory_symlink(data_ / "src", data_ / "link");
    struct Case {
        const char* from;
        const char* to;
        int code;
    };
    // Each refusal comes on the first attempt with its own code. A plain rename would replace the
    // directory empty and would move link itself, so both have to be checked for beforehand.
    for (const Case c : {Case{"src", "empty", EEXIST}, Case{"missing", "x", ENOENT}, Case{"link", "x", ENOTDIR}}) {
        SCOPED_TRACE(c.from);
        try {
            rename_dir_with_retry(platform::FileLayer(), data_ / c.from, data_ / c.to, recorder());
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), c.code);
            EXPECT_EQ(e.message(), "rename directory '" + (data_ / c.from).string() + "' to '" + (data_ / c.to).string() +
                                       "' failed after 1 attempt(s): " + ddl_errno_text(c.code));
        }
    }
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(fs::exists(data_ / "src" / "seg"));
    EXPECT_TRUE(fs::is_empty(data_ / "empty"));
}

TEST_F(DdlDropFiles, SafePathsStayAtTheirDepthWithoutLinks) {
    fs::create_directories(data_ / "db" / "t");
    fs::create_directories(data_ / "outside");
    fs::create_directory_symlink(data_ / "outside", data_ / "db" / "linked");
    struct Case {
        fs::path path;
        std::size_t depth;
        bool safe;
    };
    // The depth counts the path components below data_, and parts that do not exist yet are
    // allowed. With "..", the path has the three components asked for but leaves db, so the count
    // alone is not enough. A link is refused both on the way and as the last part, and /etc/passwd
    // lies outside data_ altogether.
    const Case cases[] = {
        {data_ / "db" / "t", 2, true},
        {data_ / "db" / "not-yet" / "x", 3, true},
        {data_ / "db" / "t", 3, false},
        {data_ / "db" / ".." / "outside", 3, false},
        {data_ / "db" / "linked" / "x", 3, false},
        {data_ / "db" / "linked", 2, false},
        {fs::path("/etc/passwd"), 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        try {
            require_safe_path(platform::FileLayer(), data_, c.path, c.depth, "table 'db.t'");
            // Reached only if the call returned, so an unsafe path that gets through fails here,
            // just as a refused good one fails in the handler.
            EXPECT_TRUE(c.safe);
        } catch (const DbError& e) {
            EXPECT_FALSE(c.safe);
            EXPECT_EQ(e.display(), "storage error: unsafe path for table 'db.t': '" + c.path.string() + "'");
        }
    }
}

TEST_F(DdlDropFiles, StagingMovesTheDirectoryAndReplacesAnEarlierStagedOne) {
    fs::create_directories(data_ / "d" / "t1");
    std::ofstream(data_ / "d" / "t1" / "seg_00001.dat") << "new";
    // Stands for the remains of an earlier drop of the same database. The new copy must replace it
    // and not be merged into it, so old has to be gone afterwards.
    fs::create_directories(data_ / ".korvel-drop-databases" / "d" / "old");
    const auto staged = stage_database_drop(platform::FileLayer(), data_, "d", recorder());
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, data_ / ".korvel-drop-databases" / "d");
    EXPECT_TRUE(fs::exists(*staged / "t1" / "seg_00001.dat"));
    EXPECT_FALSE(fs::exists(*staged / "old"));
    EXPECT_FALSE(fs::exists(data_ / "d"));
    // Gone now: nothing to stage.
    EXPECT_EQ(stage_database_drop(platform::FileLayer(), data_, "d", recorder()), std::nullopt);
}

TEST_F(DdlDropFiles, StagingRefusesFilesLinksAndNamesThatLeaveTheDataDirectory) {
    std::ofstream(data_ / "plain") << "x";
    fs::create_directories(data_ / "target");
    fs::create_directory_symlink(data_ / "target", data_ / "link");
    // The link leads to a real directory and is refused all the same, because the path itself is
    // examined and not its target.
    for (const char* name : {"plain", "link"}) {
        SCOPED_TRACE(name);
        try {
            stage_database_drop(platform::FileLayer(), data_, name, recorder());
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), EINVAL);
            EXPECT_EQ(e.message(), "database path '" + (data_ / name).string() + "' is not a directory");
        }
    }
    // With data_ / "a" as the data directory, ".." names a directory that does exist. The refusal
    // must therefore come from the name and not from a missing path.
    fs::create_directories(data_ / "a" / "b");
    // The length 3 is needed for the last name; without it the string would end at the zero byte
    // and be a plain "a".
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("..\\x"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        try {
            stage_database_drop(platform::FileLayer(), data_ / "a", name, recorder());
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "invalid database name");
        }
    }
    // The names are refused before anything is created, so not even the staging directory appears.
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases"));
    EXPECT_FALSE(fs::exists(data_ / "a" / ".korvel-drop-databases"));
    EXPECT_TRUE(fs::exists(data_ / "a" / "b"));
    EXPECT_TRUE(fs::exists(data_ / "target"));
}

// Each state a drop can be interrupted in, settled at start-up.
TEST_F(DdlDropFiles, RecoveryFinishesOrUndoesEachInterruptedDrop) {
    const fs::path staging = data_ / kDropDatabaseStaging;
    const fs::path catalogs = data_ / "meta" / "catalogs";
    fs::create_directories(catalogs);
    // staged: catalog kept, directory gone -> moved back
    fs::create_directories(staging / "staged" / "t");
    std::ofstream(catalogs / "staged.json") << "{}";
    // committed: catalog gone -> deleted
    fs::create_directories(staging / "committed" / "t");
    // both: catalog and directory present -> the staged copy goes
    fs::create_directories(staging / "both" / "t");
    fs::create_directories(data_ / "both");
    std::ofstream(catalogs / "both.json") << "{}";
    common::log::ScopedCapture capture;
    // The catalog file tells whether a drop was committed. While it exists the database still
    // counts, and its data must not be lost; once it is gone, the staged copy is only waste.
    recover_database_drops(platform::FileLayer(), data_);
    EXPECT_TRUE(fs::is_directory(data_ / "staged" / "t"));
    EXPECT_FALSE(fs::exists(data_ / "committed"));
    EXPECT_TRUE(fs::is_directory(data_ / "both"));
    // The live directory was left as it was: the staged t was not merged into it.
    EXPECT_FALSE(fs::exists(data_ / "both" / "t"));
    // The staging directory itself goes once its entries are settled.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(capture.sink().contains("restored database directory from interrupted drop"));

    // A committed leftover that cannot be deleted is kept for the next start; a restore that fails stops it.
    fs::create_directories(staging / "committed" / "t");
    auto faults = std::make_shared<platform::FaultInjector>();
    // The tree under committed holds directories only, so the Unlink fault covers removing
    // directories too. It is permanent, and recovery logs the failure and goes on instead of
    // throwing.
    faults->add(platform::Fault(platform::FileOp::Unlink, EACCES, "committed", 0, 0));
    recover_database_drops(platform::FileLayer(faults), data_);
    EXPECT_TRUE(capture.sink().contains("failed to clean committed database drop tombstone"));
    EXPECT_TRUE(fs::exists(staging / "committed"));
    // Recreates the state that needs a restore: staged.json is still there from above, the live
    // directory is gone and a staged copy exists.
    fs::remove_all(data_ / "staged");
    fs::create_directories(staging / "staged");
    faults->clear();
    faults->add(platform::Fault(platform::FileOp::Rename, EIO, "staged"));
    try {
        recover_database_drops(platform::FileLayer(faults), data_);
        ADD_FAILURE() << "the open went on";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.display().starts_with("storage error: failed to restore database 'staged' from interrupted DROP at '" +
                                            (staging / "staged").string() + "': "))
            << e.display();
    }

    // A catalog file that cannot be looked at is not a deleted one: the staged database is neither deleted
    // nor moved.
    faults->clear();
    // Reading this error as "no catalog" would take the drop for committed and delete the only
    // copy of the data, so recovery must throw instead.
    faults->add(platform::Fault(platform::FileOp::Stat, EACCES, "staged.json", 0, 0));
    EXPECT_THROW(recover_database_drops(platform::FileLayer(faults), data_), DbError);
    EXPECT_TRUE(fs::exists(staging / "staged"));
}

}  // namespace
}  // namespace korvel::storage::catalog
