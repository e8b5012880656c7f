// The reliable hub: where a subscription starts (sequence, floor, bookmark), acknowledgements and their
// refusals, removal by the owning session only, the subscription limit, the commit channel and the
// publisher, and the retire-versus-subscribe interleavings.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "base/error.h"
#include "platform/thread_name.h"
#include "pubsub_test_util.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "support/bounded_wait.h"

namespace korvel::storage::pubsub {
namespace {

using namespace std::chrono_literals;
using testing::int_batch;
using testing::seq_range;
using testing::session;

// Runs `f`, expecting a Protocol DbError with `message`.
void expect_refusal(const std::function<void()>& f, const std::string& message) {
    // An f that returns normally reaches ADD_FAILURE, which records a failure without ending the
    // test. An exception of another type is not caught here, so gtest reports it against the
    // running test.
    try {
        f();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        EXPECT_EQ(e.message(), message);
    }
}

// Hubs from open() use the manual publisher: a commit stays in the channel until the test calls
// publish_pending(), so counts and interleavings are exact. Tests that need the real publisher
// thread call ReliablePubSub::open without the last argument instead.
class ReliablePubSubTest : public testing::PubSubDirTest {
  protected:
    std::shared_ptr<ReliablePubSub> open(common::config::PubSubSettings settings = {},
                                         std::shared_ptr<platform::FaultInjector> faults = {}) {
        return ReliablePubSub::open(settings, root_, platform::FileLayer(std::move(faults)),
                                    ReliablePubSub::Publisher::Manual);
    }
    static ReliableSubscribeRequest request(std::optional<std::string> name = std::nullopt, SessionId owner = session(1)) {
        ReliableSubscribeRequest r;
        r.db = "shop";
        r.table = "orders";
        r.name = std::move(name);
        r.owner = owner;
        return r;
    }
    // The sequence is the last one the subscriber already has, so delivery begins one above it.
    // The owner is left at session(1), which acks and removals must then name.
    static ReliableSubscribeRequest from(std::uint64_t sequence, std::optional<std::string> name = std::nullopt) {
        ReliableSubscribeRequest r = request(std::move(name));
        r.from_sequence = true;
        r.sequence = sequence;
        return r;
    }
    // The log of shop.orders holding 5 to 10, with nobody subscribed.
    static TableLogPtr ring_5_to_10(ReliablePubSub& hub) {
        // The first four appends take numbers 1 to 4. Retiring empties the ring but keeps the
        // count, so the next six become 5 to 10, leaving floor 5 and tip 10. clear_idle() then
        // takes the retired mark off again, so tests start from a live log. Times are passed in,
        // so nothing sleeps.
        TableLogPtr log = hub.table_log_or_create("shop", "orders");
        const Clock::time_point t0 = Clock::now();
        for (int k = 0; k < 4; ++k) log->append(int_batch(1), t0);
        EXPECT_TRUE(log->retire_if_idle(t0 + 61s));
        for (int k = 0; k < 6; ++k) log->append(int_batch(1), t0 + 61s);
        log->clear_idle();
        EXPECT_EQ(log->ring_seqs(), seq_range(5, 10));
        return log;
    }
    fs::path bookmark_file(std::string_view db = "shop", std::string_view table = "orders",
                           std::string_view name = "feed") const {
        // The result is dereferenced unchecked, so the names must be ones for which
        // bookmark_directory yields a path.
        return *bookmark_directory(root_, db, table, name) / "bookmark.json";
    }
    void put_bookmark(const std::string& text, std::string_view name = "feed") const {
        // An ofstream does not create missing directories, so they come first. Truncation drops
        // the text of an earlier case, and the temporary stream closes at the end of its
        // statement, so a subscribe that follows finds the whole text on disk.
        fs::create_directories(bookmark_file("shop", "orders", name).parent_path());
        std::ofstream(bookmark_file("shop", "orders", name), std::ios::binary | std::ios::trunc) << text;
    }
    // A file that cannot be opened gives nullopt, which keeps it apart from an empty one. Reading
    // to the end of the stream instead of asking for a size also works for /proc files, which
    // report a size of zero.
    std::optional<std::string> read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(ReliablePubSubTest, StartFollowsTheRequestedSequenceWithinTheRing) {
    struct Case {
        bool from_sequence;
        std::uint64_t sequence;
        std::uint64_t start;  // 0 with an error
        std::string error;
    };
    // With 5 to 10 in the ring the lowest usable request is 4, because its next batch is 5; a
    // request for 3 would need batch 4, which is gone. Requests past the tip are lowered to 10.
    // The largest 64-bit value is among them because adding one to it would wrap to 0.
    const Case cases[] = {
        {true, 3, 0, "requested sequence 3 is no longer retained; floor is 5"},
        {true, 4, 4, ""},
        {true, 7, 7, ""},
        {true, 20, 10, ""},
        {true, std::numeric_limits<std::uint64_t>::max(), 10, ""},
        {false, 0, 10, ""},
    };
    auto hub = open();
    ring_5_to_10(*hub);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.from_sequence << " sequence " << c.sequence);
        ReliableSubscribeRequest r = request();
        r.from_sequence = c.from_sequence;
        r.sequence = c.sequence;
        if (!c.error.empty()) {
            expect_refusal([&] { hub->subscribe(r); }, c.error);
            continue;
        }
        SubscribeGrant g = hub->subscribe(r);
        EXPECT_EQ(g.start, c.start);
        EXPECT_EQ(g.floor, 5u);
        EXPECT_EQ(g.epoch_ms, hub->epoch_ms());
        // next_seq is the next batch to deliver and acked the last one confirmed, so a start of 4
        // gives 5 and 4.
        EXPECT_EQ(g.subscription->next_seq.load(), c.start + 1);
        EXPECT_EQ(g.subscription->acked.load(), c.start);
        EXPECT_TRUE(hub->unsubscribe("shop", "orders", g.id, session(1)));
    }
    // Granted subscriptions were removed one by one above, so zero here also shows that the
    // refused request registered nothing.
    EXPECT_EQ(hub->live_count(), 0u);
}

TEST_F(ReliablePubSubTest, ANewLogStartsAtZeroAndDeliversFromOne) {
    auto hub = open({.poll_interval_ms = 0});
    EXPECT_GE(hub->epoch_ms(), 1u);
    SubscribeGrant a = hub->subscribe(from(0));
    // On an empty log the tip is 0, so asking for sequence 0 and asking for no sequence lead to
    // the same start. The floor of 1 is already one above the tip.
    SubscribeGrant b = hub->subscribe(request());
    EXPECT_EQ(a.start, 0u);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(a.floor, 1u);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    // A configured interval of 0 is raised to one millisecond.
    EXPECT_EQ(a.poll_interval, 1ms);
    EXPECT_EQ(a.table_log, hub->table_log("shop", "orders"));
    // Both subscriptions exist before this commit, so it is still ahead of them. A commit takes
    // one sequence number, and the first number is 1.
    hub->append_commit("shop", "orders", int_batch(3));
    EXPECT_EQ(hub->publish_pending(), 1u);
    TakeResult r = a.table_log->take_batches(*a.subscription, 32);
    ASSERT_TRUE(std::holds_alternative<TakeBatches>(r));
    EXPECT_EQ(std::get<TakeBatches>(r).first_seq, 1u);
}

TEST_F(ReliablePubSubTest, ANamedSubscriptionResumesFromItsBookmarkOnlyInsideTheRing) {
    struct Case {
        std::string file;
        bool from_sequence;
        std::uint64_t sequence;
        std::uint64_t start;
    };
    // A bookmark replaces the start only when it lies from floor - 1, here 4, up to the start the
    // request would otherwise get. So 6 beats both the tip and a requested 8, while 8 does not
    // move a requested 7. Files that are malformed, of the wrong type or out of range are ignored
    // without an error and leave the start at 10; the last number is 2^64, one more than 64 bits
    // hold.
    const Case cases[] = {
        {R"({"db":"shop","last_acked":6,"name":"feed","table":"orders","updated_at":1})", false, 0, 6},
        {R"({"last_acked":6})", true, 8, 6},
        {R"({"last_acked":4})", false, 0, 4},
        {R"({"last_acked":8})", true, 7, 7},    // not below the start
        {R"({"last_acked":2})", false, 0, 10},  // below floor - 1
        {R"({"last_acked":12})", false, 0, 10},
        {R"({"last_acked":-1})", false, 0, 10},
        {R"({"last_acked":4.5})", false, 0, 10},
        {R"({"last_acked":"6"})", false, 0, 10},
        {R"({"last":6})", false, 0, 10},
        {R"([6])", false, 0, 10},
        {R"({"last_acked":6)", false, 0, 10},
        {"{\"last_acked\":6,\"name\":\"\xff\"}", false, 0, 10},
        {R"({"last_acked":18446744073709551616})", false, 0, 10},
    };
    auto hub = open();
    ring_5_to_10(*hub);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        put_bookmark(c.file);
        ReliableSubscribeRequest r = request("feed");
        r.from_sequence = c.from_sequence;
        r.sequence = c.sequence;
        SubscribeGrant g = hub->subscribe(r);
        EXPECT_EQ(g.start, c.start);
        // Unnamed, the same request ignores the file.
        ReliableSubscribeRequest unnamed = r;
        // Only the name is dropped, so a different start can come only from the bookmark. No
        // sequence in the table is below 4, so this request is not refused, and lowering it to the
        // tip gives the whole expectation.
        unnamed.name.reset();
        EXPECT_EQ(hub->subscribe(unnamed).start, c.from_sequence ? std::min<std::uint64_t>(c.sequence, 10) : 10);
        // Both subscriptions of this case belong to session 1, so one call clears them before the
        // next case rewrites the file.
        EXPECT_EQ(hub->release_session(session(1)), 2u);
    }
}

