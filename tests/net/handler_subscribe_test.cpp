// The subscription requests of the handler: SUBSCRIBE and UNSUBSCRIBE on the change hub, the reliable
// subscriptions of a session, the privileges each topic needs, and what the end of a connection releases;
// through the handler and over a real server's socket.

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "common/bounded_channel.h"
#include "net/server_test_util.h"
#include "protocol/push_message.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/change_events/change_hub.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "support/bounded_wait.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
namespace message_type = protocol::codec::message_type;
namespace channel = common::bounded_channel;

// The whole payload of an UNSUBSCRIBE: the subscription's id and nothing else, eight bytes.
Bytes subscribe_u64(std::uint64_t v) {
    Bytes b;
    protocol::wire::put_u64(b, v);
    return b;
}

// A filter goes on the wire as a flag byte 1, the column name, a 32-bit count and then that many
// values, so the count has to match the strings that follow it.
struct SubscribeFilter {
    std::string column;
    std::vector<std::string> values;
};

// Without a filter the flag byte is left out altogether, not written as 0. `tail` is appended raw
// after everything else, which lets a test spoil an otherwise good request: {0, 0xFF} puts a 0
// where the flag would stand and then one byte too many.
Bytes reliable_subscribe_payload(const std::string& db, const std::string& table,
                                 std::optional<SubscribeFilter> filter = std::nullopt, Bytes tail = {}) {
    Bytes b = testing::wire_strings({db, table});
    b.push_back(0);  // start after the latest committed sequence
    protocol::wire::put_u64(b, 0);
    protocol::codec::put_string(b, "");
    if (filter) {
        b.push_back(1);
        protocol::codec::put_string(b, filter->column);
        protocol::wire::put_u32(b, static_cast<std::uint32_t>(filter->values.size()));
        for (const std::string& v : filter->values) protocol::codec::put_string(b, v);
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The id comes before the sequence. Both are plain 64-bit numbers, so swapping them at a call
// compiles and merely acknowledges the wrong thing.
Bytes reliable_ack_payload(const std::string& db, const std::string& table, std::uint64_t id, std::uint64_t seq) {
    Bytes b = testing::wire_strings({db, table});
    protocol::wire::put_u64(b, id);
    protocol::wire::put_u64(b, seq);
    return b;
}

// Names the table as well as the id, because the handler matches both: the right id under another
// table is answered as not found.
Bytes reliable_unsubscribe_payload(const std::string& db, const std::string& table, std::uint64_t id) {
    Bytes b = testing::wire_strings({db, table});
    protocol::wire::put_u64(b, id);
    return b;
}

// The string at `at` of a push payload.
std::string subscribe_string_at(const Frame& f, std::size_t at) {
    // A 32-bit length comes first, then the text. With `at` 16 the length of "main.orders", 11,
    // fills bytes 16 to 19 and the text runs from 20 to 30. Nothing is checked against the
    // payload's size here, so the caller must know that a string starts at `at`.
    const std::uint32_t n = protocol::wire::load_u32(f.payload.data() + at);
    return std::string(reinterpret_cast<const char*>(f.payload.data() + at + 4), n);
}

// Polls every 5 ms until the limit, then asks once more, so a condition that came true during the
// last sleep still counts. `pred` may run many times and should only look at state, not change it.
template <class Pred>
bool subscribe_eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + korvel::test::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Drives handlers directly, without a socket, against an engine that can encode pushes. The
// socket's part is played by a channel the test reads from, and the server's runtime by `io_` on a
// thread of its own, where tasks started through a handler's executor can run while the test's
// thread blocks on a reply or a push.
class HandlerSubscribe : public testing::HandlerTest {
  protected:
    // The table and the user are made through a handler that is gone when this returns, so the
    // tests start with no connection of the fixture's. User u gets a password but no grants; the
    // privilege tests rely on that.
    void SetUp() override {
        HandlerTest::SetUp();
        open({.push_encoder = protocol::push_message::push_encoder()});
        auto h = logged_in();
        ASSERT_EQ(sql(*h, "CREATE TABLE orders (id INT64, region VARCHAR)"), "OK: 0");
        ASSERT_EQ(sql(*h, "CREATE USER u IDENTIFIED BY 'pw'"), "OK: 0");
        // The work guard already exists by now, so run() stays in its loop even though nothing has
        // been posted yet. Without the guard it would return at once and later tasks would find no
        // thread.
        runner_ = std::thread([this] { io_.run(); });
    }
    // The thread is stopped and joined before the base class tears down, so no handler task is
    // still running on `io_` while the rest of the fixture goes away. Destroying a joinable
    // std::thread would end the program, so the join cannot be dropped.
    void TearDown() override {
        work_.reset();
        io_.stop();
        runner_.join();
        HandlerTest::TearDown();
    }

    // A connection's handler: logged in as `user`, with a push channel (kept in `pushes`) and the runtime.
    struct Conn {
        // Owned through a pointer so that a test can end the connection early: resetting it is the
        // drop without a disconnect, calling disconnect() first is the orderly end.
        std::unique_ptr<RequestHandler> h;
        // Empty for a connection made without push. It is the receiving end only and outlives `h`,
        // which lets a test see the channel close after the handler has gone.
        std::optional<channel::Receiver<Frame>> pushes;
    };
    // Clearing `with_push` or `with_executor` gives a logged-in connection that lacks one thing
    // subscriptions need. A failed login is recorded as a test failure, but the connection is
    // returned all the same.
    Conn connect(const std::string& user = "root", const std::string& password = testing::kRootPassword,
                 bool with_push = true, bool with_executor = true) {
        Conn c{handler(), std::nullopt};
        const std::vector<Frame> r = frames(*c.h, message_type::LOGIN, testing::login_payload(user, password, "main"));
        EXPECT_TRUE(r.size() == 1 && r[0].msg_type == message_type::LOGIN_OK);
        if (with_push) {
            auto [tx, rx] = channel::make<Frame>(64);
            c.h->set_push_sender(std::move(tx));
            c.pushes = std::move(rx);
        }
        if (with_executor) c.h->set_executor(io_.get_executor());
        return c;
    }
    // Returns 0 unless there was exactly one OK with an eight-byte payload, so a bad reply is not
    // read past its end. The failure is only recorded and the test goes on; callers that build on
    // the id compare it with 0 first.
    std::uint64_t subscribed_id(RequestHandler& h, const std::string& topic) {
        const std::vector<Frame> r = frames(h, message_type::SUBSCRIBE, testing::wire_strings({topic}));
        EXPECT_TRUE(r.size() == 1 && r[0].msg_type == message_type::OK) << (r.empty() ? "none" : testing::describe(r[0]));
        return r.size() == 1 && r[0].payload.size() == 8 ? testing::u64_at(r[0], 0) : 0;
    }
    // The same guard for a reliable grant, whose payload is 32 bytes with the id in the first
    // eight.
    std::uint64_t reliable_id(RequestHandler& h, const Bytes& payload) {
        const std::vector<Frame> r = frames(h, message_type::RELIABLE_SUBSCRIBE, payload);
        EXPECT_TRUE(r.size() == 1 && r[0].msg_type == message_type::RELIABLE_SUBSCRIBED)
            << (r.empty() ? "none" : testing::describe(r[0]));
        return r.size() == 1 && r[0].payload.size() == 32 ? testing::u64_at(r[0], 0) : 0;
    }
    // Both counts are taken from the engine, across its connections, so a test with two handlers
    // has to add up what each one holds.
    std::uint64_t plain_count() const { return engine_->pubsub()->subscription_count(); }
    std::uint64_t reliable_count() const { return engine_->reliable_pubsub()->live_count(); }

    // Has to stay above `work_`: members are initialized in the order they are declared, and the
    // guard is made from this context.
    asio::io_context io_;
    // Optional so that TearDown can let go of the guard before the fixture object itself is
    // destroyed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::thread runner_;
};

// Shape is checked before login: an anonymous {1, 0} is told that the message is invalid, and only
// a well-formed request hears "not logged in". Once logged in, a plain subscription is refused for
// want of a push channel and a reliable one for want of an executor, in the same words.
TEST_F(HandlerSubscribe, RequestsOfAConnectionThatCannotSubscribe) {
    auto anonymous = handler();
    EXPECT_EQ(answer(*anonymous, message_type::SUBSCRIBE, {1, 0}), "ERROR: invalid subscribe message");
    EXPECT_EQ(answer(*anonymous, message_type::SUBSCRIBE, testing::wire_strings({"orders"})), "ERROR: not logged in");
    EXPECT_EQ(answer(*anonymous, message_type::UNSUBSCRIBE, {1, 0, 0, 0}), "ERROR: invalid unsubscribe message");
    EXPECT_EQ(answer(*anonymous, message_type::UNSUBSCRIBE, subscribe_u64(1)), "ERROR: not logged in");
    EXPECT_EQ(answer(*anonymous, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "orders", 1)),
              "ERROR: not logged in");

    Conn no_push = connect("root", testing::kRootPassword, false);
    EXPECT_EQ(answer(*no_push.h, message_type::SUBSCRIBE, testing::wire_strings({"orders"})),
              "ERROR: subscriptions are not available on this connection");
    Conn no_runtime = connect("root", testing::kRootPassword, true, false);
    EXPECT_EQ(answer(*no_runtime.h, message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders")),
              "ERROR: subscriptions are not available on this connection");
    EXPECT_EQ(plain_count(), 0u);
    EXPECT_EQ(reliable_count(), 0u);
}

TEST_F(HandlerSubscribe, AServerWithoutPubsubRefusesBothKinds) {
    // The fixture's engine is shut down before another is opened with the same settings, and the
    // handlers made from here on must belong to the new one, so connect() comes after the swap.
    engine_->shutdown();
    common::config::PubSubSettings off;
    off.enabled = false;
    engine_ = sql::execution::engine::Engine::open(settings(), off,
                                                   {.push_encoder = protocol::push_message::push_encoder()});
    Conn c = connect();
    EXPECT_EQ(answer(*c.h, message_type::SUBSCRIBE, testing::wire_strings({"orders"})), "ERROR: pubsub is disabled");
    EXPECT_EQ(answer(*c.h, message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders")),
              "ERROR: pubsub is disabled on this server");
    EXPECT_TRUE(c.h->session()->reliable_sub_ids.empty());
}

TEST_F(HandlerSubscribe, TopicsTheHandlerRefuses) {
    Conn c = connect();
    struct Case {
        const char* topic;
        const char* reply;
    };
    // Refusals come in three layers: the topic's form, then its database, then its table. A
    // malformed topic is quoted as it was sent, blanks included. "*.orders" is well formed, so its
    // star is taken for a database's name and it fails in the second layer; a bare "nosuch" is
    // looked up in main, the database given at login.
    const Case cases[] = {
        {"*", "ERROR: invalid subscription topic '*': expected 'table', 'database.table', 'database.*' or '>'"},
        {" * ", "ERROR: invalid subscription topic ' * ': expected 'table', 'database.table', 'database.*' or '>'"},
        {"  ", "ERROR: invalid subscription topic '  ': empty subscription topic"},
        {"main.or*", "ERROR: invalid subscription topic 'main.or*': wildcards must fill a whole token"},
        {" a': b.c* ", "ERROR: invalid subscription topic ' a': b.c* ': wildcards must fill a whole token"},
        {"a.b.c", "ERROR: invalid subscription topic 'a.b.c': expected 'database.table', 'database.*' or '>'"},
        {">.t", "ERROR: invalid subscription topic '>.t': '>' is only allowed as the last token"},
        {"nosuch.orders", "ERROR: database 'nosuch' does not exist"},
        {"nosuch.*", "ERROR: database 'nosuch' does not exist"},
        {"*.orders", "ERROR: database '*' does not exist"},
        {"nosuch", "ERROR: table 'main.nosuch' does not exist"},
        {"main.nosuch", "ERROR: table 'main.nosuch' does not exist"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.topic);
        EXPECT_EQ(answer(*c.h, message_type::SUBSCRIBE, testing::wire_strings({k.topic})), k.reply);
    }
    EXPECT_EQ(plain_count(), 0u);
}

TEST_F(HandlerSubscribe, ATableTopicRegistersInTheCurrentDatabaseAndReceivesItsChanges) {
    common::log::ScopedCapture capture;
    Conn c = connect();
    // The topic is sent without a database; the log line and the push below both name main.orders,
    // so it is qualified before it is registered.
    const std::uint64_t id = subscribed_id(*c.h, "orders");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(testing::field_of(capture.sink(), "subscription registered", "topic"), "main.orders");
    EXPECT_EQ(plain_count(), 1u);

    // The subscriber is also the writer: a connection receives the changes it made itself.
    ASSERT_EQ(sql(*c.h, "INSERT INTO orders VALUES (1, 'eu')"), "OK: 1");
    std::optional<Frame> push;
    ASSERT_EQ(c.pushes->recv_for(push, 10s), channel::RecvStatus::Item);
    EXPECT_EQ(push->msg_type, message_type::CHANGE_INSERT);
    // A push starts with the id of the subscription it is for, which is how a client with several
    // tells them apart; the qualified topic begins at byte 16.
    EXPECT_EQ(testing::u64_at(*push, 0), id);
    EXPECT_EQ(subscribe_string_at(*push, 16), "main.orders");

    // Only the connection's own subscription can be removed.
    Conn other = connect();
    EXPECT_EQ(answer(*other.h, message_type::UNSUBSCRIBE, subscribe_u64(id)),
              "ERROR: subscription " + std::to_string(id) + " not found");
    // The first refusal met a connection with no subscription at all. Now it holds one of its own
    // and is refused again, so what counts is owning this very id, not having some subscription.
    EXPECT_NE(subscribed_id(*other.h, "main.*"), 0u);
    EXPECT_EQ(answer(*other.h, message_type::UNSUBSCRIBE, subscribe_u64(id)),
              "ERROR: subscription " + std::to_string(id) + " not found");
    EXPECT_EQ(answer(*c.h, message_type::UNSUBSCRIBE, subscribe_u64(id)), "OK: 0");
    EXPECT_EQ(answer(*c.h, message_type::UNSUBSCRIBE, subscribe_u64(id)),
              "ERROR: subscription " + std::to_string(id) + " not found");
    // The one left is the other connection's main.*, untouched by the removal.
    EXPECT_EQ(plain_count(), 1u);
}

TEST_F(HandlerSubscribe, EachTopicNeedsSubscribeOnItsOwnObject) {
    auto root = logged_in();
    struct Case {
        const char* topic;
        bool allowed;
    };
    struct Stage {
        const char* grant;  // before the cases; none for the user's first state
        std::vector<Case> cases;
    };
    // Grants pile up from stage to stage, so the order matters: each stage lists what the newest
    // grant opens and what is still shut. A grant on the table does not cover main.*, one on the
    // database covers main.* and main.> but not the bare >, and only the grant without an object
    // opens that.
    const Stage stages[] = {
        {nullptr, {{"main.orders", false}, {"orders", false}, {"main.*", false}, {">", false}}},
        {"GRANT SUBSCRIBE ON main.orders TO u", {{"main.orders", true}, {"orders", true}, {"main.*", false}, {">", false}}},
        {"GRANT SUBSCRIBE ON main.* TO u", {{"main.*", true}, {"main.>", true}, {">", false}}},
        {"GRANT SUBSCRIBE TO u", {{">", true}}},
    };
    for (const Stage& stage : stages) {
        if (stage.grant) {
            ASSERT_EQ(sql(*root, stage.grant), "OK: 0");
        }
        for (const Case& k : stage.cases) {
            SCOPED_TRACE(std::string(stage.grant ? stage.grant : "no grant") + ": " + k.topic);
            common::log::ScopedCapture capture;
            // A fresh login for each case, made after the stage's grant. The connection ends with
            // the loop's turn, so its subscription does not pile up over the cases.
            Conn c = connect("u", "pw");
            const std::string reply = answer(*c.h, message_type::SUBSCRIBE, testing::wire_strings({k.topic}));
            if (k.allowed) {
                EXPECT_TRUE(reply.starts_with("OK: ")) << reply;
            } else {
                // The denial and the log line carry the topic as the client wrote it: "orders" is
                // reported as 'orders', not as main.orders, unlike the line for a successful
                // registration.
                EXPECT_EQ(reply, std::string("ERROR: access denied for user 'u' to SUBSCRIBE on '") + k.topic + "'");
                EXPECT_EQ(testing::field_of(capture.sink(), "subscribe rejected: missing SUBSCRIBE permission", "topic"),
                          k.topic);
            }
        }
    }
}

TEST_F(HandlerSubscribe, TheConnectionsEndRemovesItsPlainSubscriptions) {
    common::log::ScopedCapture capture;
    Conn a = connect();
    Conn b = connect();
    subscribed_id(*a.h, "orders");
    subscribed_id(*a.h, ">");
    subscribed_id(*b.h, "main.*");
    ASSERT_EQ(plain_count(), 3u);

    // Takes away both of a's subscriptions and leaves b's, 3 down to 1.
    a.h->disconnect();
    EXPECT_EQ(plain_count(), 1u);
    EXPECT_TRUE(capture.sink().contains("pubsub subscriptions removed on disconnect"));
    // Dropping a handler that has already disconnected must find nothing left to release, hence no
    // second log line.
    a.h.reset();
    EXPECT_FALSE(capture.sink().contains("pubsub subscriptions released on handler drop"));

    // Dropped without a disconnect.
    b.h.reset();
    EXPECT_EQ(plain_count(), 0u);
    EXPECT_TRUE(capture.sink().contains("pubsub subscriptions released on handler drop"));
}

TEST_F(HandlerSubscribe, ReliableSubscribeRefusals) {
    Conn c = connect();
    struct Case {
        const char* name;
        Bytes payload;
        std::string reply;
    };
    // The trailing-bytes case is a good request plus {0, 0xFF}. A wildcard or an empty database is
    // refused by form, before any table is looked up, and "Region" misses the column "region"
    // because the case of its first letter differs.
    const Case cases[] = {
        {"trailing bytes", reliable_subscribe_payload("main", "orders", std::nullopt, {0, 0xFF}),
         "ERROR: protocol error: trailing bytes in SUBSCRIBE payload"},
        {"wildcard table", reliable_subscribe_payload("main", "*"),
         "ERROR: reliable subscriptions require an exact 'database.table' topic"},
        {"no database", reliable_subscribe_payload("", "orders"),
         "ERROR: reliable subscriptions require an exact 'database.table' topic"},
        {"missing table", reliable_subscribe_payload("main", "nosuch"), "ERROR: table 'main.nosuch' does not exist"},
        {"filter column compared byte-wise", reliable_subscribe_payload("main", "orders", SubscribeFilter{"Region", {"eu"}}),
         "ERROR: filter column 'Region' does not exist on 'main.orders'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(answer(*c.h, message_type::RELIABLE_SUBSCRIBE, k.payload), k.reply);
    }
    // No test state carries over here: u has been granted nothing, so even an exact and existing
    // table is denied.
    Conn u = connect("u", "pw");
    EXPECT_EQ(answer(*u.h, message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders")),
              "ERROR: access denied for user 'u' to SUBSCRIBE on 'main.orders'");
    // Checked after the whole series: a refusal at whatever step leaves neither a live
    // subscription in the engine nor an id in the session.
    EXPECT_EQ(reliable_count(), 0u);
    EXPECT_TRUE(c.h->session()->reliable_sub_ids.empty());
}

TEST_F(HandlerSubscribe, AReliableSubscriptionAnswersOnlyToItsSession) {
    Conn a = connect();
    const std::vector<Frame> r = frames(*a.h, message_type::RELIABLE_SUBSCRIBE,
                                        reliable_subscribe_payload("main", "orders", SubscribeFilter{"region", {"eu"}}));
    // The grant's 32 bytes are four 64-bit numbers: the id, the engine's epoch, the sequence the
    // subscription starts after, and a last one that is 1 here. The sequence is 0 because no row
    // has been written.
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].msg_type, message_type::RELIABLE_SUBSCRIBED) << testing::describe(r[0]);
    ASSERT_EQ(r[0].payload.size(), 32u);
    const std::uint64_t id = testing::u64_at(r[0], 0);
    EXPECT_EQ(testing::u64_at(r[0], 8), engine_->reliable_pubsub()->epoch_ms());
    EXPECT_EQ(testing::u64_at(r[0], 16), 0u);  // nothing committed yet
    EXPECT_EQ(testing::u64_at(r[0], 24), 1u);
    EXPECT_EQ(a.h->session()->reliable_sub_ids, std::set<std::uint64_t>{id});
    EXPECT_EQ(reliable_count(), 1u);

    // The two requests word the same miss differently: an ACK calls the id unknown and names the
    // table, an unsubscribe only says not found. Another session's id, a wrong table and an id
    // already removed are not told apart.
    const std::string unknown = "ERROR: protocol error: unknown subscription id " + std::to_string(id) + " for main.orders";
    const std::string not_found = "ERROR: subscription " + std::to_string(id) + " not found";
    Conn b = connect();
    EXPECT_EQ(answer(*b.h, message_type::RELIABLE_ACK, reliable_ack_payload("main", "orders", id, 0)), unknown);
    EXPECT_EQ(answer(*b.h, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "orders", id)),
              not_found);
    EXPECT_EQ(reliable_count(), 1u);

    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_ACK, reliable_ack_payload("main", "orders", id, 0)), "OK: 0");
    // Two bytes cannot hold the four-byte length of the first string, so decoding fails before any
    // id is looked at, and the subscription stays as it was.
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_ACK, {0, 0}),
              "ERROR: protocol error: insufficient data for length prefix");
    // Its own id under another table is not the subscription either.
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "other", id)),
              not_found);
    EXPECT_EQ(reliable_count(), 1u);
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "orders", id)),
              "OK: 0");
    EXPECT_EQ(reliable_count(), 0u);
    EXPECT_TRUE(a.h->session()->reliable_sub_ids.empty());
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "orders", id)),
              not_found);
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_ACK, reliable_ack_payload("main", "orders", id, 0)), unknown);
}

