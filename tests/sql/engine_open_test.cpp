// The engine's open sequence: which directories and files become databases, what a corrupt catalog does,
// the storage threads it starts and stops, tails it finds spilled, and the replication log of a primary.

#include <dirent.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/log.h"
#include "engine_test_util.h"
#include "platform/thread_name.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Copies the names while holding the shared lock, so the returned set stays valid after the lock
// is released.
std::set<std::string> database_names(const Engine& e) {
    std::shared_lock read(e.catalogs()->lock);
    std::set<std::string> out;
    for (const auto& [name, c] : e.catalogs()->map) out.insert(name);
    return out;
}

// The directory iterator throws if the catalog directory does not exist, so this is called once an
// open has created it. Hidden names and odd extensions are listed too.
std::set<std::string> catalog_files(const fs::path& data) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(data / "meta" / "catalogs")) out.insert(entry.path().filename());
    return out;
}


class EngineOpen : public EngineTest {};

// The default database must exist both in memory and on disk after the first open, and with no
// tables in it.
TEST_F(EngineOpen, AnEmptyDataDirectoryGetsTheDefaultDatabase) {
    Engine& e = open();
    EXPECT_EQ(database_names(e), (std::set<std::string>{"main"}));
    EXPECT_EQ(catalog_files(data_), (std::set<std::string>{"main.json"}));
    EXPECT_EQ(read_catalog("main").name, "main");
    EXPECT_TRUE(read_catalog("main").tables.empty());
}

// Mixes entries that become databases with ones that must not: reserved names, a hidden directory,
// a name that is not valid UTF-8, a symlink to a directory and a plain file. A database can come
// from a directory alone (sales), or from a catalog file alone (filed).
TEST_F(EngineOpen, DatabasesAreDirectoriesOfUsableNamesAndCatalogFiles) {
    for (const char* dir : {"sales", "wal", "meta", "pubsub", ".x", "elsewhere/inner", "bad\xff"}) {
        fs::create_directories(data_ / dir);
    }
    fs::create_directory_symlink(data_ / "elsewhere", data_ / "linked");
    std::ofstream(data_ / "plainfile") << "x";
    write_catalog(schema::DatabaseCatalog::make("filed"));
    fs::copy_file(catalog_file("filed"), data_ / "meta" / "catalogs" / "CAPS.JSON");
    fs::copy_file(catalog_file("filed"), data_ / "meta" / "catalogs" / ".hidden.json");
    // Left by a start-up that still took the system's own directories for databases.
    for (const char* reserved : {"wal", "meta", "pubsub"}) write_catalog(schema::DatabaseCatalog::make(reserved));

    Engine& e = open();
    EXPECT_EQ(database_names(e), (std::set<std::string>{"main", "sales", "filed", "elsewhere"}));
    // The directories sales and elsewhere got a catalog file from the open. The files that were
    // passed over, such as CAPS.JSON and wal.json, are still there: the open ignores them and does
    // not delete them.
    EXPECT_EQ(catalog_files(data_),
              (std::set<std::string>{"main.json", "sales.json", "filed.json", "elsewhere.json", "CAPS.JSON",
                                     ".hidden.json", "wal.json", "meta.json", "pubsub.json"}));
    // The segment manager's walk agrees: nothing under the system's own directories is a table.
    EXPECT_EQ(e.segment_manager()->table_states_snapshot().size(), 1u);  // elsewhere/inner
}

// The two halves differ in which catalog is broken. A bad `other` costs only that database and the
// open succeeds; a bad `main` makes the whole open fail.
TEST_F(EngineOpen, ACorruptCatalogLeavesItsDatabaseOutUnlessItIsTheDefault) {
    fs::create_directories(data_ / "other");
    fs::create_directories(data_ / "meta" / "catalogs");
    std::ofstream(catalog_file("other")) << "{not json";
    Engine& e = open();
    EXPECT_EQ(database_names(e), (std::set<std::string>{"main"}));
    // Its data and its file stay as they were.
    EXPECT_TRUE(fs::exists(data_ / "other"));
    {
        std::ifstream in(catalog_file("other"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
    }
    // The first engine has to be gone before the default catalog is overwritten and the same
    // directory is opened again.
    engine_->shutdown();
    engine_.reset();

    // This is valid JSON whose name has the wrong type, so a catalog can fail to parse for its
    // content as well as for its syntax.
    std::ofstream(catalog_file("main")) << "{\"name\": 1}";
    fs::create_directories(data_ / "sales");
    const std::string error = open_error();
    // A successful open would have written sales.json for this directory, as the test of directory
    // names shows. Its absence means that the default catalog is read before catalogs for new
    // directories are written.
    EXPECT_TRUE(error.starts_with("storage error: failed to parse catalog: ")) << error;
    // The failed open wrote no catalog for the other directories.
    EXPECT_FALSE(fs::exists(catalog_file("sales")));
}

// Thread names are compared as counts before and after, not as plain presence, so that threads of
// the same name already in the process do not disturb the result.
TEST_F(EngineOpen, StorageThreadsRunUntilShutdown) {
    const std::vector<std::string> names = {platform::os_thread_name("korvel-flush"),
                                            platform::os_thread_name("korvel-tail-commit"),
                                            platform::os_thread_name("korvel-bw-worker-0"),
                                            platform::os_thread_name("korvel-bw-flush"),
                                            platform::os_thread_name("korvel-auto-compact")};
    const std::multiset<std::string> before = engine_thread_names();
    Engine& e = open();
    // A thread names itself once it runs.
    const auto all_named = [&] {
        std::multiset<std::string> running = engine_thread_names();
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& n) { return running.count(n) == before.count(n) + 1; });
    };
    // Polls because open() can return before a new thread has set its name; a single look could
    // miss one.
    EXPECT_TRUE(korvel::test::wait_until(all_named, "every engine thread to name itself"));
    e.shutdown();
    e.shutdown();  // a second stop does nothing
    // Read once, without polling: the threads must have ended by the time shutdown() returns.
    std::multiset<std::string> after = engine_thread_names();
    for (const std::string& n : names) EXPECT_EQ(after.count(n), before.count(n)) << n;
}

