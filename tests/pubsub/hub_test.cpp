/*
 * Drives a ChangeHub directly, without an engine: subscribers connect with bounded channels,
 * batches are published, and the decoded pushes are compared. Delivery happens on the hub's own
 * fan-out thread, so results are awaited through next(), a gate or eventually() and not read at
 * once. Tests that need a full queue hold a subscriber's gate, wait until the fan-out has entered
 * it, publish while it stands still, and release it before reading. Tests of log output start
 * their capture before creating the hub. Each test builds its own hub, so ids and sequence numbers
 * start at 1.
 */
#include "sql/execution/change_events/change_hub.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "pubsub/pubsub_test_util.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::change_events::test {
namespace {

namespace config = common::config;
namespace log = common::log;

// Turns both outcomes into text, so one comparison covers them: an unexpected success shows up as
// "subscribed 1" in the failure message. A refusal must also be of kind Protocol; exceptions other
// than DbError pass through and fail the test.
std::string refusal(ChangeHub& hub, const SubscriberHandlePtr& h, std::string_view topic) {
    try {
        return "subscribed " + std::to_string(hub.subscribe(h, topic));
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        return e.message();
    }
}

std::string field_of(const log::Event& e, std::string_view name) {
    for (const log::Field& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<none>";
}

// Matches the whole message text exactly, in logged order, so a reworded message counts as not
// logged.
std::vector<log::Event> events_with(const log::CaptureSink& sink, std::string_view message) {
    std::vector<log::Event> out;
    for (const log::Event& e : sink.events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// Polls `done` for up to the test wait limit.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + korvel::test::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline, in case the condition came true during the final sleep.
    return done();
}

// Blanks around a topic are accepted, as " > " shows, yet a refusal quotes the text with its
// blanks. A topic that is well formed but matches nothing gets another message than a malformed
// one such as ">.*".
TEST(Hub, SubscribeRefusesTopicsThatCannotMatchWithTheTextAsPassed) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber s = connect(*hub);
    EXPECT_EQ(refusal(*hub, s.handle, "orders"),
              "subscription topic 'orders' cannot match any change; use 'db.table', 'db.*' or '>'");
    EXPECT_EQ(refusal(*hub, s.handle, " * "),
              "subscription topic ' * ' cannot match any change; use 'db.table', 'db.*' or '>'");
    EXPECT_EQ(refusal(*hub, s.handle, ">.*"), "invalid subscription topic '>.*': '>' is only allowed as the last token");
    EXPECT_EQ(hub->subscription_count(), 0u);
    // Refusals take no id.
    EXPECT_EQ(refusal(*hub, s.handle, " > "), "subscribed 1");
}

// The limit of 2 is filled by two different connections, so the third is refused although it holds
// no subscription itself.
TEST(Hub, TheLimitCountsEveryConnectionAndIdsAreNeverReused) {
    config::PubSubSettings settings;
    settings.max_subscriptions = 2;
    auto hub = ChangeHub::create(settings, encoder());
    Subscriber a = connect(*hub);
    Subscriber b = connect(*hub);
    Subscriber c = connect(*hub);
    EXPECT_EQ(a.handle->conn_id(), 1u);
    EXPECT_EQ(c.handle->conn_id(), 3u);
    EXPECT_EQ(hub->subscribe(a.handle, "shop.orders"), 1u);
    EXPECT_EQ(hub->subscribe(b.handle, "shop.*"), 2u);
    EXPECT_EQ(refusal(*hub, c.handle, ">"), "subscription limit reached (2)");
    EXPECT_TRUE(hub->unsubscribe(a.handle, 1));
    // Unsubscribing freed a place but not the number: the new id is 3, not 1, and the refusal
    // before it used none up.
    EXPECT_EQ(hub->subscribe(c.handle, ">"), 3u);
}

// Ownership goes by the handle object, not by its connection id: a second handle built with the
// same id and gate may not remove the subscription either.
TEST(Hub, UnsubscribeOnlyRemovesTheHandlesOwnSubscription) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber owner = connect(*hub);
    Subscriber other = connect(*hub);
    const std::uint64_t id = hub->subscribe(owner.handle, "shop.orders");
    EXPECT_FALSE(hub->unsubscribe(other.handle, id));
    // Another handle with the same connection id is still another connection.
    auto twin = std::make_shared<const SubscriberHandle>(owner.handle->conn_id(), owner.gate);
    EXPECT_FALSE(hub->unsubscribe(twin, id));
    EXPECT_EQ(hub->subscription_count(), 1u);
    // A push that still arrives under the same id shows that the two foreign attempts left the
    // subscription working.
    hub->publish_inserted_batch("shop", "orders", orders(1, 2));
    std::optional<Push> p = owner.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sub_id, id);
    EXPECT_TRUE(hub->unsubscribe(owner.handle, id));
    // Removing the same id twice is harmless and reports false the second time.
    EXPECT_FALSE(hub->unsubscribe(owner.handle, id));
    EXPECT_EQ(hub->subscription_count(), 0u);
}

