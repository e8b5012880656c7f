// UPDATE inside an explicit transaction: nobody else sees the new values before COMMIT, a row updated twice
// is found only in its new version, a segment row's new version lands in its file's partition, a failed
// write-back leaves the transaction as it was (also when its own clean-up fails), change events wait for
// COMMIT, and the tables transactional DML refuses are refused before anything is staged.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "dml_test_util.h"
#include "sql/execution/txn_dml/txn_entry.h"
#include "sql/execution/txn_dml/update_staging.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace txn_dml = execution::txn_dml;
namespace dml_update = execution::dml_update;
namespace evlog = common::log;

class TxnUpdate : public DmlEngineTest {
  protected:
    // t (id, v) with ids 1..4 sealed in a segment and 5, 6 in a committed memtable; v = 10 * id.
    void two_homes(const std::string& table = "t", const std::string& partition_by = "") {
        const bool partitioned = !partition_by.empty();
        run("CREATE TABLE " + table + " (p INT64, id INT64, v INT64)" + (partitioned ? " PARTITION BY p" : ""));
        run("INSERT INTO " + table + " VALUES (1, 1, 10), (1, 2, 20), (2, 3, 30), (2, 4, 40)");
        seal(table);
        run("INSERT INTO " + table + " VALUES (1, 5, 50), (2, 6, 60)");
    }
    void open_faulty() {
        faults_ = std::make_shared<platform::FaultInjector>();
        open_small({.files = platform::FileLayer(faults_)});
    }
    // "id:v" of every row `s` sees, sorted by id.
    std::vector<std::string> rows(Session& s, const std::string& table = "t") {
        std::vector<std::string> out;
        for (const auto& r : display_rows(run(s, "SELECT id, v FROM " + table + " ORDER BY id"))) {
            out.push_back(r.at(0) + ":" + r.at(1));
        }
        return out;
    }
    std::uint64_t updated(const std::string& sql) {
        return std::get<QueryResult::Affected>(run(sql).value).count;
    }
    // The partitions of the memtables the session's transaction owns, sorted.
    std::multiset<std::string> own_partitions() const {
        std::multiset<std::string> out;
        for (const auto& m : engine_->memtables()->owned_memtables(session_.txn_id)) out.insert(m->partition());
        return out;
    }
    std::shared_ptr<platform::FaultInjector> faults_;
    Session other_{.user = "root", .database = "main"};
};

TEST_F(TxnUpdate, OthersSeeTheOldValuesUntilCommitAndTheNewOnesAfter) {
    two_homes();
    const std::vector<std::string> before = rows(other_);
    const std::int64_t row_count = table_meta("main", "t")->row_count;
    run("BEGIN");
    EXPECT_EQ(updated("UPDATE t SET v = 99 WHERE id = 2 OR id = 5"), 2u);
    EXPECT_EQ(rows(other_), before);
    EXPECT_EQ(rows(session_), (std::vector<std::string>{"1:10", "2:99", "3:30", "4:40", "5:99", "6:60"}));
    // Both old versions are deferred deletes: the table is the transaction's until it ends.
    EXPECT_EQ(error_of(other_, "UPDATE t SET v = 1 WHERE id = 1"),
              "resource busy: table 'main.t' is pinned by an open transaction; retry after it commits or rolls back");
    run(other_, "BEGIN");
    EXPECT_EQ(error_of(other_, "UPDATE t SET v = 1 WHERE id = 1"),
              "resource busy: table 'main.t' is being modified by another open transaction; retry after it commits "
              "or rolls back");
    run(other_, "ROLLBACK");

    run("COMMIT");
    const std::vector<std::string> after{"1:10", "2:99", "3:30", "4:40", "5:99", "6:60"};
    EXPECT_EQ(rows(other_), after);
    EXPECT_EQ(count("t"), 6);
    // An UPDATE moves rows, it adds or removes none.
    EXPECT_EQ(table_meta("main", "t")->row_count, row_count);

    // The same after ROLLBACK: nothing of the statement is left anywhere.
    run("BEGIN");
    EXPECT_EQ(updated("UPDATE t SET v = 7"), 6u);
    run("ROLLBACK");
    EXPECT_EQ(rows(other_), after);
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
}

