// In-flight seals and the mutation locks of a table state.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "common/query_cancel.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::seconds_since;

// ---- in-flight seals

TEST(InflightSeals, EmptyListNeverWaits) {
    auto s = TableState::create(0);
    // With nothing listed even a zero limit returns normally instead of timing out.
    s->wait_inflight_seals(0ns);
    s->end_inflight_seal("a/seg_00001.dat");  // not listed: changes nothing
    EXPECT_FALSE(s->has_inflight_seals());
    EXPECT_TRUE(s->inflight_seal_paths().empty());
}

TEST(InflightSeals, TimeoutNamesTheLimitGiven) {
    auto s = TableState::create(0);
    // Nothing ends this seal, so the wait below can finish only by its limit.
    s->begin_inflight_seal("d/t/seg_00001.dat");
    const auto start = Clock::now();
    try {
        // Not a whole number of seconds, so a message that rounded the limit to seconds would not
        // match.
        s->wait_inflight_seals(1500ms);
        FAIL() << "no timeout";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(
            e.message(),
            "in-flight segment seals did not finish within 1500 ms; the sealing disk I/O is stalled or slow");
    }
    EXPECT_GE(seconds_since(start), 1.5);
    // Giving up leaves the entry in place. The seal has not ended, and later waiters must still
    // see it.
    EXPECT_TRUE(s->has_inflight_seals());
}

TEST(InflightSeals, EndingTheLastSealWakesTheWaiter) {
    auto s = TableState::create(0);
    s->begin_inflight_seal("d/t/seg_00001.dat");
    s->begin_inflight_seal("d/t/seg_00002.dat");
    // The same path is begun a second time. The reported paths are distinct, hence two for three
    // begins.
    s->begin_inflight_seal("d/t/seg_00001.dat");
    EXPECT_EQ(s->inflight_seal_paths().size(), 2u);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        // The limit is far above the time this test takes, so the return measured below comes from
        // the wake-up and not from the timeout.
        s->wait_inflight_seals(10s);
        done = true;
    });
    // Both entries of the first path go at once, even written with redundant separators.
    s->end_inflight_seal("d//t/./seg_00001.dat");
    // Leaves the waiter time to return too early. One path is still listed, so it has to go on
    // waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(s->inflight_seal_paths().size(), 1u);
    // Taken before the last seal ends, so the measured time covers the whole wake-up.
    const auto ended = Clock::now();
    s->end_inflight_seal("d/t/seg_00002.dat");
    waiter.join();
    EXPECT_LT(seconds_since(ended), 1.0);
    EXPECT_FALSE(s->has_inflight_seals());
}

// ---- ticket queue and partition lock map

TEST(LockQueue, SmallestWaitingTicketHasTheTurn) {
    LockQueue q;
    LockQueueTicket a = q.enqueue();
    LockQueueTicket b = q.enqueue();
    EXPECT_TRUE(q.is_my_turn(a));
    EXPECT_FALSE(q.is_my_turn(b));
    EXPECT_EQ(q.waiting(), 2u);
    // Releasing a ticket removes it from the waiting set. The turn passes to the smallest number
    // left, with no explicit hand-over.
    a.release();
    EXPECT_TRUE(q.is_my_turn(b));
    b.release();
    EXPECT_EQ(q.waiting(), 0u);
    // The queue is empty here, yet numbering goes on: the first two tickets had 0 and 1, this one
    // gets 2.
    LockQueueTicket c = q.enqueue();
    EXPECT_EQ(c.number(), 2u);  // never reused
}

