// A primary killed while a standby follows it, then restarted with writes before the standby returns: the
// standby gets the primary's whole state, then live events, and no number it holds is given to a new event.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "net/test_server_util.h"
#include "net/wire_client_util.h"
#include "platform/fault.h"
#include "protocol/wire_bytes.h"
#include "sql/engine_test_util.h"
#include "sql/execution/engine/engine.h"
#include "storage/replication/replication.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
namespace config = common::config;
namespace message_type = protocol::codec::message_type;
namespace repl = storage::replication;
using net::testing::TestServer;
using net::testing::WireClient;
using net::testing::wire_strings;
using sql::execution::engine::Engine;
using Bytes = std::vector<std::uint8_t>;

class PrimaryCrash : public ::testing::TestWithParam<std::pair<const char*, int>> {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvel-primary-crash-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
    }
    void TearDown() override {
        if (primary_) primary_->stop();
        primary_.reset();
        if (engine_) engine_->shutdown();
        engine_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void open(std::shared_ptr<platform::FaultInjector> faults = {}) {
        config::EngineStorageSettings s = config::engine_storage_settings(config::ServerConfig{});
        s.data_dir = (root_ / "data").string();
        s.default_database = "main";
        config::ReplicationSettings r;
        r.role = "primary";
        engine_ = Engine::open(s, config::PubSubSettings{}, {.files = platform::FileLayer(std::move(faults)), .replication = r});
        session_.user = "root";
        session_.database = "main";
        primary_ = TestServer::start(engine_);
    }
    void sql(const std::string& text) { (void)engine_->execute(session_, text); }
    // A standby logged in and announced at `from_seq`.
    static std::unique_ptr<WireClient> follow(std::uint16_t port, std::uint64_t from_seq) {
        auto c = std::make_unique<WireClient>(port);
        Bytes login = wire_strings({"s", "pw", "main"});
        login.insert(login.end(), {0, 0, 0, 0, 0});
        c->send(message_type::LOGIN, login);
        std::optional<protocol::codec::Frame> ok = c->read();
        EXPECT_TRUE(ok && ok->msg_type == message_type::LOGIN_OK);
        Bytes hello = wire_strings({"s", "pw"});
        protocol::wire::put_u64(hello, from_seq);
        c->send(message_type::REPL_HELLO, hello);
        return c;
    }

    fs::path root_;
    std::shared_ptr<Engine> engine_;
    sql::execution::engine::Session session_;
    std::unique_ptr<TestServer> primary_;
};

// The fixture over the parent's directory in a fresh process, outside any test.
class PrimaryCrashChild : public PrimaryCrash {
  public:
    explicit PrimaryCrashChild(const fs::path& root) { root_ = root; }
    void TestBody() override {}

    // Serves as primary, tells its port on `port_out`, writes five rows once a standby follows, waits for
    // the parent's word on `go_in`, then writes on; ends with 9 at the `nth` reach of `step`.
    [[noreturn]] void run(const std::string& step, int nth, int port_out, int go_in) {
        auto faults = std::make_shared<platform::FaultInjector>();
        auto seen = std::make_shared<std::atomic<int>>(0);
        faults->on_crash_point([step, nth, seen](std::string_view s) {
            if (s == step && seen->fetch_add(1) + 1 == nth) ::_exit(9);
        });
        open(faults);
        const std::uint16_t port = primary_->port();
        if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(2);
        while (engine_->replication_log()->session_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < 5; ++i) sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        char word = 0;
        (void)!::read(go_in, &word, 1);
        for (int i = 5; i < 5000; ++i) sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        ::_exit(3);
    }
};

// args: the root, the step, its reach, then the pipes: ports' read and write ends, go's read and write ends.
KORVEL_TEST_CHILD(primary_killed_while_followed) {
    // A parent that failed before its standby said hello leaves no child waiting for one for ever.
    sql::execution::engine::testing::kill_after(std::chrono::seconds(60));
    ::close(std::stoi(args.at(3)));
    ::close(std::stoi(args.at(6)));
    PrimaryCrashChild(args.at(0)).run(args.at(1), std::stoi(args.at(2)), std::stoi(args.at(4)), std::stoi(args.at(5)));
}