TEST_F(ReliablePubSubTest, AcksMoveForwardOnlyAndOnlyForTheirOwner) {
    auto hub = open();
    ring_5_to_10(*hub);
    SubscribeGrant g = hub->subscribe(request());
    ASSERT_EQ(g.id, 1u);
    // Ownership is tested before the sequence: 7 is also below the acknowledged 10, yet another
    // session hears only that the id is unknown, the same answer as for an id that does not exist.
    expect_refusal([&] { hub->ack("shop", "orders", 1, 7, session(2)); }, "unknown subscription id 1 for shop.orders");
    EXPECT_EQ(g.subscription->acked.load(), 10u);
    expect_refusal([&] { hub->ack("shop", "orders", 1, 7, session(1)); },
                   "subscription ack sequence 7 is below acknowledged 10");

    // The first subscription began at the tip with acked at 10, which leaves no lower sequence to
    // acknowledge. Starting from 6 makes 7 a step forward; repeating 7 is accepted because only a
    // lower value is refused.
    auto resumed = hub->subscribe(from(6));
    hub->ack("shop", "orders", resumed.id, 7, session(1));
    hub->ack("shop", "orders", resumed.id, 7, session(1));
    expect_refusal([&] { hub->ack("shop", "orders", resumed.id, 6, session(1)); },
                   "subscription ack sequence 6 is below acknowledged 7");
    // Ahead of what was delivered is stored as it is.
    hub->ack("shop", "orders", resumed.id, 500, session(1));
    EXPECT_EQ(resumed.subscription->acked.load(), 500u);

    // The table is looked up before the id, so id 1, which exists under orders, still gives the
    // table error.
    expect_refusal([&] { hub->ack("shop", "items", 1, 7, session(1)); }, "unknown table shop.items");
    expect_refusal([&] { hub->ack("shop", "orders", 99, 7, session(1)); }, "unknown subscription id 99 for shop.orders");
    // Names are compared byte for byte.
    expect_refusal([&] { hub->ack("shop", "Orders", 1, 7, session(1)); }, "unknown table shop.Orders");
}

