#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <fstream>

#include "base/scope_exit.h"
#include "net/server_test_util.h"
#include "platform/fault.h"
#include "sql/execution/query_registry/query_registry.h"
#include "support/bounded_wait.h"

namespace korvel::net::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace log = common::log;

double server_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
    start();
    auto c = logged_in_client();
    // Three statements in one write: the replies keep their order.
    WireBytes batch;
    for (const char* sql : {"CREATE TABLE t (a INT64, b VARCHAR)", "INSERT INTO t VALUES (1, 'x'), (2, 'y')",
                            "SELECT a, b FROM t"}) {
        const WireBytes f = WireClient::encode(message_type::QUERY, text_payload(sql));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    c->send_raw(batch);
    std::optional<Frame> created = c->read();
    std::optional<Frame> inserted = c->read();
    std::optional<Frame> selected = c->read();
    ASSERT_TRUE(created && inserted && selected);
    EXPECT_EQ(describe(*created), "OK: 0");
    EXPECT_EQ(describe(*inserted), "OK: 2");
    EXPECT_EQ(selected->msg_type, message_type::BINARY_RESULT) << describe(*selected);
    c->send(message_type::PING);
    std::optional<Frame> pong = c->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(describe(*pong), "PONG");
}

TEST_F(ServerTest, BadFramesGetOneErrorThenTheEnd) {
    struct Case {
        const char* name;
        WireBytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"TLS hello on the plain port", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03},
         "protocol error: invalid magic: expected [0x01, 0xDB], got [0x16, 0x03]"},
        {"frame beyond the limit before LOGIN", {0x01, 0xDB, 0x04, 0x01, 0x00, 0x01, 0x00},
         "protocol error: payload length 65537 exceeds max 65536"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = this->client();
        client->send_raw(c.bytes);
        std::optional<Frame> error = client->read();
        ASSERT_TRUE(error);
        EXPECT_EQ(describe(*error), "ERROR: " + c.error);
        EXPECT_FALSE(client->read()) << "the connection ends after the error";
        EXPECT_FALSE(client->timed_out());
    }
}

TEST_F(ServerTest, LargeFramesPassOnceLoggedIn) {
    start();
    auto c = logged_in_client();
    // A 70000-byte statement is refused before LOGIN but is an ordinary request after it.
    const std::string sql = "SELECT 1 " + std::string(70000, ' ');
    EXPECT_EQ(reply_of(*c, sql).substr(0, 7), "type 36");
}

TEST_F(ServerTest, ClosesAnIdleConnection) {
    log::ScopedCapture capture;
    start([](common::config::ServerConfig& c) { c.server.connection_idle_timeout_secs = 1; });
    auto c = client();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(c->read(std::chrono::seconds(5)));
    EXPECT_FALSE(c->timed_out());
    EXPECT_GE(server_seconds_since(t0), 0.9);
    EXPECT_LT(server_seconds_since(t0), 3.0);
    EXPECT_TRUE(wait_for_event(capture.sink(), "closing idle connection"));
    EXPECT_EQ(field_of(capture.sink(), "closing idle connection", "idle_timeout_secs"), "1");
    EXPECT_FALSE(capture.sink().contains("connection error"));
}

// Rows of 1000 bytes: far more than the socket buffers and the stream hold, also in the sanitizers' size.
constexpr int kStallRows = korvel::test::sanitizer_sized(40000, 10000);
// A stalled stream keeps its request slot only while the query still has rows to hand over; the smaller
// size is all produced into the stream and the slot goes back, so a test of the full pool takes this one.
constexpr int kSlotHoldingRows = 40000;
// The sanitizers run the server several times slower; the limits the tests put on its answers scale.
constexpr double kSlow = korvel::test::sanitizer_sized(1.0, 5.0);
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * kSlow));
}