TEST(Hub, RemoveConnectionDropsEverySubscriptionOfTheHandle) {
    log::ScopedCapture capture;
    auto hub = ChangeHub::create({}, encoder());
    Subscriber a = connect(*hub);
    Subscriber b = connect(*hub);
    hub->subscribe(a.handle, "shop.orders");
    hub->subscribe(b.handle, ">");
    // The handle's two subscriptions lie on either side of b's, so the removal has to pick them
    // out and leave the one between.
    hub->subscribe(a.handle, "shop.*");
    hub->remove_connection(a.handle);
    EXPECT_EQ(hub->subscription_count(), 1u);
    const std::vector<log::Event> logged = events_with(capture.sink(), "pubsub subscriptions removed on disconnect");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "korvel::pubsub");
    EXPECT_EQ(field_of(logged[0], "conn_id"), "1");
    EXPECT_EQ(field_of(logged[0], "removed"), "2");
    // With nothing left to remove the call logs nothing, so the count of messages stays at 1.
    hub->remove_connection(a.handle);
    EXPECT_EQ(events_with(capture.sink(), "pubsub subscriptions removed on disconnect").size(), 1u);
}

TEST(Hub, OutOfRangeSettingsAreClampedWithAWarning) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t max_subscriptions;
        std::uint64_t clamped_capacity;
        std::string capacity_warning;  // the configured value, empty without a warning
        bool subscriptions_warning;
    };
    // 0 is raised to 1 and 2000000 lowered to 1048576, each with a warning. 1048576 itself is
    // still in range and passes silently; that case has the subscription limit of 0 instead.
    const std::vector<Case> cases = {
        {0, 5, 1, "0", false},
        {2000000, 5, 1048576, "2000000", false},
        {1048576, 0, 1048576, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        // A new capture for each case, so warnings of the previous one are not counted again.
        log::ScopedCapture capture;
        config::PubSubSettings settings;
        settings.event_channel_capacity = c.capacity;
        settings.max_subscriptions = c.max_subscriptions;
        auto hub = ChangeHub::create(settings, encoder());
        EXPECT_EQ(hub->settings().event_channel_capacity, c.clamped_capacity);
        const auto clamp = events_with(capture.sink(), "pubsub.event_channel_capacity out of range; clamping to [1, 1048576]");
        ASSERT_EQ(clamp.size(), c.capacity_warning.empty() ? 0u : 1u);
        if (!clamp.empty()) {
            EXPECT_EQ(clamp[0].level, log::Level::Warn);
            EXPECT_EQ(field_of(clamp[0], "configured"), c.capacity_warning);
        }
        EXPECT_EQ(events_with(capture.sink(), "pubsub.max_subscriptions is 0; enforcing a minimum of 1").size(),
                  c.subscriptions_warning ? 1u : 0u);
        // The enforced minimum must hold in practice: the first subscription is taken and the
        // second is refused with a limit of 1.
        if (c.subscriptions_warning) {
            Subscriber s = connect(*hub);
            hub->subscribe(s.handle, ">");
            EXPECT_EQ(refusal(*hub, s.handle, ">"), "subscription limit reached (1)");
        }
    }
}

