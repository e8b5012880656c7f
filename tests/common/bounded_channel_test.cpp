/*
 * Exercises a bounded queue whose sending and receiving halves come as a pair from make, with the
 * capacity as argument. Blocked peers run on real threads, and the assertions are arranged so that
 * the outcome does not hang on which thread gets there first. The tests cover waiting for room,
 * closing from either side, offers that leave a refused item with the caller, and the batch calls.
 * Queued items outlive the closing of the senders, whereas a closed receiver refuses further
 * sends.
 */
#include "common/bounded_channel.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::common::bounded_channel {
namespace {

using namespace std::chrono_literals;

// The value 2 that timed out must not linger in the queue: the receives see 1 and then 3.
TEST(BoundedChannel, FullQueueTimesOutAndFreedRoomLetsTheSendThrough) {
    auto [tx, rx] = make<int>(1);
    EXPECT_EQ(tx.send_for(1, 10ms), SendResult::Sent);
    EXPECT_EQ(tx.send_for(2, 20ms), SendResult::Timeout);
    // The main thread leaves rx alone until the join, so the receiver is used by one thread at a
    // time.
    std::thread later([&rx = rx] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(rx.recv(), 1);
    });
    // Five seconds is only an upper bound; the send returns as soon as the other thread frees the
    // slot, after about 20 ms.
    EXPECT_EQ(tx.send_for(3, 5s), SendResult::Sent);
    later.join();
    EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, ClosedReceiverRefusesSendersEvenBlockedOnes) {
    auto [tx, rx] = make<int>(1);
    ASSERT_EQ(tx.send(1), SendResult::Sent);
    std::thread blocked([tx = tx]() mutable { EXPECT_EQ(tx.send(2), SendResult::Closed); });
    // Gives the thread time to block on the full queue. If it is late, its send meets a closed
    // receiver and the answer is still Closed.
    std::this_thread::sleep_for(20ms);
    rx.close();
    blocked.join();
    EXPECT_EQ(tx.send_for(3, 1s), SendResult::Closed);
}

// What a closing receiver takes back is everything queued, in order; a sender blocked on the full queue
// then sees it closed, so nothing is queued after the take.
TEST(BoundedChannel, CloseAndTakeHandsBackWhatWasQueued) {
    auto [tx, rx] = make<int>(2);
    ASSERT_EQ(tx.send(1), SendResult::Sent);
    ASSERT_EQ(tx.send(2), SendResult::Sent);
    // No sleep is needed: the two slots stay full until the take, and the take also closes, so 3
    // finds no moment to get in.
    std::thread blocked([tx = tx]() mutable { EXPECT_EQ(tx.send(3), SendResult::Closed); });
    const std::deque<int> left = rx.close_and_take();
    blocked.join();
    EXPECT_EQ(left, (std::deque<int>{1, 2}));
    EXPECT_EQ(tx.send_for(4, 1s), SendResult::Closed);
    EXPECT_TRUE(rx.close_and_take().empty());
}

TEST(BoundedChannel, ReceiverDrainsThenSeesEveryDroppedSender) {
    auto [tx, rx] = make<int>(8);
    // A copied sender counts as a sender of its own, so the channel closes for the receiver only
    // after both have closed.
    Sender<int> second = tx;
    ASSERT_EQ(tx.send(1), SendResult::Sent);
    ASSERT_EQ(second.send(2), SendResult::Sent);
    tx.close();
    std::optional<int> got;
    EXPECT_EQ(rx.recv_for(got, 10ms), RecvStatus::Item);
    EXPECT_EQ(got, 1);
    // Cleared so that a value left from the previous receive cannot satisfy the next check.
    got.reset();
    EXPECT_EQ(rx.recv_for(got, 10ms), RecvStatus::Item);
    EXPECT_EQ(got, 2);
    got.reset();
    EXPECT_EQ(rx.recv_for(got, 10ms), RecvStatus::Timeout) << "one sender is still there";
    second.close();
    EXPECT_EQ(rx.recv_for(got, 1s), RecvStatus::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannel, RefusedOfferStaysWithTheCaller) {
    // Move-only items: a retry can only work if the refused one was left untouched.
    auto [tx, rx] = make<std::unique_ptr<int>>(1);
    auto first = std::make_unique<int>(1);
    // The item is passed by reference and moved from only when it is accepted, which leaves first
    // null.
    ASSERT_EQ(tx.try_send_or_keep(first), SendResult::Sent);
    EXPECT_EQ(first, nullptr);

    auto second = std::make_unique<int>(2);
    // With the single slot taken the offer is refused as Timeout, and the pointer keeps its 2 for
    // the retry below.
    EXPECT_EQ(tx.try_send_or_keep(second), SendResult::Timeout);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(*rx.recv().value(), 1);
    ASSERT_EQ(tx.try_send_or_keep(second), SendResult::Sent);
    EXPECT_EQ(*rx.recv().value(), 2);

    // The queue is empty here, so the refusal can come only from the closed receiver and not from
    // a lack of room.
    auto third = std::make_unique<int>(3);
    rx.close();
    EXPECT_EQ(tx.try_send_or_keep(third), SendResult::Closed);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(*third, 3);
}

TEST(BoundedChannel, EachProducerKeepsItsOrder) {
    auto [tx, rx] = make<std::pair<int, int>>(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            // A failing ASSERT_EQ returns from the lambda, which ends this producer early and lets
            // its sender go.
            for (int i = 0; i < 500; ++i) ASSERT_EQ(tx.send({p, i}), SendResult::Sent);
        });
    }
    // The producers hold copies, so the loop below ends once they are gone. With this one left
    // open, recv would wait for ever after the 2000th item.
    tx.close();
    std::vector<int> next(4, 0);
    while (auto item = rx.recv()) {
        // next holds the sequence number due from each producer. Items of different producers may
        // interleave freely; a skipped, repeated or swapped item of one producer fails here.
        ASSERT_EQ(item->second, next[item->first]);
        ++next[item->first];
    }
    // Joining before the loop would deadlock, because 2000 items cannot pass through 4 slots
    // without a reader.
    for (auto& t : producers) t.join();
    EXPECT_EQ(next, std::vector<int>(4, 500));
}