TEST_F(ReliablePubSubTest, OnlyTheOwningSessionRemovesASubscription) {
    auto hub = open();
    SubscribeGrant mine = hub->subscribe(request(std::nullopt, session(1)));
    SubscribeGrant theirs = hub->subscribe(request(std::nullopt, session(2)));
    ReliableSubscribeRequest other_table = request(std::nullopt, session(1));
    other_table.table = "items";
    SubscribeGrant mine_too = hub->subscribe(other_table);
    EXPECT_EQ(hub->live_count(), 3u);

    EXPECT_FALSE(hub->unsubscribe("shop", "orders", theirs.id, session(1)));
    // Table, id and owner must all match. A mismatch, even a table that has no log, returns false
    // here, whereas ack throws.
    EXPECT_FALSE(hub->unsubscribe("shop", "items", theirs.id, session(2)));
    EXPECT_FALSE(hub->unsubscribe("shop", "nothing", theirs.id, session(2)));
    EXPECT_EQ(hub->release_session(session(3)), 0u);
    EXPECT_FALSE(theirs.subscription->removed.load());
    EXPECT_EQ(hub->live_count(), 3u);

    int woken = 0;
    // The waker sits on the orders log alone. Session 1 loses one subscription there and one under
    // items, so it fires once, before release_session returns. A session asleep on the log thus
    // learns of the removal.
    mine.table_log->on_wake([&] { ++woken; });
    EXPECT_EQ(hub->release_session(session(1)), 2u);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(mine.subscription->removed.load());
    EXPECT_TRUE(mine_too.subscription->removed.load());
    EXPECT_FALSE(theirs.subscription->removed.load());
    EXPECT_EQ(hub->live_count(), 1u);
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", theirs.id, session(2)));
    // A second removal finds nothing and returns false, and the live count is not lowered twice.
    EXPECT_FALSE(hub->unsubscribe("shop", "orders", theirs.id, session(2)));
    EXPECT_EQ(hub->live_count(), 0u);
}

