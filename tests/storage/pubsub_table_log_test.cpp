// The table commit log: numbering, the ring's limits and the gaps they cause, taking batches, idle
// retirement and the wake-up notifier.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "pubsub_test_util.h"
#include "storage/pubsub/table_log.h"

namespace korvel::storage::pubsub {
namespace {

using namespace std::chrono_literals;
using testing::int_batch;
using testing::seq_range;
using testing::subscription;

// A log whose ring holds `first` to `last`: the sequences below `first` were retired.
std::unique_ptr<TableLog> log_holding(std::uint64_t first, std::uint64_t last, Clock::time_point t0,
                                      LiveCount live = testing::live_counter()) {
    // Appends all carry a time the caller chooses, so idle retirement runs without waiting. For
    // `first` 3, sequences 1 and 2 go in at t0.
    auto log = std::make_unique<TableLog>("shop", "orders", std::move(live), TableLog::Limits{}, t0);
    for (std::uint64_t s = 1; s < first; ++s) log->append(int_batch(1), t0);
    // With `first` 1 the loop above appended nothing, so there is no ring to retire. Otherwise 61
    // seconds have passed since the last append, just over the 60 the log waits.
    if (first > 1) {
        EXPECT_TRUE(log->retire_if_idle(t0 + 61s));
    }
    // Retiring keeps the numbering, so the next append gets exactly `first`. The check below would
    // catch a ring too small for the whole range.
    for (std::uint64_t s = first; s <= last; ++s) log->append(int_batch(1), t0 + 61s);
    EXPECT_EQ(log->ring_seqs(), seq_range(first, last));
    return log;
}

TEST(TableLogTest, NumbersFromOneAndKeepsTheNewestWithinTheBatchLimit) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {.log_max_batches = 3}, t0);
    EXPECT_EQ(log.tip(), 0u);
    // An empty log has its floor one past its tip, the number the first batch will get.
    EXPECT_EQ(log.floor(), 1u);
    // The requested limit of 3 is raised to 8, the least the log accepts.
    EXPECT_EQ(log.max_batches(), 8u);
    EXPECT_EQ(log.append(int_batch(2), t0), 1u);
    // These eight make nine appends against a limit of 8, so sequence 1 leaves and 2 to 9 stay.
    for (int k = 0; k < 8; ++k) log.append(int_batch(2), t0);
    EXPECT_EQ(log.tip(), 9u);
    EXPECT_EQ(log.ring_seqs(), seq_range(2, 9));
    EXPECT_EQ(log.floor(), 2u);
}

TEST(TableLogTest, ByteLimitEvictsDownToTheNewestBatch) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {.log_max_bytes_mb = 0}, t0);
    // A limit of 0 MB is raised to 1 MiB.
    EXPECT_EQ(log.max_bytes(), 1048576u);
    // 89600 rows of 8 bytes are 716800 bytes; two such batches make 1433600, over the 1048576
    // limit, so each append pushes out the one before it.
    const BatchPtr big = int_batch(700 * 1024 / 8);  // about 700 KiB
    for (int k = 0; k < 3; ++k) {
        log.append(big, t0);
        EXPECT_EQ(log.ring_seqs().size(), 1u);
    }
    EXPECT_EQ(log.ring_seqs(), std::vector<std::uint64_t>{3});
    EXPECT_EQ(log.ring_bytes(), big->columns()[0].memory_size());
    // Even a batch alone above the limit stays.
    const BatchPtr huge = int_batch(2 * 1048576 / 8);
    log.append(huge, t0);
    EXPECT_EQ(log.ring_seqs(), std::vector<std::uint64_t>{4});

    // A batch without columns still counts 64 bytes.
    TableLog small("shop", "orders", testing::live_counter(), {}, t0);
    // An empty schema with no columns has no column memory to add up, which leaves only the
    // minimum charge in the count.
    small.append(std::make_shared<const types::RecordBatch>(types::RecordBatch::try_new(types::Schema{}, {})), t0);
    EXPECT_EQ(small.ring_bytes(), 64u);
}

TEST(TableLogTest, EvictionGapsOnlyTheSubscriptionsThatStillNeededTheBatch) {
    const Clock::time_point t0 = Clock::now();
    // The test keeps its own handle on the counter, because the log adds its subscriptions to a
    // count held outside it.
    LiveCount live = testing::live_counter();
    TableLog log("shop", "orders", live, {.log_max_batches = 8}, t0);
    auto at5 = subscription(1, 5);
    auto at6 = subscription(2, 6);
    log.add_subscription(at5);
    log.add_subscription(at6);
    EXPECT_EQ(live->load(), 2u);
    // Twelve appends with room for eight leave 5 to 12. The batch at5 needs next is now the
    // oldest, so it has lost nothing yet.
    for (int k = 0; k < 12; ++k) log.append(int_batch(1), t0);  // evicts 1 to 4
    EXPECT_FALSE(at5->gap.load());
    log.append(int_batch(1), t0);  // evicts 5
    EXPECT_TRUE(at5->gap.load());
    EXPECT_FALSE(at6->gap.load());
    // A gap counts as ready although batch 5 is gone: the session has to call take_batches to
    // learn of it.
    EXPECT_TRUE(log.batch_ready(*at5));
}

