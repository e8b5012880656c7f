// The TTL purge over an engine on a fake wall clock: the expiry instant to the microsecond, rows still in
// memtables going with their partition's files, the catalog entries and row count, the replication
// event; the tables it never touches; entries without files; the pinned table; files that will not go.

#include <mutex>

#include "base/log.h"
#include "storage/segment/context.h"
#include "ttl_purge_test_util.h"
#include "support/ignoring_replication_log.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Keeps the removal events it is given.
class TtlRecordingLog : public korvel::test::IgnoringReplicationLog {
  public:
    // The pass hands over its event here, and the log stores it whole instead of acting on it. The
    // mutex also covers removals(), so a reader cannot catch the vector while it grows.
    void submit_removal_event(storage::segment::SegmentsRemovedEvent event) override {
        std::lock_guard lock(mu_);
        removals_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a test can index the result freely even if another
    // event arrives later.
    std::vector<storage::segment::SegmentsRemovedEvent> removals() const {
        std::lock_guard lock(mu_);
        return removals_;
    }

  private:
    // Mutable because the const removals() has to lock it too.
    mutable std::mutex mu_;
    std::vector<storage::segment::SegmentsRemovedEvent> removals_;
};

// Small segments stay active below the default seal size; with a 1-byte seal size every FLUSH seals.
TEST_F(TtlPurgeTest, AnExpiredMonthGoesWholeAtItsExpiryMicrosecond) {
    for (const std::uint64_t seal_bytes : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(seal_bytes == 0 ? "active segments" : "sealed segments");
        const std::string t = seal_bytes == 0 ? "active" : "sealed";
        // The engine of the previous round has to be closed before data_ moves to another
        // directory, since the two rounds share the fixture's members.
        close_engine();
        data_ = root_ / t;  // a data directory of its own
        open_engine(seal_bytes);
        create_month_table(t);
        insert_month(t, "2024-02", 1, 3);
        insert_month(t, "2024-03", 100, 4);
        flush(t);
        // These two rows bring February to five, three flushed and two not. The pass has to count
        // and drop both kinds to return 5.
        insert_month(t, "2024-02", 4, 2);  // only in a memtable
        set_partitions(t, {"202402", "202403"});
        const std::int64_t rows_before = table_meta("main", t)->row_count;
        ASSERT_FALSE(files_of(t, "202402").empty());
        // Compared again after the purge: the month that stays must keep exactly these files, with
        // none removed, added or renamed.
        const std::set<std::string> march = files_of(t, "202403");
        // A new log for each round, so the check for a single event counts this round alone. The
        // test keeps its own pointer to read the events after the engine has used the log.
        auto log = std::make_shared<TtlRecordingLog>();
        engine_->context()->replication().attach(log);

        common::log::ScopedCapture cap;
        // The last instant at which nothing may go. The same call one microsecond later deletes
        // five rows, which pins the boundary from both sides.
        EXPECT_EQ(purge_at(kFebruaryExpires - std::chrono::microseconds(1)), 0u);
        EXPECT_EQ(partition_rows(t), (std::vector<std::string>{"202402|5", "202403|4"}));
        EXPECT_TRUE(events_of(cap.sink(), "ttl purge: dropped expired partitions").empty());

        // Taken between the two passes, because afterwards the names are gone. It cannot include a
        // file that the second pass itself creates while flushing.
        const std::set<std::string> february = files_of(t, "202402");
        EXPECT_EQ(purge_at(kFebruaryExpires), 5u);
        EXPECT_TRUE(files_of(t, "202402").empty());  // the segments and their ".meta" sidecars
        EXPECT_EQ(files_of(t, "202403"), march);
        EXPECT_EQ(partition_rows(t), std::vector<std::string>{"202403|4"});
        EXPECT_EQ(partitions_of(t), std::vector<std::string>{"202403"});
        EXPECT_EQ(table_meta("main", t)->row_count, rows_before - 5);
        // The count is checked in the table's current record and again through read_catalog, so a
        // pass that changed only the first would fail here.
        EXPECT_EQ(read_catalog("main").get_table(t)->row_count, rows_before - 5);
        const auto events = events_of(cap.sink(), "ttl purge: dropped expired partitions");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(log_field(events[0], "table"), t);
        EXPECT_EQ(log_field(events[0], "partitions"), "1");
        EXPECT_EQ(log_field(events[0], "rows"), "5");

        // One event names every removed segment file (the flush of the memtable rows made one more).
        const auto removals = log->removals();
        ASSERT_EQ(removals.size(), 1u);
        EXPECT_EQ(removals[0].database, "main");
        EXPECT_EQ(removals[0].table, t);
        std::set<std::string> removed(removals[0].segments.begin(), removals[0].segments.end());
        // The set drops duplicates, so equal sizes mean that the event named no file twice.
        EXPECT_EQ(removed.size(), removals[0].segments.size());
        // Checked in one direction only: each data file seen earlier must be in the event, but the
        // event may name more. Names without the .dat ending are skipped here.
        for (const std::string& name : february) {
            if (name.ends_with(".dat")) {
                EXPECT_TRUE(removed.contains(name)) << name;
            }
        }
        for (const std::string& name : removed) EXPECT_TRUE(name.starts_with("p202402_") && name.ends_with(".dat"));

        // The partition takes new rows again, into files of its own.
        insert_month(t, "2024-02", 7, 1);
        // Without this flush the new row could still be in memory, and the check for files below
        // would have nothing to find.
        flush(t);
        EXPECT_EQ(partition_rows(t), (std::vector<std::string>{"202402|1", "202403|4"}));
        EXPECT_FALSE(files_of(t, "202402").empty());
    }
}

// Each table misses one condition: partitions by hash, partitions by plain value, a TTL on a
// column other than the partitioning one, or no TTL at all. The rows are ten years old when the
// pass runs, so age is not what spares them.
TEST_F(TtlPurgeTest, TablesOutsideTheRuleAreNeverPurged) {
    open_engine();
    struct Case {
        const char* name;
        const char* create;
    };
    // Filled in the order of cases, so index i means the same table in both.
    std::vector<std::vector<std::string>> rows_before;
    const Case cases[] = {
        {"by_hash", "CREATE TABLE by_hash (ts TIMESTAMP, id INT64) PARTITION BY HASH(id, 4) TTL (ts, 60)"},
        {"by_value", "CREATE TABLE by_value (ts TIMESTAMP, id INT64) PARTITION BY id TTL (ts, 60)"},
        {"othercol", "CREATE TABLE othercol (ts TIMESTAMP, other TIMESTAMP, id INT64) PARTITION BY MONTH(ts) "
                     "TTL (other, 60)"},
        {"nottl", "CREATE TABLE nottl (ts TIMESTAMP, id INT64) PARTITION BY MONTH(ts)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(error_of(c.create), "ok");
        // Only othercol has a column between ts and id, so its row becomes ('2020-01-10 00:00:00',
        // '2020-01-01 00:00:00', 1) while the others get two values.
        const std::string other = std::string(c.name) == "othercol" ? "'2020-01-01 00:00:00', " : "";
        ASSERT_EQ(error_of(std::string("INSERT INTO ") + c.name + " VALUES ('2020-01-10 00:00:00', " + other + "1)"),
                  "ok");
        flush(c.name);
        // Both keys read as dates long past, one as a month and one as a day. A pass that judged
        // tables by their entry names alone would drop them.
        set_partitions(c.name, {"202001", "20200110"});
        rows_before.push_back(partition_rows(c.name));
    }
    common::log::ScopedCapture cap;
    EXPECT_EQ(purge_at(ttl_utc(2030, 1, 1)), 0u);
    EXPECT_TRUE(events_of(cap.sink(), "ttl purge: dropped expired partitions").empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // One partition holds the row; the catalog's entries are listed beside it.
        ASSERT_EQ(std::count_if(rows_before[i].begin(), rows_before[i].end(),
                                [](const std::string& r) { return !r.ends_with("|0"); }),
                  1);
        // Compared with a snapshot for each table, because the key that holds the row depends on
        // how that table is partitioned.
        EXPECT_EQ(partition_rows(c.name), rows_before[i]);
        EXPECT_EQ(partitions_of(c.name), (std::vector<std::string>{"202001", "20200110"}));
    }
}

// Four entries, one for each outcome: 202001 is expired and has no files, 2024x is not a date,
// 209912 lies far ahead, and 202405 is the current month and holds rows.
TEST_F(TtlPurgeTest, ExpiredEntriesWithoutFilesGoAndKeysWithoutADateStay) {
    open_engine();
    create_month_table("t");
    insert_month("t", "2024-05", 1, 2);
    flush("t");
    set_partitions("t", {"202001", "2024x", "209912", "202405"});
    common::log::ScopedCapture cap;
    // The result counts rows, not partitions, so it is 0 even though this pass drops the entry
    // 202001.
    EXPECT_EQ(purge_at(ttl_utc(2024, 5, 20)), 0u);
    EXPECT_EQ(partitions_of("t"), (std::vector<std::string>{"2024x", "209912", "202405"}));
    const auto events = events_of(cap.sink(), "ttl purge: dropped expired partitions");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(log_field(events[0], "partitions"), "1");
    EXPECT_EQ(log_field(events[0], "rows"), "0");
    // The entries kept stay listed, empty.
    EXPECT_EQ(partition_rows("t"), (std::vector<std::string>{"202405|2", "2024x|0", "209912|0"}));
    // Dropping an entry has to reach the catalog that read_catalog returns even when no row was
    // deleted: four entries went in and three remain.
    EXPECT_EQ(read_catalog("main").get_table("t")->partitions.size(), 3u);
}

TEST_F(TtlPurgeTest, ATableAnOpenTransactionWroteToWaitsForIt) {
    open_engine();
    create_month_table("t");
    insert_month("t", "2024-02", 1, 2);
    flush("t");
    Session txn{.user = "root", .database = "main"};
    ASSERT_EQ(error_of(txn, "BEGIN"), "ok");
    ASSERT_EQ(error_of(txn, "INSERT INTO t VALUES ('2024-02-11 00:00:00', 3)"), "ok");
    // The open transaction holds back the whole table, including the two rows that were committed
    // and flushed before it began.
    EXPECT_EQ(purge_at(kFebruaryExpires), 0u);
    EXPECT_FALSE(files_of("t", "202402").empty());
    ASSERT_EQ(error_of(txn, "COMMIT"), "ok");
    // The two earlier rows plus the one just committed. The test does not flush that last row, so
    // the pass has to deal with it as well.
    EXPECT_EQ(purge_at(kFebruaryExpires), 3u);
    EXPECT_TRUE(files_of("t", "202402").empty());
    EXPECT_TRUE(partition_rows("t").empty());
}

// Transient errors are tried 5 times with waits of 50 ms doubling, others once; either way the file and
// with it the catalog entry stay for the next pass, while the partition's other files go.
TEST_F(TtlPurgeTest, AFileThatWillNotGoKeepsItsPartitionForTheNextPass) {
    struct Case {
        const char* name;
        int error;
        std::uint32_t failures;
        std::vector<std::int64_t> waits;
    };
    // The failure count equals the number of tries in one pass, so the fault is used up when the
    // next pass starts. Five tries have four gaps between them, hence 50, 100, 200 and 400; a
    // single try has none.
    const Case cases[] = {
        {"busy", EBUSY, 5, {50, 100, 200, 400}},
        {"io", EIO, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = std::make_shared<platform::FaultInjector>();
        open_engine(1, faults);
        const std::string t = std::string("t_") + c.name;
        create_month_table(t);
        insert_month(t, "2024-02", 1, 2);
        flush(t);
        insert_month(t, "2024-02", 3, 3);
        flush(t);
        set_partitions(t, {"202402"});
        const std::set<std::string> before = files_of(t, "202402");
        // The two flushes must have produced two separate files, or there would be no second file
        // to show that the rest of the partition still goes.
        ASSERT_TRUE(before.contains("p202402_0001.dat") && before.contains("p202402_0002.dat"));
        faults->add({platform::FileOp::Unlink, c.error, t + "/p202402_0001.dat", 0, c.failures});
        // Starts the list afresh, so the comparison below sees only the waits of the coming pass
        // and not those of an earlier case.
        waits_ms_.clear();

        common::log::ScopedCapture cap;
        // Only the three rows of the second file count as deleted. The two in the file that stayed
        // are still listed and are returned by the next pass.
        EXPECT_EQ(purge_at(kFebruaryExpires), 3u);
        EXPECT_EQ(waits_ms_, c.waits);
        const auto warnings = events_of(cap.sink(), "ttl purge: failed to remove segment file");
        // One warning for the file, not one for each try: the busy case fails five times and still
        // logs once.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(log_field(warnings[0], "path").find("p202402_0001.dat"), std::string::npos);
        EXPECT_TRUE(files_of(t, "202402").contains("p202402_0001.dat"));
        EXPECT_FALSE(files_of(t, "202402").contains("p202402_0002.dat"));
        EXPECT_EQ(partitions_of(t), std::vector<std::string>{"202402"});
        EXPECT_EQ(partition_rows(t), std::vector<std::string>{"202402|2"});

        EXPECT_EQ(purge_at(kFebruaryExpires), 2u);
        EXPECT_TRUE(files_of(t, "202402").empty());
        EXPECT_TRUE(partitions_of(t).empty());
        EXPECT_TRUE(partition_rows(t).empty());
        // The capture spans both passes, so a count still at 1 means the second pass logged no
        // further failure.
        EXPECT_EQ(events_of(cap.sink(), "ttl purge: failed to remove segment file").size(), 1u);
    }
}

TEST_F(TtlPurgeTest, AFailedCatalogSaveKeepsTheRecordAndTheNextPassFinishes) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_engine(1, faults);
    create_month_table("t");
    insert_month("t", "2024-02", 1, 2);
    insert_month("t", "2024-03", 10, 1);
    flush("t");
    set_partitions("t", {"202402", "202403"});
    const std::int64_t rows_before = table_meta("main", "t")->row_count;
    // Added after the setup and limited to one failure, so it is the save of the first pass that
    // breaks and the second can succeed.
    faults->add({platform::FileOp::Rename, EIO, "main.json", 0, 1});
    try {
        purge_at(kFebruaryExpires);
        // Reached only if purge_at returns normally; the save error has to come out as an
        // exception.
        ADD_FAILURE() << "the pass succeeded";
    } catch (const DbError& e) {
        // Only the prefix with the table's name is checked, since the text after it comes from the
        // underlying error.
        EXPECT_TRUE(e.message().starts_with("ttl purge: failed to save catalog for 'main.t': ")) << e.display();
    }
    // The files went; the record in memory is the one before the pass.
    EXPECT_TRUE(files_of("t", "202402").empty());
    // The entry 202402 must survive in memory although its files are gone, because it is what lets
    // the next pass find the unfinished work.
    EXPECT_EQ(partitions_of("t"), (std::vector<std::string>{"202402", "202403"}));
    EXPECT_EQ(table_meta("main", "t")->row_count, rows_before);
    // No rows are left to delete, so the result is 0, yet this pass removes the entry, as it does
    // for any expired entry without files.
    EXPECT_EQ(purge_at(kFebruaryExpires), 0u);
    EXPECT_EQ(partitions_of("t"), std::vector<std::string>{"202403"});
    EXPECT_EQ(partition_rows("t"), std::vector<std::string>{"202403|1"});
}

// One table whose directory cannot be listed fails every pass; the others are still purged.
TEST_F(TtlPurgeTest, ATableThatKeepsFailingHoldsBackNoOther) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_engine(1, faults);
    for (const char* table : {"t1", "t2"}) {
        create_month_table(table);
        insert_month(table, "2024-02", 1, 2);
        insert_month(table, "2024-03", 10, 1);
        flush(table);
        set_partitions(table, {"202402", "202403"});
    }
    // Unlike the faults with a count of 1, this one does not run out: the listing of t1 fails in
    // both passes below.
    faults->add({platform::FileOp::List, EIO, "main/t1", 0, 0});
    for (int pass = 0; pass < 2; ++pass) {
        // The error still reaches the caller although t2 can be purged, so a pass that throws may
        // have deleted files of other tables.
        EXPECT_THROW(purge_at(kFebruaryExpires), DbError);
    }
    // Looked at after both passes, so these checks require t2 to be purged by then without saying
    // which pass did it.
    EXPECT_FALSE(files_of("t1", "202402").empty());
    EXPECT_TRUE(files_of("t2", "202402").empty());
    EXPECT_EQ(partitions_of("t2"), std::vector<std::string>{"202403"});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