TEST_F(TxnUpdate, ARowUpdatedTwiceIsFoundOnlyInItsNewVersion) {
    two_homes();
    run("BEGIN");
    EXPECT_EQ(updated("UPDATE t SET v = 21 WHERE id = 2 OR id = 6"), 2u);
    // The old versions are no match any more, whatever their values.
    EXPECT_EQ(updated("UPDATE t SET v = 0 WHERE v = 20 OR v = 60"), 0u);
    // The new versions are the transaction's pending rows and are rewritten where they are.
    const std::multiset<std::string> partitions = own_partitions();
    EXPECT_EQ(updated("UPDATE t SET v = 22 WHERE id = 2 OR id = 6"), 2u);
    EXPECT_EQ(own_partitions(), partitions);
    run("COMMIT");
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:22", "3:30", "4:40", "5:50", "6:22"}));
    EXPECT_EQ(count("t"), 6);
}

TEST_F(TxnUpdate, RowsInsertedByTheTransactionAreRewrittenInPlaceAndPinNothing) {
    two_homes();
    run("BEGIN");
    run("INSERT INTO t VALUES (1, 7, 70)");
    EXPECT_EQ(updated("UPDATE t SET v = 71 WHERE id = 7"), 1u);
    EXPECT_FALSE(engine_->txn_mutations()->pinned_by_other_txn(session_.txn_id + 1000, "main", "t"));
    EXPECT_EQ(own_partitions().size(), 1u);
    run("COMMIT");
    EXPECT_EQ(ints("SELECT v FROM t WHERE id = 7"), (std::vector<std::int64_t>{71}));
}

TEST_F(TxnUpdate, ASegmentRowsNewVersionLandsInThePartitionItsFileIsNamedFor) {
    struct Case {
        const char* table;
        const char* partition_by;
    };
    for (const Case c : {Case{"parted", "p"}, Case{"plain", ""}}) {
        SCOPED_TRACE(c.table);
        two_homes(c.table, c.partition_by);
        run("BEGIN");
        EXPECT_EQ(updated(std::string("UPDATE ") + c.table + " SET v = 33 WHERE id = 3"), 1u);
        const std::multiset<std::string> partitions = own_partitions();
        ASSERT_EQ(partitions.size(), 1u);
        const std::string expected = std::string(c.partition_by).empty() ? "" : "2";
        EXPECT_EQ(*partitions.begin(), expected);
        run("COMMIT");
        EXPECT_EQ(ints(std::string("SELECT v FROM ") + c.table + " WHERE p = 2 AND id = 3"),
                  (std::vector<std::int64_t>{33}));
        EXPECT_EQ(count(c.table), 6);
    }
}

// The statement's whole charge is weighed against what the transaction holds already, before anything is
// written.
TEST_F(TxnUpdate, AStatementThatWouldTakeTheTransactionPastItsBudgetIsRefusedUnwritten) {
    two_homes();
    run("BEGIN");
    storage::memtable::TxnMutations& buffer = *engine_->txn_mutations();
    const std::uint64_t budget = storage::memtable::txn_mutations::mutation_budget_bytes();
    const std::uint64_t held = budget - 100 - buffer.charged_bytes(session_.txn_id);
    buffer.charge(session_.txn_id, "main", "elsewhere", held);
    const std::uint64_t charged = buffer.charged_bytes(session_.txn_id);

    const std::string error = error_of("UPDATE t SET v = 99 WHERE id = 2 OR id = 5");
    const std::string head = "resource busy: transaction UPDATE would charge ";
    const std::string tail = fmt::format(
        " bytes against the {} byte in-memory mutation budget; commit or roll back and split the work", budget);
    ASSERT_TRUE(error.starts_with(head) && error.ends_with(tail)) << error;
    EXPECT_GT(std::stoull(error.substr(head.size())), budget);
    EXPECT_EQ(buffer.charged_bytes(session_.txn_id), charged);
    EXPECT_FALSE(buffer.is_table_pinned("main", "t"));
    EXPECT_TRUE(own_partitions().empty());

    buffer.release_charge(session_.txn_id, held);
    EXPECT_EQ(updated("UPDATE t SET v = 99 WHERE id = 2 OR id = 5"), 2u);
    run("ROLLBACK");
}