TEST_F(ReliablePubSubTest, TheSubscriptionLimitCountsEveryTable) {
    // A limit of 0 still admits one subscription, although the refusal prints the configured 0.
    // The second request names another table and is refused all the same, because the count covers
    // the whole hub.
    auto hub = open({.max_subscriptions = 0});
    SubscribeGrant first = hub->subscribe(request());
    ReliableSubscribeRequest other = request();
    other.table = "items";
    expect_refusal([&] { hub->subscribe(other); }, "subscription limit reached (0)");
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", first.id, session(1)));
    // A refusal takes no id.
    EXPECT_EQ(hub->subscribe(other).id, 2u);

    auto two = open({.max_subscriptions = 2});
    two->subscribe(request());
    two->subscribe(request());
    expect_refusal([&] { two->subscribe(request()); }, "subscription limit reached (2)");
}

TEST_F(ReliablePubSubTest, TheDisabledHubRefusesAndPublishesNothing) {
    auto hub = ReliablePubSub::disabled();
    EXPECT_FALSE(hub->active());
    EXPECT_EQ(hub->epoch_ms(), 0u);
    EXPECT_FALSE(hub->root());
    expect_refusal([&] { hub->subscribe(request()); }, "pubsub is disabled on this server");
    expect_refusal([&] { hub->ack("shop", "orders", 1, 1, session(1)); }, "pubsub is disabled on this server");
    // Only subscribe and ack throw on a disabled hub. Removal, session release and commits do
    // nothing, so those paths can run without asking active() first.
    EXPECT_FALSE(hub->unsubscribe("shop", "orders", 1, session(1)));
    EXPECT_EQ(hub->release_session(session(1)), 0u);
    hub->append_commit("shop", "orders", int_batch(1));
    EXPECT_FALSE(hub->has_live_subscriptions());
    EXPECT_FALSE(hub->has_live_table_log("shop", "orders"));
    EXPECT_EQ(hub->settings(), common::config::PubSubSettings{});
}

TEST_F(ReliablePubSubTest, OnlyTablesWithALogReachThePublisher) {
    auto hub = open();
    // A commit for a table without a log is dropped before the channel, and it does not create the
    // log.
    hub->append_commit("shop", "orders", int_batch(1));
    EXPECT_EQ(hub->publish_pending(), 0u);
    EXPECT_EQ(hub->table_log("shop", "orders"), nullptr);
    EXPECT_FALSE(hub->has_live_subscriptions());

    hub->subscribe(request());
    EXPECT_TRUE(hub->has_live_subscriptions());
    EXPECT_TRUE(hub->has_live_table_log("shop", "orders"));
    EXPECT_FALSE(hub->has_live_table_log("shop", "items"));
    hub->append_commit("shop", "orders", int_batch(1));
    hub->append_commit("shop", "items", int_batch(1));
    EXPECT_EQ(hub->publish_pending(), 1u);
    // The tip is 1 and not 2 because the commit made before the subscription was never numbered.
    EXPECT_EQ(hub->table_log("shop", "orders")->tip(), 1u);
}

