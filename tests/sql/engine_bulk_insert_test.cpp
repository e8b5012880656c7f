// The columnar bulk insert: refusals before the payload is read, its framing, privileges, the writes in and
// out of bulk-import mode, the key checks and index refresh, the resident-store feed and a crash between
// the segment write and the index refresh.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/engine/bulk/bulk_insert.h"
#include "storage/catalog/auto_increment.h"
#include "storage/codec/zstd.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/profile_child_util.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Messages are compared exactly, so the run of spaces inside the text belongs to it.
constexpr const char* kPrimaryRefusal =
    "columnar bulk import is not allowed on a replication primary;                  use regular INSERTs "
    "(DURABLE)";
constexpr const char* kStandbyRefusal = "server is running as a replication standby and is read-only";

class BulkInsertTest : public BulkEngineTest {};

TEST_F(BulkInsertTest, PrimaryAndStandbyRefuseBeforeThePayloadIsRead) {
    // A zstd magic with garbage behind it: decompressing would fail with another text.
    const Bytes garbage = {0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3};
    // `read_only` is also set for one primary, to show that the primary's refusal comes ahead of
    // the read-only one.
    struct Case {
        const char* name;
        std::string role;
        bool read_only;
        const char* error;
    };
    const Case cases[] = {
        {"primary in capitals", "PRIMARY", false, kPrimaryRefusal},
        {"primary mixed case", "Primary", true, kPrimaryRefusal},
        {"standby", "standby", true, kStandbyRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::ReplicationSettings replication;
        replication.role = c.role;
        open({.replication = replication});
        if (c.read_only) engine_->set_read_only();
        EXPECT_EQ(bulk(garbage), c.error);
        // A well-formed payload for a table that does not exist gets the same refusal, so the role
        // is checked before the table is looked up.
        EXPECT_EQ(bulk(rows_of("nosuch", {1})), c.error);
    }
}

// A payload starts with the length of the table name in two bytes, low byte first. Each case
// breaks one step of reading it, except the last, which is well framed and fails on the table.
TEST_F(BulkInsertTest, MalformedFramingIsAProtocolError) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    const Bytes zeros(1000, 0);
    // A name of two bytes: 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it.
    Bytes not_utf8 = {2, 0, 0xC3, 0x28};
    struct Case {
        const char* name;
        Bytes payload;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "bulk payload too short"},
        {"one byte", {5}, "bulk payload too short"},
        {"name of 10 with 5 bytes", {10, 0, 't', 't', 't', 't', 't'}, "bulk payload truncated"},
        // Three bytes that begin like a frame are read plain: a name length of 0xB528.
        {"three bytes of a zstd magic", {0x28, 0xB5, 0x2F}, "bulk payload truncated"},
        {"name not utf8", not_utf8, ""},
        {"unknown table", rows_of("nosuch", {1}), "table 'main.nosuch' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the insert directly, since `bulk` gives back text and the kind of the error
        // matters here.
        try {
            net::insert_bulk_payload(*engine_, "main", c.payload, false, "root");
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            // An empty expectation stands for a prefix check.
            if (c.error.empty()) {
                EXPECT_TRUE(e.message().starts_with("invalid utf8: ")) << e.message();
            } else {
                EXPECT_EQ(e.message(), c.error);
            }
            // Broken framing is a protocol error, but an unknown table is an SQL error. The name
            // is made a std::string because comparing two `const char*` would compare addresses.
            EXPECT_EQ(e.kind(),
                      c.name == std::string("unknown table") ? ErrorKind::Sql : ErrorKind::Protocol);
        }
    }
    try {
        net::insert_bulk_payload(*engine_, "nodb", rows_of("t", {1}), false, "root");
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "database 'nodb' does not exist");
    }
}