TEST(PartitionLocks, SnapshotIsSortedBytewiseWithAPrefixFirst) {
    auto s = TableState::create(0);
    // The locks are created out of order, so the sorted snapshot cannot simply be the order of
    // creation.
    auto b = s->partition_lock("b");
    s->partition_lock("a");
    s->partition_lock("ab");
    s->partition_lock("\xc3\xa9");
    // One key has to give one lock object. With two, writers of the same partition would not
    // exclude each other.
    EXPECT_EQ(s->partition_lock("b"), b);
    // The caller holds the map's lock while the snapshot is taken.
    std::unique_lock map(s->partition_map_lock());
    PartitionSnapshot snap = s->sorted_partition_locks();
    // The last key starts with byte 0xC3, which sorts after the ASCII letters only when bytes
    // compare as unsigned. As signed values it would be negative and come first.
    EXPECT_EQ(snap.keys, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
    // Keys and locks run in parallel, so index 2 is "b" in both.
    EXPECT_EQ(snap.locks[2], b);
}

// ---- table mutation lock

class MutationLocks : public ::testing::Test {
  protected:
    std::shared_ptr<TableState> state_ = TableState::create(0);
    // The first value bounds the wait and lies far above any hold in these tests. The second is
    // the wait from which an acquisition is reported as slow.
    LockLimits limits_{60s, 1s};
};

TEST_F(MutationLocks, UncontendedLockIsSilent) {
    // The capture has to exist before the first lock is taken, or an event logged by it would be
    // missed.
    common::log::ScopedCapture capture;
    {
        MutationGuard g = state_->lock_table_mutation("db:t", limits_);
        EXPECT_TRUE(g.holds());
    }
    auto p = state_->partition_lock("p");
    { MutationGuard g = p->lock_partition_mutation(state_->table_writer_flag(), "db:t", "p", limits_); }
    EXPECT_TRUE(capture.sink().events().empty());
    EXPECT_EQ(state_->table_queue().waiting(), 0u);
}

TEST_F(MutationLocks, WaitersWinInTicketOrderAndNewcomersQueueBehind) {
    MutationGuard held = state_->lock_table_mutation("db:t", limits_);
    std::mutex order_mu;
    std::vector<int> order;
    // Each waiter records its id while it holds the guard, so the vector shows the order of
    // acquisition. The vector has its own mutex and does not depend on the lock under test.
    auto waiter = [&](int id) {
        MutationGuard g = state_->lock_table_mutation("db:t", limits_);
        std::lock_guard lock(order_mu);
        order.push_back(id);
        std::this_thread::sleep_for(5ms);
    };
    std::thread first(waiter, 1);
    // The second thread starts only once the first one's ticket is queued. Otherwise thread
    // scheduling would decide the ticket order.
    ASSERT_TRUE(eventually([&] { return state_->table_queue().waiting() == 1; }));
    std::thread second(waiter, 2);
    ASSERT_TRUE(eventually([&] { return state_->table_queue().waiting() == 2; }));
    held.release();
    // Free between polls, yet a newcomer finds tickets waiting and queues behind them.
    std::thread third(waiter, 3);
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(state_->table_queue().waiting(), 0u);
}

TEST_F(MutationLocks, SlowAcquisitionWarnsOnceWithItsWait) {
    struct Case {
        std::chrono::milliseconds hold;
        bool warns;
    };
    // Three times the 1 s threshold on either side, so that a loaded machine cannot move a wait across it.
    for (const Case c : {Case{3000ms, true}, Case{300ms, false}}) {
        SCOPED_TRACE(c.hold.count());
        common::log::ScopedCapture capture;
        MutationGuard held = state_->lock_table_mutation("db:t", limits_);
        std::thread waiter([&] { MutationGuard g = state_->lock_table_mutation("db:t", limits_); });
        // The hold is timed from the moment the waiter is queued, so its wait lasts at least that
        // long.
        ASSERT_TRUE(eventually([&] { return state_->table_queue().waiting() == 1; }));
        std::this_thread::sleep_for(c.hold);
        held.release();
        waiter.join();
        std::vector<common::log::Event> slow;
        for (auto& e : capture.sink().events()) {
            if (e.message == "table mutation lock acquisition was slow") slow.push_back(e);
        }
        // Asserted, because the fields of the first event are read next.
        ASSERT_EQ(slow.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(slow[0].fields[0].name, "table");
            EXPECT_EQ(slow[0].fields[0].value, "db:t");
            EXPECT_EQ(slow[0].fields[1].name, "wait_ms");
            const long ms = std::stol(slow[0].fields[1].value);
            EXPECT_GE(ms, 3000);
            EXPECT_LT(ms, 9000);
        }
    }
}

TEST_F(MutationLocks, TimeoutCarriesTheConfiguredLimit) {
    struct Case {
        // In whole seconds. Zero means neither no wait nor an endless one: it is raised to 1 s, as
        // the second case shows.
        std::uint64_t configured;
        const char* message;
        double at_least;
    };
    const Case cases[] = {
        {2, "table mutation lock timeout after 2000ms waiting on db:t", 2.0},
        {0, "table mutation lock timeout after 1000ms waiting on db:t", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        const LockLimits limits = LockLimits::from({.mutation_lock_timeout_secs = c.configured});
        MutationGuard held = state_->lock_table_mutation("db:t", limits);
        const auto start = Clock::now();
        try {
            // Taken on the thread that already holds the lock. The lock is not reentrant, so this
            // call waits out the full limit.
            MutationGuard g = state_->lock_table_mutation("db:t", limits);
            FAIL() << "no timeout";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), c.message);
        }
        const double waited = seconds_since(start);
        EXPECT_GE(waited, c.at_least);
        EXPECT_LT(waited, 3 * c.at_least);
        // A waiter that gives up has to take its ticket along. Left behind as the smallest number,
        // it would keep the turn from every later one, starting with the next case on this same
        // state.
        EXPECT_EQ(state_->table_queue().waiting(), 0u);
    }
}

