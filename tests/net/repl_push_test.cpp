// The standby's push thread over channels and a real replication log: backlog and live events of any order
// leave as one gap-free run, each sequence once with the seq file already past it, and the thread ends
// (unregistered) when the connection goes, when the log drops the standby, or when a sequence never comes.

#include "net/repl_push.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "protocol/message_type.h"
#include "protocol/wire_bytes.h"
#include "support/bounded_wait.h"

namespace korvel::net::testing {
namespace {

namespace fs = std::filesystem;
namespace chan = common::bounded_channel;
namespace repl = storage::replication;
using protocol::codec::Frame;
using namespace std::chrono_literals;

// The event of `seq`, marked with where it came from so the test can tell two of one number apart.
repl::SequencedEvent event(std::uint64_t seq, std::string marker = "") {
    return {seq, std::make_shared<const repl::ReplicationEvent>(
                     repl::ReplicationEvent{repl::CatalogEvent{"db" + std::to_string(seq) + marker, {}}})};
}

struct Pushed {
    std::uint64_t seq = 0;
    std::string database;     // the marker
    std::uint64_t persisted;  // the seq file's number when the frame was taken
};

class ReplPush : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void TearDown() override { finish(); }

    void fresh() {
        dir_ = fs::temp_directory_path() / ("korvel-repl-push-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = repl::ReplicationLog::open(16, dir_);
    }
    void finish() {
        push_rx_.close();
        live_.close();
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Registers the live channel with the log (the test keeps a sender too) and starts the thread.
    void start(std::uint64_t from_seq, std::vector<repl::SequencedEvent> backlog, std::size_t push_capacity = 64,
               std::chrono::steady_clock::duration live_wait = 30s, std::vector<repl::SharedEvent> snapshot = {}) {
        auto [live_tx, live_rx] = chan::make<repl::SequencedEvent>(repl::kStandbyQueueCapacity);
        live_ = live_tx;
        registration_ = log_->register_standby(std::move(live_tx));
        auto [push_tx, push_rx] = chan::make<Frame>(push_capacity);
        push_rx_ = std::move(push_rx);
        ReplicationPush push{registration_, std::move(live_rx), std::move(backlog),
                             std::move(push_tx), log_, from_seq, live_wait, std::move(snapshot)};
        ended_ = std::make_shared<std::atomic<bool>>(false);
        thread_ = std::thread([p = std::move(push), ended = ended_]() mutable {
            ReplicationPush::run(std::move(p));
            ended->store(true);
        });
    }
    void live(std::initializer_list<repl::SequencedEvent> events) {
        for (const repl::SequencedEvent& e : events) ASSERT_EQ(live_.send_for(e, 5s), chan::SendResult::Sent);
    }
    // The events the thread sent, until `count` came, nothing came for `quiet` or an ERROR came (its text
    // kept in `told_`). Each frame waits on a seq file sync, which a loaded disk can hold for seconds:
    // frames that must come get a long bound.
    std::vector<Pushed> take(std::size_t count, std::chrono::milliseconds quiet = 30000ms) {
        std::vector<Pushed> out;
        while (out.size() < count) {
            std::optional<Frame> f;
            if (push_rx_.recv_for(f, quiet) != chan::RecvStatus::Item) break;
            const std::uint64_t persisted = log_->persisted_seq();
            if (f->msg_type == protocol::codec::message_type::ERROR) {
                told_ = std::string(f->payload.span().begin(), f->payload.span().end());
                break;
            }
            EXPECT_EQ(f->msg_type, protocol::codec::message_type::REPL_EVENT);
            const auto p = f->payload.span();
            const std::uint32_t n = protocol::wire::load_u32(p.data() + 8);
            EXPECT_EQ(p.size(), repl::kReplEventHeaderBytes + n);
            const repl::ReplicationEvent e = repl::ReplicationEvent::decode(p.subspan(repl::kReplEventHeaderBytes, n));
            out.push_back({protocol::wire::load_le(p.data(), 8), std::get<repl::CatalogEvent>(e.body).database, persisted});
        }
        return out;
    }
    static std::vector<std::uint64_t> seqs(const std::vector<Pushed>& got) {
        std::vector<std::uint64_t> out;
        for (const Pushed& p : got) out.push_back(p.seq);
        return out;
    }
    // The thread ends by itself and the log lists no standby. A thread that does not end within the bound
    // is a failure, and closing both channels frees it so the test can still join it.
    void expect_ended() {
        if (!thread_.joinable()) return;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ended_->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!ended_->load()) {
            ADD_FAILURE() << "the push thread did not end";
            push_rx_.close();
            live_.close();
        }
        thread_.join();
        EXPECT_EQ(log_->session_count(), 0u);
    }
    // The log forgets the standby and the test's sender goes: the live channel ends.
    void drop_standby() {
        log_->unregister_standby(registration_);
        live_.close();
    }

    fs::path dir_;
    std::shared_ptr<repl::ReplicationLog> log_;
    repl::StandbyRegistration registration_;
    chan::Sender<repl::SequencedEvent> live_;
    chan::Receiver<Frame> push_rx_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> ended_;
    std::optional<std::string> told_;  // the ERROR the thread sent, if `take` met one
};

TEST_F(ReplPush, SendsEachSequenceOnceInOrderWithTheSeqFileAhead) {
    struct Case {
        const char* name;
        std::uint64_t from_seq;
        std::vector<std::uint64_t> backlog;
        std::vector<std::uint64_t> live;
        std::vector<std::uint64_t> expect;
    };
    const std::vector<Case> cases{
        {"backlog and live overlap and overtake", 10, {10, 11, 13}, {12, 13, 15, 14}, {11, 12, 13, 14, 15}},
        {"the standby's own sequence is dropped", 5, {5, 6, 7}, {}, {6, 7}},
        {"live events out of order", 7, {}, {9, 8}, {8, 9}},
        {"old live events are dropped", 3, {4}, {2, 3, 4, 5}, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finish();
        fresh();
        std::vector<repl::SequencedEvent> backlog;
        for (std::uint64_t s : c.backlog) backlog.push_back(event(s));
        start(c.from_seq, std::move(backlog));
        for (std::uint64_t s : c.live) live({event(s)});
        const std::vector<Pushed> got = take(c.expect.size());
        EXPECT_EQ(seqs(got), c.expect);
        for (const Pushed& p : got) EXPECT_GE(p.persisted, p.seq) << p.seq;
        EXPECT_TRUE(take(1, 200ms).empty());
        drop_standby();
        expect_ended();
    }
}

// A long run leaves in pieces (the push channel holds 64) whose frames share buffers: each frame must
// still be exactly its own event, also around events far larger than the others.
TEST_F(ReplPush, ALongRunOfMixedSizesArrivesFrameByFrame) {
    std::vector<repl::SequencedEvent> backlog;
    std::vector<std::uint64_t> expect;
    for (std::uint64_t s = 600; s >= 1; --s) {
        repl::CatalogEvent c{"db" + std::to_string(s), {}};
        if (s % 97 == 0) c.content.assign(70 * 1024 + s, static_cast<std::uint8_t>(s));
        backlog.push_back({s, std::make_shared<const repl::ReplicationEvent>(repl::ReplicationEvent{c})});
    }
    for (std::uint64_t s = 1; s <= 600; ++s) expect.push_back(s);
    start(0, std::move(backlog));
    const std::vector<Pushed> got = take(expect.size());
    EXPECT_EQ(seqs(got), expect);
    for (const Pushed& p : got) {
        EXPECT_EQ(p.database, "db" + std::to_string(p.seq));
        EXPECT_GE(p.persisted, 600u) << "one run, made durable before its first frame";
    }
    drop_standby();
    expect_ended();
}

// A snapshot goes first, every event of it numbered 0 and in its order (more than one chunk of them), then
// the live run from right after the snapshot's position, a backlog event at or below it dropped.
TEST_F(ReplPush, ASnapshotLeavesFirstNumberedZeroThenTheRunAfterItsPosition) {
    std::vector<repl::SharedEvent> snapshot;
    std::vector<std::string> expect_names;
    for (int i = 0; i < 300; ++i) {
        snapshot.push_back(event(0, "-snap" + std::to_string(i)).event);
        expect_names.push_back("db0-snap" + std::to_string(i));
    }
    start(40, {event(40)}, /*push_capacity=*/512, 30s, std::move(snapshot));
    live({event(42), event(41)});
    const std::vector<Pushed> got = take(302);
    ASSERT_EQ(got.size(), 302u);
    for (std::size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(got[i].seq, 0u) << i;
        EXPECT_EQ(got[i].database, expect_names[i]);
    }
    EXPECT_EQ(got[300].seq, 41u);
    EXPECT_EQ(got[301].seq, 42u);
    EXPECT_TRUE(take(1, 200ms).empty());
    drop_standby();
    expect_ended();
}

// Both copies of 12 wait for 11: the later arrival is the one sent.
TEST_F(ReplPush, TheLastArrivalOfASequenceWins) {
    start(10, {event(12, "-backlog")});
    live({event(12, "-live"), event(11)});
    const std::vector<Pushed> got = take(2);
    EXPECT_TRUE(take(1, 200ms).empty());
    ASSERT_EQ(seqs(got), (std::vector<std::uint64_t>{11, 12}));
    EXPECT_EQ(got[1].database, "db12-live");
    drop_standby();
    expect_ended();
}

TEST_F(ReplPush, AClosedConnectionEndsTheThreadAtItsNextSend) {
    start(0, {event(1)});
    ASSERT_EQ(seqs(take(1)), (std::vector<std::uint64_t>{1}));
    push_rx_.close();
    live({event(2)});
    expect_ended();
}

// Nothing is appended after the connection goes: the thread notices between two live waits, not at a send
// that never comes.
TEST_F(ReplPush, AClosedConnectionEndsAnIdleThreadWithinOneLiveWait) {
    start(0, {event(1)}, /*push_capacity=*/64, /*live_wait=*/50ms);
    ASSERT_EQ(seqs(take(1)), (std::vector<std::uint64_t>{1}));
    push_rx_.close();
    (void)korvel::test::wait_until([&] { return log_->session_count() == 0; }, "the push thread to leave the log");
    EXPECT_EQ(log_->session_count(), 0u);
    // Still registered means the thread waits on: end it the old way so the join returns.
    if (log_->session_count() > 0) drop_standby();
    expect_ended();
}

// Dropped by the log while events are still queued: they are sent, then the standby is told why (else it
// would wait on its stream for ever), and the thread ends without a further append.
TEST_F(ReplPush, ADroppedStandbyGetsWhatWasQueuedThenTheReasonThenEnds) {
    common::log::ScopedCapture capture;
    start(0, {}, /*push_capacity=*/1);
    live({event(1), event(2), event(3)});
    drop_standby();
    EXPECT_EQ(seqs(take(4)), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(told_, std::optional<std::string>(kReplPushDropped));
    expect_ended();
}

// A seq file that cannot be written would let a restarted primary hand the same numbers out again: what
// the standby would then hold under them is not what the primary means by them.
TEST_F(ReplPush, SendsNothingTheSeqFileDoesNotCover) {
    common::log::ScopedCapture capture;
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add({platform::FileOp::Write, EIO, "replication_seq", 0, 0});
    log_ = repl::ReplicationLog::open(16, dir_, platform::FileLayer(faults));
    start(0, {event(1), event(2)});
    EXPECT_TRUE(take(1).empty());
    EXPECT_EQ(told_, std::optional<std::string>(kReplPushSeqNotDurable));
    if (log_->session_count() > 0) drop_standby();
    expect_ended();
    EXPECT_EQ(log_->persisted_seq(), 0u);
}

// Sequence 1 never comes: the thread does not hoard what follows for ever.
TEST_F(ReplPush, GivesUpWhenTooManyEventsWaitForAMissingOne) {
    common::log::ScopedCapture capture;
    start(0, {});
    for (std::uint64_t s = 2; s <= kMaxPendingReplEvents + 2; ++s) {
        if (live_.send_for(event(s), 5s) != chan::SendResult::Sent) break;
    }
    expect_ended();
    EXPECT_TRUE(take(1, 100ms).empty());
    EXPECT_EQ(told_, std::optional<std::string>(kReplPushGaveUp));
    EXPECT_TRUE(capture.sink().contains("replication push ended: a missing sequence held back too many events"));
}

}  // namespace
}  // namespace korvel::net::testing