TEST_F(BulkInsertTest, ACompressedPayloadInflatesWithinItsBound) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    EXPECT_EQ(bulk(storage::codec::zstd_compress(rows_of("t", {1, 2}), 3)), "2");
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));

    // 80 MiB of zeros squeeze into a few KiB: far past 8 x that + 64 MiB.
    const Bytes bomb = storage::codec::zstd_compress(Bytes(std::size_t{80} << 20, 0), 19);
    // The bound is 8 times the compressed size plus 64 MiB. Below 1 MiB of input it stays under 72
    // MiB, so the 80 MiB must be refused; this check keeps the premise true.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    EXPECT_TRUE(bulk(bomb).starts_with("bulk payload zstd decompress failed: ")) << bulk(bomb);
    EXPECT_TRUE(bulk({0x28, 0xB5, 0x2F, 0xFD, 9, 9, 9}).starts_with("bulk payload zstd decompress failed: "));

    EXPECT_EQ(bulk::inflate_limit(0), std::uint64_t{64} << 20);
    EXPECT_EQ(bulk::inflate_limit(10), 80 + (std::uint64_t{64} << 20));
    // The product would overflow for huge sizes, so the limit stops at INT64_MAX instead of
    // wrapping round to a small number.
    EXPECT_EQ(bulk::inflate_limit(UINT64_MAX), std::uint64_t{INT64_MAX});
}

TEST_F(BulkInsertTest, InsertNeedsThePrivilege) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE USER ann IDENTIFIED BY 'pw'"), "ok");
    EXPECT_EQ(bulk(rows_of("t", {1}), false, "ann"),
              "access denied for user 'ann' to Insert on Table 'main.t'");
    // An empty user name is held to the same check and does not pass as an internal caller.
    EXPECT_EQ(bulk(rows_of("t", {1}), false, ""), "access denied for user '' to Insert on Table 'main.t'");
    EXPECT_TRUE(stored_ids("t").empty());
    // The grant takes effect for the next message, without reopening the engine.
    ASSERT_EQ(error_of("GRANT INSERT ON main.t TO ann"), "ok");
    EXPECT_EQ(bulk(rows_of("t", {1}), false, "ann"), "1");
}

TEST_F(BulkInsertTest, OutsideBulkImportEveryMessageCountsAndSavesTheCatalog) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    // The empty message comes second: it adds nothing to the count of 3 but still saves the
    // catalog.
    for (const std::vector<std::int64_t>& ids :
         {std::vector<std::int64_t>{1, 2, 3}, std::vector<std::int64_t>{}}) {
        // With the file removed first, its return proves that this message wrote it.
        fs::remove(catalog_file("main"));
        EXPECT_EQ(bulk(rows_of("t", ids)), std::to_string(ids.size()));
        EXPECT_EQ(row_count("t"), 3);
        ASSERT_TRUE(fs::exists(catalog_file("main")));
        EXPECT_EQ(read_catalog("main").get_table("t")->row_count, 3);
    }
    EXPECT_TRUE(engine_->bulk().bulk_loaded_tables().empty());
}

TEST_F(BulkInsertTest, InBulkImportModeNothingIsSavedAndTheTableIsRemembered) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    fs::remove(catalog_file("main"));
    EXPECT_EQ(bulk(rows_of("t", {1, 2, 3}), true), "3");
    // The removed catalog file stays away, so the message saved nothing; the table is remembered
    // instead.
    EXPECT_FALSE(fs::exists(catalog_file("main")));
    EXPECT_EQ(engine_->bulk().bulk_loaded_tables(), (std::set<std::pair<std::string, std::string>>{{"main", "t"}}));
}

TEST_F(BulkInsertTest, ExplicitAutoIncrementValuesRaiseTheCounter) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE a (id INT64 AUTO_INCREMENT, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE u (id UINT64 AUTO_INCREMENT, v INT64)"), "ok");
    // Reads the next value to hand out from the running counter, not from the stored catalog.
    const auto counter = [&](const std::string& t) {
        return engine_->auto_increment()->get("main", t)->current();
    };
    const std::uint64_t before = counter("a");
    const Bytes nulls_and_negatives =
        storage::bulk_test::payload("a", 3,
                                    {fixed<std::int64_t>("id", DataType::Int64, {-5, 0, -1}, {1}),
                                     fixed<std::int64_t>("v", DataType::Int64, {1, 2, 3})});
    EXPECT_EQ(bulk(nulls_and_negatives), "3");
    // Null and negative ids leave the counter alone. The highest explicit value is 0, so the next
    // one is at least 1.
    EXPECT_EQ(counter("a"), before == 0 ? 1 : before);  // 0 was explicit, so the counter is past it

    // Above INT64_MAX: read as a signed number it would be negative and would not raise the
    // counter.
    const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
    const Bytes high = storage::bulk_test::payload("u", 2,
                                                   {fixed<std::uint64_t>("id", DataType::UInt64, {7, big}),
                                                    fixed<std::int64_t>("v", DataType::Int64, {1, 2})});
    EXPECT_EQ(bulk(high, true), "2");
    EXPECT_EQ(counter("u"), big + 1);
    // The catalog's copy is raised together with the running counter, here in bulk-import mode.
    EXPECT_EQ(table_meta("main", "u")->auto_increment_next_value, big + 1);
}