// A writer waiting for the durable tail's sync gives its slots back: with one slot and the sync held, the
// other writers reach the same sync and a query runs meanwhile, where before each waited in the slot
// queue until its timeout refused it.
TEST_F(ServerTest, WritersWaitingForTheSyncLeaveTheirSlotsFree) {
    auto faults = std::make_shared<platform::FaultInjector>();
    engine_->shutdown();
    engine_.reset();
    open({.files = platform::FileLayer(faults)});
    run("CREATE TABLE t (id INT64)");
    std::mutex mu;
    std::condition_variable cv;
    bool let_go = false;
    int held = 0;
    faults->on_call([&](platform::FileOp op, const std::filesystem::path& path) {
        if (op != platform::FileOp::Sync || path.string().find("tail") == std::string::npos) return;
        std::unique_lock lock(mu);
        ++held;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return let_go; });
    });
    const auto release_sync = [&] {
        {
            std::lock_guard lock(mu);
            let_go = true;
        }
        cv.notify_all();
    };
    ScopeExit released([&] {
        release_sync();
        faults->on_call({});
    });
    start([](common::config::ServerConfig& c) {
        c.server.max_concurrent_requests = 1;
        c.server.reserved_bulk_slots = 0;
        c.server.request_queue_timeout_secs = 1;
    });

    constexpr int kWriters = 4;
    std::vector<std::unique_ptr<WireClient>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(logged_in_client());
        writers.back()->send(message_type::QUERY, text_payload("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held > 0; })) << "no tail sync";
    }
    // The one slot is free while the writers wait: a query is answered, not refused after 1 s.
    auto reader = logged_in_client();
    EXPECT_EQ(reply_of(*reader, "SELECT COUNT(*) FROM t").substr(0, 7), "type 36");

    release_sync();
    for (auto& w : writers) {
        std::optional<Frame> r = w->read(std::chrono::seconds(10));
        ASSERT_TRUE(r);
        EXPECT_EQ(describe(*r), "OK: 1");
    }
    auto after = logged_in_client();
    after->send(message_type::QUERY, text_payload("SELECT COUNT(*) FROM t"));
    std::optional<Frame> counted = after->read();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->msg_type, message_type::BINARY_RESULT) << describe(*counted);
}

class StalledClientTest : public ServerTest {
  protected:
    void fill(int rows) {
        run("CREATE TABLE wide (id INT64, v VARCHAR)");
        const std::string filler(1000, 'w');
        int id = 0;
        while (id < rows) {
            std::string sql = "INSERT INTO wide VALUES ";
            for (int i = 0; i < 2000 && id < rows; ++i, ++id) {
                if (i > 0) sql += ", ";
                sql += "(" + std::to_string(id) + ", '" + filler + "')";
            }
            run(sql);
        }
    }
};

TEST_F(StalledClientTest, ClientThatStopsReadingIsDroppedAndItsSlotsFreed) {
    fill(kStallRows);
    log::ScopedCapture capture;
    start([](common::config::ServerConfig& c) {
        c.server.connection_idle_timeout_secs = 2;
        c.server.max_concurrent_requests = 1;
        c.server.reserved_bulk_slots = 0;
        c.compression.enabled = false;
    });
    auto stalled = logged_in_client(/*streaming=*/true, WireClient::Mode::Plain, /*small_window=*/true);
    const Clock::time_point t0 = Clock::now();
    stalled->send(message_type::QUERY, text_payload("SELECT id, v FROM wide"));
    ASSERT_TRUE(wait_for_event(capture.sink(), "connection error", scaled(std::chrono::seconds(10))));
    EXPECT_LT(server_seconds_since(t0), 6.0 * kSlow);
    EXPECT_EQ(field_of(capture.sink(), "connection error", "error"), "network error: send timeout");

    // The only shared slot is free again.
    auto next = logged_in_client();
    EXPECT_EQ(reply_of(*next, "SELECT COUNT(*) FROM wide").substr(0, 7), "type 36");
}