TEST(BoundedChannel, SendAllWaitsForRoomAndKeepsTheOrder) {
    auto [tx, rx] = make<int>(3);
    std::vector<int> run(10);
    for (int i = 0; i < 10; ++i) run[static_cast<std::size_t>(i)] = i;
    // Ten items exceed the three slots, so send_all has to wait for room part-way through the run.
    std::thread sender([&tx = tx, &run] { EXPECT_EQ(tx.send_all(run), SendResult::Sent); });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rx.recv(), i);
    sender.join();

    // Nothing to send never waits, even on a full queue.
    ASSERT_EQ(tx.send_all(std::span<int>(run.data(), 3)), SendResult::Sent);
    EXPECT_EQ(tx.send_all(std::span<int>()), SendResult::Sent);
}

// The sender cannot finish early: two slots plus the one freed by the receive admit at most 3 of
// the 5 items, so the close always finds it with items left.
TEST(BoundedChannel, SendAllBlockedOnAFullQueueSeesTheReceiverGo) {
    auto [tx, rx] = make<std::unique_ptr<int>>(2);
    std::vector<std::unique_ptr<int>> run;
    for (int i = 0; i < 5; ++i) run.push_back(std::make_unique<int>(i));
    std::thread sender([&tx = tx, &run] { EXPECT_EQ(tx.send_all(run), SendResult::Closed); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*rx.recv().value(), 0);
    rx.close();
    sender.join();
    EXPECT_EQ(tx.send_all(run), SendResult::Closed);
}

TEST(BoundedChannel, RecvAllTakesWhatIsQueuedAndLetsEveryBlockedSenderIn) {
    auto [tx, rx] = make<int>(3);
    std::vector<int> got;
    EXPECT_EQ(rx.recv_all_for(got, 10, 10ms), RecvStatus::Timeout);
    EXPECT_TRUE(got.empty());
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.send(i), SendResult::Sent);
    // Two senders wait for room; one take that frees it all must wake both.
    std::vector<std::thread> blocked;
    for (int i = 4; i <= 5; ++i) blocked.emplace_back([tx = tx, i]() mutable { EXPECT_EQ(tx.send(i), SendResult::Sent); });
    std::this_thread::sleep_for(20ms);
    // The limit of 2 leaves 3 in the queue and frees two slots, one for each blocked sender.
    EXPECT_EQ(rx.recv_all_for(got, 2, 1s), RecvStatus::Item);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    for (auto& t : blocked) t.join();
    tx.close();
    // The limit of 10 is a maximum and not a target: the three queued items come back at once, and
    // they come before the Closed that the departed senders cause.
    EXPECT_EQ(rx.recv_all_for(got, 10, 1s), RecvStatus::Item);
    ASSERT_EQ(got.size(), 5u) << "appended, everything queued";
    EXPECT_EQ(got[2], 3);
    // Which of 4 and 5 got in first depends on the threads, so only that tail is sorted before the
    // comparison.
    std::sort(got.begin() + 3, got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.recv_all_for(got, 10, 1s), RecvStatus::Closed);
}

}  // namespace
}  // namespace korvel::common::bounded_channel