TEST_F(BulkInsertTest, KeysAreCheckedBeforeAnythingIsWritten) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE w (id INT64, v INT64, UNIQUE KEY uv (v))"), "ok");
    ASSERT_EQ(bulk(rows_of("t", {1, 2})), "2");
    ASSERT_EQ(bulk(rows_of("w", {1, 2})), "2");
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;
    };
    // In the message with 8 and 2 just the 2 is a repeat, yet the 8 must not be stored either: a
    // message is taken whole or not at all.
    const Case cases[] = {
        {"repeated in the message", rows_of("t", {7, 7}), "duplicate primary key for table 't'"},
        {"stored before", rows_of("t", {8, 2}), "duplicate primary key for table 't'"},
        {"unique repeated", rows_of("w", {5, 5}), "duplicate unique key 'uv' for table 'w'"},
        {"unique stored before", rows_of("w", {1}), "duplicate unique key 'uv' for table 'w'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bulk(c.payload), c.error);
    }
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(stored_ids("w"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
}

// A new unique key and a load of a key the table already holds, racing: either the key's check of the
// stored rows sees the loaded row and refuses, or the load checks the new key and is refused. The load is
// held where it has read the table (keyless then) and checked nothing, or where its rows are in the
// segments and its keys not yet in any index, while the key is made.
TEST_F(BulkInsertTest, ANewUniqueKeyAndALoadRacingItNeverBothPass) {
    // Both ways of adding a unique key are run against both places where the load can be held,
    // which makes four rounds on a table that starts with id 1 stored.
    for (const char* ddl : {"CREATE UNIQUE INDEX u ON r (id)", "ALTER TABLE r ADD UNIQUE KEY u (id)"}) {
        for (const bool before_checks : {true, false}) {
            SCOPED_TRACE(std::string(ddl) + (before_checks ? ", the load held before its checks"
                                                           : ", the load held after its write"));
            auto faults = std::make_shared<platform::FaultInjector>();
            open({.files = platform::FileLayer(faults)});
            ASSERT_EQ(error_of("CREATE TABLE r (id INT64, v INT64)"), "ok");
            ASSERT_EQ(bulk(rows_of("r", {1})), "1");
            // Names the step at which the loading thread stops: ahead of its key checks, or after
            // its segment write with the index not yet refreshed.
            const std::string_view held_at = before_checks ? bulk::kBeforeChecks : bulk::kAfterSegmentWrite;
            std::atomic<bool> reached{false};
            std::atomic<bool> go{false};
            faults->on_crash_point([&](std::string_view step) {
                // The exchange lets the first arrival alone be held, so the later loads of the
                // round pass this step freely.
                if (step != held_at || reached.exchange(true)) return;
                (void)korvel::test::wait_until([&] { return go.load(); }, "the test to let the load go");
            });
            std::string loaded;
            std::string made;
            // `loaded` is written on this thread and read after the join, so it needs no lock.
            std::thread loading([&] { loaded = bulk(rows_of("r", {1})); });
            ASSERT_TRUE(korvel::test::wait_until([&] { return reached.load(); }, "the load to be held"));
            if (before_checks) {
                // The key is made while the load stands still. The table has a single row then, so
                // the statement succeeds, and the load has to notice the new key once it goes on.
                made = error_of(ddl);
                go = true;
                loading.join();
                EXPECT_EQ(made, "ok");
                EXPECT_TRUE(loaded.starts_with("duplicate unique key 'u' for table 'r'")) << loaded;
            } else {
                // The statement blocks until the load is finished, so it needs a thread and a
                // session of its own.
                std::thread making([&] {
                    Session s{.user = "root", .database = "main"};
                    made = error_of(s, ddl);
                });
                // The load is let go after the statement is seen waiting on the constraint lock.
                // Releasing it earlier could let the load finish first, and the race would not be
                // tested.
                EXPECT_TRUE(korvel::test::wait_until(
                    [] { return dml_insert::constraint_lock_waiters("main", "r") > 0; },
                    "the key's check to wait for the load"));
                go = true;
                loading.join();
                making.join();
                EXPECT_EQ(loaded, "1");
                // The key's check finds id 1 twice, the stored row and the loaded one, and refuses
                // the key.
                EXPECT_TRUE(made.starts_with("SQL error: duplicate")) << made;
            }
            // The callback refers to variables of this round, so it is removed before they go out
            // of scope.
            faults->on_crash_point({});
            const bool keyed = made == "ok";
            EXPECT_EQ(stored_ids("r"), (std::map<std::int64_t, int>{{1, keyed ? 1 : 2}}));
            // Reopening shows that the outcome holds beyond the running engine: the key still
            // refuses id 1, or there is no key and the row is taken.
            open();
            const std::string again = bulk(rows_of("r", {1}));
            if (keyed) {
                EXPECT_TRUE(again.starts_with("duplicate unique key 'u' for table 'r'")) << again;
            } else {
                EXPECT_EQ(again, "1");
            }
            // The rounds share one data directory, so the name has to be free for the next CREATE
            // TABLE.
            run("DROP TABLE r");
        }
    }
}

// Without the marking the refreshed index would go on answering without the new rows' keys.
TEST_F(BulkInsertTest, AFailedIndexRefreshKeepsTheRowsAndLeavesTheIndexInvalid) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    // Matches the index's delta file by name, so the segment write before it succeeds and the
    // refresh is what fails.
    faults->add({platform::FileOp::Write, EIO, ".delta.kvi"});
    try {
        net::insert_bulk_payload(*engine_, "main", rows_of("t", {1, 2, 3}), false, "root");
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "unique index delta flush failed: Input/output error");
    }
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    // The rows stand, so they count.
    EXPECT_EQ(row_count("t"), 3);
    EXPECT_EQ(read_catalog("main").get_table("t")->row_count, 3);
    const storage::index::IndexPaths paths = engine_->index_manager()->index_paths(
        "main", "t", storage::index::index_manager::kPrimaryLocationIndex);
    EXPECT_TRUE(fs::exists(paths.marker()));
    // The invalid index cannot tell, so the stored keys are scanned; the scan's error names the index.
    EXPECT_EQ(bulk(rows_of("t", {2})), "duplicate unique key '__korvel_primary_location' for table 't': (2)");
    // The scan that stands in for the index still lets a new key through.
    EXPECT_EQ(bulk(rows_of("t", {4})), "1");
}