TEST_F(StalledClientTest, AdminStatementsRunBesideAFullPoolAndAQueuedRequestCanBeKilled) {
    fill(kSlotHoldingRows);
    start([](common::config::ServerConfig& c) {
        c.server.connection_idle_timeout_secs = 0;  // the stalled stream holds its slot as long as it likes
        c.server.max_concurrent_requests = 1;
        c.server.reserved_bulk_slots = 0;
        c.compression.enabled = false;
    });
    // A connection that keeps the answer of its constant SELECT, from before the pool filled.
    auto kept = logged_in_client();
    ASSERT_EQ(reply_of(*kept, "SELECT 42").substr(0, 7), "type 36");
    auto holder = logged_in_client(/*streaming=*/true, WireClient::Mode::Plain, /*small_window=*/true);
    holder->send(message_type::QUERY, text_payload("SELECT id, v FROM wide"));

    // A constant SELECT, answered on the connection's own thread, the same asked again where its answer is
    // kept, and a query the blocking pool runs.
    struct Case {
        const char* name;
        const char* sql;
        bool asked_before;
    };
    for (const Case& c : {Case{"constant", "SELECT 42", false}, Case{"kept", "SELECT 42", true},
                          Case{"blocking", "SELECT COUNT(*) FROM wide", false}}) {
        SCOPED_TRACE(c.name);
        const std::string sql = c.sql;
        std::unique_ptr<WireClient> fresh = c.asked_before ? nullptr : logged_in_client();
        WireClient* queued = c.asked_before ? kept.get() : fresh.get();
        queued->send(message_type::QUERY, text_payload(sql));
        const auto& registry = engine_->query_registry();
        std::uint64_t queued_id = 0;
        const Clock::time_point deadline = Clock::now() + scaled(std::chrono::seconds(10));
        while (queued_id == 0 && Clock::now() < deadline) {
            for (const auto& q : registry->list()) {
                if (q.info == sql) queued_id = q.id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(queued_id, 0u) << "a queued request is listed while it waits";

        auto admin = logged_in_client();
        const Clock::time_point t0 = Clock::now();
        admin->send(message_type::QUERY, text_payload("SHOW PROCESSLIST"));
        std::optional<Frame> listed = admin->read(scaled(std::chrono::seconds(5)));
        ASSERT_TRUE(listed) << "SHOW PROCESSLIST waits behind the full pool";
        EXPECT_NE(listed->msg_type, message_type::ERROR) << describe(*listed);
        EXPECT_LT(server_seconds_since(t0), 2.0 * kSlow);

        const Clock::time_point k0 = Clock::now();
        const std::string reason = "query " + std::to_string(queued_id) + " was killed by user 'root'";
        ASSERT_TRUE(registry->kill(queued_id, reason));
        std::optional<Frame> killed = queued->read(scaled(std::chrono::seconds(5)));
        ASSERT_TRUE(killed);
        EXPECT_EQ(describe(*killed), "ERROR: SQL error: " + reason);
        EXPECT_LT(server_seconds_since(k0), 1.0 * kSlow);
    }
    holder.reset();
}

TEST_F(StalledClientTest, ARequestBeyondTheSlotsIsRefusedAfterTheQueueTimeout) {
    fill(kSlotHoldingRows);
    start([](common::config::ServerConfig& c) {
        c.server.connection_idle_timeout_secs = 0;  // the stalled stream holds its slot as long as it likes
        c.server.max_concurrent_requests = 1;
        c.server.reserved_bulk_slots = 0;
        c.server.request_queue_timeout_secs = 1;
        c.compression.enabled = false;
    });
    auto kept = logged_in_client();
    ASSERT_EQ(reply_of(*kept, "SELECT 1").substr(0, 7), "type 36");
    auto holder = logged_in_client(/*streaming=*/true, WireClient::Mode::Plain, /*small_window=*/true);
    holder->send(message_type::QUERY, text_payload("SELECT id, v FROM wide"));
    const auto& registry = engine_->query_registry();
    bool running = false;
    for (const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10); !running && Clock::now() < deadline;) {
        for (const auto& q : registry->list()) running = running || q.info == "SELECT id, v FROM wide";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running);
    // A write, a constant SELECT and one whose answer its connection kept wait for the slot like any query,
    // and are refused alike.
    struct Case {
        const char* sql;
        WireClient* client;  // none: a fresh connection
    };
    for (const Case& c : {Case{"INSERT INTO wide VALUES (-1, 'x')", nullptr}, Case{"SELECT 1", nullptr},
                          Case{"SELECT 1", kept.get()}}) {
        SCOPED_TRACE(std::string(c.sql) + (c.client ? ", answer kept" : ""));
        std::unique_ptr<WireClient> fresh = c.client ? nullptr : logged_in_client();
        WireClient* queued = c.client ? c.client : fresh.get();
        queued->send(message_type::QUERY, text_payload(c.sql));
        std::optional<Frame> refused = queued->read(std::chrono::seconds(10));
        ASSERT_TRUE(refused);
        EXPECT_EQ(describe(*refused), "ERROR: server overloaded: request queue wait timeout");
    }
    holder.reset();
}

// A stop while a client holds a stream it does not read: its worker waits for room in the connection's
// stream, which only the connection's end can free. The stop must not wait for it for ever.
TEST_F(StalledClientTest, StopEndsWhileAClientStallsItsStream) {
    fill(kStallRows);
    start([](common::config::ServerConfig& c) {
        c.server.connection_idle_timeout_secs = 0;
        c.compression.enabled = false;
    });
    auto holder = logged_in_client(/*streaming=*/true, WireClient::Mode::Plain, /*small_window=*/true);
    holder->send(message_type::QUERY, text_payload("SELECT id, v FROM wide"));
    const auto& registry = engine_->query_registry();
    bool running = false;
    for (const Clock::time_point deadline = Clock::now() + scaled(std::chrono::seconds(10));
         !running && Clock::now() < deadline;) {
        for (const auto& q : registry->list()) running = running || q.info == "SELECT id, v FROM wide";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running);
    // Long enough for the worker to fill the stream and block on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = std::async(std::launch::async, [this] { stop_server(); });
    ASSERT_EQ(stopped.wait_for(scaled(std::chrono::seconds(20))), std::future_status::ready)
        << "the stop hangs";
    holder.reset();
}

class TlsServerTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        cert_ = make_test_certificate();
        write(cert_path(), cert_.cert_pem);
        write(key_path(), cert_.key_pem);
    }
    std::string cert_path() const { return (root_ / "cert.pem").string(); }
    std::string key_path() const { return (root_ / "key.pem").string(); }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void start_tls(std::uint64_t handshake_timeout = 10) {
        start([&](common::config::ServerConfig& c) {
            c.tls.enabled = true;
            c.tls.cert_path = cert_path();
            c.tls.key_path = key_path();
            c.server.tls_handshake_timeout_secs = handshake_timeout;
        });
    }
    TestCertificate cert_;
};

TEST_F(TlsServerTest, ServesLoginAndQueriesOverTls) {
    start_tls();
    auto c = logged_in_client(false, WireClient::Mode::Tls);
    EXPECT_EQ(reply_of(*c, "CREATE TABLE t (a INT64, b VARCHAR)"), "OK: 0");
    EXPECT_EQ(reply_of(*c, "INSERT INTO t VALUES (7, 'seven')"), "OK: 1");
    EXPECT_EQ(reply_of(*c, "SELECT b FROM t").substr(0, 7), "type 36");
}

TEST_F(TlsServerTest, PlainClientIsDroppedAfterTheHandshakeTimeout) {
    log::ScopedCapture capture;
    start_tls(1);
    auto c = client();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(c->read(std::chrono::seconds(5)));
    EXPECT_FALSE(c->timed_out());
    EXPECT_GE(server_seconds_since(t0), 0.9);
    EXPECT_LT(server_seconds_since(t0), 3.0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (field_of(capture.sink(), "connection error", "error") != "network error: TLS handshake timed out" &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(field_of(capture.sink(), "connection error", "error"), "network error: TLS handshake timed out");
}

TEST_F(TlsServerTest, UnusableCertificateOrKeyStopsTheStart) {
    const std::string missing = (root_ / "missing.pem").string();
    const std::string encrypted_key = (root_ / "encrypted.pem").string();
    write(encrypted_key, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n");
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"cert file holding only a key", key_path(), key_path(),
         "Failed to load TLS configuration: config error: No certificates found in cert file"},
        {"missing cert file", missing, key_path(),
         "TLS configuration invalid: config error: TLS certificate file not found: " + missing},
        {"empty key path", cert_path(), "", "TLS configuration invalid: config error: TLS private key file not found: "},
        {"encrypted key only", cert_path(), encrypted_key,
         "Failed to load TLS configuration: config error: No private key found in key file"},
        {"key of another certificate", cert_path(), "", ""},
    };
    const TestCertificate other = make_test_certificate();
    const std::string other_key = (root_ / "other-key.pem").string();
    write(other_key, other.key_pem);
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.logged.empty()) {
            c.key = other_key;
            c.logged = "Failed to load TLS configuration: config error: Failed to create TLS config: ";
        }
        log::ScopedCapture capture;
        auto cfg = std::make_shared<common::config::ServerConfig>();
        cfg->tls = {true, c.cert, c.key};
        EXPECT_THROW(server::ServerState::create(cfg, engine_), DbError);
        bool found = false;
        for (const log::Event& e : capture.sink().events()) found = found || e.message.starts_with(c.logged);
        EXPECT_TRUE(found);
    }
    // Disabled TLS reads neither file.
    auto cfg = std::make_shared<common::config::ServerConfig>();
    cfg->tls = {false, missing, missing};
    EXPECT_FALSE(server::ServerState::create(cfg, engine_)->tls);
}

}  // namespace
}  // namespace korvel::net::testing