// Connecting still works on a disabled hub; only subscribing is refused. The publish calls are
// made even though wants_changes says no, so they must tolerate a caller that did not ask first.
TEST(Hub, ADisabledHubRefusesAndPublishesNothing) {
    config::PubSubSettings settings;
    settings.enabled = false;
    auto hub = ChangeHub::create(settings, encoder());
    Subscriber s = connect(*hub);
    EXPECT_EQ(refusal(*hub, s.handle, ">"), "pubsub is disabled");
    EXPECT_FALSE(hub->wants_changes("shop", "orders"));
    hub->publish_inserted_batch("shop", "orders", orders(1, 1));
    hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", orders(1, 1));
    EXPECT_FALSE(s.next(std::chrono::milliseconds(50)));
}

// Two connections watch the same table through different topics and must see the same numbers,
// because a sequence belongs to the table name and not to the subscriber.
TEST(Hub, EventsReachMatchingSubscriptionsInOrderWithPerTableSequences) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber all = connect(*hub);
    Subscriber shop = connect(*hub);
    EXPECT_FALSE(hub->wants_changes("shop", "orders"));
    const std::uint64_t all_id = hub->subscribe(all.handle, ">");
    // Written in another case than the published name and still matching. It also receives the
    // events of shop.Orders, so matching ignores case while numbering does not.
    const std::uint64_t orders_id = hub->subscribe(shop.handle, "SHOP.orders");
    const std::uint64_t elsewhere_id = hub->subscribe(shop.handle, "other.*");
    EXPECT_NE(orders_id, elsewhere_id);
    // The ">" subscription makes every table wanted, even one that was never published.
    EXPECT_TRUE(hub->wants_changes("x", "y"));

    // Nothing is numbered for a batch without rows.
    hub->publish_inserted_batch("shop", "orders", orders(0, 0));
    hub->publish_row_changes(ChangeKind::Updated, "shop", "orders", orders(0, 0));
    const types::RecordBatch inserted = orders(1, 3);
    hub->publish_inserted_batch("shop", "orders", inserted);
    hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", orders(1, 1));
    hub->publish_row_changes(ChangeKind::Updated, "shop", "orders", orders(2, 1));
    // The name text counts, not the table: Orders is numbered apart from orders.
    hub->publish_inserted_batch("shop", "Orders", orders(9, 1));

    struct Want {
        std::uint8_t type;
        std::uint64_t seq;
        std::string topic;
    };
    // The three changes of shop.orders share one sequence whatever their kind, and shop.Orders
    // starts again at 1. The empty batches published first have left no gap.
    const std::vector<Want> want = {{98, 1, "shop.orders"}, {100, 2, "shop.orders"}, {101, 3, "shop.orders"},
                                    {98, 1, "shop.Orders"}};
    for (Subscriber* s : {&all, &shop}) {
        for (const Want& w : want) {
            std::optional<Push> p = s->next();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->type, w.type);
            EXPECT_EQ(p->seq, w.seq);
            EXPECT_EQ(p->topic, w.topic);
            EXPECT_EQ(p->sub_id, s == &all ? all_id : orders_id);
        }
        // Nothing further may arrive, in particular no second copy for the "other.*" subscription
        // on the same connection.
        EXPECT_FALSE(s->next(std::chrono::milliseconds(50)));
    }
}