// args: the data directory; a bulk insert of three rows into t, after a "--" line.
KORVEL_PROFILED_CHILD(profiled_bulk_insert) {
    // Runs in a process of its own and opens the directory the test has let go of.
    auto e = Engine::open(engine_test_settings(args.at(0)), config::PubSubSettings{});
    // Separates profile lines written while opening from those of the insert; the test reads from
    // behind this mark.
    std::fputs("--\n", stdout);
    std::fflush(stdout);  // the profile lines bypass the stream's buffer
    const std::uint64_t rows = net::insert_bulk_payload(*e, "main", BulkEngineTest::rows_of("t", {1, 2, 3}), false, "root");
    e->shutdown();
    return rows == 3 ? 0 : 1;
}

TEST_F(BulkInsertTest, ProfileLinesRunFromTheConstraintsToTheTotal) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    // The engine is shut down and released because the child opens the same data directory.
    engine_->shutdown();
    engine_.reset();
    const storage::testing::ProfiledChild child =
        storage::testing::run_profiled_child(root_ / "profile.txt", "profiled_bulk_insert", {data_.string()});
    ASSERT_EQ(child.exit_code, 0) << child.printed;
    // The 3 skips the mark itself, "--" and its line end.
    std::istringstream in(child.printed.substr(child.printed.find("--\n") + 3));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[insert-profile] stage=direct_bulk_")) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 3u) << child.printed;
    // The first and last stages are fixed by position. Those in between are searched for by name,
    // so their order is not checked.
    EXPECT_TRUE(
        lines.front().starts_with("[insert-profile] stage=direct_bulk_key_prepare rows=3 elapsed_us="))
        << lines.front();
    EXPECT_TRUE(lines.back().starts_with("[insert-profile] stage=direct_bulk_total rows=3 elapsed_us="))
        << lines.back();
    // The table is not HOT, which is why the feeding stage reports 0 rows while the others report
    // 3.
    for (const char* stage :
         {"stage=direct_bulk_constraints rows=3", "stage=direct_bulk_write rows=3", "stage=direct_bulk_should_feed rows=0",
          "stage=direct_bulk_else_branch rows=3", "stage=direct_bulk_index_refresh rows=3"}) {
        EXPECT_NE(child.printed.find(stage), std::string::npos) << stage;
    }
}