// Rows a flush claimed before the statement's locks are in no memtable and no segment until it lands: the
// statement waits for it instead of leaving them out.
TEST_F(TxnUpdate, RowsOfAFlushInFlightAreWaitedForNotMissed) {
    open_faulty();
    run("CREATE TABLE t (p INT64, id INT64, v INT64)");
    run("INSERT INTO t VALUES (1, 1, 10), (1, 2, 20)");
    FlushHold hold(*faults_);
    std::thread flusher([&] { engine_->flush_table_buffers("main", "t"); });
    ASSERT_TRUE(hold.wait_held());
    run("BEGIN");
    std::future<std::uint64_t> update =
        std::async(std::launch::async, [&] { return updated("UPDATE t SET v = 99"); });
    EXPECT_EQ(update.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    hold.release();
    EXPECT_EQ(update.get(), 2u);
    flusher.join();
    run("COMMIT");
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:99", "2:99"}));
}

// Rows a bulk write keeps in a segment still being written are the table's rows like any other: the
// statement must not leave them out.
TEST_F(TxnUpdate, RowsOfASegmentStillBeingWrittenAreUpdatedToo) {
    open();  // segments big enough to stay open after the write
    run("CREATE TABLE t (p INT64, id INT64, v INT64)");
    const auto meta = table_meta("main", "t");
    const auto column = [](std::vector<std::int64_t> values) {
        types::ColumnArray out = types::ColumnArray::with_capacity(types::DataType::Int64, values.size());
        for (const std::int64_t v : values) out.push_scalar(types::ScalarValue::int64(v));
        return out;
    };
    ASSERT_EQ(engine_->bulk().insert_bulk_batch("main", "t", *meta,
                                         types::RecordBatch::try_new(types::Schema{meta->columns},
                                                                     {column({1, 1, 1}), column({1, 2, 3}),
                                                                      column({10, 20, 30})}),
                                         true),
              3u);
    ASSERT_GT(engine_->segment_manager()->active_segment_rows("main", "t"), 0u);
    run("BEGIN");
    EXPECT_EQ(updated("UPDATE t SET v = 99 WHERE id >= 2"), 2u);
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    run("COMMIT");
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:99", "3:99"}));
    open();
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:99", "3:99"}));
}

// A segment's stored delete bitmap covers no more rows than it had at its last DELETE, none at all before
// one: the rows past its end are live and the statement matches them.
TEST_F(TxnUpdate, SegmentRowsPastTheEndOfTheStoredDeleteBitmapAreMatched) {
    open();  // segments big enough to be taken up again by the next flush
    const auto insert = [&](const std::string& table, int from, int to) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int id = from; id < to; ++id) sql += fmt::format("{}(1, {}, {})", id == from ? "" : ", ", id, id);
        run(sql);
    };
    struct Case {
        const char* name;
        bool grown;  // a DELETE, then more rows flushed into the same segment
        const char* where;
        std::uint64_t matched;
    };
    const std::vector<Case> cases{{"no DELETE yet", false, "id = 5", 1},
                                  {"rows appended after a DELETE", true, "id >= 100", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = c.grown ? "grown" : "clean";
        run("CREATE TABLE " + table + " (p INT64, id INT64, v INT64)");
        insert(table, 0, 100);
        ASSERT_EQ(error_of("FLUSH TABLE " + table), "ok");
        if (c.grown) {
            run("DELETE FROM " + table + " WHERE id = 0");
            insert(table, 100, 300);
            ASSERT_EQ(error_of("FLUSH TABLE " + table), "ok");
        }
        run("BEGIN");
        EXPECT_EQ(updated(std::string("UPDATE ") + table + " SET v = -1 WHERE " + c.where), c.matched);
        run("COMMIT");
        EXPECT_EQ(count(table, "v = -1"), static_cast<std::int64_t>(c.matched));
    }
}

// A flush while the transaction holds deferred deletes of a segment does not take that segment up again for
// its rows: the deletes still land at COMMIT, and nothing of the transaction is left after ROLLBACK.
TEST_F(TxnUpdate, AFlushBesideStagedDeletesLeavesTheirSegmentsToTheCommit) {
    open();  // segments small enough to be taken up again by the next flush
    struct Case {
        const char* name;
        bool update;  // else DELETE
        bool commit;  // else ROLLBACK
    };
    const std::vector<Case> cases{{"UPDATE, COMMIT", true, true},
                                  {"UPDATE, ROLLBACK", true, false},
                                  {"DELETE, COMMIT", false, true},
                                  {"DELETE, ROLLBACK", false, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = fmt::format("h{}", n++);
        run("CREATE TABLE " + table + " (id INT64, v INT64) PARTITION BY HASH(id, 4)");
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int id = 1; id <= 10; ++id) sql += fmt::format("{}({}, {})", id == 1 ? "" : ", ", id, id);
        run(sql);
        ASSERT_EQ(error_of("FLUSH TABLE " + table), "ok");
        run("BEGIN");
        for (const int id : {3, 2}) {
            const std::string statement = c.update ? fmt::format("UPDATE {} SET v = -{} WHERE id = {}", table, id, id)
                                                   : fmt::format("DELETE FROM {} WHERE id = {}", table, id);
            EXPECT_EQ(run(statement).affected_count(), 1u);
        }
        sql = "INSERT INTO " + table + " VALUES ";
        for (int id = 11; id <= 3010; ++id) sql += fmt::format("{}({}, {})", id == 11 ? "" : ", ", id, id);
        run(other_, sql);
        ASSERT_EQ(error_of(other_, "FLUSH TABLE " + table), "ok");
        ASSERT_EQ(error_of(c.commit ? "COMMIT" : "ROLLBACK"), "ok");
        const auto check = [&] {
            const bool deleted = c.commit && !c.update;
            EXPECT_EQ(count(table), deleted ? 3008 : 3010);
            const std::vector<std::int64_t> values = ints("SELECT v FROM " + table + " WHERE id = 2 OR id = 3");
            if (!c.commit) {
                EXPECT_EQ(values, (std::vector<std::int64_t>{2, 3}));
            }
            if (c.commit && c.update) {
                EXPECT_EQ(values, (std::vector<std::int64_t>{-3, -2}));
            }
            if (deleted) {
                EXPECT_TRUE(values.empty());
            }
        };
        check();
        open();
        check();
    }
}

// A write-back that fails once the new versions were appended takes them back with their buffer entries:
// the transaction holds what it held before and goes on.
TEST_F(TxnUpdate, AWriteBackFailureAfterTheNewRowsWereAppendedLeavesNoRowAndNoEntry) {
    open_faulty();
    two_homes();
    run("BEGIN");
    run("INSERT INTO t VALUES (1, 7, 70)");
    storage::memtable::TxnMutations& buffer = *engine_->txn_mutations();
    const std::uint64_t charged = buffer.charged_bytes(session_.txn_id);
    const std::multiset<std::string> partitions = own_partitions();
    faults_->on_crash_point([](std::string_view step) {
        if (step == txn_dml::kTxnUpdateAfterNewVersions) throw DbError::io_errno(EIO);
    });
    EXPECT_NE(error_of("UPDATE t SET v = 99 WHERE id = 2 OR id = 5 OR id = 7"), "ok");
    faults_->on_crash_point({});

    EXPECT_EQ(buffer.charged_bytes(session_.txn_id), charged);
    EXPECT_EQ(own_partitions(), partitions);
    EXPECT_FALSE(buffer.is_table_pinned("main", "t"));
    EXPECT_EQ(rows(session_), (std::vector<std::string>{"1:10", "2:20", "3:30", "4:40", "5:50", "6:60", "7:70"}));

    EXPECT_EQ(updated("UPDATE t SET v = 98 WHERE id = 2"), 1u);
    run("COMMIT");
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:98", "3:30", "4:40", "5:50", "6:60", "7:70"}));
}

// Nothing commits or rolls back a statement id: when throwing its rows away fails too, its buffer entries
// must go all the same, and the failure is told.
TEST_F(TxnUpdate, AFailedDiscardStillTakesTheStatementsEntriesAndIsLogged) {
    open_faulty();
    two_homes();
    run("BEGIN");
    storage::memtable::TxnMutations& buffer = *engine_->txn_mutations();
    const std::uint64_t charged = buffer.charged_bytes(session_.txn_id);
    faults_->on_crash_point([](std::string_view step) {
        if (step == txn_dml::kTxnUpdateAfterNewVersions) throw DbError::io_errno(EIO);
        if (step == txn_dml::kTxnUpdateBeforeDiscard) throw DbError::storage("discard refused");
    });
    evlog::ScopedCapture capture;
    EXPECT_EQ(error_of("UPDATE t SET v = 99 WHERE id = 2 OR id = 5"), "storage error: discard refused");
    faults_->on_crash_point({});

    std::vector<evlog::Event> logged;
    for (const evlog::Event& e : capture.sink().events()) {
        if (e.message == "transactional UPDATE staging rollback failed; staged images may linger invisibly") {
            logged.push_back(e);
        }
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, evlog::Level::Error);
    EXPECT_EQ(log_field(logged[0], "db"), "main");
    EXPECT_EQ(log_field(logged[0], "table"), "t");
    EXPECT_EQ(log_field(logged[0], "error"), "storage error: discard refused");
    const std::uint64_t statement_id = std::stoull(log_field(logged[0], "txn_id"));
    EXPECT_NE(statement_id, session_.txn_id);
    EXPECT_EQ(buffer.charged_bytes(statement_id), 0u);
    EXPECT_EQ(buffer.take_for_commit(statement_id), std::nullopt);
    EXPECT_EQ(buffer.charged_bytes(session_.txn_id), charged);
    EXPECT_FALSE(buffer.is_table_pinned("main", "t"));

    // The rows that could not be thrown away stay under the statement id, seen by nobody.
    EXPECT_EQ(rows(session_), (std::vector<std::string>{"1:10", "2:20", "3:30", "4:40", "5:50", "6:60"}));
    run("COMMIT");
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"1:10", "2:20", "3:30", "4:40", "5:50", "6:60"}));
}

// Only a missing table directory means no segments; one that cannot be looked at fails the statement
// instead of updating the memtable rows alone.
TEST_F(TxnUpdate, AnUnreadableTableDirectoryFailsTheStatementAndStagesNothing) {
    open_faulty();
    two_homes();
    run("BEGIN");
    const std::string dir = table_dir("t").string();
    struct Case {
        platform::FileOp op;
        int error;
    };
    for (const Case c : {Case{platform::FileOp::Stat, EACCES}, Case{platform::FileOp::Stat, EIO},
                         Case{platform::FileOp::List, EACCES}, Case{platform::FileOp::List, EIO}}) {
        SCOPED_TRACE(c.error);
        faults_->add({c.op, c.error, dir, 0, 0});
        EXPECT_NE(error_of("UPDATE t SET v = 99"), "ok");
        faults_->clear();
        EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
        EXPECT_TRUE(own_partitions().empty());
    }
    EXPECT_EQ(updated("UPDATE t SET v = 99"), 6u);
    run("ROLLBACK");
}

TEST_F(TxnUpdate, TablesTransactionalDmlRefusesAreRefusedBeforeAnythingIsStaged) {
    struct Case {
        const char* ddl;
        const char* reason;
    };
    const Case cases[] = {
        {"CREATE TABLE k (id INT64, v INT64, UNIQUE KEY uk (id))", "UNIQUE index"},
        {"CREATE TABLE k (id INT64 PRIMARY KEY, ts TIMESTAMP, v INT64) TTL ts 86400", "PRIMARY KEY"},
        {"CREATE TABLE k (ts TIMESTAMP, v INT64) HOT BY (ts) INDEX (v)", "HOT table"},
        {"CREATE TABLE k (ts TIMESTAMP, v INT64) TTL ts 86400", "TTL table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ddl);
        run(c.ddl);
        run("BEGIN");
        EXPECT_EQ(error_of("UPDATE k SET v = 1"),
                  std::string("SQL error: DML on table 'main.k' inside an explicit transaction is not supported (") +
                      c.reason + "); commit or roll back first");
        EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "k"));
        run("ROLLBACK");
        run("DROP TABLE k");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