TEST_F(ReliablePubSubTest, AFullCommitChannelGapsTheTablesExistingSubscriptionsAtItsNextCommit) {
    // The configured 10 is raised to 64, so the loop below fills the channel exactly.
    auto hub = open({.commit_ring_capacity = 10});
    SubscribeGrant early = hub->subscribe(request());
    for (int k = 0; k < 64; ++k) hub->append_commit("shop", "orders", int_batch(1));
    EXPECT_FALSE(early.table_log->reset_pending());
    hub->append_commit("shop", "orders", int_batch(1));  // the 65th does not fit
    // The writer that finds the channel full only marks the log. The subscription's own gap flag
    // stays clear until the publisher or a subscribe applies the mark.
    EXPECT_TRUE(early.table_log->reset_pending());
    EXPECT_FALSE(early.subscription->gap.load());

    // Taking one commit applies the mark to the subscriptions present now, then numbers that
    // commit 1. The next subscriber therefore starts at 1 with the mark already used up.
    EXPECT_EQ(hub->publish_pending(1), 1u);
    EXPECT_TRUE(early.subscription->gap.load());
    SubscribeGrant late = hub->subscribe(request());
    EXPECT_EQ(hub->publish_pending(), 63u);
    EXPECT_FALSE(late.subscription->gap.load());
    // A gap takes precedence over batches: the ring holds some for this subscription, but it is
    // told of the gap.
    EXPECT_TRUE(std::holds_alternative<TakeGap>(early.table_log->take_batches(*early.subscription, 32)));
    // The limit of 100 exceeds the 63 batches left, so a single take returns 2 to 64.
    TakeResult r = late.table_log->take_batches(*late.subscription, 100);
    ASSERT_TRUE(std::holds_alternative<TakeBatches>(r));
    EXPECT_EQ(std::get<TakeBatches>(r).first_seq, 2u);
    EXPECT_EQ(std::get<TakeBatches>(r).last_seq, 64u);

    // The channel is never smaller than 64, and as large as configured above that.
    auto big = open({.commit_ring_capacity = 100000});
    SubscribeGrant g = big->subscribe(request());
    // One shared batch serves all 100000 commits, which saves building a new one each time.
    const BatchPtr one = int_batch(1);
    for (int k = 0; k < 100000; ++k) big->append_commit("shop", "orders", one);
    EXPECT_FALSE(g.table_log->reset_pending());
    big->append_commit("shop", "orders", one);
    EXPECT_TRUE(g.table_log->reset_pending());
}

TEST_F(ReliablePubSubTest, AFullCommitChannelAlsoGapsAtTheNextSubscribe) {
    auto hub = open({.commit_ring_capacity = 1});
    SubscribeGrant early = hub->subscribe(request());
    for (int k = 0; k < 65; ++k) hub->append_commit("shop", "orders", int_batch(1));
    // Nothing has been published here, so subscribe itself applies the pending mark. It does so
    // before registering the newcomer, which missed nothing and must not be gapped.
    SubscribeGrant late = hub->subscribe(request());
    EXPECT_TRUE(early.subscription->gap.load());
    EXPECT_FALSE(late.subscription->gap.load());
}

TEST_F(ReliablePubSubTest, IdleRetirementStopsHandingOnUntilTheNextSubscribe) {
    auto hub = open();
    SubscribeGrant g = hub->subscribe(request());
    hub->append_commit("shop", "orders", int_batch(1));
    hub->publish_pending();
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", g.id, session(1)));
    // The time is an argument, so the test need not wait: 30 seconds without subscribers is too
    // short to retire the log, 61 seconds is enough.
    hub->retire_idle_logs(Clock::now() + 30s);
    EXPECT_TRUE(hub->has_live_table_log("shop", "orders"));

    hub->retire_idle_logs(Clock::now() + 61s);
    EXPECT_TRUE(g.table_log->idle());
    EXPECT_FALSE(hub->has_live_table_log("shop", "orders"));
    EXPECT_FALSE(hub->has_live_subscriptions());
    // Retirement empties the ring, so the floor moves to one above the tip of 1.
    EXPECT_EQ(g.table_log->floor(), 2u);

    SubscribeGrant again = hub->subscribe(request());
    EXPECT_TRUE(hub->has_live_table_log("shop", "orders"));
    // The retired log keeps its count, so the new subscription starts at 1 and not at 0, and no
    // sequence number is used twice.
    EXPECT_EQ(again.start, 1u);
    EXPECT_EQ(again.floor, 2u);
}