TEST_F(HandlerSubscribe, TheConnectionsEndReleasesItsReliableSubscriptions) {
    common::log::ScopedCapture capture;
    Conn a = connect();
    Conn b = connect();
    // Two subscriptions of one session to the same table are separate, each with an id and a place
    // in the count; the "removed" of 2 below depends on it.
    reliable_id(*a.h, reliable_subscribe_payload("main", "orders"));
    reliable_id(*a.h, reliable_subscribe_payload("main", "orders"));
    reliable_id(*b.h, reliable_subscribe_payload("main", "orders"));
    ASSERT_EQ(reliable_count(), 3u);

    a.h->disconnect();
    EXPECT_EQ(reliable_count(), 1u);
    EXPECT_EQ(testing::field_of(capture.sink(), "reliable pubsub subscriptions released on disconnect", "removed"), "2");
    // With the ids cleared by the disconnect, the drop that follows has nothing to release and
    // stays silent.
    EXPECT_TRUE(a.h->session()->reliable_sub_ids.empty());
    a.h.reset();
    EXPECT_FALSE(capture.sink().contains("reliable pubsub subscriptions released on handler drop"));

    b.h.reset();
    EXPECT_EQ(reliable_count(), 0u);
    EXPECT_EQ(testing::field_of(capture.sink(), "reliable pubsub subscriptions released on handler drop", "removed"),
              "1");
}

