// A transaction that updated sealed-segment and committed-memtable rows of two tables, killed at every crash
// point its COMMIT reaches: reopened, every row is there exactly once, no row is lost without its new
// version, and each table shows the transaction's new values on all its updated rows or on none.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage/compaction/compactor.h"
#include "storage/compaction/records.h"
#include "storage/durable_tail/names.h"
#include "txn_dml_crash_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr std::int64_t kUpdatedSealed = 6;
constexpr std::int64_t kUpdatedBuffered = 6;
constexpr std::int64_t kUpdatedValue = 77;
const std::vector<std::string> kUpdatedTables = {"ua", "ub"};

// Odd ids: three sealed, three buffered.
bool updated_id(std::int64_t id) { return id % 2 != 0; }

class TxnDmlUpdateCrash : public TxnDmlCrashTest {
  protected:
    void SetUp() override {
        TxnDmlCrashTest::SetUp();
        make_tables(kUpdatedTables, kUpdatedSealed, kUpdatedBuffered);
    }

    static Stage stage() {
        Stage out;
        for (const std::string& t : kUpdatedTables) out.push_back(fmt::format("UPDATE {} SET v = {} WHERE v % 2 = 1", t, kUpdatedValue));
        return out;
    }

    void expect_whole_rows(const std::string& table) {
        if (!engine_) open_small();
        std::map<std::int64_t, std::vector<std::int64_t>> values;
        for (const auto& r : display_rows(run("SELECT id, v FROM " + table))) {
            values[std::stoll(r.at(0))].push_back(std::stoll(r.at(1)));
        }
        int renewed = 0;
        for (std::int64_t id = 1; id <= kUpdatedSealed + kUpdatedBuffered; ++id) {
            ASSERT_EQ(values[id].size(), 1u) << table << " id " << id << " stored " << values[id].size() << " times";
            const std::int64_t v = values[id][0];
            if (!updated_id(id)) {
                EXPECT_EQ(v, id % 10) << table << " id " << id;
            } else if (v == kUpdatedValue) {
                ++renewed;
            } else {
                EXPECT_EQ(v, id % 10) << table << " id " << id;
            }
        }
        EXPECT_TRUE(renewed == 0 || renewed == 6) << table << ": " << renewed << " of 6 new versions survived";
        EXPECT_EQ(values.size(), static_cast<std::size_t>(kUpdatedSealed + kUpdatedBuffered)) << table;
    }
};

TEST_F(TxnDmlUpdateCrash, NoRowIsLostWithoutItsNewVersionOrDoubledWhereverTheCommitDies) {
    const std::vector<CrashPoint> points = commit_crash_points(stage());
    // The recording child committed: its result is what a COMMIT that finished leaves.
    for (const std::string& t : kUpdatedTables) {
        ASSERT_NO_FATAL_FAILURE(expect_whole_rows(t));
        EXPECT_EQ(ints("SELECT count(*) FROM " + t + " WHERE v = " + std::to_string(kUpdatedValue)),
                  (std::vector<std::int64_t>{6}));
    }
    close_engine();
    std::set<std::string> names;
    for (const CrashPoint& p : points) names.insert(p.first);
    EXPECT_TRUE(names.contains("tail.sidecar.after_guard"));
    EXPECT_TRUE(names.contains("delete.after_journal"));
    EXPECT_TRUE(names.contains(std::string(kCommitAfterDurableWait)));
    for (const CrashPoint& point : points) {
        SCOPED_TRACE(point.first + " #" + std::to_string(point.second));
        ASSERT_NO_FATAL_FAILURE(kill_during_commit(stage(), point));
        for (const std::string& t : kUpdatedTables) ASSERT_NO_FATAL_FAILURE(expect_whole_rows(t));
        close_engine();
    }
}

// args: the table's tail directory. A transaction's UPDATE over two segments, whose COMMIT runs a compaction
// of the table at its first tail write and dies there.
KORVEL_ENGINE_CHILD(compaction_in_the_commit_window) {
    Engine& e = child.engine;
    platform::FaultInjector& faults = child.faults;
    const std::string tail_dir = child.args.at(0);
    ::alarm(60);  // a hang fails the test instead of holding it
    Session s{.user = "root", .database = "main"};
    e.execute(s, "BEGIN");
    e.execute(s, "UPDATE uc SET v = 77 WHERE id IN (2, 6)");
    bool fired = false;
    faults.on_call([&](platform::FileOp op, const fs::path& path) {
        if (fired || op != platform::FileOp::Write || !path.string().starts_with(tail_dir)) return;
        fired = true;
        try {
            storage::compaction::CompactionContext ctx(e.data_dir(), e.segment_manager());
            (void)storage::compaction::compactor::optimize_table(ctx, "main", "uc", *e.table_meta("main", "uc"),
                                                                false, false);
        } catch (const DbError&) {
            // Refused is the sound answer.
        }
        ::raise(SIGKILL);
    });
    e.execute(s, "COMMIT");
    ::raise(SIGKILL);
}

using TxnDmlCommitWindowCrash = TxnDmlCrashTest;

// Between the footers taking the old versions' deletes and the new versions reaching the tail, a
// compaction must not drop the old rows for good: killed there, the restart takes the deletes back and
// needs the old rows to do it.
TEST_F(TxnDmlCommitWindowCrash, ACompactionWhileTheNewVersionsAreNotDurableLosesNoRow) {
    run("CREATE TABLE uc (id INT64, v INT64)");
    for (const auto& [from, to] : {std::pair{1, 5}, std::pair{5, 9}}) {
        run(values_sql("uc", from, to));
        seal("uc");
    }
    run(values_sql("uc", 9, 11));
    close_engine();
    const std::string tail_dir = storage::durable_tail::tail_dir_of(data_ / "main" / "uc").string();
    run_killed_child("compaction_in_the_commit_window", {tail_dir}, {.small_segments = true});
    const std::map<std::int64_t, int> ids = stored_ids("uc");
    for (std::int64_t id = 1; id <= 10; ++id) EXPECT_EQ(ids.count(id) ? ids.at(id) : 0, 1) << "id " << id;
    const std::vector<std::int64_t> renewed = ints("SELECT id FROM uc WHERE v = 77");
    EXPECT_TRUE(renewed.empty() || renewed == (std::vector<std::int64_t>{2, 6}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