TEST(TableLogTest, TakeBatchesFromTheSubscriptionsNextSequence) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        std::uint64_t next_seq;
        std::uint64_t max;
        std::vector<std::uint64_t> taken;  // empty: Nothing
    };
    // Against a ring of 3 to 10: a take stops at the tip (9 with max 4 gives two batches), a max
    // of 0 still gives one, and a next sequence past the tip, be it 11 or 1000, gives nothing and
    // is not a gap.
    const Case cases[] = {
        {3, 4, {3, 4, 5, 6}}, {9, 4, {9, 10}}, {10, 1, {10}}, {4, 0, {4}}, {11, 4, {}}, {1000, 4, {}},
    };
    auto log = log_holding(3, 10, t0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "next_seq " << c.next_seq << " max " << c.max);
        auto s = subscription(1, c.next_seq);
        log->add_subscription(s);
        TakeResult r = log->take_batches(*s, c.max);
        if (c.taken.empty()) {
            EXPECT_TRUE(std::holds_alternative<TakeNothing>(r));
            EXPECT_FALSE(log->batch_ready(*s));
        } else {
            ASSERT_TRUE(std::holds_alternative<TakeBatches>(r));
            const TakeBatches& b = std::get<TakeBatches>(r);
            EXPECT_EQ(b.first_seq, c.taken.front());
            EXPECT_EQ(b.last_seq, c.taken.back());
            EXPECT_EQ(b.batches.size(), c.taken.size());
            EXPECT_TRUE(log->batch_ready(*s));
        }
        // The session moves the sequence on, not the log.
        EXPECT_EQ(s->next_seq.load(), c.next_seq);
        EXPECT_FALSE(s->removed.load());
        // Removing it frees id 1 for the next case's subscription.
        ASSERT_TRUE(log->remove_subscription(1));
    }
}

// The publisher may evict the batches a session has just taken before the session moves its next sequence
// past them; the session holds them, so nothing is lost.
TEST(TableLogTest, EvictingBatchesASessionHasTakenIsNoGap) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {.log_max_batches = 8}, t0);
    auto s = subscription(1, 1);
    log.add_subscription(s);
    for (int k = 0; k < 8; ++k) log.append(int_batch(1), t0);
    // The take itself records how far the session has got (8), separately from next_seq, which
    // stays at 1 until the session stores it.
    TakeResult first = log.take_batches(*s, 8);
    ASSERT_TRUE(std::holds_alternative<TakeBatches>(first));
    EXPECT_EQ(std::get<TakeBatches>(first).last_seq, 8u);
    // Judged by next_seq alone, losing batch 1 would look like a gap; what was taken decides
    // instead.
    log.append(int_batch(1), t0);  // evicts 1
    EXPECT_FALSE(s->gap.load());
    // The test plays the session here, moving on past the eight batches it holds.
    s->next_seq.store(9);
    TakeResult next = log.take_batches(*s, 8);
    ASSERT_TRUE(std::holds_alternative<TakeBatches>(next));
    EXPECT_EQ(std::get<TakeBatches>(next).first_seq, 9u);
    EXPECT_FALSE(s->removed.load());

    // Batches past what was taken are still needed.
    for (int k = 0; k < 8; ++k) log.append(int_batch(1), t0);  // 10 to 17, evicting up to 9
    // The second take reached 9, so losing 9 costs nothing even though next_seq still says 9.
    EXPECT_FALSE(s->gap.load());
    log.append(int_batch(1), t0);  // evicts 10
    EXPECT_TRUE(s->gap.load());
}

TEST(TableLogTest, TakeBatchesBehindTheRingIsAGapThatRemovesTheSubscription) {
    const Clock::time_point t0 = Clock::now();
    LiveCount live = testing::live_counter();
    auto log = log_holding(5, 10, t0, live);
    // Two ways into a gap: `behind` wants 3, below the floor of 5, while `flagged` wants 7, which
    // the ring still holds, but has its flag set.
    auto behind = subscription(1, 3);
    auto flagged = subscription(2, 7);
    log->add_subscription(behind);
    log->add_subscription(flagged);
    flagged->gap.store(true);
    for (const SubscriptionPtr& s : {behind, flagged}) {
        TakeResult r = log->take_batches(*s, 4);
        ASSERT_TRUE(std::holds_alternative<TakeGap>(r));
        // The gap carries the oldest sequence still held, whatever the subscription asked for.
        EXPECT_EQ(std::get<TakeGap>(r).floor, 5u);
        EXPECT_TRUE(s->removed.load());
    }
    EXPECT_FALSE(log->has_subscriptions());
    // A take that finds a gap also drops the subscription from the live count, so no separate
    // remove_subscription is needed.
    EXPECT_EQ(live->load(), 0u);
}