// Both tables exist at the second open, but only `t` has rows in its tail. Exactly one event may
// therefore appear, and `quiet` stays usable by the hot store.
TEST_F(EngineOpen, ASpilledTailIsRegisteredAnnouncedAndKeepsItsTableOutOfTheHotStore) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE quiet (a INT64)"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2), (3)").affected_count(), 3u);
    // Shutting down stops the threads only: the rows stay in the table's tail.
    common::log::ScopedCapture capture;
    Engine& e = open();
    std::vector<common::log::Event> events;
    for (const common::log::Event& ev : capture.sink().events()) {
        if (ev.message == "recovered durable low-rate memtable tail (spilled)") events.push_back(ev);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, common::log::Level::Info);
    std::vector<std::string> fields;
    for (const auto& f : events[0].fields) fields.push_back(f.name + "=" + f.value);
    // Compared as an ordered list, so the order of the fields is part of the check as well as
    // their names and values.
    EXPECT_EQ(fields, (std::vector<std::string>{"db=main", "table=t", "rows=3"}));
    EXPECT_EQ(e.memtables()->table_memtables("main", "t").size(), 1u);
    EXPECT_TRUE(e.hot_store()->is_stale("main", "t"));
    EXPECT_FALSE(e.hot_store()->is_stale("main", "quiet"));
}

// The role is matched without regard to case, and an empty role is no primary. Engine and context
// must agree on whether there is a log.
TEST_F(EngineOpen, OnlyAPrimaryHoldsAReplicationLogWiredToTheCommitThread) {
    struct Case {
        std::string role;
        bool primary;
    };
    for (const Case& c : {Case{"primary", true}, Case{"PriMary", true}, Case{"standby", false}, Case{"none", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.role);
        config::ReplicationSettings r;
        r.role = c.role;
        Engine& e = open({.replication = r});
        EXPECT_EQ(e.replication_log() != nullptr, c.primary);
        EXPECT_EQ(e.context()->replication().log() != nullptr, c.primary);
        if (c.primary) {
            // The log and the batch writer must share one committer, so this compares the objects
            // themselves, not equal settings.
            EXPECT_EQ(e.replication_log()->committer(), e.batch_writer()->committer());
        }
    }
}

TEST_F(EngineOpen, AFailedTailRecoveryFailsTheOpenAndStopsWhatItStarted) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1)").affected_count(), 1u);
    // The tail file is edited only after the engine has stopped, so no running thread can write to
    // it at the same time.
    engine_->shutdown();
    engine_.reset();
    // A tail whose header is whole but whose frames are not is no tear this start-up may repair.
    for (const auto& entry : fs::directory_iterator(data_ / "main" / "t" / "memtable_tail")) {
        if (entry.path().extension() != ".tail") continue;
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file and destroy the header that has to stay whole.
        std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites a single byte, the sixth from the end, so the file keeps its length and the
        // damage lies away from the header at its front.
        f.seekp(-6, std::ios::end);
        f.put('\x5a');
    }
    // Taken after the first engine is gone, so equal counts later show that the failed open left
    // none of the listed threads running.
    const std::multiset<std::string> before = engine_thread_names();
    const std::string error = open_error();
    EXPECT_TRUE(error.starts_with("storage error: unsupported or corrupt durable tail version: ")) << error;
    EXPECT_NE(error.find("memtable_tail"), std::string::npos) << error;
    const std::multiset<std::string> after = engine_thread_names();
    for (const char* thread : {"korvel-flush", "korvel-tail-commit", "korvel-bw-worker-0", "korvel-bw-flush"}) {
        const std::string n = platform::os_thread_name(thread);
        EXPECT_EQ(after.count(n), before.count(n)) << n;
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