// Every sender of a connection's push channel is gone once its handler is: the delivery task and session
// of a released reliable subscription end rather than hold the connection's channel open.
TEST_F(HandlerSubscribe, ReleasedReliableSubscriptionsLeaveNoTaskOnThePushChannel) {
    // Both ends of a connection must release the channel, and each turn starts with a new one.
    // Holding a plain and a reliable subscription at once covers the senders of both kinds.
    for (const bool via_disconnect : {true, false}) {
        SCOPED_TRACE(via_disconnect ? "disconnect" : "drop");
        Conn a = connect();
        reliable_id(*a.h, reliable_subscribe_payload("main", "orders"));
        subscribed_id(*a.h, "orders");
        if (via_disconnect) a.h->disconnect();
        a.h.reset();
        std::optional<Frame> item;
        // Nothing was written, so no push can come first. Closed means the last sender is gone; a
        // sender still held by some task would let the 10 seconds run out instead.
        EXPECT_EQ(a.pushes->recv_for(item, 10s), channel::RecvStatus::Closed);
        EXPECT_EQ(reliable_count(), 0u);
    }
}

TEST_F(HandlerSubscribe, ARefusedReliableSubscribeEndsItsDeliveryTask) {
    engine_->shutdown();
    common::config::PubSubSettings one;
    // The limit counts for the whole engine and not per connection: the holder takes the only
    // place, and a different session is the one refused.
    one.max_subscriptions = 1;
    engine_ = sql::execution::engine::Engine::open(settings(), one,
                                                   {.push_encoder = protocol::push_message::push_encoder()});
    Conn holder = connect();
    reliable_id(*holder.h, reliable_subscribe_payload("main", "orders"));
    Conn a = connect();
    EXPECT_EQ(answer(*a.h, message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders")),
              "ERROR: protocol error: subscription limit reached (1)");
    EXPECT_TRUE(a.h->session()->reliable_sub_ids.empty());
    a.h.reset();
    std::optional<Frame> item;
    // The refused request must not keep a sender of this channel alive. If its delivery task lived
    // on, the handler's drop would not close the channel and this wait would time out.
    EXPECT_EQ(a.pushes->recv_for(item, 10s), channel::RecvStatus::Closed);
    EXPECT_EQ(reliable_count(), 1u);
}

// The same requests over a real socket. Writes go through a connection of their own, so the
// replies to INSERT do not mix with the pushes that the subscriber reads.
class SubscribeServer : public testing::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        start();
        writer_ = logged_in_client();
        ASSERT_EQ(reply_of(*writer_, "CREATE TABLE orders (id INT64, region VARCHAR)"), "OK: 0");
    }
    // The writer's connection is closed while the server is still there, before the base class
    // takes it down.
    void TearDown() override {
        writer_.reset();
        ServerTest::TearDown();
    }
    // Takes the very next frame for the answer. A push still waiting on this connection would be
    // mistaken for it, so read expected pushes before calling this.
    std::string send_and_read(testing::WireClient& c, std::uint8_t type, const Bytes& payload) {
        c.send(type, payload);
        std::optional<Frame> r = c.read();
        return r ? testing::describe(*r) : "no reply";
    }
    std::unique_ptr<testing::WireClient> writer_;
};

