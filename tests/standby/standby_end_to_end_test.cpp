// A primary and a standby engine in one process over 127.0.0.1: the standby catches up from nothing, then
// follows; a standby without the Replication privilege is refused; a standby killed at its durable steps
// or in the middle of a fetch catches up to the same rows after a restart.

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/standby/standby.h"
#include "platform/fault.h"
#include "net/test_server_util.h"
#include "sql/engine_test_util.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/replication/replication.h"
#include "storage/replication/seq_files.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::net::standby::testing {
namespace {

namespace catalog = storage::catalog;
namespace fs = std::filesystem;
using sql::execution::engine::Engine;
using sql::execution::engine::EngineOptions;
using sql::execution::engine::Session;
using storage::replication::applied_file_path;
using storage::replication::read_seq_file;
using sql::execution::engine::testing::display_rows;
using sql::execution::engine::testing::log_field;

std::string file_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return "<absent>";
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The primary saves its row counts (FLUSH, the save throttle) without shipping the file; the rest of the
// catalog must match byte for byte.
std::string catalog_without_counts(const fs::path& data) {
    catalog::schema::DatabaseCatalog c =
        catalog::schema::DatabaseCatalog::deserialize(file_text(data / "meta/catalogs/main.json"));
    for (auto& [name, meta] : c.tables) c.table_mut(name)->row_count = 0;
    return c.serialize();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class StandbyEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("korvel-standby-e2e-" + std::to_string(::getpid()) + "-" + info->name());
        fresh_dirs();
        if (std::string_view(info->test_suite_name()) == "StandbyEndToEnd") start_primary();
    }
    void fresh_dirs() {
        fs::remove_all(root_);
        fs::create_directories(root_ / "primary");
        fs::create_directories(root_ / "standby");
    }
    void start_primary() {
        primary_ = open_engine(root_ / "primary", "primary", {}, ring_);
        primary_server_ = net::testing::TestServer::start(primary_);
        exec("CREATE USER r IDENTIFIED BY 'repl-pw'");
        exec("GRANT REPLICATION TO r");
    }
    void TearDown() override { close_all(); }
    void close_all() {
        stop_standby();
        if (primary_server_) primary_server_->stop();
        primary_server_.reset();
        if (primary_) primary_->shutdown();
        primary_.reset();
        if (standby_) standby_->shutdown();
        standby_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The primary's statements of the crash cases: a table, tails, a flushed segment, deletes and users.
    void workload() {
        exec("CREATE TABLE t (id INT64, v INT64)");
        insert_batches(8, 250, 1);
        exec("FLUSH");
        exec("DELETE FROM t WHERE id <= 50");
        insert_batches(4, 250, 5001);
        exec("CREATE USER reader IDENTIFIED BY 'pw'");
    }

    static std::shared_ptr<Engine> open_engine(const fs::path& dir, std::string role,
                                               platform::FileLayer files = {}, std::uint64_t ring = 65536) {
        common::config::ServerConfig cfg;
        cfg.replication.role = role;
        cfg.replication.ring_capacity = ring;
        common::config::EngineStorageSettings s = common::config::engine_storage_settings(cfg);
        s.data_dir = dir.string();
        s.default_database = "main";
        EngineOptions o;
        o.files = std::move(files);
        o.replication = cfg.replication;
        std::shared_ptr<Engine> e = Engine::open(s, common::config::PubSubSettings{}, std::move(o));
        if (role == "standby") e->set_read_only();
        return e;
    }
    void exec(const std::string& sql) {
        Session s{.user = "root", .database = "main"};
        primary_->execute(s, sql);
    }
    std::vector<std::vector<std::string>> query(Engine& e, const std::string& sql) {
        Session s{.user = "root", .database = "main"};
        return display_rows(e.execute(s, sql));
    }
    StandbyParams params(std::string user = "r", std::string password = "repl-pw") const {
        return {.primary_addr = primary_server_->address(), .user = std::move(user), .password = std::move(password),
                .database = "main"};
    }
    void start_standby(StandbyParams p) {
        if (!standby_) standby_ = open_engine(root_ / "standby", "standby");
        StandbyOptions o;
        o.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
        stop_ = start(standby_, std::move(p), std::move(o));
    }
    // The follower ends once it sees the flag; a primary that cuts the connection wakes it.
    void stop_standby() {
        if (!stop_) return;
        stop_->store(true);
        if (primary_server_) primary_server_->stop();
        EXPECT_TRUE(wait_until([&] { return standby_.use_count() == 1; }, std::chrono::seconds(30)));
        stop_.reset();
    }
    std::uint64_t primary_last_seq() const { return primary_->replication_log()->next_seq() - 1; }
    std::uint64_t standby_applied() const {
        return read_seq_file({}, applied_file_path(root_ / "standby")).value_or(0);
    }
    bool caught_up() { return standby_applied() == primary_last_seq(); }
    // The table's rows and their sum, equal on both sides.
    void expect_same_rows(std::int64_t rows) {
        const auto p = query(*primary_, "SELECT count(*), sum(id) FROM t");
        const auto s = query(*standby_, "SELECT count(*), sum(id) FROM t");
        EXPECT_EQ(p, s);
        EXPECT_EQ(p[0][0], std::to_string(rows));
        const auto ids = query(*standby_, "SELECT id FROM t");
        std::set<std::string> distinct;
        for (const auto& r : ids) EXPECT_TRUE(distinct.insert(r[0]).second) << "id " << r[0] << " twice";
    }
    void insert_batches(int batches, int rows, std::int64_t first) {
        for (int b = 0; b < batches; ++b) {
            std::string sql = "INSERT INTO t VALUES ";
            for (int i = 0; i < rows; ++i) {
                const std::int64_t id = first + static_cast<std::int64_t>(b) * rows + i;
                sql += fmt::format("{}({}, {})", i ? ", " : "", id, id % 7);
            }
            exec(sql);
        }
    }

    fs::path root_;
    std::uint64_t ring_ = 65536;
    std::shared_ptr<Engine> primary_;
    std::unique_ptr<net::testing::TestServer> primary_server_;
    std::shared_ptr<Engine> standby_;
    StopFlag stop_;
};

TEST_F(StandbyEndToEnd, EmptyStandbyCatchesUpAndFollows) {
    exec("CREATE TABLE t (id INT64, v INT64)");
    insert_batches(20, 500, 1);
    exec("FLUSH");
    exec("DELETE FROM t WHERE id <= 100");
    exec("UPDATE t SET v = 100 WHERE id > 9900");
    exec("CREATE USER reader IDENTIFIED BY 'pw'");
    common::log::ScopedCapture capture;
    start_standby(params());
    ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
    bool connected = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message == "replication stream connected") {
            connected = true;
            EXPECT_EQ(log_field(e, "from_seq"), "0");
        }
        for (const common::log::Field& f : e.fields) EXPECT_EQ(f.value.find("repl-pw"), std::string::npos);
    }
    EXPECT_TRUE(connected);
    expect_same_rows(9900);
    EXPECT_EQ(query(*primary_, "SELECT sum(v) FROM t"), query(*standby_, "SELECT sum(v) FROM t"));
    EXPECT_EQ(catalog_without_counts(root_ / "standby"), catalog_without_counts(root_ / "primary"));
    EXPECT_EQ(file_text(root_ / "standby/meta/auth.json"), file_text(root_ / "primary/meta/auth.json"));
    // The password hashes stay readable by the server's user alone.
    EXPECT_EQ(fs::status(root_ / "standby/meta/auth.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_text(root_ / "standby/wal/replication_applied"), std::to_string(primary_last_seq()));

    insert_batches(10, 500, 20001);
    ASSERT_TRUE(wait_until([&] { return caught_up(); }));
    expect_same_rows(14900);
}

// The primary ships its catalog with DDL only, so the standby's count must follow the rows it applies:
// tails, sealed segments, deletes from either, a truncate, and a restart that starts from the shipped catalog.
TEST_F(StandbyEndToEnd, TheStandbysRowCountFollowsTheRowsItApplies) {
    const auto counted = [&] { return standby_->table_meta("main", "t")->row_count; };
    const auto live = [&] { return std::stoll(query(*standby_, "SELECT count(*) FROM t")[0][0]); };
    exec("CREATE TABLE t (id INT64, v INT64)");
    start_standby(params());
    struct Step {
        const char* name;
        std::function<void()> act;
        std::int64_t rows;
    };
    const Step steps[] = {
        {"rows in tails", [&] { insert_batches(4, 250, 1); }, 1000},
        {"flushed and sealed", [&] { exec("OPTIMIZE TABLE t"); }, 1000},
        {"deleted from a sealed segment", [&] { exec("DELETE FROM t WHERE id <= 100"); }, 900},
        {"more rows in tails", [&] { insert_batches(2, 250, 2001); }, 1400},
        {"deleted from a tail", [&] { exec("DELETE FROM t WHERE id > 2400"); }, 1300},
        {"appended to that tail", [&] { insert_batches(1, 100, 3001); }, 1400},
        {"truncated", [&] { exec("TRUNCATE TABLE t"); }, 0},
        {"rows again", [&] { insert_batches(1, 250, 5001); }, 250},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        // The primary may publish an event after its statement returns: the rows arrive, then are counted.
        ASSERT_TRUE(wait_until([&] { return caught_up() && live() == s.rows; }))
            << standby_applied() << " of " << primary_last_seq() << ", " << live() << " rows";
        EXPECT_EQ(counted(), s.rows);
    }
    exec("FLUSH");
    insert_batches(1, 100, 6001);
    ASSERT_TRUE(wait_until([&] { return caught_up() && live() == 350; }));
    stop_standby();
    standby_->shutdown();
    standby_ = open_engine(root_ / "standby", "standby");
    EXPECT_EQ(live(), 350);
    EXPECT_EQ(counted(), 350);
}

// A standby that has read a memtable's rows shows each later sidecar of its tail at once, not only after
// the next append. Here a DELETE over a tail and a segment fails at the segment after the tail's part was
// in: the primary keeps that part, and so must the standby.
TEST_F(StandbyEndToEnd, ATailSidecarShowsOnAStandbyThatReadTheTail) {
    auto faults = std::make_shared<platform::FaultInjector>();
    primary_server_->stop();
    primary_->shutdown();
    primary_ = open_engine(root_ / "primary", "primary", platform::FileLayer(faults), ring_);
    primary_server_ = net::testing::TestServer::start(primary_);
    exec("CREATE TABLE t (id INT64, v INT64)");
    insert_batches(4, 250, 1);
    exec("FLUSH");
    insert_batches(1, 250, 1001);
    start_standby(params());
    ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
    expect_same_rows(1250);

    faults->add({platform::FileOp::Rename, EIO, "seg_", 0, 0});
    EXPECT_THROW(exec("DELETE FROM t WHERE v = 3"), DbError);
    faults->clear();
    const auto rows = [&](Engine& e) { return query(e, "SELECT count(*), sum(id), sum(v) FROM t"); };
    ASSERT_TRUE(wait_until([&] { return caught_up() && rows(*standby_) == rows(*primary_); }))
        << standby_applied() << " of " << primary_last_seq() << "; standby " << rows(*standby_)[0][0];
    EXPECT_EQ(rows(*primary_)[0][0], "1214");
    // Each change to rows the standby has shown, with no append after it.
    for (const char* change : {"UPDATE t SET v = 7 WHERE id > 1100", "DELETE FROM t WHERE id > 1200"}) {
        SCOPED_TRACE(change);
        exec(change);
        ASSERT_TRUE(wait_until([&] { return caught_up() && rows(*standby_) == rows(*primary_); }))
            << standby_applied() << " of " << primary_last_seq() << "; standby " << rows(*standby_)[0][0];
    }
    // The tail goes on taking appends the standby counts with the rows it removed gone.
    insert_batches(1, 10, 5001);
    ASSERT_TRUE(wait_until([&] { return caught_up() && rows(*standby_) == rows(*primary_); }))
        << standby_applied() << " of " << primary_last_seq() << "; standby " << rows(*standby_)[0][0];
    expect_same_rows(std::stoll(rows(*primary_)[0][0]));
}

// A prepared DDL or user change ships what the statement sent as text ships.
TEST_F(StandbyEndToEnd, PreparedDdlAndUserChangesReachTheStandby) {
    Session s{.user = "root", .database = "main"};
    for (const char* sql : {"CREATE TABLE p (id INT64)", "CREATE USER prepared_user IDENTIFIED BY 'pw'",
                            "ALTER TABLE p ADD COLUMN v INT64"}) {
        SCOPED_TRACE(sql);
        sql::execution::prepared::PreparedStatement p = s.prepared.prepare(sql);
        primary_->execute_prepared(s, p);
    }
    exec("INSERT INTO p VALUES (1, 2)");
    start_standby(params());
    ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
    EXPECT_EQ(query(*standby_, "SELECT * FROM p"), query(*primary_, "SELECT * FROM p"));
    EXPECT_EQ(catalog_without_counts(root_ / "standby"), catalog_without_counts(root_ / "primary"));
    EXPECT_EQ(file_text(root_ / "standby/meta/auth.json"), file_text(root_ / "primary/meta/auth.json"));
}

class StandbyBehindTheRing : public StandbyEndToEnd {
  protected:
    void SetUp() override {
        StandbyEndToEnd::SetUp();
        ring_ = 16;
        start_primary();
    }
};

// Away for more events than the ring holds: the standby takes the primary's whole state, loses what the
// primary dropped meanwhile and follows on from there.
TEST_F(StandbyBehindTheRing, TakesASnapshotOfThePrimaryAndFollowsOn) {
    exec("CREATE TABLE t (id INT64, v INT64)");
    exec("CREATE TABLE gone (id INT64)");
    exec("INSERT INTO gone VALUES (1), (2)");
    insert_batches(4, 250, 1);
    exec("FLUSH");
    start_standby(params());
    ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
    const std::uint64_t left_at = standby_applied();
    stop_standby();
    primary_server_ = net::testing::TestServer::start(primary_);

    exec("DROP TABLE gone");
    insert_batches(30, 100, 10001);
    exec("FLUSH");
    exec("DELETE FROM t WHERE id <= 100");
    insert_batches(5, 100, 20001);
    exec("CREATE USER later IDENTIFIED BY 'pw'");
    ASSERT_GT(primary_last_seq(), left_at + 16) << "the ring must have moved past the standby";

    common::log::ScopedCapture capture;
    start_standby(params());
    ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
    expect_same_rows(4400);
    EXPECT_EQ(query(*standby_, "SHOW TABLES"), query(*primary_, "SHOW TABLES"));
    EXPECT_FALSE(fs::exists(root_ / "standby/main/gone"));
    EXPECT_EQ(catalog_without_counts(root_ / "standby"), catalog_without_counts(root_ / "primary"));
    EXPECT_EQ(file_text(root_ / "standby/meta/auth.json"), file_text(root_ / "primary/meta/auth.json"));
    EXPECT_TRUE(capture.sink().contains("standby replaces its data with a snapshot of the primary"));
    // Followed on: a live change after the snapshot arrives as usual. Its event may be numbered just after
    // the insert returns, so the rows are waited for too.
    insert_batches(1, 100, 30001);
    ASSERT_TRUE(wait_until([&] { return caught_up() && query(*standby_, "SELECT count(*) FROM t")[0][0] == "4500"; }));
    expect_same_rows(4500);
}

TEST_F(StandbyEndToEnd, UserWithoutReplicationIsRefused) {
    exec("REVOKE REPLICATION FROM r");
    common::log::ScopedCapture capture;
    start_standby(params());
    const std::string refused =
        "storage error: primary rejected the replication handshake: access denied for user 'r' to REPLICATION";
    ASSERT_TRUE(wait_until([&] {
        for (const common::log::Event& e : capture.sink().events()) {
            if (e.message == "replication stream ended; reconnecting" && log_field(e, "error") == refused) return true;
        }
        return false;
    }));
}

class StandbyCrash : public StandbyEndToEnd {
  public:
    using StandbyEndToEnd::open_engine;
};

// args: the standby's directory, the step, its reach, the address pipe's read and write ends. Opens the
// standby, learns the primary's address and follows it until killed at the step.
KORVEL_TEST_CHILD(standby_killed_at_step) {
    ::close(std::stoi(args.at(4)));
    const int addr_in = std::stoi(args.at(3));
    auto faults = std::make_shared<platform::FaultInjector>();
    sql::execution::engine::testing::kill_at_nth(*faults, args.at(1), std::stoi(args.at(2)));
    std::shared_ptr<Engine> engine = StandbyCrash::open_engine(args.at(0), "standby", platform::FileLayer(faults));
    char addr[128] = {};
    if (::read(addr_in, addr, sizeof addr - 1) <= 0) return 2;
    sql::execution::engine::testing::kill_after(std::chrono::seconds(60));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    run({.primary_addr = addr, .user = "r", .password = "repl-pw", .database = "main"}, engine, stop,
        {.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }});
    return 3;
}