class HotFeedTest : public BulkInsertTest {
  protected:
    // Takes the settings as an argument so a test can shrink the store's memory limit before the
    // engine opens.
    void create_hot(config::EngineStorageSettings s) {
        open_with(s);
        ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    }
    // Looked up at each call: a failed feed removes the store, and a pointer kept from before
    // would hide that.
    std::shared_ptr<storage::hot_store::HotStore> store() { return engine_->hot_store()->get("main", "h"); }
};

TEST_F(HotFeedTest, TheResidentStoreTakesTheRowsAndAnEmptyMessageEmptiesIt) {
    create_hot(settings());
    EXPECT_EQ(bulk(hot_rows("h", {1, 2, 3})), "3");
    ASSERT_TRUE(store());
    EXPECT_EQ(store()->resident_rows(), 3u);
    EXPECT_EQ(bulk(hot_rows("h", {})), "0");
    // Holds for a store that is gone as well as for one without rows; either way no stale rows are
    // served.
    EXPECT_FALSE(store() && store()->resident_rows() > 0);

    // In bulk-import mode the store is not fed; the table is marked as missing rows from it.
    EXPECT_EQ(bulk(hot_rows("h", {4}), true), "1");
    EXPECT_FALSE(store() && store()->resident_rows() > 0);
    EXPECT_FALSE(engine_->memtables()->is_partition_unmarked("main", "h", ""));
}

TEST_F(HotFeedTest, AFailedWritePutsTheCoverageBack) {
    auto faults = std::make_shared<platform::FaultInjector>();
    config::EngineStorageSettings s = settings();
    open_with(s, {.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    ASSERT_EQ(bulk(hot_rows("h", {1, 2})), "2");
    store()->mark_all_covered();
    // Added after the first two rows are in, so it hits the segment write of the third.
    faults->add({platform::FileOp::Write, EIO, ".dat"});
    EXPECT_NE(bulk(hot_rows("h", {3})), "1");
    ASSERT_TRUE(store());
    // The write did not happen, so the store still matches the table: its coverage returns, and it
    // holds the two earlier rows without the third.
    EXPECT_TRUE(store()->covers_partition(std::nullopt));
    EXPECT_EQ(store()->resident_rows(), 2u);
}

TEST_F(HotFeedTest, AFailedFeedIsLoggedAndTheWriteStands) {
    config::EngineStorageSettings s = settings();
    // No row fits into one byte, so the feed fails after the segments have been written.
    s.hot_store_memory_limit_bytes = 1;
    create_hot(s);
    common::log::ScopedCapture logs;
    EXPECT_EQ(bulk(hot_rows("h", {1, 2, 3})), "3");
    EXPECT_TRUE(logs.sink().contains(
        "direct bulk insert persisted, but feeding hot store failed; resident fast path disabled"));
    EXPECT_EQ(stored_ids("h"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    // The unfinished feed threw the resident store away.
    EXPECT_FALSE(store());
    // The store is gone but the table is marked stale, while the answer, the stored rows and the
    // row count stand.
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(row_count("h"), 3);
}

KORVEL_ENGINE_CHILD(bulk_insert_killed_before_refresh) {
    // Ends the process when the rows are in the segments and the index does not know them yet, the
    // gap the test below examines.
    child.faults.kill_at(std::string(bulk::kAfterSegmentWrite));
    net::insert_bulk_payload(child.engine, "main", BulkEngineTest::rows_of("t", {1, 2, 3}), false, "root");
}

TEST_F(BulkInsertTest, ACrashBeforeTheIndexRefreshLosesNoKey) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    engine_->shutdown();
    engine_.reset();
    // A fatal failure inside the helper would leave just the helper; the wrapper ends this test
    // too.
    ASSERT_NO_FATAL_FAILURE(run_killed_child("bulk_insert_killed_before_refresh"));
    open();
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    // Id 2 was never added to the index by the killed process, so opening or checking has to
    // recover it from the segments. Id 4 then shows that new keys are still accepted.
    EXPECT_EQ(bulk(rows_of("t", {2})), "duplicate primary key for table 't'");
    EXPECT_EQ(bulk(rows_of("t", {4})), "1");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