// The publisher retires the log in the middle of a subscribe, at the two steps where it can.
TEST_F(ReliablePubSubTest, ARetireRacingASubscribeLeavesTheLogLive) {
    struct Case {
        const char* name;
        bool during_retire;  // the subscribe runs inside the retire, else the retire inside the subscribe
    };
    for (const Case c : {Case{"subscribe between the retire's test and its flag", true},
                         Case{"retire between the subscribe's clear and its registration", false}}) {
        SCOPED_TRACE(c.name);
        auto hub = open();
        TableLogPtr log = hub->table_log_or_create("shop", "orders");
        log->append(int_batch(1), Clock::now());
        std::optional<SubscribeGrant> g;
        const Clock::time_point later = Clock::now() + 61s;
        if (c.during_retire) {
            // The hook runs inside retire_if_idle on this thread, which fixes the interleaving
            // without a second thread. The subscription it adds must make the retire give up,
            // return false and keep batch 1 in the ring.
            log->set_test_hooks({.before_set_idle = [&] { g = hub->subscribe(request()); }});
            EXPECT_FALSE(log->retire_if_idle(later));
            EXPECT_EQ(log->ring_seqs(), std::vector<std::uint64_t>{1});
        } else {
            // Here the retire succeeds, since the subscription is not registered yet. The
            // subscribe must then undo the idle flag once more, or later commits would no longer
            // reach the log.
            log->set_test_hooks({.before_add_subscription = [&] { EXPECT_TRUE(log->retire_if_idle(later)); }});
            g = hub->subscribe(request());
        }
        // The hooks refer to locals of this iteration and would run again on a later subscribe or
        // retire, so they are removed first.
        log->set_test_hooks({});
        ASSERT_TRUE(g);
        EXPECT_FALSE(log->idle());
        EXPECT_TRUE(hub->has_live_table_log("shop", "orders"));
        hub->append_commit("shop", "orders", int_batch(1));
        hub->publish_pending();
        TakeResult r = log->take_batches(*g->subscription, 32);
        ASSERT_TRUE(std::holds_alternative<TakeBatches>(r));
        // Either way batch 1 came before the subscription, so the first one delivered is 2,
        // whether or not the ring was emptied.
        EXPECT_EQ(std::get<TakeBatches>(r).first_seq, 2u);
    }
}

// A subscribe that asked for sequences still in the ring when it checked them, and found the ring retired
// when it registered, learns at once that they are gone, not only at the table's next commit.
TEST_F(ReliablePubSubTest, ARetireRacingASubscribeFromASequenceIsAGap) {
    auto hub = open();
    TableLogPtr log = hub->table_log_or_create("shop", "orders");
    for (int k = 0; k < 3; ++k) log->append(int_batch(1), Clock::now());
    const Clock::time_point later = Clock::now() + 61s;
    // The request for sequence 1 passes its check while the ring holds 1 to 3. The retire then
    // empties the ring and lifts the floor to 4, so batches 2 and 3 are lost to this subscriber.
    log->set_test_hooks({.before_add_subscription = [&] { EXPECT_TRUE(log->retire_if_idle(later)); }});
    ReliableSubscribeRequest r = request();
    r.from_sequence = true;
    r.sequence = 1;
    SubscribeGrant g = hub->subscribe(r);
    log->set_test_hooks({});
    EXPECT_EQ(g.start, 1u);
    // A gap counts as ready, so a session that checks before sleeping picks it up without waiting
    // for another commit.
    EXPECT_TRUE(log->batch_ready(*g.subscription));
    TakeResult taken = log->take_batches(*g.subscription, 32);
    ASSERT_TRUE(std::holds_alternative<TakeGap>(taken));
    EXPECT_EQ(std::get<TakeGap>(taken).floor, 4u);

    // At the tip there is nothing to lose.
    SubscribeGrant fresh = hub->subscribe(request());
    EXPECT_FALSE(log->batch_ready(*fresh.subscription));
    EXPECT_TRUE(std::holds_alternative<TakeNothing>(log->take_batches(*fresh.subscription, 32)));
}

