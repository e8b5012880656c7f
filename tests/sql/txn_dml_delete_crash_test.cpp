// A transaction that inserted rows and deleted committed memtable and segment rows of two tables, killed at
// every crash point its COMMIT reaches (sidecars and guards, journaled footers, the tail wait, the journal
// finalisations): reopened, no row is lost or doubled, and each table shows the transaction whole or not at
// all: its inserted rows exactly when its deletes; and the two tables agree.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "txn_dml_crash_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr std::int64_t kSealed = 6;
constexpr std::int64_t kBuffered = 6;
const std::vector<std::string> kTables = {"ta", "tb"};

class TxnDmlDeleteCrash : public TxnDmlCrashTest {
  protected:
    void SetUp() override {
        TxnDmlCrashTest::SetUp();
        make_tables(kTables, kSealed, kBuffered);
    }

    // Inserts 101..103 into each table, then deletes its even ids: three sealed rows, three buffered.
    static Stage stage() {
        Stage out;
        for (const std::string& t : kTables) {
            out.push_back(values_sql(t, 101, 104));
            out.push_back("DELETE FROM " + t + " WHERE v % 2 = 0 AND id < 100");
        }
        return out;
    }

    void expect_whole_or_nothing(const std::string& table) { (void)whole_or_nothing(table, true, true); }

    // Checks that `table` holds the transaction's inserts (when it made any) exactly when its deletes (the
    // same), and answers whether it holds them.
    bool whole_or_nothing(const std::string& table, bool inserts, bool deletes) {
        const std::map<std::int64_t, int> ids = stored_ids(table);
        for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << table << " id " << id << " doubled";
        int inserted = 0;
        int deleted = 0;
        for (std::int64_t id = 1; id <= kSealed + kBuffered; ++id) {
            if (id % 2 != 0) {
                EXPECT_EQ(ids.count(id), 1u) << table << " lost id " << id;
            } else if (ids.count(id) == 0) {
                ++deleted;
            }
        }
        for (std::int64_t id = 101; id <= 103; ++id) inserted += static_cast<int>(ids.count(id));
        const bool applied = inserts ? inserted != 0 : deleted != 0;
        EXPECT_EQ(inserted, applied && inserts ? 3 : 0) << table << ": " << inserted << " inserted rows survived";
        EXPECT_EQ(deleted, applied && deletes ? 6 : 0) << table << ": " << deleted << " deletes survived";
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSealed + kBuffered + inserted - deleted)) << table;
        return applied;
    }
};

TEST_F(TxnDmlDeleteCrash, NoRowIsLostOrDoubledWhereverTheCommitDies) {
    const std::vector<CrashPoint> points = commit_crash_points(stage());
    // The recording child committed: its result is what a COMMIT that finished leaves.
    for (const std::string& t : kTables) ASSERT_NO_FATAL_FAILURE(expect_whole_or_nothing(t));
    std::set<std::string> names;
    for (const CrashPoint& p : points) names.insert(p.first);
    // Sidecars with their guards, journaled footers and the durable wait are among the points.
    EXPECT_TRUE(names.contains("tail.sidecar.after_guard"));
    EXPECT_TRUE(names.contains("delete.after_journal"));
    EXPECT_TRUE(names.contains(std::string(kCommitAfterDurableWait)));
    EXPECT_TRUE(names.contains("commit.after_journal_finalised"));
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(point.first + " #" + std::to_string(point.second));
        ASSERT_NO_FATAL_FAILURE(kill_during_commit(stage(), point));
        for (const std::string& t : kTables) ASSERT_NO_FATAL_FAILURE(expect_whole_or_nothing(t));
        close_engine();
    }
}