TEST(TableLogTest, BatchReadyFollowsTheRingAndTheGapFlag) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {}, t0);
    auto s = subscription(1, 1);
    EXPECT_FALSE(log.batch_ready(*s));
    s->gap.store(true);
    // The flag alone makes it ready, even with an empty ring.
    EXPECT_TRUE(log.batch_ready(*s));
    s->gap.store(false);
    log.append(int_batch(1), t0);
    EXPECT_TRUE(log.batch_ready(*s));
    // Next sequence 2 is past the tip of 1, so there is nothing to take until another append.
    s->next_seq.store(2);
    EXPECT_FALSE(log.batch_ready(*s));
}

TEST(TableLogTest, RetiresTheRingAfterSixtySecondsWithoutSubscriptionsOrActivity) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {}, t0);
    for (int k = 0; k < 4; ++k) log.append(int_batch(1), t0);
    // The last append was at t0, and 59 seconds is one short.
    EXPECT_FALSE(log.retire_if_idle(t0 + 59s));
    EXPECT_FALSE(log.idle());

    // A subscription keeps it; its removal counts as activity.
    log.add_subscription(subscription(1, 5));
    EXPECT_FALSE(log.retire_if_idle(t0 + 120s));
    log.remove_subscription(1, t0 + 100s);
    // Idle time now runs from the removal at 100s: 159s is 59 seconds later, and 161s below is 61.
    EXPECT_FALSE(log.retire_if_idle(t0 + 159s));
    EXPECT_EQ(log.ring_seqs().size(), 4u);

    EXPECT_TRUE(log.retire_if_idle(t0 + 161s));
    EXPECT_TRUE(log.idle());
    EXPECT_TRUE(log.ring_seqs().empty());
    EXPECT_EQ(log.ring_bytes(), 0u);
    EXPECT_EQ(log.tip(), 4u);
    // Floor is tip + 1 again, as in a new log, so a subscription still wanting 4 would be behind
    // it.
    EXPECT_EQ(log.floor(), 5u);
    // Numbering goes on after a retire.
    EXPECT_EQ(log.append(int_batch(1), t0 + 162s), 5u);
}

TEST(TableLogTest, ALostCommitGapsThePresentSubscriptionsAtTheNextAppend) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {}, t0);
    auto before = subscription(1, 1);
    log.add_subscription(before);
    // Marking only records the loss; the next append flags the subscriptions present and clears
    // the mark, so `after`, added later, is spared.
    log.mark_reset_pending();
    EXPECT_FALSE(before->gap.load());
    log.append(int_batch(1), t0);
    EXPECT_TRUE(before->gap.load());
    EXPECT_FALSE(log.reset_pending());
    auto after = subscription(2, 2);
    log.add_subscription(after);
    log.append(int_batch(1), t0);
    EXPECT_FALSE(after->gap.load());
}

TEST(TableLogTest, WakeRunsEachRegisteredCallbackOnce) {
    const Clock::time_point t0 = Clock::now();
    TableLog log("shop", "orders", testing::live_counter(), {}, t0);
    int appended = 0;
    int cancelled = 0;
    int again = 0;
    log.on_wake([&] { ++appended; });
    const std::uint64_t id = log.on_wake([&] { ++cancelled; });
    // A callback may register the next wake-up from inside a wake-up.
    log.on_wake([&] { log.on_wake([&] { ++again; }); });
    EXPECT_TRUE(log.cancel_wake(id));
    log.append(int_batch(1), t0);
    EXPECT_EQ(appended, 1);
    EXPECT_EQ(cancelled, 0);
    // The inner callback was registered during this wake-up and waits for the next one.
    EXPECT_EQ(again, 0);
    EXPECT_FALSE(log.cancel_wake(id));

    // A removal wakes too; a removal of nothing does not.
    log.add_subscription(subscription(1, 2));
    EXPECT_EQ(log.remove_subscription(7), nullptr);
    // Neither adding a subscription nor the failed removal of id 7 woke anything.
    EXPECT_EQ(again, 0);
    ASSERT_NE(log.remove_subscription(1), nullptr);
    EXPECT_EQ(again, 1);
    log.append(int_batch(1), t0);
    // Callbacks are dropped once run, so a waiter has to register again for every wake-up.
    EXPECT_EQ(appended, 1);
    EXPECT_EQ(again, 1);
}

TEST(TableLogTest, StartAtTheLargestSequenceIsNotRaised) {
    auto s = subscription(1, 1);
    // The next sequence is normally start + 1, which would wrap to 0 here, so it stays at the
    // maximum.
    ReliableSubscription top(ReliableSubscription::Init{.id = 2, .start = std::numeric_limits<std::uint64_t>::max()});
    EXPECT_EQ(top.next_seq.load(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(top.acked.load(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s->next_seq.load(), 1u);
    EXPECT_EQ(s->acked.load(), 0u);
}

}  // namespace
}  // namespace korvel::storage::pubsub