TEST_F(MutationLocks, KilledQueryEndsItsWaitWithItsError) {
    MutationGuard held = state_->lock_table_mutation("db:t", limits_);
    auto token = common::query_cancel::CancelToken::create(0);
    token->mark_running();
    // Plain variables suffice: the waiter writes them, and the test reads them only after the
    // join.
    std::optional<std::string> error;
    Clock::time_point returned;
    std::thread waiter([&] {
        // The lock call receives no token. It finds the query's one through this scope, which
        // therefore has to be opened on the waiting thread.
        common::query_cancel::ScopedCurrent current(token);
        try {
            MutationGuard g = state_->lock_table_mutation("db:t", limits_);
        } catch (const DbError& e) {
            error = e.display();
        }
        returned = Clock::now();
    });
    ASSERT_TRUE(eventually([&] { return state_->table_queue().waiting() == 1; }));
    std::this_thread::sleep_for(100ms);  // well into the 16 ms polls
    const auto killed = Clock::now();
    token->cancel("query killed");
    waiter.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "SQL error: query killed");
    const double ms = std::chrono::duration<double, std::milli>(returned - killed).count();
    EXPECT_LT(ms, 16.0 + 50.0);  // one back-off step, with room for a loaded machine
    // The lock is still held by this thread, so the ticket left because of the cancellation and
    // not because the waiter got its turn.
    EXPECT_EQ(state_->table_queue().waiting(), 0u);
}

TEST_F(MutationLocks, PartitionWriterStandsBackWhileTheTableWideFlagIsUp) {
    auto p = state_->partition_lock("p1");
    // Nobody holds the table lock here, so the flag alone is what stops the partition writer.
    state_->set_table_writer_active(true);
    std::atomic<bool> got{false};
    std::thread writer([&] {
        MutationGuard g = p->lock_partition_mutation(state_->table_writer_flag(), "db:t", "p1", limits_);
        got = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);  // its queue is empty and the mutex free
    // Lowering the flag is enough: the writer polls on and gets in without any other signal.
    state_->set_table_writer_active(false);
    writer.join();
    EXPECT_TRUE(got);
}

TEST_F(MutationLocks, PartitionTimeoutNamesTheKey) {
    const LockLimits limits = LockLimits::from({.mutation_lock_timeout_secs = 1});
    auto p = state_->partition_lock("p1");
    MutationGuard held = p->lock_partition_mutation(state_->table_writer_flag(), "db:t", "p1", limits);
    try {
        // No guard is kept because none is expected. The flag is down, so it is the guard above
        // that makes this call wait until its limit.
        p->lock_partition_mutation(state_->table_writer_flag(), "db:t", "p1", limits);
        FAIL() << "no timeout";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "partition mutation lock timeout after 1000ms waiting on db:t partition p1");
    }
    EXPECT_EQ(p->queue().waiting(), 0u);
}

TEST_F(MutationLocks, BareGuardPoisonsWhenAnExceptionUnwindsThroughIt) {
    try {
        MutationGuard g = state_->lock_table_mutation("db:t", limits_);
        throw DbError::sql(
            "fails");  // a guard cannot tell the kinds apart: sections release before rethrowing
    } catch (const DbError&) {
    }
    EXPECT_TRUE(state_->table_mutex().poisoned());

    auto clean = TableState::create(0);
    try {
        MutationGuard g = clean->lock_table_mutation("db:t", limits_);
        // After this the guard owns nothing, so the exception that follows unwinds through it
        // without marking the lock.
        g.release();
        throw InternalFault("after release");
    } catch (const InternalFault&) {
    }
    EXPECT_FALSE(clean->table_mutex().poisoned());
    EXPECT_TRUE(clean->lock_table_mutation("db:t", limits_).holds());
}

TEST_F(MutationLocks, PoisonedLockFaultsItsNextHolderAndTheQueueGoesOn) {
    {
        MutationGuard g = state_->lock_table_mutation("db:t", limits_);
        // Marks the lock explicitly, with no exception in flight.
        g.release_poisoned();
    }
    // Two rounds show that a fault does not clear the mark and that the failed attempt keeps
    // neither the mutex nor its ticket. Had it kept the mutex, the second round would end in a
    // timeout instead of the same fault.
    for (int i = 0; i < 2; ++i) {
        try {
            state_->lock_table_mutation("db:t", limits_);
            FAIL() << "no fault";
        } catch (const InternalFault& e) {
            EXPECT_EQ(e.message(), "table mutation lock poisoned: poisoned lock: another task failed inside");
        }
        EXPECT_EQ(state_->table_queue().waiting(), 0u);
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager
