// A child commits a transaction that updated sealed-segment and committed-memtable rows of two tables and
// is killed at each named step its COMMIT reaches. Reopened, every row is there exactly once, holding its
// old value or the transaction's new one: none is lost without its new version, none is doubled.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dml_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

constexpr std::int64_t kRows = 8;  // ids 1..4 sealed, 5..8 buffered; v = 10 * id

struct TableUpdate {
    const char* table;
    const char* sql;
    std::vector<std::int64_t> ids;
    std::int64_t value;
};
const std::vector<TableUpdate> kUpdates = {
    {"a", "UPDATE a SET v = 100 WHERE id = 2 OR id = 6 OR id = 7", {2, 6, 7}, 100},
    {"b", "UPDATE b SET v = 200 WHERE id = 3 OR id = 4 OR id = 8", {3, 4, 8}, 200},
};

class TxnUpdateCrash : public DmlEngineTest {
  protected:
    void SetUp() override {
        DmlEngineTest::SetUp();
        for (const TableUpdate& u : kUpdates) {
            const std::string t = u.table;
            run("CREATE TABLE " + t + " (id INT64, v INT64)");
            run("INSERT INTO " + t + " VALUES (1, 10), (2, 20), (3, 30), (4, 40)");
            seal(t);
            run("INSERT INTO " + t + " VALUES (5, 50), (6, 60), (7, 70), (8, 80)");
        }
        engine_->shutdown();
        engine_.reset();
        backup_ = root_ / "backup";
        fs::copy(data_, backup_, fs::copy_options::recursive);
    }
    void restore() {
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::copy(backup_, data_, fs::copy_options::recursive);
    }

    // Every named step COMMIT reaches, with how often it is reached, in first-reached order.
    std::vector<std::pair<std::string, int>> commit_steps() {
        restore();
        auto faults = std::make_shared<platform::FaultInjector>();
        open_small({.files = platform::FileLayer(faults)});
        Session s{.user = "root", .database = "main"};
        run(s, "BEGIN");
        for (const TableUpdate& u : kUpdates) run(s, u.sql);
        struct Seen {
            std::mutex mu;
            std::vector<std::pair<std::string, int>> steps;
        };
        // Shared with the hook, which outlives this frame when COMMIT throws.
        const auto seen = std::make_shared<Seen>();
        faults->on_crash_point([seen](std::string_view step) {
            std::lock_guard lock(seen->mu);
            for (auto& [name, n] : seen->steps) {
                if (name == step) {
                    ++n;
                    return;
                }
            }
            seen->steps.emplace_back(std::string(step), 1);
        });
        run(s, "COMMIT");
        faults->on_crash_point({});
        engine_->shutdown();
        engine_.reset();
        std::lock_guard lock(seen->mu);
        return seen->steps;
    }

    // Reopened: each id once, with its old value or the new one of its table's statement.
    void expect_whole_rows() {
        open_small();
        for (const TableUpdate& u : kUpdates) {
            SCOPED_TRACE(u.table);
            std::map<std::int64_t, int> seen;
            for (const auto& r : display_rows(run(std::string("SELECT id, v FROM ") + u.table))) {
                const std::int64_t id = std::stoll(r.at(0));
                const std::int64_t v = std::stoll(r.at(1));
                ++seen[id];
                const bool updated = std::find(u.ids.begin(), u.ids.end(), id) != u.ids.end();
                if (updated) {
                    EXPECT_TRUE(v == 10 * id || v == u.value) << "id " << id << " v " << v;
                } else {
                    EXPECT_EQ(v, 10 * id) << "id " << id;
                }
            }
            for (std::int64_t id = 1; id <= kRows; ++id) EXPECT_EQ(seen[id], 1) << "id " << id;
        }
    }

    fs::path backup_;
};

TEST_F(TxnUpdateCrash, NoRowIsLostOrDoubledWhereverCommitDies) {
    const std::vector<std::pair<std::string, int>> steps = commit_steps();
    ASSERT_FALSE(steps.empty());
    expect_whole_rows();
    for (const auto& [step, times] : steps) {
        for (int n = 1; n <= times; ++n) {
            SCOPED_TRACE(step + " #" + std::to_string(n));
            restore();
            ASSERT_NO_FATAL_FAILURE(run_killed_child(
                [&](Engine& e, platform::FaultInjector& faults) {
                    Session s{.user = "root", .database = "main"};
                    e.execute(s, "BEGIN");
                    for (const TableUpdate& u : kUpdates) e.execute(s, u.sql);
                    kill_at_nth(faults, step, n);
                    e.execute(s, "COMMIT");
                    ::raise(SIGKILL);
                },
                small_segments()));
            expect_whole_rows();
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