TEST_F(SubscribeServer, ChangesOfASubscribedTableReachTheSocket) {
    auto c = logged_in_client();
    // A refused topic does not cost the connection: the next request on the same socket is served.
    EXPECT_EQ(send_and_read(*c, message_type::SUBSCRIBE, testing::wire_strings({"*"})),
              "ERROR: invalid subscription topic '*': expected 'table', 'database.table', 'database.*' or '>'");
    c->send(message_type::SUBSCRIBE, testing::wire_strings({"orders"}));
    std::optional<Frame> ok = c->read();
    ASSERT_TRUE(ok && ok->msg_type == message_type::OK) << (ok ? testing::describe(*ok) : "no reply");
    const std::uint64_t id = testing::u64_at(*ok, 0);

    ASSERT_EQ(reply_of(*writer_, "INSERT INTO orders VALUES (1, 'eu')"), "OK: 1");
    std::optional<Frame> push = c->read();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->msg_type, message_type::CHANGE_INSERT);
    EXPECT_EQ(testing::u64_at(*push, 0), id);
    EXPECT_EQ(subscribe_string_at(*push, 16), "main.orders");
}

TEST_F(SubscribeServer, AReliableSubscriptionDeliversCommittedRowsAndEndsWithTheConnection) {
    auto c = logged_in_client();
    c->send(message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders"));
    std::optional<Frame> granted = c->read();
    ASSERT_TRUE(granted && granted->msg_type == message_type::RELIABLE_SUBSCRIBED)
        << (granted ? testing::describe(*granted) : "no reply");
    ASSERT_EQ(granted->payload.size(), 32u);
    const std::uint64_t id = testing::u64_at(*granted, 0);
    // The start is taken from the grant instead of being assumed 0, and the first commit after it
    // must then arrive as the sequence right behind it: from 0, the batch says 1.
    const std::uint64_t from = testing::u64_at(*granted, 16);

    ASSERT_EQ(reply_of(*writer_, "INSERT INTO orders VALUES (1, 'eu')"), "OK: 1");
    std::optional<Frame> batch = c->read();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->msg_type, message_type::CHANGE_BATCH) << testing::describe(*batch);
    EXPECT_EQ(testing::u64_at(*batch, 0), id);
    EXPECT_EQ(testing::u64_at(*batch, 8), from + 1);

    // Acknowledges the batch just read. Reading it first also keeps it from being taken for this
    // reply.
    EXPECT_EQ(send_and_read(*c, message_type::RELIABLE_ACK, reliable_ack_payload("main", "orders", id, from + 1)),
              "OK: 0");
    auto other = logged_in_client();
    EXPECT_EQ(send_and_read(*other, message_type::RELIABLE_ACK, reliable_ack_payload("main", "orders", id, from + 1)),
              "ERROR: protocol error: unknown subscription id " + std::to_string(id) + " for main.orders");
    EXPECT_EQ(send_and_read(*c, message_type::RELIABLE_UNSUBSCRIBE, reliable_unsubscribe_payload("main", "orders", id)),
              "OK: 0");

    // What the closed connection held goes with it.
    c->send(message_type::RELIABLE_SUBSCRIBE, reliable_subscribe_payload("main", "orders"));
    std::optional<Frame> again = c->read();
    ASSERT_TRUE(again && again->msg_type == message_type::RELIABLE_SUBSCRIBED);
    // Only the start is compared, since the rest of the reply depends on the id that was handed
    // out.
    ASSERT_EQ(send_and_read(*c, message_type::SUBSCRIBE, testing::wire_strings({"main.orders"})).substr(0, 3), "OK:");
    // One, not two: the earlier subscription was given up above, so the count is this connection's
    // new one alone.
    ASSERT_EQ(engine_->reliable_pubsub()->live_count(), 1u);
    ASSERT_EQ(engine_->pubsub()->subscription_count(), 1u);
    c.reset();
    // The server notices the closed socket in its own time, so the counts are polled; checking
    // them straight after the reset could still find 1.
    EXPECT_TRUE(subscribe_eventually([&] { return engine_->reliable_pubsub()->live_count() == 0; }));
    EXPECT_TRUE(subscribe_eventually([&] { return engine_->pubsub()->subscription_count() == 0; }));
}

}  // namespace
}  // namespace korvel::net