TEST(Hub, APushCarriesTheEncodedBatchAndIsCompressedOnlyPastTheThreshold) {
    const types::RecordBatch batch = orders(1, 200, 12);
    const std::vector<std::uint8_t> plain = encoded(batch);
    // The two values sit on either side of the boundary: a payload as large as the threshold is
    // sent plain, one that is a single byte larger is compressed.
    for (const std::uint64_t threshold : {plain.size(), plain.size() - 1}) {
        SCOPED_TRACE(threshold);
        config::PubSubSettings settings;
        settings.compress_threshold = threshold;
        auto hub = ChangeHub::create(settings, encoder());
        Subscriber s = connect(*hub);
        hub->subscribe(s.handle, "shop.orders");
        hub->publish_inserted_batch("shop", "orders", batch);
        // Takes the raw message from the channel instead of calling next(), as the size and
        // capacity of its buffer are checked below.
        std::optional<PushMessage> m;
        ASSERT_EQ(s.rx->recv_for(m, std::chrono::seconds(5)), channel::RecvStatus::Item);
        const Push p = read_push(*m);
        if (threshold == plain.size()) {
            EXPECT_EQ(p.payload, plain);
        } else {
            ASSERT_GE(p.payload.size(), 2u);
            // 0x78 0x01 is a zlib stream header, so the payload was really compressed and not just
            // cut short.
            EXPECT_EQ(p.payload[0], 0x78);
            EXPECT_EQ(p.payload[1], 0x01);
            EXPECT_LT(p.payload.size(), plain.size());
        }
        // A message is 20 fixed bytes, the topic and the payload; with the 11 letters of
        // "shop.orders" that makes 31 bytes plus the payload. The capacity check after it demands
        // a buffer allocated at exactly that size.
        EXPECT_EQ(m->bytes.size(), 20 + std::string_view("shop.orders").size() + p.payload.size());
        EXPECT_EQ(m->bytes.capacity(), m->bytes.size());
    }
}

// Three subscriptions exist, two of them on the closed connection. The event on other.t meets only
// its ">" one, leaving 2; the event on shop.orders then meets the other, leaving 1.
TEST(Hub, AClosedConnectionLosesItsSubscriptionsAtTheNextMatchingEvent) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber gone = connect(*hub);
    Subscriber stays = connect(*hub);
    hub->subscribe(gone.handle, "shop.orders");
    hub->subscribe(gone.handle, ">");
    hub->subscribe(stays.handle, ">");
    gone.rx.reset();
    // Only the subscriptions an event visits are found dead.
    hub->publish_inserted_batch("other", "t", orders(1, 1));
    ASSERT_TRUE(stays.next());
    // Polled, because the removal runs on the fan-out thread and may come after the push to the
    // live subscriber.
    EXPECT_TRUE(eventually([&] { return hub->subscription_count() == 2; }));
    hub->publish_inserted_batch("shop", "orders", orders(1, 1));
    ASSERT_TRUE(stays.next());
    EXPECT_TRUE(eventually([&] { return hub->subscription_count() == 1; }));
}

// The fan-out notes a closed connection's subscription under the read lock and removes it under the write
// lock. A subscription unsubscribed in between and a new one made in its place must not be the one removed.
TEST(Hub, RemovingADeadSubscriptionSparesTheOneMadeAfterIt) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber fresh = connect(*hub);
    int lost = 0;
    // Repeated because the order in which the threads meet varies from round to round.
    for (int round = 0; round < 50; ++round) {
        Subscriber gone = connect(*hub);
        const std::uint64_t dead_id = hub->subscribe(gone.handle, ">");
        gone.rx.reset();
        // With the receiver already gone, holding the gate stops the fan-out in the middle of its
        // delivery to the dead connection, which leaves time to start the competing thread.
        gone.gate->hold();
        hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", orders(1, 1));
        ASSERT_TRUE(gone.gate->wait_entered(1));
        std::uint64_t fresh_id = 0;
        std::thread replace([&] {
            // Whichever gets there first removes the dead one.
            (void)hub->unsubscribe(gone.handle, dead_id);
            fresh_id = hub->subscribe(fresh.handle, ">");
        });
        // Gives the other thread a moment to reach the hub, so that its calls compete with the
        // purge that follows the release.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        gone.gate->release();
        // fresh_id is written by the thread without a lock and may be read only after the join.
        replace.join();
        // The next event reaches the fan-out only after the purge of the previous one.
        hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", orders(1, 1));
        // The new subscription was wrongly removed if its event never comes or if the count is not
        // exactly 1.
        if (!fresh.next(std::chrono::milliseconds(500))) ++lost;
        if (hub->subscription_count() != 1) ++lost;
        // Empties the channel, so that a leftover push cannot pass for the event of the next
        // round.
        while (fresh.next(std::chrono::milliseconds(0))) {
        }
        if (fresh_id != 0) hub->unsubscribe(fresh.handle, fresh_id);
        ASSERT_EQ(hub->subscription_count(), 0u);
    }
    EXPECT_EQ(lost, 0);
}