// Once its rows are visible, a FLUSH of another session may take the transaction's memtable into a segment
// before the COMMIT settles the journals and guards of its deletes, which wait on that memtable's tail. The
// rows of one memtable take no commit intent: inserts beside deletes of sealed and buffered rows, and an
// UPDATE of a sealed row alone, whose old version must not come back beside the new one.
TEST_F(TxnDmlDeleteCrash, AFlushOfTheCommittedRowsBeforeTheDeletesSettleKeepsTheTransactionWhole) {
    struct Case {
        const char* name;
        Stage stage;
        bool updates;
    };
    const std::vector<Case> cases = {
        {"inserts and deletes", {values_sql("ta", 101, 104), "DELETE FROM ta WHERE v % 2 = 0 AND id < 100"}, false},
        {"an update", {"UPDATE ta SET v = 1001 WHERE id = 2"}, true},
    };
    for (const Case& c : cases) {
        for (const std::string_view step : {kCommitAfterCommitTxn, kCommitAfterDurableWait}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::string(step));
            ASSERT_NO_FATAL_FAILURE(kill_during_commit(c.stage, {std::string(step), 1}, "ta"));
            if (!c.updates) {
                (void)whole_or_nothing("ta", true, true);
            } else {
                const std::map<std::int64_t, int> ids = stored_ids("ta");
                EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSealed + kBuffered));
                for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << "ta id " << id << " doubled";
                const std::vector<std::vector<std::string>> v = display_rows(run("SELECT v FROM ta WHERE id = 2"));
                EXPECT_TRUE(v == std::vector<std::vector<std::string>>{{"2"}} ||
                            v == std::vector<std::vector<std::string>>{{"1001"}})
                    << v.size() << " rows for id 2";
            }
            close_engine();
        }
    }
}

// args: the transaction's DELETE, and "1" when the intent file that names only the anchors cannot be
// written either. The transaction inserts 101..103 into ta and runs the DELETE; from the COMMIT's durable
// wait on, no delete journal can be removed. Once the COMMIT is answered, ta's buffers are flushed, then
// the child dies.
KORVEL_ENGINE_CHILD(commit_with_stuck_journals) {
    Engine& e = child.engine;
    platform::FaultInjector& faults = child.faults;
    const bool intent_stuck = child.args.at(1) == "1";
    Session s{.user = "root", .database = "main"};
    e.execute(s, "BEGIN");
    e.execute(s, TxnDmlCrashTest::values_sql("ta", 101, 104));
    e.execute(s, child.args.at(0));
    faults.on_crash_point([&faults, intent_stuck](std::string_view step) {
        if (step != kCommitAfterDurableWait) return;
        faults.add({platform::FileOp::Unlink, EIO, ".dat.del", 0, 0});
        if (intent_stuck) faults.add({platform::FileOp::Open, EIO, ".korvel-commit.", 0, 0});
    });
    try {
        e.execute(s, "COMMIT");
    } catch (const std::exception& x) {
        std::fprintf(stderr, "COMMIT failed: %s\n", x.what());
        ::_exit(6);
    }
    (void)e.flush_table_buffers("main", "ta");
    ::raise(SIGKILL);
}

// A COMMIT whose delete journals cannot be removed (the unlink fails) is answered, but its journals still
// wait on its memtable's tail: a FLUSH must not take that memtable while they wait, or a kill after it
// would take the deletes back beside the flushed rows.
TEST_F(TxnDmlDeleteCrash, ACommitWhoseJournalsCannotBeSettledKeepsItsMemtableFromFlushes) {
    restore_start();
    run_killed_child("commit_with_stuck_journals", {"DELETE FROM ta WHERE v % 2 = 0 AND id < 100", "0"}, {.small_segments = true});
    EXPECT_TRUE(whole_or_nothing("ta", true, true)) << "the answered COMMIT was taken back";
    close_engine();
}

