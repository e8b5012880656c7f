/*
 * Checks how the server limits the requests it runs at once and how it sorts incoming frames into
 * classes. The pool tests hold the single slot of a pool, queue waiters behind it, then release,
 * cancel or close to see where the slot goes. They run on one thread, so a wake-up callback has
 * already finished when the call that caused it returns. The remaining tests are tables: settings
 * against slot counts, and frames against their class or their extracted text.
 */
#include "net/server/slot_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/server_config.h"
#include "net/server/request_class.h"
#include "net/server/server_state.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"

namespace korvel::net::server {
namespace {

namespace message_type = protocol::codec::message_type;
using Bytes = std::vector<std::uint8_t>;

TEST(SlotPoolTest, GrantsWaitersInArrivalOrder) {
    auto pool = SlotPool::create(1);
    std::optional<SlotPool::Permit> first = pool->try_acquire();
    ASSERT_TRUE(first);
    std::vector<int> woken;
    auto a = pool->enqueue([&] { woken.push_back(1); });
    auto b = pool->enqueue([&] { woken.push_back(2); });
    // Asking before the grant returns nothing and costs the waiter nothing: `a` keeps its place
    // and still gets the slot below.
    EXPECT_FALSE(pool->take(a));
    // A newcomer never overtakes the queue, even with try_acquire.
    EXPECT_FALSE(pool->try_acquire());

    // Destroying the permit frees the slot, which passes straight to `a` and runs its callback.
    // The callback only announces the grant; the waiter must still call `take` to own the permit.
    first.reset();
    EXPECT_EQ(woken, std::vector<int>{1});
    EXPECT_FALSE(pool->take(b));
    std::optional<SlotPool::Permit> pa = pool->take(a);
    ASSERT_TRUE(pa);
    EXPECT_FALSE(pool->take(a)) << "a permit is taken once";
    // The slot moves on only when the taken permit is destroyed, so `b` is not woken before this.
    pa.reset();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    EXPECT_TRUE(pool->take(b));
}

TEST(SlotPoolTest, CancelledWaiterHandsItsGrantOn) {
    auto pool = SlotPool::create(1);
    std::optional<SlotPool::Permit> held = pool->try_acquire();
    // An empty callback is accepted: such a waiter is granted the slot without being told.
    auto a = pool->enqueue({});
    auto b = pool->enqueue({});
    held.reset();  // granted to a, which gives up before taking it
    // The slot already belongs to `a`, so cancelling must pass it to `b`. Otherwise the pool's
    // only slot would be lost and `b` would wait forever.
    pool->cancel(a);
    EXPECT_TRUE(pool->take(b));

    // A waiter cancelled while still queued leaves no trace.
    auto pool2 = SlotPool::create(1);
    std::optional<SlotPool::Permit> p = pool2->try_acquire();
    auto c = pool2->enqueue({});
    pool2->cancel(c);
    EXPECT_EQ(pool2->waiting(), 0u);
    // With nobody left in the queue, the released slot returns to the available count.
    p.reset();
    EXPECT_EQ(pool2->available(), 1u);
}

TEST(SlotPoolTest, CloseWakesWaitersAndGrantsNothing) {
    auto pool = SlotPool::create(1);
    std::optional<SlotPool::Permit> held = pool->try_acquire();
    int woken = 0;
    // This callback also runs on close, so being woken does not prove a grant; only `take` tells
    // the two apart.
    auto a = pool->enqueue([&] { ++woken; });
    pool->close();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(pool->closed());
    // A slot released after the close goes neither to the queued waiter nor to a newcomer.
    held.reset();
    EXPECT_FALSE(pool->take(a));
    EXPECT_FALSE(pool->try_acquire());
}

TEST(SlotPoolTest, PoolSizesFollowTheSettings) {
    struct Case {
        std::uint64_t max_concurrent;
        std::uint64_t reserved;
        std::uint64_t shared;
        std::uint64_t query;
    };
    // The query share is the shared count less the reserved slots, but at least 1: 8 with 2
    // reserved leaves 6, while 4 with 9 reserved gives 1. The values are unsigned, so a bare 4 - 9
    // would wrap to a huge count.
    const Case cases[] = {
        {0, 2, 1, 1},  // 0 behaves as 1
        {8, 2, 8, 6},  {4, 4, 4, 1}, {4, 9, 4, 1}, {5, 0, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_concurrent) + "/" + std::to_string(c.reserved));
        common::config::ServerSettings s;
        s.max_concurrent_requests = c.max_concurrent;
        s.reserved_bulk_slots = c.reserved;
        EXPECT_EQ(shared_slot_count(s), c.shared);
        EXPECT_EQ(query_slot_count(s), c.query);
    }
}

// A QUERY payload comes in two forms: database and statement as two encoded strings, as here, or
// the bare statement text, as from `raw`.
Bytes two_strings(const std::string& db, const std::string& sql) {
    Bytes b;
    protocol::codec::put_string(b, db);
    protocol::codec::put_string(b, sql);
    return b;
}

Bytes raw(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RequestClassTest, ClassifiesFramesByTypeAndStatement) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        RequestClass expected;
    };
    // The frame type decides first: SHOW PROCESSLIST in a QUERY_SHARED frame is still Limited.
    // Within QUERY, only a payload that is one admin statement counts as admin, whatever its
    // letter case or outer spaces. Length matters too: 16 characters plus 4090 spaces make 4106
    // bytes, which is classed as plain.
    const std::vector<Case> cases = {
        {"plain select", message_type::QUERY, raw("SELECT 1"), RequestClass::PlainQuery},
        {"processlist", message_type::QUERY, raw("  SHOW FULL PROCESSLIST "), RequestClass::AdminQuery},
        {"kill in two strings", message_type::QUERY, two_strings("main", "KILL QUERY 7"), RequestClass::AdminQuery},
        {"two statements", message_type::QUERY, raw("SHOW PROCESSLIST; SELECT 1"), RequestClass::PlainQuery},
        {"unparsable", message_type::QUERY, raw("SHOW PROCESS"), RequestClass::PlainQuery},
        {"lower case", message_type::QUERY, raw("kill query 7"), RequestClass::AdminQuery},
        {"a longer first word", message_type::QUERY, raw("SHOWPROCESSLIST"), RequestClass::PlainQuery},
        {"too long to be admin", message_type::QUERY, raw("SHOW PROCESSLIST" + std::string(4090, ' ')),
         RequestClass::PlainQuery},
        {"shared query", message_type::QUERY_SHARED, raw("SHOW PROCESSLIST"), RequestClass::Limited},
        {"commit", message_type::COMMIT, {}, RequestClass::Limited},
        {"bulk", message_type::BULK_INSERT, {}, RequestClass::Limited},
        {"login", message_type::LOGIN, {}, RequestClass::Direct},
        {"ping", message_type::PING, {}, RequestClass::Direct},
        {"unknown", 250, {}, RequestClass::Direct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_request(protocol::codec::Frame(c.type, Bytes(c.payload))), c.expected);
    }
}