// A full channel is not treated like a closed one: the slow subscriber misses events 2 and 3 but
// keeps its subscription, and the fast one misses nothing.
TEST(Hub, AFullPushChannelCostsOnlyThatSubscriberTheEvent) {
    auto hub = ChangeHub::create({}, encoder());
    Subscriber slow = connect(*hub, 1);
    Subscriber fast = connect(*hub);
    hub->subscribe(slow.handle, ">");
    hub->subscribe(fast.handle, ">");
    for (int i = 0; i < 3; ++i) hub->publish_inserted_batch("shop", "orders", orders(i, 1));
    // The slow channel is left unread until the fast one has had all three, so its single place
    // stays taken by number 1 meanwhile.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        std::optional<Push> p = fast.next();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, seq);
    }
    std::optional<Push> p = slow.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, 1u);
    EXPECT_FALSE(slow.next(std::chrono::milliseconds(50)));
    EXPECT_EQ(hub->subscription_count(), 2u);
}

// The first refusal warns and so does number 100001, with silence in between. The gate keeps the
// fan-out still for the whole run, so each publish after the second is refused.
TEST(Hub, AFullEventChannelWarnsAtTheFirstAndEveryHundredThousandthRefusal) {
    log::ScopedCapture capture;
    config::PubSubSettings settings;
    settings.event_channel_capacity = 1;
    auto hub = ChangeHub::create(settings, encoder());
    Subscriber s = connect(*hub);
    hub->subscribe(s.handle, ">");
    s.gate->hold();
    auto batch = std::make_shared<const types::RecordBatch>(orders(1, 1));
    hub->publish_inserted_rows("shop", "orders", batch);  // taken by the fan-out and held there
    // Must come before the next publish: until the fan-out has taken the first event, that event
    // fills the only place in the channel.
    ASSERT_TRUE(s.gate->wait_entered(1));
    hub->publish_inserted_rows("shop", "orders", batch);  // waits in the channel
    const std::string_view warning =
        "pubsub event channel full; dropping change events (subscribers will see sequence gaps)";
    hub->publish_inserted_rows("shop", "orders", batch);
    ASSERT_EQ(hub->dropped_events(), 1u);
    auto logged = events_with(capture.sink(), warning);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(field_of(logged[0], "dropped_events"), "1");
    // Brings the refusals to exactly 100000, one short of the second warning.
    for (int i = 0; i < 99999; ++i) hub->publish_inserted_rows("shop", "orders", batch);
    EXPECT_EQ(events_with(capture.sink(), warning).size(), 1u);
    hub->publish_inserted_rows("shop", "orders", batch);
    logged = events_with(capture.sink(), warning);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(field_of(logged[1], "dropped_events"), "100001");

    s.gate->release();
    // Once both pushes are read, the event channel is known to be empty and the next event will be
    // accepted.
    std::optional<Push> first = s.next();
    std::optional<Push> second = s.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(second->seq, 2u);
    // The refused events kept their numbers: the subscriber sees the gap.
    hub->publish_inserted_rows("shop", "orders", batch);
    std::optional<Push> next = s.next();
    ASSERT_TRUE(next);
    // Numbers 1 and 2 were delivered and the 100001 refused events used 3 to 100003, so the next
    // one is 100004.
    EXPECT_EQ(next->seq, 100004u);
}