// The same with its deletes in a table it inserted nothing into, so they wait on an anchor: the intent that
// names only the anchors cannot be written either, so the first intent stays and judges the COMMIT at the
// next start by its memtables' tails. A FLUSH must not retire those tails meanwhile, or that start would
// take the deletes back while the flushed rows stay.
TEST_F(TxnDmlDeleteCrash, ACommitWhoseAnchoredIntentCannotBeDecidedKeepsItsMemtableFromFlushes) {
    restore_start();
    run_killed_child("commit_with_stuck_journals", {"DELETE FROM tb WHERE v % 2 = 0 AND id < 100", "1"}, {.small_segments = true});
    EXPECT_TRUE(whole_or_nothing("ta", true, false)) << "the answered COMMIT lost its rows";
    EXPECT_TRUE(whole_or_nothing("tb", false, true)) << "the answered COMMIT lost its deletes";
    close_engine();
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::engine::testing {
namespace {

// What the transaction does to each table: inserts 101..103, deletes the even ids below 100, or both.
struct TableWork {
    bool inserts = false;
    bool deletes = false;
};

struct TwoTableCase {
    const char* name;
    TableWork ta;
    TableWork tb;
};

void PrintTo(const TwoTableCase& c, std::ostream* os) { *os << c.name; }

class TxnTwoTableCommitCrash : public TxnDmlDeleteCrash, public ::testing::WithParamInterface<TwoTableCase> {
  protected:
    static Stage stage_of(const TwoTableCase& c) {
        Stage out;
        for (const auto& [table, work] : {std::pair{"ta", c.ta}, std::pair{"tb", c.tb}}) {
            if (work.inserts) out.push_back(values_sql(table, 101, 104));
            if (work.deletes) out.push_back(std::string("DELETE FROM ") + table + " WHERE v % 2 = 0 AND id < 100");
        }
        return out;
    }
};

TEST_P(TxnTwoTableCommitCrash, TheTransactionIsWholeOrAbsentOverBothTablesWhereverTheCommitDies) {
    const TwoTableCase c = GetParam();
    const Stage stage = stage_of(c);
    const std::vector<CrashPoint> points = commit_crash_points(stage);
    EXPECT_TRUE(whole_or_nothing("ta", c.ta.inserts, c.ta.deletes));
    EXPECT_TRUE(whole_or_nothing("tb", c.tb.inserts, c.tb.deletes));
    close_engine();
    std::set<std::string> names;
    for (const CrashPoint& p : points) names.insert(p.first);
    EXPECT_TRUE(names.contains(std::string(kCommitAfterCommitTxn)));
    EXPECT_TRUE(names.contains("tail.commit.after_write"));
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(point.first + " #" + std::to_string(point.second));
        ASSERT_NO_FATAL_FAILURE(kill_during_commit(stage, point));
        const bool a = whole_or_nothing("ta", c.ta.inserts, c.ta.deletes);
        const bool b = whole_or_nothing("tb", c.tb.inserts, c.tb.deletes);
        EXPECT_EQ(a, b) << "one table holds the transaction and the other not";
        close_engine();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TxnTwoTableCommitCrash,
                         ::testing::Values(TwoTableCase{"InsertsIntoBoth", {true, false}, {true, false}},
                                           TwoTableCase{"InsertsAndDeletesInBoth", {true, true}, {true, true}},
                                           TwoTableCase{"InsertsIntoOneDeletesInTheOther", {true, false}, {false, true}}),
                         [](const ::testing::TestParamInfo<TwoTableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::engine::testing {
namespace {

// A DELETE outside a transaction over a segment and a memtable, killed wherever it goes: all of its
// deletes survive or none.
TEST_F(TxnDmlDeleteCrash, ADeleteOverASegmentAndAMemtableIsWholeOrAbsentWhereverItDies) {
    const std::string sql = "DELETE FROM ta WHERE v % 2 = 0";
    const std::vector<CrashPoint> points = statement_crash_points(sql);
    EXPECT_TRUE(whole_or_nothing("ta", false, true));
    close_engine();
    std::set<std::string> names;
    for (const CrashPoint& p : points) names.insert(p.first);
    EXPECT_TRUE(names.contains("tail.sidecar.after_rename"));
    EXPECT_TRUE(names.contains("delete.after_journal"));
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(point.first + " #" + std::to_string(point.second));
        ASSERT_NO_FATAL_FAILURE(kill_during_statement(sql, point));
        (void)whole_or_nothing("ta", false, true);
        close_engine();
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
