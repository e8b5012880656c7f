// What a primary's replication log is told when files go: TRUNCATE TABLE and TRUNCATE / DROP PARTITION
// publish the segments and tails they removed, once each.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "sql/execution/engine/engine.h"
#include "storage/replication/replication.h"
#include "support/replication_settle.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
namespace config = common::config;
namespace repl = storage::replication;
using sql::execution::engine::Engine;

// Runs an engine in the primary role over a scratch directory and compares the files that
// truncation takes off disk with the names its replication log publishes for them. The fixture
// opens the engine, runs SQL as root and takes engine and directory down again. The test lists a
// table's files, truncates, lets the log settle, then gathers that table's removal events from the
// backlog. The listing has to come before the truncation, and the settling before the backlog is
// read.
class Primary : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps concurrent runs apart and the test name keeps the tests of one run
        // apart; remove_all then clears whatever an earlier run with the same id left.
        root_ = fs::temp_directory_path() / ("korvel-primary-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        open();
    }
    void TearDown() override {
        close();
        // With an error_code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void open() {
        config::EngineStorageSettings s = config::engine_storage_settings(config::ServerConfig{});
        s.data_dir = (root_ / "data").string();
        s.default_database = "main";
        config::ReplicationSettings r;
        r.role = "primary";
        r.ring_capacity = 16;
        engine_ = Engine::open(s, config::PubSubSettings{}, {.replication = r});
        root_session_.user = "root";
        root_session_.database = "main";
    }
    void close() {
        if (engine_) engine_->shutdown();
        engine_.reset();
    }
    void sql(const std::string& text) {
        // A failing statement is recorded with its text and the test goes on, so later failures
        // may only be consequences of the first.
        try {
            (void)engine_->execute(root_session_, text);
        } catch (const DbError& e) {
            ADD_FAILURE() << text << ": " << e.display();
        }
    }
    fs::path data() const { return root_ / "data"; }

    std::uint64_t last_seq() const { return test::replication_last_seq(*engine_->replication_log()); }
    void settle() { test::settle_replication(*engine_->replication_log()); }

    fs::path root_;
    std::shared_ptr<Engine> engine_;
    sql::execution::engine::Session root_session_;
};

// TRUNCATE TABLE and TRUNCATE / DROP PARTITION publish the files they removed: otherwise a standby keeps
// serving the rows.
TEST_F(Primary, TruncationsPublishTheRemovedSegmentsAndTails) {
    auto removals = [&](const std::string& table) {
        settle();
        std::vector<std::string> names;
        std::size_t events = 0;
        // Looks back at most 16 numbers, the ring_capacity set in open(). The sequence is
        // unsigned, so the comparison keeps the start from wrapping: last_seq 40 gives 24,
        // last_seq 9 gives 0.
        for (const repl::SequencedEvent& e : engine_->replication_log()->backlog_since(last_seq() > 16 ? last_seq() - 16 : 0)) {
            if (const auto* r = std::get_if<repl::SegmentsRemovedEvent>(&e.event->body); r && r->table == table) {
                ++events;
                names.insert(names.end(), r->segments.begin(), r->segments.end());
            }
        }
        // One truncation must give one event that names all its files. A removal event from the
        // same table's earlier FLUSH would be counted here too if it lay in the window.
        EXPECT_EQ(events, 1u) << table;
        return names;
    };
    auto files_of = [&](const fs::path& dir, std::string_view ext) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ext) out.insert(e.path().filename().string());
        }
        return out;
    };

    sql("CREATE TABLE t (id INT64)");
    sql("INSERT INTO t VALUES (1), (2)");
    sql("FLUSH TABLE t");
    sql("INSERT INTO t VALUES (3)");
    settle();
    std::set<std::string> expected = files_of(data() / "main" / "t", ".dat");
    const std::set<std::string> tails = files_of(data() / "main" / "t" / "memtable_tail", ".tail");
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(tails.empty());
    // The event carries segments and tails in one list, so the expected names are merged into one
    // set as well.
    expected.insert(tails.begin(), tails.end());
    sql("TRUNCATE TABLE t");
    const std::vector<std::string> truncated = removals("t");
    EXPECT_EQ(std::set<std::string>(truncated.begin(), truncated.end()), expected);

    sql("CREATE TABLE y (ts TIMESTAMP, v INT64) PARTITION BY YEAR(ts)");
    sql("INSERT INTO y (ts, v) VALUES ('2023-03-01 00:00:00', 1), ('2024-03-01 00:00:00', 2)");
    sql("FLUSH TABLE y");
    sql("INSERT INTO y (ts, v) VALUES ('2024-05-01 00:00:00', 3)");
    settle();
    const std::set<std::string> before = files_of(data() / "main" / "y", ".dat");
    sql("ALTER TABLE y TRUNCATE PARTITION p2024");
    const std::vector<std::string> partition = removals("y");
    ASSERT_FALSE(partition.empty());
    // Each published name must belong to the truncated partition and be gone from disk already; a
    // p2023_ name here would make a standby drop rows that the primary still has.
    for (const std::string& name : partition) {
        EXPECT_TRUE(name.starts_with("p2024_") && name.ends_with(".dat")) << name;
        EXPECT_FALSE(fs::exists(data() / "main" / "y" / name)) << name;
    }
    // The reverse check: every p2024_ segment listed beforehand must have been published. Extra
    // published names are allowed, so this is not a set comparison.
    for (const std::string& name : before) {
        if (name.starts_with("p2024_")) {
            EXPECT_NE(std::find(partition.begin(), partition.end(), name), partition.end()) << name;
        }
    }
}

}  // namespace
}  // namespace korvel::test