TEST(Hub, QueuedBatchesAreBoundedByTheirBytesToo) {
    const types::RecordBatch batch = orders(1, 100);
    // The size of a batch is reckoned as the memory of its two columns, the measure the hub's
    // bound is compared with here.
    const std::uint64_t bytes = batch.columns()[0].memory_size() + batch.columns()[1].memory_size();
    // Room for one waiting batch and a half.
    auto hub = ChangeHub::create({}, encoder(), bytes + bytes / 2);
    Subscriber s = connect(*hub);
    hub->subscribe(s.handle, ">");
    s.gate->hold();
    hub->publish_inserted_batch("shop", "orders", batch);
    // The batch in the hands of the fan-out no longer counts as waiting, so the next one has the
    // whole bound of one and a half batches to itself.
    ASSERT_TRUE(s.gate->wait_entered(1));
    hub->publish_inserted_batch("shop", "orders", batch);
    EXPECT_EQ(hub->dropped_events(), 0u);
    // One batch waits already and a second would make 2.0 against a bound of 1.5, so it is
    // refused. Deletions and inserts draw on the same bound.
    hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", batch);
    EXPECT_EQ(hub->dropped_events(), 1u);
    s.gate->release();
    for (const std::uint64_t seq : {1u, 2u}) {
        std::optional<Push> p = s.next();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, seq);
    }
    // Drained, the channel takes batches again.
    hub->publish_row_changes(ChangeKind::Deleted, "shop", "orders", batch);
    std::optional<Push> p = s.next();
    ASSERT_TRUE(p);
    // Number 3 went to the refused batch, so the subscriber sees 4 after 2.
    EXPECT_EQ(p->seq, 4u);
    EXPECT_EQ(hub->dropped_events(), 1u);
}

// With a bound of one byte no batch could ever fit. The bound applies only when something is
// already waiting, or a large batch could never be sent at all.
TEST(Hub, ABatchLargerThanTheBoundStillGoesWhenNothingWaits) {
    auto hub = ChangeHub::create({}, encoder(), 1);
    Subscriber s = connect(*hub);
    hub->subscribe(s.handle, ">");
    hub->publish_inserted_batch("shop", "orders", orders(1, 50));
    ASSERT_TRUE(s.next());
    EXPECT_EQ(hub->dropped_events(), 0u);
}

// Writers racing on one table: a subscriber that checks for gaps must see the numbers rise, never one
// arriving after a larger one.
TEST(Hub, ConcurrentWritersEventsArriveInSequenceOrder) {
    constexpr int kWriters = 4;
    constexpr int kEach = 5000;
    config::PubSubSettings settings;
    // Both channels have room for all 4 * 5000 = 20000 events, since nothing is read until the
    // writers have finished. A dropped event would leave a gap and spoil the check on the last
    // number.
    settings.event_channel_capacity = kWriters * kEach;
    auto hub = ChangeHub::create(settings, encoder());
    Subscriber s = connect(*hub, kWriters * kEach);
    hub->subscribe(s.handle, "shop.orders");
    const auto batch = std::make_shared<const types::RecordBatch>(orders(1, 1));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) hub->publish_inserted_rows("shop", "orders", batch);
        });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(hub->dropped_events(), 0u);
    std::uint64_t last = 0;
    int out_of_order = 0;
    for (int i = 0; i < kWriters * kEach; ++i) {
        std::optional<Push> p = s.next();
        ASSERT_TRUE(p) << "message " << i;
        // Using <= also catches a number that arrives twice.
        if (p->seq <= last) ++out_of_order;
        // Keeps the largest number so far, so each late event is measured against it: in 5, 3, 4
        // both 3 and 4 count as out of order.
        last = std::max(last, p->seq);
    }
    EXPECT_EQ(out_of_order, 0);
    // 20000 events that rise strictly and end at 20000 leave no room for a missing number.
    EXPECT_EQ(last, static_cast<std::uint64_t>(kWriters * kEach));
}

}  // namespace
}  // namespace korvel::sql::execution::change_events::test