TEST_F(ReliablePubSubTest, ThePublisherThreadNumbersCommitsUnderItsName) {
    auto hub = ReliablePubSub::open({}, root_, platform::FileLayer());
    SubscribeGrant g = hub->subscribe(request());
    hub->append_commit("shop", "orders", int_batch(2));
    hub->append_commit("shop", "orders", int_batch(2));
    (void)korvel::test::wait_until([&] { return g.table_log->tip() >= 2; }, "two commits in the table log");
    EXPECT_EQ(g.table_log->tip(), 2u);
    // Linux keeps at most 15 bytes of a thread name, so the last letter is cut off.
    EXPECT_EQ(platform::os_thread_name(ReliablePubSub::kPublisherThread), "pubsub-publishe");
    bool named = false;
    // Each thread of the process has a directory here, and its comm file ends in a newline. A
    // thread that ends during the scan gives nullopt, which simply does not match.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (read(task.path() / "comm") == std::optional<std::string>("pubsub-publishe\n")) named = true;
    }
    EXPECT_TRUE(named);
}

// Writers on several threads, the publisher thread and a session that sleeps on the notifier: every batch
// arrives once, in sequence order, and no wake-up is lost (a lost one stalls the session until its limit).
TEST_F(ReliablePubSubTest, ASessionWaitingOnTheNotifierSeesEveryCommitOfConcurrentWriters) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 200;
    auto hub = ReliablePubSub::open({}, root_, platform::FileLayer());
    SubscribeGrant g = hub->subscribe(request());
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&hub, w] {
            // The value carries its origin: 2005 is commit 5 of writer 2. This works while
            // kPerWriter stays at or below 1000. The writer number is captured by value because
            // the loop variable changes while the threads run.
            for (int k = 0; k < kPerWriter; ++k) hub->append_commit("shop", "orders", int_batch(1, w * 1000 + k));
        });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::uint64_t delivered = 0;
    // The check below wants a strictly greater number and the first commit is number 0, so the
    // start must be -1.
    std::vector<int> seen_per_writer(kWriters, -1);
    bool stalled = false;
    while (delivered < kWriters * kPerWriter && !stalled) {
        // The waker is registered before readiness is checked. The other way round, a commit
        // landing between the two steps would wake nobody and the session would sleep with a batch
        // waiting.
        const std::uint64_t waker = g.table_log->on_wake([&] {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        });
        if (!ReliablePubSub::batch_ready(*g.table_log, *g.subscription)) {
            std::unique_lock lock(mu);
            // The predicate catches a wake-up that came before the wait began. If ten seconds pass
            // without one, the loop ends and the test fails.
            stalled = !cv.wait_for(lock, 10s, [&] { return woken; });
        }
        // When a batch was ready at once the waker may not have fired, so it is cancelled on every
        // turn and does not pile up on the log.
        g.table_log->cancel_wake(waker);
        {
            std::lock_guard lock(mu);
            // Clearing the flag before the take loses nothing: a commit that set it is already in
            // the log, where this take or the next readiness check finds it.
            woken = false;
        }
        TakeResult r = g.table_log->take_batches(*g.subscription, 7);
        if (const auto* b = std::get_if<TakeBatches>(&r)) {
            // Each run must begin right after the last one delivered, which rules out both missing
            // and repeated batches.
            ASSERT_EQ(b->first_seq, delivered + 1);
            for (const BatchPtr& batch : b->batches) {
                const std::int64_t v = batch->columns()[0].as<types::Int64Array>().values[0];
                // One writer's commits keep their order.
                ASSERT_GT(static_cast<int>(v % 1000), seen_per_writer[v / 1000]);
                seen_per_writer[v / 1000] = static_cast<int>(v % 1000);
            }
            delivered = b->last_seq;
            // The session moves its own position: after batches 1 to 7 it stores 8, where the next
            // take begins.
            g.subscription->next_seq.store(delivered + 1);
        } else {
            // An empty take is allowed, since a wake-up may find nothing new. A gap would mean
            // that commits were lost.
            ASSERT_FALSE(std::holds_alternative<TakeGap>(r));
        }
    }
    for (std::thread& t : writers) t.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(delivered, static_cast<std::uint64_t>(kWriters * kPerWriter));
    // No commit found the channel full, so the count above covers everything the writers sent.
    EXPECT_FALSE(g.table_log->reset_pending());
}

}  // namespace
}  // namespace korvel::storage::pubsub