TEST_F(StandbyCrash, StandbyKilledAtItsDurableStepsCatchesUpToTheSameRows) {
    struct Case {
        std::string step;
        int nth;
    };
    const std::vector<Case> cases{
        {"standby.applied.before_rename", 5},
        {"standby.publish.before_rename", 4},  // two user stores, the catalog, then the flushed segment
        {"tail.replicated.before_rename", 1},
        {"standby.fetch.after_chunk", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fresh_dirs();
        // The child learns the address once the primary is up.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = korvel::test::spawn_child(
            "standby_killed_at_step", {(root_ / "standby").string(), c.step, std::to_string(c.nth),
                                       std::to_string(pipe_fds[0]), std::to_string(pipe_fds[1])});
        ASSERT_GE(pid, 0);
        ::close(pipe_fds[0]);
        start_primary();
        workload();
        const std::string addr = primary_server_->address();
        ASSERT_EQ(::write(pipe_fds[1], addr.data(), addr.size()), static_cast<ssize_t>(addr.size()));
        ::close(pipe_fds[1]);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        const std::uint64_t before = standby_applied();
        EXPECT_LT(before, primary_last_seq());

        start_standby(params());
        ASSERT_TRUE(wait_until([&] { return caught_up(); })) << standby_applied() << " of " << primary_last_seq();
        expect_same_rows(2950);
        close_all();
    }
}

}  // namespace
}  // namespace korvel::net::standby::testing