TEST_P(PrimaryCrash, ARestartedPrimaryNeverNumbersAgainWhatAStandbyHolds) {
    const auto [step, nth] = GetParam();
    open();
    sql("CREATE USER s IDENTIFIED BY 'pw'");
    sql("GRANT REPLICATION ON *.* TO s");
    sql("CREATE TABLE t (id INT64) DURABILITY = STRICT");
    primary_->stop();
    primary_.reset();
    engine_->shutdown();
    engine_.reset();

    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    // The parent's word that its standby holds an event: only then does the child go on towards the kill,
    // however late a loaded machine runs the push thread.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = korvel::test::spawn_child(
        "primary_killed_while_followed",
        {root_.string(), step, std::to_string(nth), std::to_string(ports[0]), std::to_string(ports[1]),
         std::to_string(go[0]), std::to_string(go[1])});
    ASSERT_GE(pid, 0);
    ::close(ports[1]);
    ::close(go[0]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ports[0]);

    // The standby before the kill: what it received, in order from 1.
    std::uint64_t held = 0;
    {
        std::unique_ptr<WireClient> c = follow(port, 0);
        while (std::optional<protocol::codec::Frame> f = c->read(std::chrono::milliseconds(20000))) {
            if (f->msg_type != message_type::REPL_EVENT) continue;
            const std::uint64_t seq = protocol::wire::load_le(f->payload.span().data(), 8);
            // A standby with nothing starts from a snapshot (numbered 0), then the live run.
            if (seq == 0) continue;
            if (held == 0) held = seq - 1;
            if (go[1] >= 0) {
                (void)!::write(go[1], "g", 1);
                ::close(go[1]);
                go[1] = -1;
            }
            ASSERT_EQ(seq, held + 1);
            held = seq;
        }
    }
    if (go[1] >= 0) ::close(go[1]);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the child never reached " << step;
    ASSERT_GT(held, 0u);

    open();
    EXPECT_GT(engine_->replication_log()->next_seq(), held);
    for (int i = 0; i < 300; ++i) sql("INSERT INTO t VALUES (" + std::to_string(100000 + i) + ")");
    // What the run before made durable but never sent died with its ring: the standby gets the whole
    // state (events numbered 0), then live events numbered after anything it holds.
    std::unique_ptr<WireClient> c = follow(primary_->port(), held);
    std::uint64_t snapshot_events = 0;
    std::uint64_t snapshot_rows = 0;
    bool catalog = false;
    std::uint64_t next = 0;
    while (std::optional<protocol::codec::Frame> f = c->read(std::chrono::milliseconds(2000))) {
        ASSERT_NE(f->msg_type, message_type::ERROR)
            << std::string(f->payload.span().begin(), f->payload.span().end());
        if (f->msg_type != message_type::REPL_EVENT) continue;
        const auto p = f->payload.span();
        const std::uint64_t seq = protocol::wire::load_le(p.data(), 8);
        const repl::ReplicationEvent e = repl::ReplicationEvent::decode(p.subspan(repl::kReplEventHeaderBytes));
        if (seq == 0) {
            ASSERT_EQ(next, 0u) << "a snapshot event after a live one";
            ++snapshot_events;
            catalog |= std::holds_alternative<repl::CatalogEvent>(e.body);
            if (const auto* a = std::get_if<repl::TailAppendEvent>(&e.body)) {
                // Frames: u64 payload length, u64 rows, u64 sequence, u64 time, the payload, a CRC-32.
                for (std::size_t at = 0; at + 32 <= a->frames.size();) {
                    snapshot_rows += protocol::wire::load_le(a->frames.data() + at + 8, 8);
                    at += 32 + protocol::wire::load_le(a->frames.data() + at, 8) + 4;
                }
            }
            continue;
        }
        if (next == 0) {
            EXPECT_GT(seq, held);
            next = seq;
        }
        ASSERT_EQ(seq, next);
        ++next;
    }
    EXPECT_TRUE(catalog);
    EXPECT_GT(snapshot_events, 0u);
    // The 300 rows after the restart and those of the first run, all still in tails.
    EXPECT_GE(snapshot_rows, 300u);
    EXPECT_GT(next, 0u) << "no live event followed the snapshot";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, PrimaryCrash,
                         ::testing::Values(std::pair<const char*, int>{"replication.seq.before_rename", 4},
                                           std::pair<const char*, int>{"tail.commit.after_sync", 60}),
                         [](const auto& info) {
                             std::string name = info.param.first;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
}  // namespace korvel::test