TEST(RequestClassTest, TellsConstantSelectsApart) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        bool constant;
    };
    // Only a single SELECT of bare literals passes, with or without a final semicolon. The long
    // case is one literal too, but its 8 + 300 + 1 = 309 bytes rule it out.
    const std::vector<Case> cases = {
        {"probe", message_type::QUERY, raw("SELECT 1"), true},
        {"literals with a semicolon", message_type::QUERY, two_strings("main", " select 1, 'a';"), true},
        {"a function", message_type::QUERY, raw("SELECT now()"), false},
        {"arithmetic", message_type::QUERY, raw("SELECT 1 + 1"), false},
        {"a table", message_type::QUERY, raw("SELECT 1 FROM t"), false},
        {"a subquery", message_type::QUERY, raw("SELECT (SELECT 1)"), false},
        {"a limit", message_type::QUERY, raw("SELECT 1 LIMIT 1"), false},
        {"two statements", message_type::QUERY, raw("SELECT 1; SELECT 2"), false},
        {"not a select", message_type::QUERY, raw("INSERT INTO t VALUES (1)"), false},
        {"unparsable", message_type::QUERY, raw("SELECT"), false},
        {"too long", message_type::QUERY, raw("SELECT '" + std::string(300, 'x') + "'"), false},
        {"shared query", message_type::QUERY_SHARED, raw("SELECT 1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_constant_select(protocol::codec::Frame(c.type, Bytes(c.payload))), c.constant);
    }
}

TEST(RequestClassTest, ExtractsTheListedText) {
    EXPECT_EQ(extract_query_text(two_strings("main", "\t SELECT 2 \n")), "SELECT 2");
    EXPECT_EQ(extract_query_text(raw(" SELECT 3 ")), "SELECT 3");
    // The byte 0xFF never occurs in UTF-8, so this payload fits neither form and yields an empty
    // text.
    EXPECT_EQ(extract_query_text(Bytes{0xFF, 0xFE, 0x41}), "");
    // A first string that reads but no second one: the payload is the text when it is UTF-8.
    Bytes one;
    protocol::codec::put_string(one, "x");
    // The expected text is the whole payload, including whatever bytes `put_string` wrote around
    // the "x".
    EXPECT_EQ(extract_query_text(one), std::string(one.begin(), one.end()));
}

}  // namespace
}  // namespace korvel::net::server
